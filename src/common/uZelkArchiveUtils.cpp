#include "common/uZelkArchiveUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/codepage/codepage.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"
#include "common/zipcrc.h"

namespace zelk {

namespace {

constexpr int kMaxNumberedNames = 1000;
constexpr int kDeflateLevel = 6;
constexpr std::size_t kEncryptionHeader = 12;

// Any directory entry of that name makes it taken, also a folder or a dangling link: the archive
// could not be written there either.
bool NameTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string BareName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Password bytes go to libzip as a C string; a zero byte inside would silently shorten the key.
void CheckPassword(const std::string& password) {
  if (password.find('\0') != std::string::npos) {
    throw EArchiveError(EArchiveError::Kind::WrongPassword,
                        "The archive password contains a zero byte, which zip cannot use");
  }
}

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

using posix::UniqueFd;

// The traditional PKWARE cipher of zip entries: three keys stirred by every plain byte. The
// CRC-32 step of the key update is one lookup in zlib's table, not a call per byte.
class TraditionalCipher {
 public:
  explicit TraditionalCipher(std::string_view password) : table_(get_crc_table()) {
    for (char c : password) Update(static_cast<unsigned char>(c));
  }

  void Encrypt(unsigned char* data, std::size_t size) {
    // The keys and the table in locals: the bytes written could alias the members, which would
    // put a store and a reload into every step of the keys' chains.
    const z_crc_t* const table = table_;
    std::uint32_t k0 = k0_, k1 = k1_, k2 = k2_;
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char plain = data[i];
      const std::uint32_t t = (k2 | 2) & 0xffff;
      data[i] = static_cast<unsigned char>(plain ^ ((t * (t ^ 1)) >> 8));
      k0 = static_cast<std::uint32_t>(table[(k0 ^ plain) & 0xff]) ^ (k0 >> 8);
      k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
      k2 = static_cast<std::uint32_t>(table[(k2 ^ (k1 >> 24)) & 0xff]) ^ (k2 >> 8);
    }
    k0_ = k0;
    k1_ = k1;
    k2_ = k2;
  }

 private:
  std::uint32_t Crc(std::uint32_t crc, std::uint32_t byte) const {
    return static_cast<std::uint32_t>(table_[(crc ^ byte) & 0xff]) ^ (crc >> 8);
  }
  void Update(unsigned char byte) {
    k0_ = Crc(k0_, byte);
    k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
    k2_ = Crc(k2_, k1_ >> 24);
  }

  const z_crc_t* table_;
  std::uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

// The twelve bytes in front of an encrypted entry's data: random, save the last, which is the
// high byte of the entry's CRC (the check of the password, the entry having no data descriptor).
void EncryptionHeader(unsigned char* header, std::uint32_t crc, const std::string& what) {
  std::size_t got = 0;
  while (got < kEncryptionHeader - 1) {
    const ssize_t n = ::getrandom(header + got, kEncryptionHeader - 1 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EArchiveError(EArchiveError::Kind::Io, what + ": no random bytes");
    got += static_cast<std::size_t>(n);
  }
  header[kEncryptionHeader - 1] = static_cast<unsigned char>(crc >> 24);
}

// An entry deflated and encrypted beforehand, handed to libzip as a source that says so: libzip
// then only writes it. zlib deflates the whole document in one call, which libzip's own deflate
// through its small buffers does markedly slower, and the cipher runs once over the deflated
// bytes in place. The format stays libzip's.
struct SealedEntry {
  std::vector<unsigned char>& data;  // encryption header and encrypted raw deflate
  std::size_t used = 0;              // bytes of data that belong to the entry
  std::uint32_t crc = 0;             // of the document
  std::uint64_t size = 0;            // of the document
  std::time_t mtime = 0;
  std::size_t offset = 0;
  zip_error_t error;

  explicit SealedEntry(std::vector<unsigned char>& buffer) : data(buffer) {
    zip_error_init(&error);
  }
  ~SealedEntry() { zip_error_fini(&error); }
  SealedEntry(const SealedEntry&) = delete;
  SealedEntry& operator=(const SealedEntry&) = delete;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<SealedEntry*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(length), self->used - self->offset);
        std::memcpy(data, self->data.data() + self->offset, n);
        self->offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:  // the state belongs to the zipper
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                    ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = self->size;
        st->comp_size = self->used;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = self->crc;
        st->mtime = self->mtime;
        st->encryption_method = ZIP_EM_TRAD_PKWARE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

// The compressor and the output buffer, kept from one document to the next: both are large
// (about 270 kB of deflate state, the deflated document), and documents come in a row.
struct TDocumentZipper::Buffers {
  z_stream z{};
  bool started = false;
  std::vector<unsigned char> data;

  ~Buffers() {
    if (started) deflateEnd(&z);
  }
};

TDocumentZipper::TDocumentZipper() : buffers_(std::make_unique<Buffers>()) {}
TDocumentZipper::~TDocumentZipper() = default;

namespace {

// Raw deflate of Bytes at the zip level, as a zip entry holds it, behind the encryption header,
// all of it encrypted under Password. The buffer is only ever grown. Raises EArchiveError.
void Seal(std::string_view bytes, const std::string& password, z_stream& z, SealedEntry& entry,
          const std::string& what) {
  if (bytes.size() > UINT_MAX) {
    throw EArchiveError(EArchiveError::Kind::Io, what + ": the document is too large");
  }
  if (deflateReset(&z) != Z_OK) {
    throw EArchiveError(EArchiveError::Kind::Io, what + ": cannot start deflate");
  }
  const std::size_t bound = kEncryptionHeader + deflateBound(&z, static_cast<uLong>(bytes.size()));
  if (entry.data.size() < bound) entry.data.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = entry.data.data() + kEncryptionHeader;
  z.avail_out = static_cast<uInt>(bound - kEncryptionHeader);
  const int rc = deflate(&z, Z_FINISH);
  entry.used = kEncryptionHeader + z.total_out;
  if (rc != Z_STREAM_END) throw EArchiveError(EArchiveError::Kind::Io, what + ": deflate failed");
  entry.crc = ZipCrc32(0, bytes);
  entry.size = bytes.size();
  entry.mtime = std::time(nullptr);
  EncryptionHeader(entry.data.data(), entry.crc, what);
  TraditionalCipher(password).Encrypt(entry.data.data(), entry.used);
}

}  // namespace

std::string MakeUniqueFileName(const std::string& FileName) {
  const auto slash = FileName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : FileName.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? std::string() : folder + "/";
  const std::string name = BareName(FileName);
  const auto dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);

  if (!NameTaken(FileName)) return FileName;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    std::string candidate = prefix + base + std::to_string(n) + ext;
    if (!NameTaken(candidate)) return candidate;
  }
  throw std::runtime_error("В папке " + folder + "''содержится большое количество файлов!");
}

bool ZipFiles(const std::vector<std::string>& Files, const std::string& Folder,
              const std::string& Password, std::string* ArchiveName) {
  const std::string first = BareName(Files.at(0));
  const auto dot = first.find_last_of('.');
  std::string archive = Folder;
  if (archive.empty() || archive.back() != '/') archive += '/';
  archive += (dot == std::string::npos ? first : first.substr(0, dot)) + ".zip";
  archive = MakeUniqueFileName(archive);

  try {
    CheckPassword(Password);
    int error = 0;
    // ZIP_EXCL: a name that became taken since the check is not overwritten.
    ZipHandle za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!za) return false;
    for (const auto& path : Files) {
      zip_source_t* source = zip_source_file(za.get(), path.c_str(), 0, -1);
      if (!source) return false;
      const zip_int64_t index =
          zip_file_add(za.get(), BareName(path).c_str(), source, ZIP_FL_ENC_GUESS);
      if (index < 0) {
        zip_source_free(source);
        return false;
      }
      const auto idx = static_cast<zip_uint64_t>(index);
      if (zip_set_file_compression(za.get(), idx, ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
        return false;
      }
      if (!Password.empty() &&
          zip_file_set_encryption(za.get(), idx, ZIP_EM_TRAD_PKWARE, Password.c_str()) != 0) {
        return false;
      }
    }
    // libzip writes into a temporary file and renames it at close: a failure leaves no archive.
    if (zip_close(za.get()) != 0) return false;
    za.release();
  } catch (...) {
    return false;
  }
  if (!NameTaken(archive)) return false;
  if (ArchiveName) *ArchiveName = archive;
  return true;
}

std::string ZipBuffer(std::string_view Bytes, const std::string& EntryName,
                      const std::string& ArchiveName, const std::string& Password) {
  return TDocumentZipper().Zip(Bytes, EntryName, ArchiveName, Password);
}

std::string TDocumentZipper::Zip(std::string_view Bytes, const std::string& EntryName,
                                 const std::string& ArchiveName, const std::string& Password) {
  using Kind = EArchiveError::Kind;
  if (Password.empty()) {
    throw EArchiveError(Kind::WrongPassword,
                        "Archive " + ArchiveName + " not written: no password to encrypt it with");
  }
  CheckPassword(Password);
  const std::string archive = MakeUniqueFileName(ArchiveName);
  const std::string what = "Cannot write archive " + archive;
  // libzip's text for a failure, with the system's reason when there is one (a full disk).
  auto failed = [&](zip_error_t* error) {
    const int code = zip_error_code_zip(error);
    const bool system = zip_error_system_type(error) == ZIP_ET_SYS;
    return EArchiveError(system || code == ZIP_ER_MEMORY ? Kind::Io : Kind::Damaged,
                         what + ": " + zip_error_strerror(error));
  };

  if (!buffers_->started) {
    if (deflateInit2(&buffers_->z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw EArchiveError(Kind::Io, what + ": cannot start deflate");
    }
    buffers_->started = true;
  }
  // Declared before the archive handle: libzip reads it until the handle is closed or discarded.
  SealedEntry entry(buffers_->data);
  Seal(Bytes, Password, buffers_->z, entry, what);

  int code = 0;
  // ZIP_EXCL: a name that became taken since the check is not overwritten.
  ZipHandle za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // zip_open keeps errno for the system errors it reports.
    if (zip_error_system_type(&error) == ZIP_ET_SYS) error.sys_err = errno;
    EArchiveError e = failed(&error);
    zip_error_fini(&error);
    throw e;
  }
  zip_source_t* source = zip_source_function(za.get(), &SealedEntry::Callback, &entry);
  if (!source) throw failed(zip_get_error(za.get()));
  const zip_int64_t index = zip_file_add(za.get(), EntryName.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    throw failed(zip_get_error(za.get()));
  }
  const auto idx = static_cast<zip_uint64_t>(index);
  // The compression stays the default and the method is the source's without a password of its
  // own, so that libzip takes the data as deflated and encrypted already.
  if (zip_file_set_encryption(za.get(), idx, ZIP_EM_TRAD_PKWARE, nullptr) != 0) {
    throw failed(zip_get_error(za.get()));
  }
  // libzip writes into a temporary file beside the archive and renames it only when everything
  // was written; a failed close removes the temporary file, and the handle is then discarded.
  if (zip_close(za.get()) != 0) throw failed(zip_get_error(za.get()));
  za.release();
  if (!NameTaken(archive)) throw EArchiveError(Kind::Io, what + ": it is not there after writing");
  return archive;
}

namespace {

using Kind = EArchiveError::Kind;

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsUtf8(const std::string& s) {
  try {
    cp::Utf8ToCp1251(s, cp::Unmappable::CharReference);
    return true;
  } catch (const cp::CodepageError&) {
    return false;
  }
}

// The entry's name as UTF-8 for this file system.
std::string EntryName(zip_t* za, zip_uint64_t index) {
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (!raw) throw EArchiveError(Kind::Damaged, "The archive has an entry without a name");
  std::string name = raw;
  if (IsAscii(name)) return name;
  // A name flagged as UTF-8 comes back unchanged in strict mode; an unflagged one is converted
  // from CP437 there and so differs.
  const char* strict = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
  if ((strict && name == strict) || IsUtf8(name)) return name;
  return cp::Cp1251ToUtf8(name);
}

struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;  // folders, then the file's own name
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t packedSize = 0;
  bool hasMtime = false;
  time_t mtime = 0;
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Splits the entry's name into safe parts, or refuses it. Windows programs may write "\" as the
// separator, so it counts as one too.
Entry CheckEntry(zip_t* za, zip_uint64_t index, const std::string& name) {
  Entry e;
  e.index = index;
  auto unsafe = [&](const std::string& why) {
    return EArchiveError(Kind::UnsafeEntry,
                         "Archive entry \"" + name + "\" refused: " + why + "; nothing unpacked");
  };
  const TEntryName split = SplitEntryName(name);
  switch (split.refusal) {
    case TEntryName::Refusal::None:
      break;
    case TEntryName::Refusal::Empty:
      throw unsafe("empty name");
    case TEntryName::Refusal::Absolute:
      throw unsafe("absolute path");
    case TEntryName::Refusal::ClimbsOut:
      throw unsafe("it leads out of the destination folder");
    case TEntryName::Refusal::NoFileName:
      throw unsafe("no file name");
  }
  e.parts = split.parts;
  e.directory = split.folder;

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (S_ISLNK(mode)) throw unsafe("it is a link");
    if (S_ISDIR(mode)) e.directory = true;
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_SIZE)) {
    throw EArchiveError(Kind::Damaged, "Archive entry \"" + name + "\" has no readable size");
  }
  // libzip cannot open an entry of an encryption or compression method it lacks, and the failed
  // open leaks the entry's read source inside libzip (an unknown encryption method, such as the
  // strong-encryption flag of a forged header, does so on every try). Such an entry is refused
  // here, before it is ever opened and before anything is written.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE &&
      !zip_encryption_method_supported(st.encryption_method, 0)) {
    throw EArchiveError(Kind::Damaged,
                        "Archive entry \"" + name +
                            "\" cannot be read: damaged archive (encryption method " +
                            std::to_string(st.encryption_method) + " not supported)");
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    throw EArchiveError(Kind::Damaged,
                        "Archive entry \"" + name +
                            "\" cannot be read: damaged archive (compression method " +
                            std::to_string(st.comp_method) + " not supported)");
  }
  e.size = st.size;
  e.packedSize = st.comp_size;
  if (st.valid & ZIP_STAT_MTIME) {
    e.hasMtime = true;
    e.mtime = st.mtime;
  }
  return e;
}

EArchiveError LibzipError(int code, const std::string& what, bool encrypted) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  const std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return EArchiveError(Kind::WrongPassword, what + ": wrong password (" + text + ")");
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      // The traditional scheme checks only one byte of the key: one wrong password in 256 passes
      // that check and shows up as garbage data.
      return EArchiveError(
          Kind::Damaged,
          what + (encrypted ? ": wrong password or damaged archive (" : ": damaged archive (") +
              text + ")");
    case ZIP_ER_OPEN:
    case ZIP_ER_NOENT:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      return EArchiveError(Kind::Io, what + ": " + text);
    default:
      return EArchiveError(Kind::Damaged, what + ": damaged archive (" + text + ")");
  }
}

EArchiveError SystemError(const std::string& what) {
  return EArchiveError(Kind::Io, what + ": " + std::strerror(errno));
}

EArchiveError SystemError(const std::string& what, const posix::FileError& failure) {
  return EArchiveError(Kind::Io, what + ": " + failure.code().message());
}

// Opens (creating when missing) the folder `name` inside `parent` without following a link.
UniqueFd OpenSubfolder(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw SystemError("Cannot create folder " + shown);
  }
  UniqueFd fd = posix::TryOpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) throw SystemError("Cannot open folder " + shown);
  return fd;
}

// Writes one entry below `root`; every step is relative to an open folder and refuses links, so
// nothing lands outside the destination.
void Extract(zip_t* za, const Entry& e, int root, const std::string& destDir,
             const std::string& what, std::vector<std::string>& written) {
  const std::string entry = what + ", entry " + Joined(e.parts);
  const std::string shown = destDir + Joined(e.parts);
  UniqueFd folder;
  int parent = root;
  const std::size_t folders = e.directory ? e.parts.size() : e.parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    folder = OpenSubfolder(parent, e.parts[i], shown);
    parent = folder.Get();
  }
  if (e.directory) return;

  ZipFileHandle zf(zip_fopen_index(za, e.index, 0));
  if (!zf) {
    throw LibzipError(zip_error_code_zip(zip_get_error(za)), entry, true);
  }
  UniqueFd out = posix::TryOpenAt(parent, e.parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) throw SystemError("Cannot write " + shown);
  written.push_back(shown);

  std::uint64_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), buffer, sizeof buffer);
    if (n < 0) {
      throw LibzipError(zip_error_code_zip(zip_file_get_error(zf.get())), entry, true);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The declared size was checked against the bounds; data beyond it is a forged header.
    if (total > e.size) {
      throw EArchiveError(Kind::Damaged,
                          "Archive entry " + Joined(e.parts) + " holds more than it declares");
    }
    try {
      posix::WriteAll(out.Get(), std::string_view(buffer, static_cast<std::size_t>(n)), shown);
    } catch (const posix::FileError& failure) {
      errno = failure.code().value();
      throw SystemError("Cannot write " + shown);
    }
  }
  if (total != e.size) {
    throw EArchiveError(Kind::Damaged,
                        "Archive entry " + Joined(e.parts) + " is shorter than it declares");
  }
  if (e.hasMtime) {
    const struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
    ::futimens(out.Get(), times);
  }
  if (::close(out.Release()) != 0) throw SystemError("Cannot write " + shown);
}

}  // namespace

TEntryName SplitEntryName(std::string_view Name) {
  using Refusal = TEntryName::Refusal;
  TEntryName result;
  const auto refuse = [&](Refusal why) {
    result.refusal = why;
    result.parts.clear();
    return result;
  };
  if (Name.empty()) return refuse(Refusal::Empty);
  if (Name[0] == '/' || Name[0] == '\\' ||
      (Name.size() >= 2 && Name[1] == ':' && std::isalpha(static_cast<unsigned char>(Name[0]))))
    return refuse(Refusal::Absolute);
  std::size_t start = 0;
  while (start <= Name.size()) {
    const std::size_t end = std::min(Name.find_first_of("/\\", start), Name.size());
    const std::string_view part = Name.substr(start, end - start);
    if (part == "..") return refuse(Refusal::ClimbsOut);
    if (!part.empty() && part != ".") result.parts.emplace_back(part);
    start = end + 1;
  }
  if (result.parts.empty()) return refuse(Refusal::NoFileName);
  result.folder = Name.back() == '/' || Name.back() == '\\';
  return result;
}

std::vector<std::string> UnZipAll(const std::string& ZipName, const std::string& DestDir,
                                  const std::string& Password, const TUnZipLimits& Limits) {
  CheckPassword(Password);
  const std::string what = "Cannot unpack " + ZipName;
  std::string dest = DestDir;
  if (dest.empty() || dest.back() != '/') dest += '/';
  UniqueFd root;
  try {
    root = posix::OpenFolder(dest);
  } catch (const posix::FileError& e) {
    throw SystemError(what + ": destination folder " + dest, e);
  }

  // Opened through the file layer and handed to libzip, whose own open of the name would wait on a
  // FIFO put in the package's place.
  UniqueFd file;
  try {
    file = posix::OpenForReading(ZipName);
  } catch (const posix::FileError& e) {
    throw SystemError(what, e);
  }
  int error = 0;
  ZipHandle za(zip_fdopen(file.Get(), ZIP_CHECKCONS, &error));
  if (!za) throw LibzipError(error, what, false);
  file.Release();  // the archive's from here
  if (!Password.empty() && zip_set_default_password(za.get(), Password.c_str()) != 0) {
    throw LibzipError(zip_error_code_zip(zip_get_error(za.get())), what, false);
  }

  // Every entry is checked before the first byte is written, so a refused archive writes nothing.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) throw EArchiveError(Kind::Damaged, what + ": damaged archive");
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry e = CheckEntry(za.get(), index, EntryName(za.get(), index));
    using Wide = unsigned __int128;
    if (Wide{e.size} > Wide{Limits.MaxRatio} * e.packedSize) {
      throw EArchiveError(Kind::Damaged, what + ": damaged archive (entry " + Joined(e.parts) +
                                             " is packed more than " +
                                             std::to_string(Limits.MaxRatio) + " to 1)");
    }
    total += e.size;
    if (total > Limits.MaxTotalSize || total < e.size) {
      throw EArchiveError(Kind::Damaged, what + ": damaged archive (it would unpack to more than " +
                                             std::to_string(Limits.MaxTotalSize) + " bytes)");
    }
    entries.push_back(std::move(e));
  }

  std::vector<std::string> written;
  try {
    for (const auto& e : entries) Extract(za.get(), e, root.Get(), dest, what, written);
  } catch (...) {
    for (const auto& path : written) posix::DiscardFile(path);
    throw;
  }
  return written;
}

}  // namespace zelk
