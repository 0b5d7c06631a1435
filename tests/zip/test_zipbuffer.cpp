// Packing a document straight from memory: the archive the centres receive (entry, deflate level,
// cipher, what stock tools make of it), names already taken, and the failures that must leave
// nothing behind: no password, a full file system.
#include <sys/mount.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "common/uZelkArchiveUtils.h"

namespace zelk {
namespace {

using test::DeflatedSize;
using test::FilesBelow;
using test::ReadFile;
using test::RunProgram;
using test::SampleDocument;
using test::TempDir;

namespace fs = std::filesystem;

const char* const kEntry = "ZelkWebExport_00012010001_20240131235959123.xml";

class ZipBufferTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ZipBufferTest, OneEncryptedEntryThatStockToolsOpen) {
  const std::string doc = SampleDocument();
  const std::string password = "p\xC4\xD4\xDE-1251";  // high Windows-1251 bytes, as scrambled
  const std::string plain = dir_ / "ZelkWebExport_00012010001_20240131235959123.zip";
  const std::string written = ZipBuffer(doc, kEntry, plain, password);
  EXPECT_EQ(written, plain);
  EXPECT_EQ(FilesBelow(dir_.path()),
            std::vector<std::string>{"ZelkWebExport_00012010001_20240131235959123.zip"})
      << "only the archive: no document file beside it";

  int error = 0;
  zip_t* za = zip_open(written.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, kEntry);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.encryption_method, ZIP_EM_TRAD_PKWARE);
  EXPECT_EQ(st.size, doc.size());
  EXPECT_EQ(st.comp_size, DeflatedSize(doc, 6, 8) + 12) << "level 6 plus the encryption header";
  zip_discard(za);

  fs::create_directory(dir_ / "unzip");
  ASSERT_EQ(RunProgram({"unzip", "-P", password, written}, dir_ / "unzip", dir_ / "unzip.log"), 0)
      << ReadFile(dir_ / "unzip.log");
  EXPECT_EQ(ReadFile(dir_.path() / "unzip" / kEntry), doc);
  EXPECT_EQ(UnZipAll(written, dir_ / "unzip", password).size(), 1u);
  fs::create_directory(dir_ / "wrong");
  EXPECT_NE(RunProgram({"unzip", "-P", "wrong", written}, dir_ / "wrong", dir_ / "wrong.log"), 0);
}

// One zipper for a run of documents, larger and smaller ones in turn, as an export run zips them:
// each archive stands on its own (nothing of the document before it, a header of its own).
TEST_F(ZipBufferTest, DocumentsZippedInARowEachOpenWhole) {
  const std::string password = "p\xC4\xD4\xDE-1251";
  const std::string big = SampleDocument();
  const std::vector<std::string> docs = {big, "<a/>", big.substr(0, big.size() / 3), "", big};
  TDocumentZipper zipper;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = "doc" + std::to_string(i);
    const std::string written =
        zipper.Zip(docs[i], name + ".xml", dir_ / (name + ".zip"), password);
    fs::create_directory(dir_ / name);
    ASSERT_EQ(RunProgram({"unzip", "-P", password, written}, dir_ / name, dir_ / (name + ".log")),
              0)
        << ReadFile(dir_ / (name + ".log"));
    EXPECT_EQ(ReadFile(dir_.path() / name / (name + ".xml")), docs[i]);
    fs::remove_all(dir_ / name);
    fs::create_directory(dir_ / name);
    EXPECT_EQ(UnZipAll(written, dir_ / name, password).size(), 1u);
    EXPECT_EQ(ReadFile(dir_.path() / name / (name + ".xml")), docs[i]);
  }
}

TEST_F(ZipBufferTest, TakenNamesGetANumberAndAreNeverOverwritten) {
  const std::string plain = dir_ / "X.zip";
  test::WriteFile(plain, "older package");
  fs::create_directory(dir_ / "X1.zip");  // a folder takes a name too
  EXPECT_EQ(ZipBuffer("doc", "X.xml", plain, "pw"), dir_ / "X2.zip");
  EXPECT_EQ(ReadFile(plain), "older package");
  EXPECT_EQ(ZipBuffer("", "X.xml", plain, "pw"), dir_ / "X3.zip") << "an empty document zips too";
}

// No archive is ever written in clear, and a failure leaves nothing behind.
TEST_F(ZipBufferTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::string password;
    std::string archive;
    EArchiveError::Kind kind;
  } cases[] = {
      {"no password", "", dir_ / "a.zip", EArchiveError::Kind::WrongPassword},
      {"zero byte in the password", std::string("p\0w", 3), dir_ / "a.zip",
       EArchiveError::Kind::WrongPassword},
      {"missing folder", "pw", dir_ / "missing/a.zip", EArchiveError::Kind::Io},
  };
  for (const auto& c : cases) {
    try {
      ZipBuffer("document", "a.xml", c.archive, c.password);
      ADD_FAILURE() << c.what << ": written";
    } catch (const EArchiveError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(FilesBelow(dir_.path()).empty()) << c.what;
  }
}

// A tmpfs, filled to its last byte or inode, is where the archive should go: the system's reason
// comes back and no temporary file stays.
TEST_F(ZipBufferTest, FullFileSystemRaisesAndLeavesNothing) {
  const fs::path at = dir_ / "full";
  fs::create_directory(at);
  struct Case {
    const char* options;
    bool bytes;  // fill the space (a small size) or the inodes (a few)
  } cases[] = {{"size=128k", true}, {"nr_inodes=4", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, c.options) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
      const fs::path& at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{at};
    if (c.bytes) {
      std::ofstream big(at / "filler", std::ios::binary);
      const std::string chunk(4096, 'x');
      while (big.write(chunk.data(), chunk.size())) {
      }
    } else {
      for (int i = 0; std::ofstream(at / ("f" + std::to_string(i))); ++i) {
      }
    }
    const auto before = FilesBelow(at);
    try {
      ZipBuffer(SampleDocument(), kEntry, (at / "P.zip").string(), "pw");
      ADD_FAILURE() << "written on a full file system";
    } catch (const EArchiveError& e) {
      EXPECT_EQ(e.kind(), EArchiveError::Kind::Io) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
    }
    EXPECT_EQ(FilesBelow(at), before);
  }
}

}  // namespace
}  // namespace zelk
