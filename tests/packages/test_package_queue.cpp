// The package queue: names, download order, the newest package of an emitent and filial, zips
// that are still being written, the "Temp" and extraction folders left by an earlier run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <locale>

#include "import/uDataFilesXml.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A package with one data file for the InfoData processor, shared by tests that look only at queue
// handling and not at the data.
const std::vector<ZipEntry> kOneFile = PackageEntries({{"InfoData", {"info.xml"}}});

class PackageQueueTest : public PackageTest {};

TEST_F(PackageQueueTest, LowestDownloadOrderFirstAndFailedQueryCountsAsZero) {
  // Emitent 4 has no entry, so its query fails and it gets priority 0. Ascending orders 0, 1, 3
  // and 5 then give e4, e2, e3 and e1.
  orders = {{{1, 1}, 5}, {{2, 1}, 1}, {{3, 1}, 3}};  // emitent 4 has none: the query fails
  for (int emitent : {1, 2, 3, 4}) {
    AddPackage(emitent, 1,
               PackageEntries({{"InfoData", {"e" + std::to_string(emitent) + ".xml"}}}));
  }
  auto manager = MakeManager();
  RunPass(*manager);

  EXPECT_THAT(db.executed, ElementsAre("InfoData:e4.xml", "InfoData:e2.xml", "InfoData:e3.xml",
                                       "InfoData:e1.xml"));
  // rfind with position 0 is a prefix test, so only lines that begin with "Priority" are
  // collected, in log order.
  std::vector<std::string> priorities;
  for (const auto& text : log.Texts()) {
    if (text.rfind("Priority", 0) == 0) priorities.push_back(text);
  }
  // The line names the package and the reason.
  EXPECT_THAT(priorities, ElementsAre("Priority is not set. Priority = 0. Package " +
                                          PackageName(4, 1) + ": ORA-06550: no download order",
                                      "Priority: 0", "Priority: 1", "Priority: 3", "Priority: 5"));
  // The line for a failed query must be marked always, so it is written whatever the log level.
  for (const auto& line : log.lines) {
    if (line.text.rfind("Priority is not set. Priority = 0", 0) == 0) {
      EXPECT_TRUE(line.always);
    }
  }
  // After one pass every package has been processed and none is left waiting.
  EXPECT_EQ(manager->Packages.Count(), 0);
}

TEST_F(PackageQueueTest, EqualOrdersGoInTheOrderTheyWereFound) {
  orders = {{{1, 1}, 2}, {{2, 1}, 2}, {{3, 1}, 2}};
  // The zips are written in the order 3, 1, 2 but are expected to run as 1, 2, 3. With equal
  // orders, the scan's own finding order decides, not the order of creation.
  for (int emitent : {3, 1, 2}) {
    AddPackage(emitent, 1,
               PackageEntries({{"InfoData", {"e" + std::to_string(emitent) + ".xml"}}}));
  }
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:e1.xml", "InfoData:e2.xml", "InfoData:e3.xml"));
}

// Two zips of one emitent and filial: the newer is processed, the other goes to "Back" unread,
// whichever is found first and whether both are found by one scan or by two.
struct SupersedeCase {
  // Suffix of the generated test name.
  const char* what;
  const char* olderMiddle;  // decides the listing order
  const char* newerMiddle;
  // When true, the older zip is queued by a scan of its own before the newer one exists.
  // Replacement must then also work against a package already in the queue.
  bool separateScans;
};

class PackageSupersedeTest : public PackageTest,
                             public ::testing::WithParamInterface<SupersedeCase> {};

TEST_P(PackageSupersedeTest, OnlyTheNewestOfAnEmitentAndFilialIsProcessed) {
  const SupersedeCase& c = GetParam();
  // Both zips share emitent 7 and filial 2. Only their stamps decide which is newer.
  orders = {{{7, 2}, 1}};
  const std::string older = AddPackage(7, 2, PackageEntries({{"InfoData", {"old.xml"}}}),
                                       "20240101120000000", c.olderMiddle);
  auto manager = MakeManager();
  std::string newer;
  if (c.separateScans) {
    manager->Scan();
    // Exactly the older package is queued at this point.
    ASSERT_EQ(manager->Packages.Count(), 1);
  }
  newer = AddPackage(7, 2, PackageEntries({{"InfoData", {"new.xml"}}}), "20240102120000000",
                     c.newerMiddle);
  RunPass(*manager);

  // Only the newer package's data reaches the database.
  EXPECT_THAT(db.executed, ElementsAre("InfoData:new.xml"));
  // The older zip goes to Back unread; the newer goes there after processing.
  EXPECT_EQ(WhereIs(older), "Back");
  EXPECT_EQ(WhereIs(newer), "Back");
  EXPECT_TRUE(log.Has("File " + older + " successfully moved to folder " + Import() + "Back/"));
  EXPECT_FALSE(log.Has("Processing of the packet " + older + " started"));
  // Said at every log level, as the older package's data never reaches the database.
  EXPECT_THAT(
      log.Texts(true),
      ::testing::Contains("Package " + older + " is replaced by the newer package " + newer +
                          " of the same emitent and filial and moved to Back unprocessed"));
}

// The listing order is flipped by swapping the middle parts. The third case puts the older zip in
// the queue before the newer one is found.
INSTANTIATE_TEST_SUITE_P(
    Queue, PackageSupersedeTest,
    ::testing::Values(SupersedeCase{"OlderFoundFirst", "AAAAA", "BBBBB", false},
                      SupersedeCase{"NewerFoundFirst", "BBBBB", "AAAAA", false},
                      SupersedeCase{"OlderQueuedEarlier", "BBBBB", "AAAAA", true}),
    [](const auto& info) { return std::string(info.param.what); });

// Of two equally new zips of one emitent and filial the later arrival stays, whichever is found
// first: a centre's correction sent under the same time stamp is the one loaded.
TEST_F(PackageQueueTest, OfTwoEquallyNewZipsTheLaterArrivalStays) {
  orders = {{{7, 2}, 1}};
  // Both rounds run in one fixture, so each round clears Back first and removes its surviving zip
  // at the end.
  for (const bool laterFoundFirst : {false, true}) {
    SCOPED_TRACE(laterFoundFirst ? "later found first" : "earlier found first");
    fs::remove_all(ImportPath() / "Back");
    const std::string earlier =
        AddPackage(7, 2, PackageEntries({{"InfoData", {"a.xml"}}}), "20240101120000000",
                   laterFoundFirst ? "BBBBB" : "AAAAA");
    const std::string later = AddPackage(7, 2, PackageEntries({{"InfoData", {"b.xml"}}}),
                                         "20240101120000000", laterFoundFirst ? "AAAAA" : "BBBBB");
    // The earlier zip's write time is set 5 s before the later one's. This makes arrival, and not
    // the listing order, decide which zip stays.
    fs::last_write_time(InImport(earlier),
                        fs::last_write_time(InImport(later)) - std::chrono::seconds(5));
    auto manager = MakeManager();
    manager->Scan();
    ASSERT_EQ(manager->Packages.Count(), 1);
    EXPECT_EQ(manager->Packages.GetItem(0).FileName(), later);
    EXPECT_EQ(WhereIs(earlier), "Back");
    // Scan alone does not process, so the surviving zip is still in the import folder.
    EXPECT_EQ(WhereIs(later), "import");
    EXPECT_THAT(log.Texts(true),
                ::testing::Contains(
                    "Package " + earlier + " is replaced by the equally new package " + later +
                    " of the same emitent and filial and moved to Back unprocessed"));
    fs::remove(InImport(later));
  }
}

TEST_F(PackageQueueTest, AZipFoundAgainIsQueuedOnceAndItsOrderAskedAgain) {
  orders = {{{1, 1}, 4}};
  const std::string name = AddPackage(1, 1, kOneFile);
  auto manager = MakeManager();
  manager->Scan();
  EXPECT_EQ(orderQueries, 1);
  orders[{1, 1}] = 9;
  manager->Scan();
  // The second scan queries once for the zip it finds and once more for the queued entry. That
  // entry keeps its single place and takes the new order 9.
  EXPECT_EQ(orderQueries, 3);  // once for the zip found, once more for the package queued
  ASSERT_EQ(manager->Packages.Count(), 1);
  EXPECT_EQ(manager->Packages.GetItem(0).Priority(), 9);
}

// A name that cannot be read sends the zip to "Back" with its error and leaves the queue as it is.
struct BadNameCase {
  const char* what;
  std::string name;
  std::string error;
};

class PackageBadNameTest : public PackageTest, public ::testing::WithParamInterface<BadNameCase> {};

TEST_P(PackageBadNameTest, GoesToBackWithItsError) {
  const BadNameCase& c = GetParam();
  orders = {{{1, 1}, 1}};
  const std::string good = AddPackage(1, 1, kOneFile);
  // The zip gets the right password, so only its name is at fault.
  MakeZip(InImport(c.name), kOneFile, setup.Password);
  auto manager = MakeManager();
  manager->Scan();

  // The well-named package is still queued, alone.
  ASSERT_EQ(manager->Packages.Count(), 1);
  EXPECT_EQ(manager->Packages.GetItem(0).FileName(), good);
  EXPECT_EQ(WhereIs(c.name), "Back");
  EXPECT_TRUE(log.Has("Error: " + c.error)) << ::testing::PrintToString(log.Texts());
}

// Builds names directly from the prefix, a raw middle and ".zip", so that malformed names
// PackageName would not produce can be tested.
std::string RawName(const std::string& rest) {
  return std::string(kPackagePrefix) + rest + ".zip";
}

// The middle is read by position: 5 characters of emitent, 2 of filial, 5 not read, then a
// 17-digit stamp. Each case breaks one part, or leaves the stamp out entirely.
INSTANTIATE_TEST_SUITE_P(Queue, PackageBadNameTest,
                         ::testing::Values(BadNameCase{"SixteenDigitStamp",
                                                       RawName("00002"
                                                               "01"
                                                               "00000"
                                                               "2024010112000000"),
                                                       "Error format"},
                                           BadNameCase{"EmitentNotANumber",
                                                       RawName("0A002"
                                                               "01"
                                                               "00000"
                                                               "20240101120000000"),
                                                       "'0A002' is not a valid integer value"},
                                           BadNameCase{"FilialNotANumber",
                                                       RawName("00002"
                                                               "x1"
                                                               "00000"
                                                               "20240101120000000"),
                                                       "'x1' is not a valid integer value"},
                                           BadNameCase{
                                               "ImpossibleDate",
                                               RawName("00002"
                                                       "01"
                                                       "00000"
                                                       "20240230120000000"),
                                               "'20240230120000000' is not a valid date and time"},
                                           BadNameCase{"NoStampAtAll",
                                                       RawName("00002"
                                                               "01"),
                                                       "Error format"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(PackageName, PartsAreReadByPosition) {
  const TNameReading reading =
      ReadPackageName("ZelkOCClientList_0123405xyzzy20241231235959999-anything.zip");
  ASSERT_TRUE(reading.Name) << reading.Error;
  EXPECT_EQ(reading.Name->EmitentNum, 1234);
  EXPECT_EQ(reading.Name->FilialNum, 5);
  // The last three stamp digits are milliseconds.
  EXPECT_EQ(reading.Name->PackageTime, MakeLocalTime(2024, 12, 31, 23, 59, 59, 999));
}

TEST_F(PackageQueueTest, TheDownloadOrderIsAskedForTheNamesEmitentAndFilial) {
  // The fake order is e * 100 + f, so 1234 and 5 give 123405. This shows the query receives the
  // emitent and filial read from the name, in that order.
  setup.GetDownloadOrder = [](std::int32_t e, std::int32_t f) { return e * 100 + f; };
  MakeZip(InImport("ZelkOCClientList_0123405xyzzy20241231235959999-anything.zip"), kOneFile,
          setup.Password);
  auto manager = MakeManager();
  manager->Scan();
  ASSERT_EQ(manager->Packages.Count(), 1);
  EXPECT_EQ(manager->Packages.GetItem(0).Priority(), 123405);
}

TEST(PackageName, TimeStamps) {
  EXPECT_EQ(ParsePackageTime("20240229000000001"), MakeLocalTime(2024, 2, 29, 0, 0, 0, 1));
  // February 29 is accepted only in a leap year. Month 13, hour 24, minute 60, second 60, a
  // trailing letter and a leading sign are each rejected.
  for (const char* bad :
       {"20230229000000000", "20241301000000000", "20240101240000000", "20240101126000000",
        "20240101120060000", "2024010112000000a", "-2024010112000000"}) {
    EXPECT_THROW(ParsePackageTime(bad), std::invalid_argument) << bad;
  }
  try {
    // Eighteen digits fail on length, giving "Error format" rather than a date message.
    // ADD_FAILURE is reached only if nothing is thrown.
    ParsePackageTime("202401011200000000");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error format");
  }
}

TEST_F(PackageQueueTest, AZipStillBeingWrittenWaits) {
  orders = {{{1, 1}, 1}};
  const std::string name = AddPackage(1, 1, kOneFile);
  // While this descriptor holds the zip open for writing, a pass must neither queue it nor move
  // it.
  const int writer = ::open(InImport(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_EQ(manager->Packages.Count(), 0);
  EXPECT_EQ(WhereIs(name), "import");
  EXPECT_THAT(db.executed, IsEmpty());

  ::close(writer);
  // Once the writer has closed the zip, the next pass processes it normally.
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:info.xml"));
  EXPECT_EQ(WhereIs(name), "Back");
}

TEST_F(PackageQueueTest, ZipsLeftInTempComeBackAtTheNextPass) {
  const std::string a = PackageName(1, 1), b = PackageName(2, 1), locked = PackageName(3, 1);
  fs::create_directory(ImportPath() / "Temp");
  for (const auto& name : {a, b, locked}) MakeZip(InTemp(name), kOneFile, setup.Password);
  // The directory makes the move back from Temp fail with EEXIST.
  fs::create_directory(InImport(b));  // b cannot go back: a folder holds its name
  // The locked zip is held open for writing during RestoreFromTemp.
  const int writer = ::open(InTemp(locked).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  auto manager = MakeManager();
  manager->RestoreFromTemp();
  ::close(writer);

  EXPECT_TRUE(fs::is_regular_file(InImport(a)));
  EXPECT_FALSE(fs::exists(InTemp(a)));
  // b and the locked zip both stay in Temp for a later pass.
  EXPECT_TRUE(fs::exists(InTemp(b)));
  EXPECT_TRUE(fs::exists(InTemp(locked)));
  EXPECT_FALSE(fs::exists(InImport(locked)));
  const std::vector<LogLine> expected = {
      {" File " + a + " successfully moved to folder " + Import(), true},
      {"Error: Moving " + InTemp(b).string() + " file error #" + std::to_string(EEXIST) +
           " (File exists); next try at the next pass",
       true}};
  // Exactly two lines are expected, so the locked zip is skipped without any log line.
  ASSERT_EQ(log.lines.size(), expected.size()) << ::testing::PrintToString(log.Texts());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log.lines[i].text, expected[i].text);
    EXPECT_EQ(log.lines[i].always, expected[i].always);
  }
}

TEST_F(PackageQueueTest, LeftoverExtractionFoldersAreRemovedAndNothingElse) {
  TempDir outside;
  WriteFile(outside.path() / "keep.xml", "keep");
  // A leftover extraction folder, with nested content, to be removed as a whole.
  fs::create_directories(ImportPath() / "$Temp_20240101120000000" / "sub.dir" / "deeper");
  WriteFile(ImportPath() / "$Temp_20240101120000000" / "a.xml", "a");
  WriteFile(ImportPath() / "$Temp_20240101120000000" / "sub.dir" / "deeper" / "b.xml", "b");
  // A plain file and a directory symlink with the same prefix are removed as well.
  WriteFile(ImportPath() / "$Temp_file", "x");
  // The symlink points outside the import folder; its target must survive the removal.
  fs::create_directory_symlink(outside.path(), ImportPath() / "$Temp_link");
  fs::create_directory(ImportPath() / "Temp");
  fs::create_directory(ImportPath() / "Back");
  const std::string waiting = AddPackage(1, 1, kOneFile);

  MakeManager()->DeleteTempDirs();

  // Only Back, Temp and the waiting zip remain.
  EXPECT_THAT(Names(ImportPath()), ElementsAre("Back", "Temp", waiting));
  // The link was removed without following it into the outside folder.
  EXPECT_EQ(ReadFile(outside.path() / "keep.xml"), "keep");
}

TEST_F(PackageQueueTest, TheReadersNumberFormatLeavesTheProcessAlone) {
  const std::string numericBefore = std::setlocale(LC_NUMERIC, nullptr);
  const std::string globalBefore = std::locale().name();
  const char pointBefore = *std::localeconv()->decimal_point;
  // Building the manager must leave the C numeric locale, the global C++ locale and the decimal
  // point as they were.
  auto manager = MakeManager();
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), numericBefore);
  EXPECT_EQ(std::locale().name(), globalBefore);
  EXPECT_EQ(*std::localeconv()->decimal_point, pointBefore);
  // XmlStrToFloat takes a comma as the decimal separator and rejects a point or any other
  // character.
  EXPECT_DOUBLE_EQ(XmlStrToFloat("12,5"), 12.5);
  EXPECT_THROW(XmlStrToFloat("12.5"), XmlError);
  EXPECT_THROW(XmlStrToFloat("1!000,5"), XmlError);
}

TEST(PackagePassword, IsTheScrambledWindows1251Subject) {
  // "Пакет OC" in Windows-1251 XOR "!#=<%&,18203wqpomz".
  const std::string expected = {'\xCF' ^ '!', '\xE0' ^ '#', '\xEA' ^ '=', '\xE5' ^ '<',
                                '\xF2' ^ '%', ' ' ^ '&',    'O' ^ ',',    'C' ^ '1'};
  // The subject is given in UTF-8 but scrambled as eight Windows-1251 bytes. Only as many key
  // characters as subject bytes are used.
  EXPECT_EQ(PackagePassword("Пакет OC"), expected);
}

}  // namespace
}  // namespace zelk::test
