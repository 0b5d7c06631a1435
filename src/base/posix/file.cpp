#include "base/posix/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::posix {

namespace {

[[noreturn]] void Fail(Step step, const std::string& path, const std::string& message,
                       int code = errno) {
  throw FileError(step, code, path, message);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileError::FileError(Step step, int code, std::string path, const std::string& message)
    : std::system_error(code, std::generic_category(), message),
      step_(step),
      path_(std::move(path)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::Close() noexcept {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}

UniqueFd OpenRegular(const std::string& Path, int Flags, mode_t Mode) {
  // Without O_NONBLOCK the open of a FIFO waits for its other end, and a device's open may wait
  // for the device: nothing that a stop could end. With it, the open returns at once, and anything
  // but a regular file is refused before a byte moves.
  UniqueFd fd(::open(Path.c_str(), Flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, Mode));
  const int err = errno;
  const std::string refused = "Cannot open file \"" + Path + "\", which is not a regular file";
  // ENXIO: a FIFO without a reader opened for writing, or a device that is not there.
  if (!fd && err == ENXIO) Fail(Step::Open, Path, refused, EINVAL);
  if (!fd && err == EISDIR) Fail(Step::Open, Path, refused, EISDIR);
  if (!fd) Fail(Step::Open, Path, "Cannot open file \"" + Path + "\"", err);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Fail(Step::Open, Path, "Cannot open file \"" + Path + "\"");
  if (!S_ISREG(st.st_mode)) Fail(Step::Open, Path, refused, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    Fail(Step::Open, Path, "Cannot open file \"" + Path + "\"");
  return fd;
}

UniqueFd OpenForReading(const std::string& Path) {
  return OpenRegular(Path, O_RDONLY);
}

UniqueFd OpenDevice(const std::string& Path, int Flags) {
  const std::string what = "Cannot open device \"" + Path + "\"";
  UniqueFd fd(::open(Path.c_str(), Flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) Fail(Step::Open, Path, what);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Fail(Step::Open, Path, what);
  if (!S_ISCHR(st.st_mode)) Fail(Step::Open, Path, what, EINVAL);
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    Fail(Step::Open, Path, what);
  return fd;
}

std::size_t ReadSome(int Fd, char* Buffer, std::size_t Size, const std::string& Path) {
  for (;;) {
    const ssize_t got = ::read(Fd, Buffer, Size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Fail(Step::Read, Path, "Cannot read file \"" + Path + "\"");
  }
}

std::string ReadWholeFile(const std::string& Path) {
  const UniqueFd fd = OpenForReading(Path);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Fail(Step::Open, Path, "Cannot open file \"" + Path + "\"");
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (const std::size_t got = ReadSome(fd.Get(), buffer, sizeof buffer, Path))
    text.append(buffer, got);
  return text;
}

std::string ReadRegularFile(const std::string& Path, RegularFileRead Rules, uid_t* Owner) {
  const std::string what = "Cannot open file \"" + Path + "\"";
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (Rules.FollowLink ? 0 : O_NOFOLLOW);
  const UniqueFd fd(::open(Path.c_str(), flags));
  if (!fd) Fail(Step::Open, Path, what);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Fail(Step::Open, Path, what);
  if (!S_ISREG(st.st_mode)) Fail(Step::Open, Path, what, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (Owner) *Owner = st.st_uid;
  std::string text;
  char buffer[4096];
  while (const std::size_t got = ReadSome(fd.Get(), buffer, sizeof buffer, Path)) {
    if (text.size() + got > Rules.Limit)
      Fail(Step::Read, Path, "Cannot read file \"" + Path + "\"", EFBIG);
    text.append(buffer, got);
  }
  return text;
}

void WriteAll(int Fd, std::string_view Bytes, const std::string& Path) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(Fd, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(Step::Write, Path, "Cannot write file \"" + Path + "\"");
    }
    Bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

AppendFile::AppendFile(const std::string& Path)
    : fd_(OpenRegular(Path, O_WRONLY | O_CREAT | O_APPEND, kFileMode)), path_(Path) {}

void AppendFile::Write(std::string_view Bytes) {
  WriteAll(fd_.Get(), Bytes, path_);
}

TempFile::TempFile(std::string Prefix) : path_(std::move(Prefix) + "XXXXXX") {
  fd_.Reset(::mkostemp(path_.data(), O_CLOEXEC));
  if (!fd_) {
    const int code = errno;
    const std::string folder = FolderOf(path_);
    path_.clear();
    Fail(Step::CreateTemp, folder, "Cannot create a temporary file in \"" + folder + "\"", code);
  }
}

TempFile::~TempFile() {
  fd_.Reset();
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

// After the file is in place its folder is synced as well as it can be. A failure there must not
// read as "not written": the file is there, and a caller that took it for missing would write it
// again or keep its source (a package would then be imported twice). Without the sync the entry
// reaches the disk with the system's own write-back.
void TempFile::SyncFolderPlaced(const std::string& Folder) noexcept {
  try {
    SyncFolder(Folder);
  } catch (const FileError&) {
  }
}

void TempFile::Finish(mode_t Mode) {
  if (::fchmod(fd_.Get(), Mode) != 0)
    Fail(Step::Mode, path_, "Cannot set the mode of \"" + path_ + "\"");
  if (::fsync(fd_.Get()) != 0) Fail(Step::Sync, path_, "Cannot sync \"" + path_ + "\"");
  if (!fd_.Close()) Fail(Step::Close, path_, "Cannot write file \"" + path_ + "\"");
}

void TempFile::Commit(const std::string& Target, mode_t Mode) {
  Finish(Mode);
  if (::rename(path_.c_str(), Target.c_str()) != 0)
    Fail(Step::Rename, Target, "Cannot rename \"" + path_ + "\" to \"" + Target + "\"");
  committed_ = true;
  SyncFolderPlaced(FolderOf(Target));
}

void TempFile::CommitNew(const std::string& Target, mode_t Mode) {
  Finish(Mode);
  // link() refuses an existing target, where rename() would replace it.
  if (::link(path_.c_str(), Target.c_str()) != 0)
    Fail(Step::Rename, Target, "Cannot create \"" + Target + "\"");
  ::unlink(path_.c_str());
  committed_ = true;
  SyncFolderPlaced(FolderOf(Target));
}

void ReplaceFile(const std::string& Target, std::string_view Bytes, mode_t Mode) {
  TempFile file(Target + ".");
  file.Write(Bytes);
  file.Commit(Target, Mode);
}

void SyncFolder(const std::string& Folder) {
  UniqueFd fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.Get()) != 0)
    Fail(Step::SyncFolder, Folder, "Cannot sync folder \"" + Folder + "\"");
}

}  // namespace zelk::posix
