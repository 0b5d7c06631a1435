/*
 * Builds a zip archive for WriteZipArchive, one file at a time. Each file is read whole into a
 * reused Buffer, its CRC-32 is taken and it is raw-deflated into a second Buffer. With a password
 * it gets a 12-byte header and both are run through one PkwareCipher. The local header and data go
 * straight to a TempOutput file, while central directory records collect in a string and follow
 * once all entries are written, then the end record. The running offset ties each central record
 * to its local header, so entries must be written in the order their records are built.
 */
#include "common/uZelkZipWriter.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <utility>

namespace zelk {

namespace {

// Sizes, offsets and counts are kept strictly below the 32-bit (or 16-bit) all-ones value, which
// zip reserves to mean that Zip64 fields follow.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kVersion = 20;  // 2.0: deflate and traditional encryption
// High byte 3 marks a Unix host, so readers take the upper half of the external attributes as
// st_mode; 3<<8|20 gives 0x0314.
constexpr std::uint16_t kMadeByUnix = 3u << 8 | kVersion;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;

// Little-endian, as zip stores every field: 0x0314 is written as 0x14, 0x03.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t follow = 0;
    if (c < 0x80)
      follow = 0;
    else if ((c & 0xe0) == 0xc0)
      follow = 1;
    else if ((c & 0xf0) == 0xe0)
      follow = 2;
    else if ((c & 0xf8) == 0xf0)
      follow = 3;
    else
      return false;
    // A lead byte whose continuation bytes would run past the end fails: "\xE2\x82" has size 2, i
    // 0 and follow 2, and 2 >= 2 returns false.
    if (i + follow >= s.size() && follow > 0) return false;
    for (size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

// MS-DOS date and time of a modification time (local time, 2-second steps, from 1980).
std::pair<std::uint16_t, std::uint16_t> DosTime(time_t t) {
  struct tm tm {};
  // A time before 1980, or one localtime_r cannot convert, becomes 1 January 1980 00:00, the
  // earliest date the format holds.
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};
  // 14:37:59 packs as 14<<11 | 37<<5 | 59/2 = 29885; the odd second is lost.
  const auto time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  const auto date =
      static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  return {time, date};
}

// The traditional PKWARE cipher (APPNOTE 6.1), on zlib's CRC table.
class PkwareCipher {
 public:
  explicit PkwareCipher(const std::string& password) : table_(get_crc_table()) {
    for (unsigned char c : password) Update(c);
  }
  void Encrypt(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Each key byte comes from k2_ alone, and the keys then advance on the plaintext byte, so a
      // reader repeats the same sequence when it decrypts.
      const std::uint32_t t = (k2_ | 2) & 0xffff;
      const auto plain = p[i];
      p[i] = static_cast<unsigned char>(plain ^ ((t * (t ^ 1)) >> 8));
      Update(plain);
    }
  }

 private:
  std::uint32_t Crc(std::uint32_t crc, unsigned char b) const {
    return static_cast<std::uint32_t>(table_[(crc ^ b) & 0xff]) ^ (crc >> 8);
  }
  void Update(unsigned char c) {
    k0_ = Crc(k0_, c);
    // The product wraps modulo 2^32, which the cipher relies on.
    k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
    k2_ = Crc(k2_, static_cast<unsigned char>(k1_ >> 24));
  }
  const z_crc_t* table_;
  std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// A byte buffer that is not cleared when it grows: every byte is written before it is read.
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0, capacity = 0;
  // Growing drops the old contents rather than copying them; shrinking keeps the allocation for
  // the next file.
  void Resize(size_t n) {
    if (n > capacity) {
      bytes.reset(new unsigned char[n]);
      capacity = n;
    }
    size = n;
  }
  char* chars() { return reinterpret_cast<char*>(bytes.get()); }
};

bool ReadWhole(const std::string& path, Buffer& data, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only regular files below 4 GB are read, so every size fits the 32-bit fields and zlib's uInt
  // counts.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) < kMax32;
  if (ok) {
    data.Resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < data.size) {
      const ssize_t n = ::read(fd, data.chars() + done, data.size - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes before st_size is reached fails the whole read rather than returning
      // short data.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Raw deflate of the whole buffer in one call.
bool Deflate(Buffer& in, int level, Buffer& out) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or trailer, the form of zip method
  // 8.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound sizes the output so that the single Z_FINISH call can finish; anything other than
  // Z_STREAM_END is refused.
  out.Resize(deflateBound(&z, in.size));
  z.next_in = in.bytes.get();
  z.avail_in = static_cast<uInt>(in.size);
  z.next_out = out.bytes.get();
  z.avail_out = static_cast<uInt>(out.size);
  const int rc = deflate(&z, Z_FINISH);
  out.size -= z.avail_out;
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// A file under a temporary name beside the archive, removed unless kept.
class TempOutput {
 public:
  explicit TempOutput(const std::string& archive) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      // O_EXCL makes the name ours alone; a taken name is retried up to 100 times, and any other
      // error stops at once.
      path_ = archive + ".tmp" + std::to_string(rd() % 1000000000u);
      // The mode as the process's umask allows, as for any file it creates.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  ~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  int fd() const { return fd_; }
  // Closes the file and gives it the archive's name unless an entry of that name exists.
  bool KeepAs(const std::string& archive) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return false;
    // link fails when the archive's name exists, so an existing entry is never replaced; on
    // failure kept_ stays false and the destructor removes the temporary file.
    if (::link(path_.c_str(), archive.c_str()) != 0) return false;
    ::unlink(path_.c_str());
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

bool WriteZipArchive(const std::string& Archive, const std::vector<ZipWriterFile>& Files,
                     const std::string& Password, int Level) {
  // The end record counts entries in 16 bits.
  if (Files.empty() || Files.size() >= 0xffff) return false;
  // Two entries of one name are refused, as a general writer refuses them.
  for (size_t i = 0; i < Files.size(); ++i)
    for (size_t k = i + 1; k < Files.size(); ++k)
      if (Files[i].name == Files[k].name) return false;
  TempOutput out(Archive);
  if (out.fd() < 0) return false;

  std::string central, header;
  Buffer data, packed;
  std::uint64_t offset = 0;
  for (const auto& f : Files) {
    struct stat st {};
    // The name length is a 16-bit field.
    if (f.name.size() >= 0xffff || !ReadWhole(f.path, data, st)) return false;
    // The CRC covers the uncompressed bytes, before deflate and encryption.
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, data.bytes.get(), data.size));
    if (!Deflate(data, Level, packed)) return false;
    // A non-ASCII name that is not valid UTF-8 is stored as given, without the UTF-8 flag.
    std::uint16_t flags = IsAscii(f.name) ? 0 : IsUtf8(f.name) ? kFlagUtf8 : 0;
    std::string encryption;
    if (!Password.empty()) {
      flags |= kFlagEncrypted;
      // Eleven random bytes and the CRC's high byte, by which a reader tells a wrong password.
      encryption.resize(12);
      for (size_t got = 0; got < 11;) {
        const ssize_t n = ::getrandom(encryption.data() + got, 11 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      encryption[11] = static_cast<char>(crc >> 24);
      // Each entry gets a fresh cipher keyed by the password; the header is encrypted before the
      // data because both share one key stream.
      PkwareCipher cipher(Password);
      cipher.Encrypt(reinterpret_cast<unsigned char*>(encryption.data()), encryption.size());
      cipher.Encrypt(packed.bytes.get(), packed.size);
    }
    // The stored size counts the 12-byte encryption header, which a reader strips after
    // decrypting.
    const std::uint64_t compressed = encryption.size() + packed.size;
    if (compressed >= kMax32 || offset >= kMax32) return false;
    const auto [dosTime, dosDate] = DosTime(st.st_mtime);

    header.clear();
    Put32(header, 0x04034b50);
    Put16(header, kVersion);
    Put16(header, flags);
    Put16(header, Z_DEFLATED);
    Put16(header, dosTime);
    Put16(header, dosDate);
    Put32(header, crc);
    Put32(header, static_cast<std::uint32_t>(compressed));
    Put32(header, static_cast<std::uint32_t>(data.size));
    Put16(header, static_cast<std::uint32_t>(f.name.size()));
    // There is no extra field in the local header.
    Put16(header, 0);
    header += f.name;

    Put32(central, 0x02014b50);
    Put16(central, kMadeByUnix);
    Put16(central, kVersion);
    Put16(central, flags);
    Put16(central, Z_DEFLATED);
    Put16(central, dosTime);
    Put16(central, dosDate);
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(compressed));
    Put32(central, static_cast<std::uint32_t>(data.size));
    Put16(central, static_cast<std::uint32_t>(f.name.size()));
    Put16(central, 0);  // extra field
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // st_mode goes in the upper 16 bits: mode 0100644 becomes 0x81A40000.
    Put32(central, static_cast<std::uint32_t>(st.st_mode & 0xffff) << 16);
    // This is where this entry's local header starts, taken before the offset is advanced below.
    Put32(central, static_cast<std::uint32_t>(offset));
    central += f.name;

    if (!WriteAll(out.fd(), header.data(), header.size()) ||
        !WriteAll(out.fd(), encryption.data(), encryption.size()) ||
        !WriteAll(out.fd(), packed.chars(), packed.size))
      return false;
    // With a 5-byte name the header is 30+5 = 35 bytes; with 100 stored bytes the next entry
    // starts 135 bytes further on.
    offset += header.size() + compressed;
  }
  // The central directory starts where the last entry ends, and that offset must fit 32 bits too.
  if (offset >= kMax32) return false;
  std::string end;
  Put32(end, 0x06054b50);
  // Disk numbers are 0 because the archive is a single volume.
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<std::uint32_t>(Files.size()));
  Put16(end, static_cast<std::uint32_t>(Files.size()));
  Put32(end, static_cast<std::uint32_t>(central.size()));
  Put32(end, static_cast<std::uint32_t>(offset));
  Put16(end, 0);
  if (!WriteAll(out.fd(), central.data(), central.size()) ||
      !WriteAll(out.fd(), end.data(), end.size()))
    return false;
  // This is reached only when every byte was written; each earlier return leaves the destructor to
  // unlink the partial file.
  return out.KeepAs(Archive);
}

}  // namespace zelk
