// Password-protected zip archives exchanged with the processing centres: packing a document for
// mailing, and unpacking a package that a centre sent back. The archives are standard zip files
// with deflate and the traditional PKWARE encryption, so that the centres' own tools open them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// FileName itself when nothing of that name exists, otherwise the first free name of FileName's
// folder + base name + n + extension for n = 1..1000 (X.zip -> X1.zip, X2.zip, ...). Any existing
// entry (file, folder, link) takes a name. Raises std::runtime_error when all 1000 numbered names
// are taken.
std::string MakeUniqueFileName(const std::string& FileName);

// Packs Files (full paths, at least one) into one archive in Folder, each file as one entry under
// its bare name, deflate level 6, encrypted with the traditional PKWARE scheme under Password.
// Password is taken as raw bytes (the Windows-1251 bytes the centres expect), never converted; an
// empty password writes an unencrypted archive. The archive is named after the first file with
// ".zip" as extension, made unique by MakeUniqueFileName.
//
// True when the archive exists afterwards. Every failure while zipping gives False without raising;
// the archive is then not left behind half written. The name check happens first and its error
// (too many files of that name) does raise, as does an empty Files list (std::out_of_range).
// ArchiveName, when given, receives the path actually written, which differs from the plain name
// when that one was taken.
[[nodiscard]] bool ZipFiles(const std::vector<std::string>& Files, const std::string& Folder,
                            const std::string& Password, std::string* ArchiveName = nullptr);

// Packs Bytes as the one entry EntryName of a new archive named ArchiveName (made unique by
// MakeUniqueFileName), deflate level 6, encrypted with the traditional PKWARE scheme under
// Password (raw bytes, as for ZipFiles). The bytes go to the archive straight from memory: zlib
// deflates them in one pass, the cipher runs over the deflated bytes in place, and libzip writes
// the archive around them. Returns the path actually written.
//
// An archive is never written in clear: an empty Password is refused. Every failure raises
// EArchiveError (Kind::Io for the file system, with the system's reason, such as a full disk),
// and leaves neither the archive nor a temporary file behind.
std::string ZipBuffer(std::string_view Bytes, const std::string& EntryName,
                      const std::string& ArchiveName, const std::string& Password);

// ZipBuffer for documents zipped one after another: the compressor and the output buffer are kept
// from one archive to the next. One thread at a time.
class TDocumentZipper {
 public:
  TDocumentZipper();
  ~TDocumentZipper();
  TDocumentZipper(const TDocumentZipper&) = delete;
  TDocumentZipper& operator=(const TDocumentZipper&) = delete;

  // As ZipBuffer.
  std::string Zip(std::string_view Bytes, const std::string& EntryName,
                  const std::string& ArchiveName, const std::string& Password);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

// Why an archive could not be unpacked.
class EArchiveError : public std::runtime_error {
 public:
  enum class Kind {
    WrongPassword,  // no password, or not the archive's
    Damaged,        // not a zip, inconsistent, failing checksums, or over the size bounds
    UnsafeEntry,    // an entry that would land outside the destination, or a link
    Io,             // the archive cannot be read or a file cannot be written
  };
  EArchiveError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Bounds that keep a hostile or broken package from filling the disk.
struct TUnZipLimits {
  std::uint64_t MaxTotalSize = std::uint64_t{2} << 30;  // bytes unpacked, all entries together
  std::uint64_t MaxRatio = 1000;                        // unpacked size / packed size of one entry
};

// A relative name from a package (an archive entry, a data file named by the order file) split
// into the parts of a path below a folder. "/" and "\" both separate (Windows programs write
// "\"); empty and "." parts are dropped. Refusal says why the name may not be used: it is empty,
// absolute ("/x", "\x", "C:x"), has a ".." part, or has no part left.
struct TEntryName {
  enum class Refusal { None, Empty, Absolute, ClimbsOut, NoFileName };
  Refusal refusal = Refusal::None;
  std::vector<std::string> parts;
  bool folder = false;  // the name ends in a separator
};
TEntryName SplitEntryName(std::string_view Name);

// Extracts every entry of the archive ZipName into the existing folder DestDir, recreating the
// archive's folders and overwriting files of the same names; Password as for ZipFiles. Returns the
// full paths of the files written, in archive order (empty when the archive holds no file).
//
// A package is outside input: an entry with an absolute name, a ".." part or a link type, and an
// archive that declares or delivers more than the limits allow, is refused before anything is
// written; nothing is ever written outside DestDir, also not through links already inside it.
// Raises EArchiveError on every failure, after removing the files it had written.
//
// Entry names marked UTF-8 (or valid UTF-8) are used as they are; other names are read as
// Windows-1251, the code page of the centres' programs.
std::vector<std::string> UnZipAll(const std::string& ZipName, const std::string& DestDir,
                                  const std::string& Password, const TUnZipLimits& Limits = {});

}  // namespace zelk
