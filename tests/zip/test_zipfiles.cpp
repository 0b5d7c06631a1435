// Packing documents for mailing: archive names, entry form, and that the stock tools open the
// result.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "common/uZelkArchiveUtils.h"

namespace zelk {
namespace {

using test::DeflatedSize;
using test::ReadFile;
using test::RunProgram;
using test::SampleDocument;
using test::TempDir;
using test::WriteFile;

class ZipFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ZipFilesTest, StockToolsOpenTheArchiveWithThePassword) {
  const std::string doc = SampleDocument();
  const std::string xml = dir_ / "src/ZelkWebExport_00012010001_20240131235959123.xml";
  WriteFile(xml, doc);
  std::filesystem::create_directory(dir_ / "out");

  // Password bytes as the scrambler makes them: high Windows-1251 bytes included.
  const std::string password = "p\xC4\xD4\xDE-1251";
  std::string written;
  ASSERT_TRUE(ZipFiles({xml}, dir_ / "out", password, &written));
  const std::string zip = dir_ / "out/ZelkWebExport_00012010001_20240131235959123.zip";
  EXPECT_EQ(written, zip);

  std::filesystem::create_directory(dir_ / "unzip");
  ASSERT_EQ(RunProgram({"unzip", "-P", password, zip}, dir_ / "unzip", dir_ / "unzip.log"), 0)
      << ReadFile(dir_ / "unzip.log");
  EXPECT_EQ(ReadFile(dir_ / "unzip/ZelkWebExport_00012010001_20240131235959123.xml"), doc);

  // 7-Zip reads a password through the locale, so it gets an ASCII one.
  std::string zip7;
  ASSERT_TRUE(ZipFiles({xml}, dir_ / "out", "Secret#7", &zip7));
  EXPECT_EQ(zip7, dir_ / "out/ZelkWebExport_00012010001_20240131235959123" + std::string("1.zip"));
  std::filesystem::create_directory(dir_ / "7z");
  ASSERT_EQ(RunProgram({"7z", "x", "-pSecret#7", zip7}, dir_ / "7z", dir_ / "7z.log"), 0)
      << ReadFile(dir_ / "7z.log");
  EXPECT_EQ(ReadFile(dir_ / "7z/ZelkWebExport_00012010001_20240131235959123.xml"), doc);

  // A wrong password does not open it.
  std::filesystem::create_directory(dir_ / "wrong");
  EXPECT_NE(RunProgram({"unzip", "-P", "wrong", zip}, dir_ / "wrong", dir_ / "wrong.log"), 0);
}

TEST_F(ZipFilesTest, EntriesAreBareNamesDeflatedAtLevelSixAndEncrypted) {
  const std::string doc = SampleDocument();
  const std::string first = dir_ / "a/deep/First.xml";
  const std::string second = dir_ / "b/Second.txt";
  WriteFile(first, doc);
  WriteFile(second, doc.substr(0, 5000));
  ASSERT_TRUE(ZipFiles({first, second}, dir_.path().string(), "pw"));

  int error = 0;
  zip_t* za = zip_open((dir_ / "First.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  const char* names[] = {"First.xml", "Second.txt"};
  const std::size_t sizes[] = {doc.size(), 5000};
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_STREQ(st.name, names[i]);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(st.encryption_method, ZIP_EM_TRAD_PKWARE);
    EXPECT_EQ(st.size, sizes[i]);
  }
  // Level 6 leaves exactly zlib's level-6 stream plus the 12-byte encryption header; other levels
  // give other sizes for this text.
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  ASSERT_NE(DeflatedSize(doc, 6, MAX_MEM_LEVEL), DeflatedSize(doc, 1, MAX_MEM_LEVEL));
  EXPECT_EQ(st.comp_size, DeflatedSize(doc, 6, MAX_MEM_LEVEL) + 12);
  zip_discard(za);
}

// A name outside ASCII is marked as UTF-8, so that readers show it as written; the archive is the
// only file the zipping leaves beside its sources, and the entry reads back whole with the
// password.
TEST_F(ZipFilesTest, Utf8NamesAndNothingLeftBeside) {
  const std::string doc = SampleDocument();
  const std::string source = dir_ / "src/Отчёт №1.xml";
  WriteFile(source, doc);
  std::filesystem::create_directory(dir_ / "out");
  std::string archive;
  ASSERT_TRUE(ZipFiles({source}, dir_ / "out", "pw", &archive));
  EXPECT_EQ(archive, dir_ / "out/Отчёт №1.zip");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "out"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Отчёт №1.zip"});

  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  EXPECT_STREQ(zip_get_name(za, 0, ZIP_FL_ENC_STRICT), "Отчёт №1.xml");
  zip_file_t* f = zip_fopen_index_encrypted(za, 0, 0, "pw");
  ASSERT_NE(f, nullptr);
  std::string back(doc.size() + 1, '\0');
  const zip_int64_t n = zip_fread(f, back.data(), back.size());
  zip_fclose(f);
  zip_discard(za);
  EXPECT_EQ(back.substr(0, static_cast<std::size_t>(std::max<zip_int64_t>(n, 0))), doc);
}

TEST_F(ZipFilesTest, ArchiveNameComesFromFolderAndFirstFile) {
  struct Case {
    std::string file, folder, expected;
  };
  const Case cases[] = {
      {"doc.xml", "out", "out/doc.zip"},
      {"doc.xml", "out/", "out/doc.zip"},  // trailing delimiter or not: same path
      {"noext", "out", "out/noext.zip"},
      {"a.b.xml", "out", "out/a.b.zip"},
  };
  std::filesystem::create_directory(dir_ / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.folder);
    WriteFile(dir_ / ("in/" + c.file), "data");
    std::string written;
    ASSERT_TRUE(ZipFiles({dir_ / ("in/" + c.file)}, dir_ / c.folder, "", &written));
    EXPECT_EQ(written, dir_ / c.expected);
    std::filesystem::remove(written);
  }
}

TEST_F(ZipFilesTest, FailuresGiveFalseAndLeaveNoArchive) {
  std::filesystem::create_directory(dir_ / "out");
  WriteFile(dir_ / "ok.xml", "data");
  // A listed file that is missing, a folder that is missing, a password zip cannot carry.
  EXPECT_FALSE(ZipFiles({dir_ / "ok.xml", dir_ / "missing.xml"}, dir_ / "out", "pw"));
  EXPECT_FALSE(ZipFiles({dir_ / "ok.xml"}, dir_ / "nofolder", "pw"));
  EXPECT_FALSE(ZipFiles({dir_ / "ok.xml"}, dir_ / "out", std::string("p\0w", 3)));
  // Two files of one bare name.
  WriteFile(dir_ / "sub/ok.xml", "other");
  EXPECT_FALSE(ZipFiles({dir_ / "ok.xml", dir_ / "sub/ok.xml"}, dir_ / "out", "pw"));
  EXPECT_TRUE(test::FilesBelow(dir_ / "out").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nofolder"));
  EXPECT_THROW((void)ZipFiles({}, dir_ / "out", "pw"), std::out_of_range);
}

class MakeUniqueFileNameTest : public ::testing::Test {
 protected:
  void Touch(const std::vector<std::string>& names) {
    for (const auto& n : names) WriteFile(dir_ / n, "");
  }
  TempDir dir_;
};

TEST_F(MakeUniqueFileNameTest, FirstFreeNumberedNameGapsIncluded) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "X.zip"},
      {{"X.zip", "X1.zip", "X2.zip", "X3.zip", "X4.zip"}, "X5.zip"},
      {{"X.zip", "X2.zip"}, "X1.zip"},
      {{"X1.zip"}, "X.zip"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& n : c.present) WriteFile(dir / n, "");
    EXPECT_EQ(MakeUniqueFileName(dir / "X.zip"), dir / c.expected);
  }
  // A folder of that name takes the name as well; a name without extension gets its number last.
  std::filesystem::create_directory(dir_ / "Y.zip");
  EXPECT_EQ(MakeUniqueFileName(dir_ / "Y.zip"), dir_ / "Y1.zip");
  Touch({"Z"});
  EXPECT_EQ(MakeUniqueFileName(dir_ / "Z"), dir_ / "Z1");
}

TEST_F(MakeUniqueFileNameTest, ThousandNumberedNamesTakenRaises) {
  Touch({"X.zip"});
  for (int n = 1; n <= 999; ++n) Touch({"X" + std::to_string(n) + ".zip"});
  EXPECT_EQ(MakeUniqueFileName(dir_ / "X.zip"), dir_ / "X1000.zip");
  Touch({"X1000.zip"});
  const std::string expected =
      "В папке " + dir_.path().string() + "''содержится большое количество файлов!";
  try {
    MakeUniqueFileName(dir_ / "X.zip");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }

  // ZipFiles lets that error through and writes nothing.
  WriteFile(dir_ / "src/X.xml", "data");
  const auto before = test::FilesBelow(dir_.path()).size();
  EXPECT_THROW((void)ZipFiles({dir_ / "src/X.xml"}, dir_.path().string(), "pw"),
               std::runtime_error);
  EXPECT_EQ(test::FilesBelow(dir_.path()).size(), before);
}

}  // namespace
}  // namespace zelk
