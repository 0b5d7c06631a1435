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
    fs::remove(state_.path() / kLoadedPackagesFile);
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

}  // namespace
}  // namespace zelk::test
