// Processing one package: the order file, unpacking, failing data files and the retry at the
// next pass, the log lines with the timing summary, and packages that try to reach outside their
// extraction folder.
#include <sys/stat.h>

#include <cerrno>

#include "import/uParamsStorage.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Kinds = std::vector<std::pair<std::string, std::vector<std::string>>>;

class PackageProcessTest : public PackageTest {
 protected:
  // orders maps an (emitent, filial) pair to a priority. The log test shows this: pair {12, 3}
  // with priority 7 logs "Emitent: 12 Filial: 3" and "Priority: 7". The default covers emitents 1
  // and 2 of filial 1, so tests that add those packages need no setup of their own.
  PackageProcessTest() { orders = {{{1, 1}, 1}, {{2, 1}, 2}}; }

  // The package was processed, left no extraction folder and its zip is in Folder.
  void ExpectDone(const std::string& name, const std::string& folder) {
    // WhereIs gives the name of the folder holding the zip. That is "Back" after success and
    // "Temp" while a failed package waits for the next pass.
    EXPECT_EQ(WhereIs(name), folder);
    // An empty result means the $Temp_ extraction folder was removed. This is also required on the
    // failure paths, where ExpectDone is called with "Temp".
    EXPECT_THAT(ExtractionFolders(), IsEmpty());
    // The completion line has two spaces before "completed" and ends with the Package timer text.
    // It is expected for failing packages as well, and on a mismatch the whole log is printed.
    EXPECT_TRUE(log.Has("Processing of the packet " + name +
                        "  completed: " + TimeCounter.AsText("Package")))
        << ::testing::PrintToString(log.Texts());
  }
};

// Which processors an order file runs, and in which order.
struct OrderCase {
  // Suffix of the test name; the instantiation's name generator returns it.
  const char* what;
  // Each pair is an element name of the order file and the data files listed under it, in document
  // order. The list is passed to PackageEntries to build the package.
  Kinds kinds;
  // Expected db.executed as "Kind:file" strings, in the order the processors ran.
  std::vector<std::string> executed;
};

class PackageOrderFileTest : public PackageProcessTest,
                             public ::testing::WithParamInterface<OrderCase> {};

// The loop also requires a "File Processing: ... started" line for exactly the files that ran, so
// a skipped kind leaves no start line.
TEST_P(PackageOrderFileTest, RunsTheListedFilesOfKnownKindsInOrder) {
  const OrderCase& c = GetParam();
  const std::string name = AddPackage(1, 1, PackageEntries(c.kinds));
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAreArray(c.executed));
  ExpectDone(name, "Back");
  for (const auto& [kind, files] : c.kinds) {
    for (const auto& file : files) {
      // Builds the same "Kind:file" key that db.executed records, to decide whether this file ran.
      const bool ran =
          std::find(c.executed.begin(), c.executed.end(), kind + ":" + file) != c.executed.end();
      EXPECT_EQ(log.Has("File Processing: " + file + " started"), ran) << file;
    }
  }
}

// Kinds run in document order, not grouped by kind, and a repeated kind runs again at its second
// place. An unknown kind is skipped, and so is one that differs only in letter case ("infodata").
INSTANTIATE_TEST_SUITE_P(
    Process, PackageOrderFileTest,
    ::testing::Values(OrderCase{"KindsInDocumentOrder",
                                {{"InfoData", {"a.xml", "b.xml"}}, {"ClientData", {"c.xml"}}},
                                {"InfoData:a.xml", "InfoData:b.xml", "ClientData:c.xml"}},
                      OrderCase{"UnknownKindIsSkipped",
                                {{"Unknown", {"u.xml"}}, {"InfoData", {"a.xml"}}},
                                {"InfoData:a.xml"}},
                      OrderCase{"NoKindAtAll", {}, {}},
                      OrderCase{"AllFourKindsAndARepeatedOne",
                                {{"ClientData", {"d1.xml"}},
                                 {"ClientListConfirm", {"c.xml"}},
                                 {"ClientList", {"l.xml"}},
                                 {"InfoData", {"i.xml"}},
                                 {"ClientData", {"d2.xml"}}},
                                {"ClientData:d1.xml", "ClientListConfirm:c.xml", "ClientList:l.xml",
                                 "InfoData:i.xml", "ClientData:d2.xml"}},
                      OrderCase{"KindsCompareExactly",
                                {{"infodata", {"x.xml"}}, {"InfoData", {"y.xml"}}},
                                {"InfoData:y.xml"}}),
    [](const auto& info) { return std::string(info.param.what); });

// Text nodes, comments and processing instructions around and inside the kind element yield no
// file names; only the F elements do. So exactly a.xml and b.xml run.
TEST_F(PackageProcessTest, CommentsAndTextsInTheOrderFileAreIgnored) {
  const std::string order =
      "<?xml version=\"1.0\"?><Root>text<!-- c --><InfoData>x<!-- c --><F>a.xml</F>y"
      "<F>b.xml</F></InfoData><?pi?></Root>";
  const std::string name =
      AddPackage(1, 1, {{kOrderFileName, order}, {"a.xml", "A"}, {"b.xml", "B"}});
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml", "InfoData:b.xml"));
  ExpectDone(name, "Back");
}

// Backslashes in listed names work as separators: "sub\\a.xml" finds the entry "sub/a.xml" and is
// recorded in that form. A folder whose name contains a dot is found too.
TEST_F(PackageProcessTest, FilesInSubfoldersOfThePackageAreFound) {
  const std::string name =
      AddPackage(1, 1,
                 {{kOrderFileName, OrderFile({{"InfoData", {"sub\\a.xml", "sub.d/b.xml"}}})},
                  {"sub/a.xml", "A"},
                  {"sub.d/b.xml", "B"}});
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:sub/a.xml", "InfoData:sub.d/b.xml"));
  // committed holds each processed file's data in order, so both files were committed.
  EXPECT_THAT(db.committed, ElementsAre("A", "B"));
  ExpectDone(name, "Back");
}

// Same kind of package, but written by the external zip tool instead of MakeZip. This checks that
// archives from both writers open with setup.Password.
TEST_F(PackageProcessTest, ZipsMadeByTheZipProgramAreRead) {
  const std::string name = PackageName(1, 1);
  MakeZipWithTool(InImport(name), PackageEntries({{"InfoData", {"a.xml"}}}), setup.Password);
  auto manager = MakeManager();
  RunPass(*manager);
  // "data of a.xml" is the content PackageEntries gives a listed file, as the commits in these
  // tests show.
  EXPECT_THAT(db.committed, ElementsAre("data of a.xml"));
  ExpectDone(name, "Back");
}

TEST_F(PackageProcessTest, LogLinesAndTimingSummaryOfASuccessfulPackage) {
  // Emitent 12, filial 3 and priority 7 are all different, so each header line is checked against
  // its own number.
  orders = {{{12, 3}, 7}};
  // Millisecond timings the database double feeds into TimeCounter under these names. 61000 prints
  // as "1 min 1 sec", 1000 as "0 min 1 sec" and 999 as "0", as the expected summary below shows.
  db.timings = {{"Cards", 61000}, {"Transaction", 999}, {"Service", 1000}};
  const std::string name = AddPackage(12, 3, PackageEntries({{"InfoData", {"a.xml"}}}));
  auto manager = MakeManager();
  RunPass(*manager);

  const std::string import = Import();
  std::string tempDir;
  // The extraction folder name depends on the clock, so it is read back from the log. "Temp dir
  // created " is 17 characters, and the rest of the line is the path.
  for (const auto& text : log.Texts()) {
    if (text.rfind("Temp dir created ", 0) == 0) tempDir = text.substr(17);
  }
  // The folder is $Temp_ plus 17 digits and a trailing slash, and the next check requires it to
  // lie inside the import folder.
  ASSERT_THAT(tempDir, ::testing::MatchesRegex(".*/\\$Temp_[0-9]{17}/"));
  EXPECT_EQ(tempDir.substr(0, import.size()), import);

  // The bool is the line's always flag, which must match as well. The order runs from the header,
  // through the move to Temp and the unpack, to the file and the move to Back, and then the
  // summary.
  std::vector<LogLine> expected = {
      {"-----------------------", true},
      {"Processing of the packet " + name + " started", true},
      {"Emitent: 12 Filial: 3", true},
      {"Priority: 7", true},
      {"File " + name + " successfully moved to folder " + import + "Temp", false},
      {"Temp dir created " + tempDir, false},
      {"File " + name + " successfully unpacked in: " + tempDir, false},
      {"-----------------------", true},
      {"File Processing: a.xml started", true},
      {"Executed a.xml", false},
      {"File " + name + " successfully moved to folder " + import + "Back/", false},
      {"-------------------------", true},
  };
  // The summary lists every counter name in this fixed order, and a name with no time prints "0".
  for (const char* key : {"ClientConfirm",
                          "ClientList",
                          "Service",
                          "Emitent",
                          "Pos",
                          "PosPrices",
                          "ADParams",
                          "RfidParams",
                          "Holder",
                          "ADClientParams",
                          "Accounts",
                          "DrResult",
                          "ConfirmDr",
                          "DdResult",
                          "ConfirmDd",
                          "Cards",
                          "Transaction",
                          "OilResult",
                          "ConfirmOil",
                          "ConfirmChHolder",
                          "ConfirmBlockCard",
                          "Ibs",
                          "MifareOnClient"}) {
    // Cards at 61000 ms is one minute and one second, and Service at 1000 ms is "0 min 1 sec".
    // Transaction at 999 ms is under a second and prints "0", like the counters with no time.
    const std::string value = std::string(key) == "Cards"     ? "1 min 1 sec"
                              : std::string(key) == "Service" ? "0 min 1 sec"
                                                              : "0";
    expected.push_back({std::string(key) + ": " + value, true});
  }
  expected.push_back({"-------------------------", true});
  expected.push_back(
      {"Processing of the packet " + name + "  completed: " + TimeCounter.AsText("Package"), true});

  // Sizes must match exactly, so an extra or missing line fails the test; the full log is printed
  // to show which.
  ASSERT_EQ(log.lines.size(), expected.size()) << ::testing::PrintToString(log.Texts());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log.lines[i].text, expected[i].text) << i;
    EXPECT_EQ(log.lines[i].always, expected[i].always) << i;
  }
  // After the pass the counter still holds the last package's time.
  EXPECT_EQ(TimeCounter.GetMs("Cards"), 61000);
  ExpectDone(name, "Back");
}

// Both packages report 700 ms of Cards, yet the counter ends at 700 and not 1400. So it is reset
// before each package rather than summed over the pass.
TEST_F(PackageProcessTest, TheCounterStartsAfreshForEachPackage) {
  db.timings = {{"Cards", 700}};
  AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  AddPackage(2, 1, PackageEntries({{"InfoData", {"b.xml"}}}));
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_EQ(TimeCounter.GetMs("Cards"), 700);
  const std::vector<std::string> texts = log.Texts();
  // 700 ms is under a second and prints as "Cards: 0". Two such lines mean each package wrote its
  // own summary.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Cards: 0"), 2);
}

// A data file that fails: the ones before keep their data, the ones after are not run, the zip
// waits in "Temp", and the next pass processes every file again.
TEST_F(PackageProcessTest, AFailingDataFileFailsThePackageUntilTheNextPass) {
  // b.xml fails in the middle of the first kind. c.xml, under the second kind, checks that later
  // kinds are skipped as well.
  const std::string name = AddPackage(
      1, 1, PackageEntries({{"InfoData", {"a.xml", "b.xml"}}, {"ClientData", {"c.xml"}}}));
  db.failing = {"b.xml"};
  auto manager = MakeManager();
  RunPass(*manager);

  // b.xml was run and failed, and only a.xml's data is committed.
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml", "InfoData:b.xml"));
  EXPECT_THAT(db.committed, ElementsAre("data of a.xml"));
  EXPECT_TRUE(log.Has("Error: Bad data in b.xml"));
  EXPECT_FALSE(log.Has("File Processing: c.xml started"));
  ExpectDone(name, "Temp");

  // Clearing failing lets the second pass succeed. executed is cleared to see that pass alone,
  // while committed is kept, which is why a.xml's data appears twice.
  db.failing.clear();
  db.executed.clear();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml", "InfoData:b.xml", "ClientData:c.xml"));
  EXPECT_THAT(db.committed,
              ElementsAre("data of a.xml", "data of a.xml", "data of b.xml", "data of c.xml"));
  EXPECT_TRUE(log.Has(" File " + name + " successfully moved to folder " + Import()));
  ExpectDone(name, "Back");
}

// Archives that cannot be unpacked: the unpack error, nothing else done, the zip waits in "Temp"
// and is tried again at the next pass.
struct UnpackCase {
  const char* what;
  // Writes the broken archive at the zip's path. It gets setup.Password for the cases that need a
  // valid password.
  std::function<void(const fs::path& zip, const std::string& password)> make;
  std::string reason;  // part of the line that follows the unpack error; empty: no such line
};

class PackageUnpackTest : public PackageProcessTest,
                          public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(PackageUnpackTest, GivesTheUnpackErrorAndWaitsInTemp) {
  const UnpackCase& c = GetParam();
  TempDir outside;
  const std::string name = PackageName(1, 1);
  c.make(InImport(name), setup.Password);
  auto manager = MakeManager();
  RunPass(*manager);

  EXPECT_TRUE(log.Has("Error: Error while unpack file \"" + name + "\""))
      << ::testing::PrintToString(log.Texts());
  // A case with a reason also needs an "Error: " line containing it, e.g. "refused" for an entry
  // that climbs out with "..".
  if (!c.reason.empty()) {
    bool found = false;
    for (const auto& text : log.Texts()) {
      if (text.rfind("Error: ", 0) == 0 && text.find(c.reason) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(log.Texts());
  }
  EXPECT_THAT(db.executed, IsEmpty());
  ExpectDone(name, "Temp");
  // Only Temp remains in the import folder: no extraction folder and no escaped file was written
  // beside it.
  EXPECT_THAT(Names(ImportPath()), ElementsAre("Temp"));  // nothing unpacked beside it

  // The log is cleared so the next check sees the second pass's own unpack error, showing the zip
  // is tried again.
  log.lines.clear();
  RunPass(*manager);
  EXPECT_TRUE(log.Has("Error: Error while unpack file \"" + name + "\""));
  ExpectDone(name, "Temp");
}

// A valid order file plus a.xml, which each case stores wrongly or breaks.
const std::vector<ZipEntry> kGood = PackageEntries({{"InfoData", {"a.xml"}}});

INSTANTIATE_TEST_SUITE_P(
    Process, PackageUnpackTest,
    ::testing::Values(
        UnpackCase{"WrongPasswordLibzip",
                   [](const fs::path& zip, const std::string&) {
                     // The password differs from setup.Password, so the archive cannot be opened
                     // with it.
                     MakeZip(zip, kGood, "not the password");
                   },
                   ""},
        UnpackCase{
            "WrongPasswordZipProgram",
            [](const fs::path& zip, const std::string&) { MakeZipWithTool(zip, kGood, "other"); },
            ""},
        UnpackCase{"NotAZip",
                   [](const fs::path& zip, const std::string&) {
                     WriteFile(zip, "this is not a zip archive at all");
                   },
                   "damaged"},
        UnpackCase{"Truncated",
                   [](const fs::path& zip, const std::string& password) {
                     MakeZip(zip, kGood, password);
                     const std::string bytes = ReadFile(zip);
                     // Keeps only the first half of the bytes; a 400-byte zip would keep 200.
                     WriteFile(zip, bytes.substr(0, bytes.size() / 2));
                   },
                   ""},
        UnpackCase{"NoFileInside",
                   [](const fs::path& zip, const std::string& password) {
                     // The only entry is a folder, so there is no file inside, and this counts as
                     // an unpack error.
                     MakeZip(zip, {{"empty/", ""}}, password);
                   },
                   ""},
        UnpackCase{"EntryClimbsOut",
                   [](const fs::path& zip, const std::string& password) {
                     // The order file and data are valid, but the "../escaped.xml" entry is
                     // refused and nothing is unpacked.
                     MakeZip(zip,
                             {{kOrderFileName, OrderFile({{"InfoData", {"a.xml"}}})},
                              {"a.xml", "A"},
                              {"../escaped.xml", "X"}},
                             password);
                   },
                   "refused"},
        UnpackCase{
            "AbsoluteEntry",
            [](const fs::path& zip, const std::string& password) {
              // An entry with an absolute name fails the unpack, with a reason containing
              // "absolute path".
              MakeZip(zip, {{"a.xml", "A"}, {"/tmp/zelk-absolute-entry.xml", "X"}}, password);
            },
            "absolute path"},
        UnpackCase{"LinkEntry",
                   [](const fs::path& zip, const std::string& password) {
                     // The third field marks the entry as a link; the package is refused with a
                     // reason containing "link".
                     MakeZip(zip, {{"a.xml", "A"}, {"link.xml", "/etc/passwd", true}}, password);
                   },
                   "link"}),
    [](const auto& info) { return std::string(info.param.what); });

// A package that would unpack to more than the bounds allow is refused before anything is written.
struct BoundCase {
  const char* what;
  // As the cases show, the first field bounds the total unpacked bytes and the second the
  // unpacked-to-packed ratio.
  TUnZipLimits limits;
  std::string data;
  std::string reason;
};

// Builds size letters by a formula of the index. i=0 gives 'a', i=1 gives 7919 % 26 = 15, 'p', and
// i=2 gives 15838 % 26 = 4, 'e'. This unlike the Ratio case's single repeated letter.
std::string Varied(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; i < size; ++i) data += static_cast<char>('a' + (i * 7919 + i / 3) % 26);
  return data;
}

class PackageBoundTest : public PackageProcessTest,
                         public ::testing::WithParamInterface<BoundCase> {};

TEST_P(PackageBoundTest, IsRefusedAsDamaged) {
  const BoundCase& c = GetParam();
  // The limits are set before the manager is made.
  setup.Limits = c.limits;
  const std::string name = AddPackage(
      1, 1, {{kOrderFileName, OrderFile({{"InfoData", {"big.xml"}}})}, {"big.xml", c.data}});
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_TRUE(log.Has("Error: Error while unpack file \"" + name + "\""));
  // The reason must appear in the same line as "damaged archive".
  bool found = false;
  for (const auto& text : log.Texts()) {
    if (text.find("damaged archive") != std::string::npos &&
        text.find(c.reason) != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(log.Texts());
  EXPECT_THAT(db.executed, IsEmpty());
  ExpectDone(name, "Temp");
}

// In TotalSize, 5000 bytes exceed the 4000-byte bound. In Ratio, the total bound of 2 << 30 =
// 2147483648 bytes is far above 100000, so only the 20 to 1 ratio of 100000 identical bytes can
// trip.
INSTANTIATE_TEST_SUITE_P(
    Process, PackageBoundTest,
    ::testing::Values(BoundCase{"TotalSize", {4000, 1000}, Varied(5000), "more than 4000 bytes"},
                      BoundCase{"Ratio",
                                {std::uint64_t{2} << 30, 20},
                                std::string(100000, 'a'),
                                "more than 20 to 1"}),
    [](const auto& info) { return std::string(info.param.what); });

// A name in the order file that would reach outside the extraction folder fails the package
// before any processor runs; nothing outside is read or deleted.
struct EscapeCase {
  const char* what;
  std::string listed;  // "@" stands for the import folder
  std::string reason;
};

class PackageEscapeTest : public PackageProcessTest,
                          public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(PackageEscapeTest, FailsThePackageAndTouchesNothingOutside) {
  const EscapeCase& c = GetParam();
  // A file next to the package in the import folder, which an escaping name would reach. Its
  // content is checked after the pass.
  WriteFile(InImport("victim.xml"), "victim");
  std::string listed = c.listed;
  // Replaces '@' with the import folder's path, so the Absolute case lists an absolute path to
  // victim.xml.
  if (const auto at = listed.find('@'); at != std::string::npos) listed.replace(at, 1, Import());
  const std::string name =
      AddPackage(1, 1,
                 {{kOrderFileName, OrderFile({{"InfoData", {"a.xml", listed, "b.xml"}}})},
                  {"a.xml", "A"},
                  {"b.xml", "B"}});
  auto manager = MakeManager();
  RunPass(*manager);

  // The error quotes the name as listed, after the '@' replacement, followed by the case's reason.
  EXPECT_TRUE(
      log.Has("Error: Data file \"" + listed + "\" of XmlOrderList.xml refused: " + c.reason))
      << ::testing::PrintToString(log.Texts());
  EXPECT_THAT(db.executed, IsEmpty());
  EXPECT_EQ(ReadFile(InImport("victim.xml")), "victim");
  ExpectDone(name, "Temp");
}

// The cases are ".." with either separator, and "sub\\..\\..\\" climbing two levels from sub, one
// above the extraction folder. Then come absolute POSIX and drive-letter names, an empty name, and
// names that end in a separator or resolve to the folder itself ("./.").
INSTANTIATE_TEST_SUITE_P(
    Process, PackageEscapeTest,
    ::testing::Values(EscapeCase{"DotDot", "../victim.xml",
                                 "it leads out of the extraction folder"},
                      EscapeCase{"DotDotBackslash", "sub\\..\\..\\victim.xml",
                                 "it leads out of the extraction folder"},
                      EscapeCase{"Absolute", "@victim.xml", "absolute path"},
                      EscapeCase{"DriveLetter", "C:\\victim.xml", "absolute path"},
                      EscapeCase{"Empty", "", "empty name"},
                      EscapeCase{"Folder", "sub/", "it names a folder"},
                      EscapeCase{"ExtractionFolder", "./.", "it names a folder"}),
    [](const auto& info) { return std::string(info.param.what); });

// Names under an unknown kind are not checked, so "../x.xml" listed there does not fail the
// package.
TEST_F(PackageProcessTest, AnUnknownKindMayListAnyName) {
  const std::string name =
      AddPackage(1, 1,
                 {{kOrderFileName, OrderFile({{"Other", {"../x.xml"}}, {"InfoData", {"a.xml"}}})},
                  {"a.xml", "A"}});
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  ExpectDone(name, "Back");
}

// The centres' file systems ignore letter case: names inside a package are found whatever their
// case, and two entries that one name could mean make the package fail, naming both.
struct LetterCase {
  const char* what;
  std::vector<ZipEntry> entries;
  std::vector<std::string> executed;  // empty: the package fails
  std::string error;                  // the failing package's error line
};

class PackageLetterCaseTest : public PackageProcessTest,
                              public ::testing::WithParamInterface<LetterCase> {};

TEST_P(PackageLetterCaseTest, NamesAreFoundWhateverTheirCase) {
  const LetterCase& c = GetParam();
  // The entries are given as they stand, including the order file under its case's own spelling.
  const std::string name = AddPackage(1, 1, c.entries);
  auto manager = MakeManager();
  RunPass(*manager);
  // Each matched file runs under the entry's own spelling: "C.XML" listed runs as
  // "InfoData:c.xml".
  EXPECT_THAT(db.executed, ElementsAreArray(c.executed));
  if (c.error.empty()) {
    ExpectDone(name, "Back");
  } else {
    EXPECT_TRUE(log.Has("Error: " + c.error)) << ::testing::PrintToString(log.Texts());
    ExpectDone(name, "Temp");
  }
}

// In the two clash cases db.executed is empty. In TwoDataFiles even b.xml, listed before the
// clashing name, never runs, so clashes are found before any processor starts.
INSTANTIATE_TEST_SUITE_P(
    Process, PackageLetterCaseTest,
    ::testing::Values(
        LetterCase{"OrderFileInSmallLetters",
                   {{"xmlorderlist.xml", OrderFile({{"InfoData", {"a.xml"}}})}, {"a.xml", "A"}},
                   {"InfoData:a.xml"},
                   ""},
        LetterCase{"DataFileListedInCapitals",
                   {{kOrderFileName, OrderFile({{"InfoData", {"C.XML", "d.xml"}}})},
                    {"c.xml", "C"},
                    {"D.Xml", "D"}},
                   {"InfoData:c.xml", "InfoData:D.Xml"},
                   ""},
        LetterCase{
            "CyrillicNameInAnotherCase",
            {{kOrderFileName, OrderFile({{"InfoData", {"КЛИЕНТЫ.XML"}}})}, {"клиенты.xml", "A"}},
            {"InfoData:клиенты.xml"},
            ""},
        LetterCase{
            "FolderAndFileInAnotherCase",
            {{kOrderFileName, OrderFile({{"ClientData", {"SUB\\A.xml"}}})}, {"Sub/a.XML", "A"}},
            {"ClientData:Sub/a.XML"},
            ""},
        LetterCase{"TwoOrderFiles",
                   {{kOrderFileName, OrderFile({{"InfoData", {"a.xml"}}})},
                    {"XMLORDERLIST.XML", OrderFile({{"InfoData", {"a.xml"}}})},
                    {"a.xml", "A"}},
                   {},
                   "The package holds both \"XMLORDERLIST.XML\" and \"XmlOrderList.xml\", which "
                   "differ only in letter case"},
        LetterCase{"TwoDataFiles",
                   {{kOrderFileName, OrderFile({{"InfoData", {"b.xml", "sub/c.xml"}}})},
                    {"b.xml", "B"},
                    {"sub/C.xml", "C1"},
                    {"sub/c.XML", "C2"}},
                   {},
                   "The package holds both \"sub/C.xml\" and \"sub/c.XML\", which differ only "
                   "in letter case"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PackageProcessTest, WithoutAnOrderFileThePackageWaits) {
  // The zip holds no order file at all.
  const std::string name = AddPackage(1, 1, {{"a.xml", "A"}});
  auto manager = MakeManager();
  RunPass(*manager);
  // The error names the zip's path in Temp, where it waits.
  EXPECT_TRUE(
      log.Has("Error: In file " + Import() + "Temp/" + name + " not found XmlOrderList.xml"))
      << ::testing::PrintToString(log.Texts());
  EXPECT_THAT(db.executed, IsEmpty());
  ExpectDone(name, "Temp");
}

TEST_F(PackageProcessTest, AnUnreadableOrderFileFailsThePackage) {
  const std::string name =
      AddPackage(1, 1, {{kOrderFileName, "<Root><InfoData><F>a.xml</F></Root>"}, {"a.xml", "A"}});
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, IsEmpty());
  ExpectDone(name, "Temp");
}

// Clock double that always returns the time it was given, which makes the extraction folder's name
// known in advance.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t) : t_(t) {}
  LocalTime Now() const override { return t_; }

 private:
  LocalTime t_;
};

// An extraction folder that cannot be made: the package waits in "Temp" for the next pass;
// nothing is unpacked elsewhere and nothing of that name is touched.
TEST_F(PackageProcessTest, WhenTheExtractionFolderCannotBeMadeThePackageWaits) {
  const LocalTime when = MakeLocalTime(2024, 3, 4, 5, 6, 7, 89);
  // The name that fixed time gives: $Temp_ followed by 17 digits for year, month, day, hour,
  // minute, second and milliseconds.
  const std::string taken = "$Temp_20240304050607089";
  // A plain file already holds that name, so the folder cannot be made.
  WriteFile(InImport(taken), "not ours");
  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  auto manager = MakeManager();
  {
    FixedClock clock(when);
    ScopedClock scoped(clock);
    RunPass(*manager);
  }
  EXPECT_TRUE(log.Has("Error: Cannot create Temp dir! " + Import() + taken + "/"));
  EXPECT_THAT(db.executed, IsEmpty());
  EXPECT_EQ(WhereIs(name), "Temp");
  EXPECT_EQ(ReadFile(InImport(taken)), "not ours");
  // Only the blocking file and Temp are present, so nothing was unpacked anywhere else.
  EXPECT_THAT(Names(ImportPath()), ElementsAre(taken, "Temp"));

  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  EXPECT_EQ(WhereIs(name), "Back");
}

// A zip that cannot go to "Temp" is processed where it is; one that cannot go to "Back" after
// success waits in "Temp". Either way the pass ends.
TEST_F(PackageProcessTest, AZipThatCannotLeaveTheImportFolderIsProcessedThere) {
  // A plain file named Temp makes the move into Temp fail with ENOTDIR.
  WriteFile(ImportPath() / "Temp", "a file in the way");
  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  auto manager = MakeManager();
  RunPass(*manager);
  // The number after '#' is the errno of the failed move.
  EXPECT_TRUE(log.Has("Error: Moving " + name + " file error #" + std::to_string(ENOTDIR)));
  // Although the move failed, the package runs from the import folder and its zip still ends in
  // Back.
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  ExpectDone(name, "Back");
}

TEST_F(PackageProcessTest, AFailingPackageThatCannotLeaveTheImportFolderIsTriedOncePerPass) {
  // Temp is blocked as before, but now the data file fails too, so the zip has nowhere to wait.
  WriteFile(ImportPath() / "Temp", "a file in the way");
  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  db.failing = {"a.xml"};
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  // Processed in the import folder under a name that no scan takes, so that a zip dropped under
  // its name meanwhile stays a package of its own; the next pass gives it its name back.
  EXPECT_TRUE(fs::exists(InImport(std::string(kHeldPrefix) + name)));
  EXPECT_THAT(ExtractionFolders(), IsEmpty());
  RunPass(*manager);
  // The second pass runs it once more, so the package is tried once per pass and not repeatedly
  // within one pass.
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml", "InfoData:a.xml"));
}

// A package that loaded is never loaded again because its zip could not go to "Back": it waits in
// "Temp" (or where it is) and only the move is tried again, at growing intervals.
TEST_F(PackageProcessTest, AZipThatCannotGoToBackWaitsInTempAndIsNotLoadedAgain) {
  using namespace std::chrono_literals;
  // Fake steady clock read by the manager's retry timing; the test advances it by hand.
  auto now = std::chrono::steady_clock::time_point{};
  setup.RetryClock = [&now] { return now; };
  // A plain file named Back makes the move after a successful load fail with ENOTDIR.
  WriteFile(ImportPath() / "Back", "a file in the way");
  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_TRUE(log.Has("Error: Moving " + name + " file error #" + std::to_string(ENOTDIR)));
  EXPECT_TRUE(log.Has("Package " + name + " is loaded; its zip stays in " + InTemp("").string() +
                      " and only its move to Back is tried again"));
  ExpectDone(name, "Temp");

  // Retry errors name the zip's path in Temp and add the errno text. countRetries counts the lines
  // that start with this.
  const std::string retry = "Error: Moving " + InTemp(name).string() + " file error #" +
                            std::to_string(ENOTDIR) + " (Not a directory)";
  const auto countRetries = [&] {
    int n = 0;
    for (const auto& text : log.Texts()) n += text.rfind(retry, 0) == 0 ? 1 : 0;
    return n;
  };
  RunPass(*manager);  // the first retry comes at the next pass
  EXPECT_EQ(countRetries(), 1);
  // Five more passes with the clock unchanged bring no retry, so the wait is measured in time, not
  // in passes.
  for (int i = 0; i < 5; ++i) RunPass(*manager);  // then it waits 2 s
  EXPECT_EQ(countRetries(), 1);
  // After 2 s the second retry comes. Four seconds later, with Back free again, the next attempt
  // succeeds.
  now += 2s;
  RunPass(*manager);
  EXPECT_EQ(countRetries(), 2);
  EXPECT_EQ(WhereIs(name), "Temp");

  fs::remove(ImportPath() / "Back");
  now += 4s;
  RunPass(*manager);
  // executed still has one entry: the retries only moved the zip and never ran the processors
  // again.
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));  // loaded once
  EXPECT_EQ(WhereIs(name), "Back");
  EXPECT_EQ(log.Texts().back(),
            "File " + name + " successfully moved to folder " + InBack("").string());
  // Once the zip is in Back, a further pass does nothing more with this package.
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
}

// "Temp" and "Back" on another file system: the zip is copied, appears whole under its name and
// leaves no copy behind.
TEST_F(PackageProcessTest, MovesAcrossFileSystems) {
  // The test needs /dev/shm writable and on a different device than the import folder, judged by
  // st_dev; otherwise it is skipped.
  struct stat here {
  }, there{};
  if (::stat(ImportPath().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/zelk-pkg.XXXXXX";
  // mkdtemp replaces XXXXXX in place, so pattern then holds the path of the folder it made.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = pattern;
  fs::create_directory(other / "Temp");
  fs::create_directory(other / "Back");
  // Temp and Back in the import folder become symlinks to folders on the other file system, so
  // every move into them crosses devices.
  fs::create_directory_symlink(other / "Temp", ImportPath() / "Temp");
  fs::create_directory_symlink(other / "Back", ImportPath() / "Back");

  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  const std::string bytes = ReadFile(InImport(name));
  // The zip's time is recorded before the pass, to compare with the copy that lands in Back.
  const auto time = fs::last_write_time(InImport(name));
  auto manager = MakeManager();
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  EXPECT_EQ(WhereIs(name), "Back");
  EXPECT_EQ(ReadFile(InBack(name)), bytes);
  // The copy keeps the zip's time: a package that waits after a failure is known by it.
  EXPECT_EQ(fs::last_write_time(InBack(name)), time);
  // Temp on the other file system is empty and Back holds only the zip under its own name, so no
  // partial or extra file is left.
  EXPECT_THAT(Names(other / "Temp"), IsEmpty());
  EXPECT_THAT(Names(other / "Back"), ElementsAre(name));
  fs::remove_all(other);
}

}  // namespace
}  // namespace zelk::test
