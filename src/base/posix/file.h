// The POSIX file layer of every program: an owned descriptor, reading a file whole or in parts,
// writing all of a buffer, appending to a file that others append to as well, and replacing a file
// so that readers see either the old content or the new one, never a part.
//
// A file opened for appending is created with kFileMode less the umask; a file put in place by
// TempFile gets exactly the mode it is committed with (kFileMode unless the caller says otherwise),
// whatever the umask. Failures raise FileError, which says which step failed, so that each caller
// can keep its own wording. Folders, and what lies below an open folder, are the layer's second
// unit (folder.h). No other part of the programs opens a file by name or writes through
// std::filesystem (scripts/oneway).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelk::posix {

inline constexpr mode_t kFileMode = 0644;

// The step of a file operation that failed.
enum class Step {
  Open,  // opening or creating the file
  Read,
  CreateTemp,  // creating the temporary file beside the target
  Write,
  Mode,  // giving the file its mode
  Sync,  // making the content durable
  Close,
  Rename,      // putting the file in place (rename, or link for a new file)
  SyncFolder,  // making the folder entry durable (opening the folder or syncing it)
  MakeFolder,
  Remove,  // removing a file, or a folder and what it holds
};

// Raised by the layer; path() is the file or folder whose step failed (the temporary file for the
// steps before it is put in place).
class FileError : public std::system_error {
 public:
  // what(): Message + ": " + the system's text for Code.
  FileError(Step step, int code, std::string path, const std::string& message);
  Step step() const { return step_; }
  const std::string& path() const { return path_; }

 private:
  Step step_;
  std::string path_;
};

// A file descriptor that is closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept;
  // Closes now; false (errno set) when the close reports an error, as a delayed write error does.
  [[nodiscard]] bool Close() noexcept;

 private:
  int fd_ = -1;
};

// Every regular file opened by name is opened here, or by the reads below that hold to the same:
// Path with the open(2) Flags (and Mode for a file it creates), refused when it is no regular
// file. A FIFO or a device is refused at once, before its open could wait for the other end, so
// that no open hangs a program. Raises FileError (Step::Open, "Cannot open file \"<Path>\""; for
// a folder, FIFO, device or socket: with ", which is not a regular file" and EISDIR for a folder,
// EINVAL otherwise).
UniqueFd OpenRegular(const std::string& Path, int Flags, mode_t Mode = kFileMode);

// Opens the regular file Path for reading (OpenRegular).
UniqueFd OpenForReading(const std::string& Path);

// Opens the character device Path with the open(2) Flags, as /dev/null for the standard streams
// of a child. Anything else in its place is refused, a FIFO without waiting for its other end.
// Raises FileError (Step::Open, "Cannot open device \"<Path>\""; EINVAL for something opened
// that is no character device).
UniqueFd OpenDevice(const std::string& Path, int Flags);

// Reads up to Size bytes from Fd into Buffer, going on after interrupted calls; 0 at the end of
// the file. Raises FileError (Step::Read, "Cannot read file \"<Path>\"").
std::size_t ReadSome(int Fd, char* Buffer, std::size_t Size, const std::string& Path);

// The whole content of the regular file Path. Raises FileError: Step::Open as OpenForReading,
// Step::Read as ReadSome.
std::string ReadWholeFile(const std::string& Path);

// What ReadRegularFile holds to.
struct RegularFileRead {
  std::size_t Limit;  // the most bytes the file may hold
  bool FollowLink;    // false: a symbolic link at the end of Path is refused (ELOOP)
};

// The whole content of the regular file Path, for a reader that must not be led astray by whoever
// may write the folder: the open never waits (a FIFO or a device is refused, not read), a link at
// the end of Path is refused unless the caller allows it, and a file longer than the limit is an
// error, not a memory hog. Returns the file's owner in Owner when given. Raises FileError:
// Step::Open ("Cannot open file \"<Path>\"", with ELOOP for a link, EINVAL for no regular
// file), Step::Read as ReadSome, and Step::Read with EFBIG for a file beyond the limit.
std::string ReadRegularFile(const std::string& Path, RegularFileRead Rules, uid_t* Owner = nullptr);

// Writes all of Bytes to Fd, going on after short writes and interrupted calls. Raises FileError
// (Step::Write, "Cannot write file \"<Path>\"").
void WriteAll(int Fd, std::string_view Bytes, const std::string& Path);

// A file opened for appending: every write goes to its end, also when others append too.
class AppendFile {
 public:
  // Opens the regular file Path for writing at its end, creating it empty when missing. Raises
  // FileError as OpenRegular.
  explicit AppendFile(const std::string& Path);
  // Writes all of Bytes. Raises FileError.
  void Write(std::string_view Bytes);
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// A new file beside the one it will become, removed again unless it is committed.
class TempFile {
 public:
  // Creates Prefix + six random characters, open for writing. Raises FileError
  // (Step::CreateTemp).
  explicit TempFile(std::string Prefix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  void Write(std::string_view Bytes) { WriteAll(fd_.Get(), Bytes, path_); }

  // Gives the file Mode, makes it durable, closes it and renames it to Target (replacing a file
  // there, in one step), then makes the folder entry durable as far as it can: once the file is
  // in place nothing raises. Raises FileError before that; the temporary file is removed then.
  void Commit(const std::string& Target, mode_t Mode = kFileMode);
  // The same for a Target that must not exist yet: the file is linked as Target, and a Target that
  // exists raises FileError (Step::Rename, EEXIST) and leaves it as it was.
  void CommitNew(const std::string& Target, mode_t Mode = kFileMode);

 private:
  void Finish(mode_t Mode);
  static void SyncFolderPlaced(const std::string& Folder) noexcept;

  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Replaces Target with Bytes in one step (TempFile beside it, then Commit).
void ReplaceFile(const std::string& Target, std::string_view Bytes, mode_t Mode = kFileMode);

// Makes the entries of Folder durable (after a rename or link in it). Raises FileError
// (Step::SyncFolder).
void SyncFolder(const std::string& Folder);

}  // namespace zelk::posix
