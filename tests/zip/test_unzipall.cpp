// Unpacking packages from the centres: round trips, wrong passwords, damaged archives, and entries
// that try to leave the destination folder or fill the disk.
#include <malloc.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>

#include "archive_fixture.h"
#include "common/uZelkArchiveUtils.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Kind = EArchiveError::Kind;
using test::FilesBelow;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct Item {
  std::string name;  // raw bytes as stored
  std::string data;
  zip_flags_t nameFlags = ZIP_FL_ENC_GUESS;
  mode_t unixMode = 0;  // 0: leave libzip's default attributes
};

// Writes an archive the way a centre's tool might, including the forms we must refuse.
void MakeZip(const std::string& path, const std::vector<Item>& items,
             const std::string& password = "") {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& it : items) {
    zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, it.nameFlags);
    ASSERT_GE(idx, 0) << zip_strerror(za);
    if (!password.empty()) {
      ASSERT_EQ(zip_file_set_encryption(za, idx, ZIP_EM_TRAD_PKWARE, password.c_str()), 0);
    }
    if (it.unixMode) {
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(it.unixMode) << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

class UnZipAllTest : public ::testing::Test {
 protected:
  UnZipAllTest() {
    fs::create_directory(dest_);
    fs::create_directory(dir_ / "outside");
  }

  // Unpacks and expects a refusal of the given kind whose message contains `text`.
  void ExpectRefused(const std::string& zip, Kind kind, const std::string& text,
                     const std::string& password = "pw", const TUnZipLimits& limits = {}) {
    try {
      UnZipAll(zip, dest_, password, limits);
      ADD_FAILURE() << "unpacked " << zip;
    } catch (const EArchiveError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    EXPECT_TRUE(FilesBelow(dest_).empty());
    EXPECT_TRUE(FilesBelow(dir_ / "outside").empty());
  }

  TempDir dir_;
  std::string dest_ = dir_ / "dest";
  std::string zip_ = dir_ / "package.zip";
};

TEST_F(UnZipAllTest, UnpacksWhatZipFilesPackedAndOtherToolsWrote) {
  const std::string password = "\x21\xC4\x01\xFFpass";
  WriteFile(dir_ / "in/XmlOrderList.xml", "<Order/>");
  WriteFile(dir_ / "in/data.xml", std::string(200000, 'd'));
  std::string zip;
  ASSERT_TRUE(ZipFiles({dir_ / "in/XmlOrderList.xml", dir_ / "in/data.xml"}, dir_.path().string(),
                       password, &zip));
  const auto files = UnZipAll(zip, dest_, password);
  EXPECT_EQ(files, (std::vector<std::string>{dest_ + "/XmlOrderList.xml", dest_ + "/data.xml"}));
  EXPECT_EQ(ReadFile(dest_ + "/data.xml"), std::string(200000, 'd'));

  // Info-ZIP with folders; an existing file of the same name is overwritten.
  WriteFile(dir_ / "tree/sub/inner.xml", "inner");
  WriteFile(dir_ / "tree/top.xml", "top");
  WriteFile(dest_ + "/top.xml", "old contents, longer than the new");
  ASSERT_EQ(test::RunProgram({"zip", "-r", "-P", "zpw", zip_, "top.xml", "sub"}, dir_ / "tree",
                             dir_ / "zip.log"),
            0)
      << ReadFile(dir_ / "zip.log");
  UnZipAll(zip_, dest_, "zpw");
  EXPECT_EQ(ReadFile(dest_ + "/top.xml"), "top");
  EXPECT_EQ(ReadFile(dest_ + "/sub/inner.xml"), "inner");
}

TEST_F(UnZipAllTest, EntryNamesBecomeUtf8) {
  // Unflagged names are Windows-1251 ("Отчёт", "Файл"); flagged ones are UTF-8 already.
  MakeZip(zip_, {{"\xCE\xF2\xF7\xB8\xF2.xml", "a", ZIP_FL_ENC_CP437},
                 {"Данные.xml", "b", ZIP_FL_ENC_UTF_8},
                 {"dir/\xD4\xE0\xE9\xEB.xml", "c", ZIP_FL_ENC_CP437}});
  UnZipAll(zip_, dest_, "");
  EXPECT_EQ(FilesBelow(dest_),
            (std::vector<std::string>{"dir/Файл.xml", "Данные.xml", "Отчёт.xml"}));
}

TEST_F(UnZipAllTest, WrongOrMissingPassword) {
  MakeZip(zip_, {{"a.xml", std::string(5000, 'a')}, {"b.xml", "bbb"}}, "right");
  // The traditional scheme checks one byte of the key, so a wrong password is caught either by
  // that check or by the data's checksum; both name it.
  try {
    UnZipAll(zip_, dest_, "wrong");
    ADD_FAILURE() << "unpacked with a wrong password";
  } catch (const EArchiveError& e) {
    EXPECT_TRUE(e.kind() == Kind::WrongPassword || e.kind() == Kind::Damaged) << e.what();
    EXPECT_NE(std::string(e.what()).find("wrong password"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(FilesBelow(dest_).empty());
  ExpectRefused(zip_, Kind::WrongPassword, "wrong password", "");
  EXPECT_EQ(UnZipAll(zip_, dest_, "right").size(), 2u);
}

TEST_F(UnZipAllTest, DamagedOrMissingArchive) {
  MakeZip(zip_, {{"a.xml", std::string(100000, 'a') + std::string(100000, 'b')}});
  const std::string bytes = ReadFile(zip_);

  WriteFile(dir_ / "truncated.zip", bytes.substr(0, bytes.size() / 2));
  ExpectRefused(dir_ / "truncated.zip", Kind::Damaged, "damaged");
  WriteFile(dir_ / "text.zip", "this is not a zip file at all");
  ExpectRefused(dir_ / "text.zip", Kind::Damaged, "damaged");

  // Flipped bytes inside the compressed data: the checksum or the inflater catches it.
  std::string flipped = bytes;
  for (std::size_t i = 60; i < 80; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  WriteFile(dir_ / "flipped.zip", flipped);
  ExpectRefused(dir_ / "flipped.zip", Kind::Damaged, "damaged");

  ExpectRefused(dir_ / "missing.zip", Kind::Io, "missing.zip");
  // A FIFO in the package's place is refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.zip").c_str(), 0600), 0);
  ExpectRefused(dir_ / "fifo.zip", Kind::Io, "fifo.zip");
}

TEST_F(UnZipAllTest, EntriesLeavingTheFolderAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    mode_t mode;
    std::string why;
  };
  const Case cases[] = {
      {"../outside/x.xml", 0, "leads out"},   {"sub/../../outside/x.xml", 0, "leads out"},
      {"..\\outside\\x.xml", 0, "leads out"}, {"/abs/x.xml", 0, "absolute"},
      {"\\abs\\x.xml", 0, "absolute"},        {"C:/x.xml", 0, "absolute"},
      {"link", S_IFLNK | 0777, "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harmless entry first: the whole archive is refused, not just the bad entry.
    MakeZip(zip_, {{"good.xml", "good"}, {c.name, c.mode ? "../outside" : "evil", 0, c.mode}});
    ExpectRefused(zip_, Kind::UnsafeEntry, c.why, "");
  }
}

TEST_F(UnZipAllTest, LinksAlreadyInTheFolderAreNotFollowed) {
  fs::create_directory_symlink(dir_ / "outside", dest_ + "/sub");
  fs::create_symlink(dir_ / "outside/target.xml", dest_ + "/file.xml");
  for (const std::string name : {"sub/x.xml", "file.xml"}) {
    SCOPED_TRACE(name);
    MakeZip(zip_, {{name, "evil"}});
    EXPECT_THROW(UnZipAll(zip_, dest_, ""), EArchiveError);
    EXPECT_TRUE(FilesBelow(dir_ / "outside").empty());
  }
}

TEST_F(UnZipAllTest, SizeAndRatioBounds) {
  MakeZip(zip_, {{"a.xml", std::string(600, 'x')}, {"b.xml", std::string(600, 'y')}});
  ExpectRefused(zip_, Kind::Damaged, "more than 1000 bytes", "", {1000, 1000});
  EXPECT_EQ(UnZipAll(zip_, dest_, "", {1200, 1000}).size(), 2u);
  fs::remove_all(dest_);
  fs::create_directory(dest_);

  MakeZip(zip_, {{"zeros.xml", std::string(100000, '\0')}});
  ExpectRefused(zip_, Kind::Damaged, "packed more than 10 to 1", "", {1u << 30, 10});
  EXPECT_EQ(UnZipAll(zip_, dest_, "").size(), 1u);
}

// Sets bits and the method of every header of one kind ("PK\1\2" central, "PK\3\4" local) in the
// bytes of an archive: the flags field lies `flagsAt` bytes after the signature, the method right
// after it.
void PatchHeaders(std::string& bytes, const std::string& signature, std::size_t flagsAt,
                  std::uint16_t orFlags, int method) {
  for (auto at = bytes.find(signature); at != std::string::npos;
       at = bytes.find(signature, at + 4)) {
    bytes[at + flagsAt] = static_cast<char>(bytes[at + flagsAt] | (orFlags & 0xFF));
    bytes[at + flagsAt + 1] = static_cast<char>(bytes[at + flagsAt + 1] | (orFlags >> 8));
    if (method >= 0) {
      bytes[at + flagsAt + 2] = static_cast<char>(method & 0xFF);
      bytes[at + flagsAt + 3] = static_cast<char>(method >> 8);
    }
  }
}

// Bytes the heap holds in use; 0 where the allocator does not keep the count (under
// AddressSanitizer, whose LeakSanitizer checks every test process at its end instead).
std::size_t HeapInUse() {
  return mallinfo2().uordblks;
}

// Entries that libzip cannot open: forged headers naming a method it lacks, a password that does
// not fit. Each is refused before anything is written, and a service that retries such a package
// again and again does not grow.
TEST_F(UnZipAllTest, EntriesThatCannotBeOpenedAreRefusedWithoutLeaking) {
  struct Case {
    const char* name;
    const char* zipPassword;  // "" for an archive without encryption
    const char* unpackPassword;
    std::function<void(std::string&)> forge;
    std::vector<Kind> kinds;
    const char* text;
  };
  const Case cases[] = {
      // The strong-encryption flag in the central directory: an encryption method libzip
      // cannot read. Opening such an entry used to leak inside libzip on every try.
      {"StrongEncryptionFlag",
       "pw",
       "pw",
       [](std::string& b) { PatchHeaders(b, "PK\x01\x02", 8, 0x41, -1); },
       {Kind::Damaged},
       "encryption method"},
      // PPMd (98), which libzip does not inflate.
      {"UnknownCompression",
       "",
       "",
       [](std::string& b) {
         PatchHeaders(b, "PK\x01\x02", 8, 0, 98);
         PatchHeaders(b, "PK\x03\x04", 6, 0, 98);
       },
       {Kind::Damaged},
       "compression method 98"},
      {"WrongPassword",
       "pw",
       "other",
       [](std::string&) {},
       {Kind::WrongPassword, Kind::Damaged},
       "wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeZip(zip_, {{"a.xml", std::string(3000, 'a')}, {"b.xml", std::string(3000, 'b')}},
            c.zipPassword);
    std::string bytes = ReadFile(zip_);
    c.forge(bytes);
    WriteFile(zip_, bytes);

    auto attempt = [&] {
      try {
        UnZipAll(zip_, dest_, c.unpackPassword);
        return std::string("unpacked");
      } catch (const EArchiveError& e) {
        if (std::find(c.kinds.begin(), c.kinds.end(), e.kind()) == c.kinds.end()) {
          return "kind " + std::to_string(static_cast<int>(e.kind())) + ": " + e.what();
        }
        return std::string(e.what()).find(c.text) == std::string::npos ? std::string(e.what())
                                                                       : std::string();
      }
    };
    const std::string first = attempt();
    EXPECT_EQ(first, "");
    EXPECT_TRUE(FilesBelow(dest_).empty());

    // The first tries fill libzip's and the C library's own caches; after them, a leak of even
    // a few bytes a try shows as steady growth.
    for (int i = 0; i < 20; ++i) attempt();
    const std::size_t before = HeapInUse();
    for (int i = 0; i < 300; ++i) attempt();
    const std::size_t after = HeapInUse();
    EXPECT_LT(after, before + 16 * 1024) << "the heap grew by " << after - before << " bytes";
  }
}

}  // namespace
}  // namespace zelk
