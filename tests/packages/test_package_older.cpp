// Nothing older loads over newer and nothing in "Back" or the import folder is overwritten: the
// newest package loaded of each emitent and filial is remembered across restarts (a new manager
// on the same state folder), and every move into a folder that holds the name numbers it instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/process.h"
#include "common/timefmt.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;

class PackageOlderTest : public PackageTest {
 protected:
  PackageOlderTest() { orders = {{{7, 2}, 1}}; }
  // A manager as the service makes it at a start: remembering in the state folder.
  std::unique_ptr<TPackageManager> Started() {
    auto manager = MakeManager();
    manager->KeepStateIn(state_.string() + "/");
    return manager;
  }
  TempDir state_;
};

// A package of emitent 7, filial 2 loaded at 2 January noon; after a restart another one comes.
struct AfterRestartCase {
  const char* what;
  const char* stamp;
  bool sameName;  // a correction dropped under the name of the loaded one
  bool loads;
};

class PackageAfterRestartTest : public PackageOlderTest,
                                public ::testing::WithParamInterface<AfterRestartCase> {};

TEST_P(PackageAfterRestartTest, OnlyAsNewOrNewerLoads) {
  const AfterRestartCase& c = GetParam();
  const std::string loaded =
      AddPackage(7, 2, PackageEntries({{"InfoData", {"loaded.xml"}}}), "20240102120000000");
  RunPass(*Started());
  ASSERT_THAT(db.executed, ElementsAre("InfoData:loaded.xml"));
  ASSERT_EQ(WhereIs(loaded), "Back");

  const std::string next = AddPackage(7, 2, PackageEntries({{"InfoData", {"next.xml"}}}), c.stamp,
                                      c.sameName ? "00000" : "11111");
  RunPass(*Started());
  if (c.loads) {
    EXPECT_THAT(db.executed, ElementsAre("InfoData:loaded.xml", "InfoData:next.xml"));
  } else {
    EXPECT_THAT(db.executed, ElementsAre("InfoData:loaded.xml"));
    // One line, at every log level, naming both.
    EXPECT_THAT(log.Texts(true),
                ::testing::Contains("Package " + next + " is older than the package " + loaded +
                                    " loaded last for emitent 7 filial 2: moved to folder " +
                                    Import() + "Back/ unprocessed"));
  }
  // Nothing in "Back" is replaced: the second zip of one name is numbered.
  EXPECT_EQ(Names(ImportPath() / "Back").size(), 2u);
  EXPECT_EQ(WhereIs(loaded), "Back");
}

INSTANTIATE_TEST_SUITE_P(
    Restart, PackageAfterRestartTest,
    ::testing::Values(AfterRestartCase{"OlderIsKeptUnloaded", "20240101120000000", false, false},
                      AfterRestartCase{"OlderByAMillisecond", "20240102115959999", false, false},
                      AfterRestartCase{"SameTimeLoads", "20240102120000000", false, true},
                      AfterRestartCase{"CorrectionUnderTheSameNameLoads", "20240102120000000", true,
                                       true},
                      AfterRestartCase{"NewerLoads", "20240103120000000", false, true}),
    [](const auto& info) { return std::string(info.param.what); });

// The loaded package whose move to "Back" failed is not loaded again after a restart, and a zip
// dropped under its name meanwhile is a package of its own.
TEST_F(PackageOlderTest, ALoadedZipWaitingInTempIsNeverLoadedAgainNorReplaced) {
  const std::string name = AddPackage(7, 2, PackageEntries({{"InfoData", {"first.xml"}}}));
  WriteFile(ImportPath() / "Back", "a plain file where the folder should be");
  RunPass(*Started());
  ASSERT_EQ(WhereIs(name), "Temp");
  // Dropped again under its name, with other content, while the loaded one waits.
  AddPackage(7, 2, PackageEntries({{"InfoData", {"again.xml"}}}));
  RunPass(*Started());
  RunPass(*Started());
  EXPECT_THAT(db.executed, ElementsAre("InfoData:first.xml", "InfoData:again.xml"));

  fs::remove(ImportPath() / "Back");
  RunPass(*Started());
  EXPECT_THAT(db.executed, ElementsAre("InfoData:first.xml", "InfoData:again.xml"));
  EXPECT_THAT(Names(ImportPath() / "Back"),
              ElementsAre(name, name.substr(0, name.size() - 4) + "_2.zip"));
  EXPECT_TRUE(Names(ImportPath() / "Temp").empty());
}

// "Temp" cannot be used: the package is processed in the import folder under a name of its own,
// and a correction dropped under its name while it is processed stays a package of its own.
TEST_F(PackageOlderTest, AZipProcessedOutsideTempKeepsItsOwnRoadToBack) {
  for (const char* how : {"plain file", "read-only folder"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "read-only folder" && ::geteuid() == 0) continue;  // root writes anyway
    db = FakeDb{};
    for (const char* tail : {"", "-wal", "-shm"})
      fs::remove(state_.path() / (std::string(kLedgerFile) + tail));
    fs::remove_all(ImportPath());
    fs::create_directories(ImportPath());
    if (std::string(how) == "plain file") {
      WriteFile(ImportPath() / "Temp", "not a folder");
    } else {
      fs::create_directories(ImportPath() / "Temp");
      fs::permissions(ImportPath() / "Temp", fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string name = AddPackage(7, 2, PackageEntries({{"InfoData", {"first.xml"}}}));
    bool dropped = false;
    const TProcessorRegistry fake = FakeProcessors(db);
    setup.Processors.Register("InfoData", [&](const std::string& Folder, const std::string& File,
                                              const TLogEvent& OnLog) {
      if (!dropped) {
        dropped = true;
        AddPackage(7, 2, PackageEntries({{"InfoData", {"correction.xml"}}}));
      }
      return fake.Create("InfoData", Folder, File, OnLog);
    });
    auto manager = Started();
    RunPass(*manager);
    RunPass(*manager);  // the correction came under a name this pass has processed
    EXPECT_THAT(db.executed, ElementsAre("InfoData:first.xml", "InfoData:correction.xml"));
    EXPECT_THAT(Names(ImportPath() / "Back"),
                ElementsAre(name, name.substr(0, name.size() - 4) + "_2.zip"));
    EXPECT_EQ(WhereIs(name), "Back");
    fs::permissions(ImportPath() / "Temp", fs::perms::owner_all);
    setup.Processors = FakeProcessors(db);
  }
}

// Two zips of one name and time in the import folder (the second numbered as it came while the
// first waited): the later arrival, the correction, is the one loaded.
TEST_F(PackageOlderTest, OfTwoEquallyNewZipsTheLaterArrivalLoads) {
  const std::string first = AddPackage(7, 2, PackageEntries({{"InfoData", {"first.xml"}}}));
  const std::string second = first.substr(0, first.size() - 4) + "_2.zip";
  MakeZip(InImport(second), PackageEntries({{"InfoData", {"second.xml"}}}), setup.Password);
  fs::last_write_time(InImport(first),
                      fs::last_write_time(InImport(second)) - std::chrono::seconds(5));
  RunPass(*Started());
  EXPECT_THAT(db.executed, ElementsAre("InfoData:second.xml"));
  EXPECT_EQ(WhereIs(first), "Back");
  EXPECT_EQ(WhereIs(second), "Back");
}

// A package stamped more than a day after the service's clock is not loaded and never becomes the
// newest: it goes to "Back" with one line naming both times, and the genuine packages of its
// emitent and filial after it load, also across a restart.
struct FutureCase {
  const char* what;
  std::chrono::minutes ahead;  // of the clock
  bool loads;
};

class PackageFutureTest : public PackageOlderTest,
                          public ::testing::WithParamInterface<FutureCase> {};

TEST_P(PackageFutureTest, OnlyAStampWithinADayAheadLoads) {
  const FutureCase& c = GetParam();
  const LocalTime now = Now();
  const std::string stamp = FormatStamp(now + c.ahead);
  const std::string future =
      AddPackage(7, 2, PackageEntries({{"InfoData", {"future.xml"}}}), stamp);
  RunPass(*Started());
  const std::string genuine =
      AddPackage(7, 2, PackageEntries({{"InfoData", {"genuine.xml"}}}), FormatStamp(now));
  RunPass(*Started());
  if (c.loads) {
    // Then it is the newest, and the genuine package is older.
    EXPECT_THAT(db.executed, ElementsAre("InfoData:future.xml"));
    return;
  }
  EXPECT_THAT(db.executed, ElementsAre("InfoData:genuine.xml"));
  EXPECT_EQ(WhereIs(future), "Back");
  const std::string prefix = "Error: Package " + future + " is not loaded: it is stamped " + stamp +
                             ", more than a day after the service's clock (";
  const auto texts = log.Texts(true);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }),
            1)
      << ::testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, PackageFutureTest,
    ::testing::Values(FutureCase{"InTheYear2099", std::chrono::minutes(75LL * 365 * 24 * 60),
                                 false},
                      FutureCase{"ADayAndAMinuteAhead", std::chrono::minutes(24 * 60 + 1), false},
                      FutureCase{"TwentyThreeHoursAhead", std::chrono::minutes(23 * 60), true}),
    [](const auto& info) { return std::string(info.param.what); });

// The operator's tool shows the newest package of each emitent and filial and forgets one, after
// which an older package of theirs loads; the packages sent to "Back" are listed with their reason.
TEST_F(PackageOlderTest, TheLedgerToolShowsAndForgetsTheNewestStamp) {
  const std::string tool = std::string(ZELK_BIN_DIR) + "/zelk-ledger";
  const std::string state = state_.string();
  const std::string newer =
      AddPackage(7, 2, PackageEntries({{"InfoData", {"newer.xml"}}}), "20240102120000000");
  RunPass(*Started());
  const std::string older =
      AddPackage(7, 2, PackageEntries({{"InfoData", {"older.xml"}}}), "20240101120000000");
  RunPass(*Started());
  ASSERT_THAT(db.executed, ElementsAre("InfoData:newer.xml"));

  ProgramResult shown = RunProgram({tool, state, "newest"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "7 2 20240102120000000 " + newer + "\n");
  ProgramResult listed = RunProgram({tool, state + "/intavo.db", "packages"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(" back " + older + ": older than the package " + newer),
            std::string::npos)
      << listed.out;

  ProgramResult forgot = RunProgram({tool, state, "forget", "7", "2"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "Forgotten: the newest package of emitent 7 filial 2 was " + newer +
                            ", stamped 20240102120000000\n");
  EXPECT_EQ(RunProgram({tool, state, "newest", "7", "2"}).out, "");
  EXPECT_EQ(RunProgram({tool, state, "forget", "7", "2"}).status, 3);

  fs::rename(InBack(older), InImport(older));
  RunPass(*Started());
  EXPECT_THAT(db.executed, ElementsAre("InfoData:newer.xml", "InfoData:older.xml"));

  // The tool never makes a ledger, and refuses a damaged one.
  TempDir empty;
  EXPECT_EQ(RunProgram({tool, empty.string(), "newest"}).status, 1);
  EXPECT_FALSE(fs::exists(empty.path() / kLedgerFile));
  EXPECT_EQ(RunProgram({tool, state, "bogus"}).status, 2);
}

}  // namespace
}  // namespace zelk::test
