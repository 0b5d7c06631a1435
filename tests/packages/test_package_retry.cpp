// Packages that keep failing: each waits longer before its next try, while the rest of the queue
// goes on as before; a zip dropped anew, or a new start of the service, is tried at once.
#include <algorithm>
#include <chrono>
#include <climits>

#include "import/uIntavoMain.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

TEST(PackageRetryDelay, NoneAfterTheFirstFailureThenDoublingUpToTenMinutes) {
  const std::pair<int, std::chrono::seconds> cases[] = {
      {1, 0s},    {2, 2s},    {3, 4s},    {4, 8s},    {8, 128s},
      {10, 512s}, {11, 600s}, {12, 600s}, {64, 600s}, {INT_MAX, 600s},
  };
  for (const auto& [failures, delay] : cases)
    EXPECT_EQ(BackoffDelay(failures, kPackageRetryCap), delay) << failures;
}

class PackageRetryTest : public PackageTest {
 protected:
  PackageRetryTest() {
    orders = {{{1, 1}, 1}, {{2, 1}, 2}, {{3, 1}, 3}};
    setup.RetryClock = [this] { return now_; };
  }

  // A zip under a package's name that no unzipper can read.
  std::string AddDamaged(int Emitent, const std::string& Stamp = "20240101120000000") {
    const std::string name = PackageName(Emitent, 1, Stamp);
    WriteFile(InImport(name), damaged_);
    return name;
  }

  // How often the log holds Text.
  int Count(const std::string& Text) const {
    const auto texts = log.Texts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), Text));
  }
  // How often the package has been taken up so far.
  int Tries(const std::string& name) const {
    return Count("Processing of the packet " + name + " started");
  }
  std::string FailedOnce(const std::string& name) const {
    return "Package " + name + " failed once; next try at the next pass";
  }

  void Advance(std::chrono::steady_clock::duration by) { now_ += by; }

  const std::string damaged_ = "PK\x03\x04 this is no archive";
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(PackageRetryTest, AFailingPackageWaitsLongerAfterEachFailureAndStaysWhole) {
  const std::string name = AddDamaged(1);
  auto manager = MakeManager();

  RunPass(*manager);
  EXPECT_EQ(Tries(name), 1);
  EXPECT_EQ(Count(FailedOnce(name)), 1);
  RunPass(*manager);  // the first retry comes at the next pass
  EXPECT_EQ(Tries(name), 2);
  EXPECT_THAT(log.Texts(true).back(),
              HasSubstr("Package " + name + " failed 2 times in a row; next try in 2 s, at "));

  // Each wait is twice the one before; within it the package is not taken up.
  std::chrono::seconds wait = 2s;
  for (int tries = 2; tries < 12; ++tries) {
    Advance(wait - 1ms);
    RunPass(*manager);
    EXPECT_EQ(Tries(name), tries) << "taken up before its wait of " << wait.count() << " s";
    Advance(1ms);
    RunPass(*manager);
    ASSERT_EQ(Tries(name), tries + 1);
    wait = std::min<std::chrono::seconds>(wait * 2, 600s);
  }
  EXPECT_THAT(log.Texts(true).back(), HasSubstr("failed 12 times in a row; next try in 600 s"));

  // The zip is never touched meanwhile: it waits whole in the import folder.
  manager->RestoreFromTemp();
  EXPECT_EQ(WhereIs(name), "import");
  EXPECT_EQ(ReadFile(InImport(name)), damaged_);
}

TEST_F(PackageRetryTest, TheRestOfTheQueueGoesOnInItsOrderWhileAPackageWaits) {
  const std::string bad = AddDamaged(1);
  auto manager = MakeManager();
  RunPass(*manager);
  RunPass(*manager);  // now it waits 2 s
  const std::string third = AddPackage(3, 1, PackageEntries({{"InfoData", {"c.xml"}}}));
  const std::string second = AddPackage(2, 1, PackageEntries({{"InfoData", {"b.xml"}}}));
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:b.xml", "InfoData:c.xml"));
  EXPECT_EQ(WhereIs(second), "Back");
  EXPECT_EQ(WhereIs(third), "Back");
  EXPECT_EQ(Tries(bad), 2);
  EXPECT_EQ(WhereIs(bad), "import");
  ASSERT_EQ(manager->Packages.Count(), 1);  // it waits in the queue, with its order asked again
  EXPECT_EQ(manager->Packages.GetItem(0).FileName(), bad);
}

TEST_F(PackageRetryTest, AZipDroppedAnewUnderTheSameNameIsTriedAtOnce) {
  const std::string name = AddDamaged(1);
  auto manager = MakeManager();
  RunPass(*manager);
  RunPass(*manager);  // now it waits 2 s
  manager->RestoreFromTemp();
  MakeZip(InImport(name), PackageEntries({{"InfoData", {"a.xml"}}}), setup.Password);
  manager->Scan();
  ASSERT_TRUE(manager->ProcessNext());
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  EXPECT_EQ(WhereIs(name), "Back");
  EXPECT_TRUE(log.Has("The zip of the package " + name + " has changed: it is tried at once"));
}

// A centre corrects a failing package and drops it under the same name into the sharing folder,
// while the failing copy waits in "Temp" (between its tries) or back in the import folder (during
// its wait). Either way the corrected package is the one loaded next, and the failing copy goes to
// "Back" with a journal line: neither is lost.
class PackageRedropTest : public PackageRetryTest, public ::testing::WithParamInterface<bool> {
 protected:
  PackageRedropTest() {
    fs::create_directories(sharing_.path());
    folders_.SharingFolder = sharing_.string() + "/";
    folders_.ImportFolder = Import();
    folders_.OnLog = log.Target();
    folders_.QuietPeriod = std::chrono::milliseconds(0);  // the zip is whole when dropped
  }
  TempDir sharing_;
  TCheckerSharingFolder folders_;
};

TEST_P(PackageRedropTest, TheCorrectedPackageIsLoadedAndTheFailingCopyKept) {
  const bool waitsInImport = GetParam();
  const std::string name = PackageName(1, 1);
  MakeZip(InImport(name), PackageEntries({{"InfoData", {"broken.xml"}}}), setup.Password);
  db.failing = {"broken.xml"};
  auto manager = MakeManager();
  RunPass(*manager);
  RunPass(*manager);  // failed twice: it waits 2 s, in Temp until the next pass begins
  ASSERT_EQ(WhereIs(name), "Temp");
  if (waitsInImport) manager->RestoreFromTemp();  // the next pass brought it back
  ASSERT_EQ(WhereIs(name), waitsInImport ? "import" : "Temp");

  MakeZip(sharing_.path() / name, PackageEntries({{"InfoData", {"fixed.xml"}}}), setup.Password);
  const std::string corrected = ReadFile(sharing_.path() / name);
  folders_.MoveReadyFiles();
  EXPECT_EQ(ReadFile(InImport(name)), corrected);

  RunPass(*manager);  // within the failing copy's wait
  EXPECT_THAT(db.executed,
              ElementsAre("InfoData:broken.xml", "InfoData:broken.xml", "InfoData:fixed.xml"));
  EXPECT_EQ(WhereIs(name), "Back");
  // Both are kept: nothing in "Back" is replaced.
  EXPECT_EQ(ReadFile(InBack(NumberedZipName(name, 2))), corrected);
  EXPECT_NE(ReadFile(InBack(name)), corrected);
  EXPECT_THAT(Names(sharing_.path()), ::testing::IsEmpty());
  // The failing copy went to Back before the corrected one was loaded; the journal says so.
  const auto texts = log.Texts(true);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& t) {
                            return t.find(name) != std::string::npos &&
                                   t.find("is replaced by a newer zip of the same name") !=
                                       std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(Retry, PackageRedropTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "FailingCopyWaitsInImport" : "FailingCopyInTemp";
                         });

// While the download order cannot be had, every scan asks again for every waiting package; the
// journal names the package and says it at growing intervals, not at every scan.
TEST_F(PackageRetryTest, ATroubledOrderQueryIsJournaledPerPackageAtGrowingIntervals) {
  orders.clear();  // every query fails
  const std::string a = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  const std::string b = AddPackage(2, 1, PackageEntries({{"InfoData", {"b.xml"}}}));
  auto manager = MakeManager();
  const auto lines = [&](const std::string& name) {
    return Count("Priority is not set. Priority = 0. Package " + name +
                 ": ORA-06550: no download order") +
           static_cast<int>(std::count_if(log.lines.begin(), log.lines.end(), [&](const auto& l) {
             return l.text.rfind("Priority is not set. Priority = 0. Package " + name +
                                     ": ORA-06550: no download order (",
                                 0) == 0;
           }));
  };
  for (int i = 0; i < 10; ++i) manager->Scan();
  EXPECT_EQ(lines(a), 1);
  EXPECT_EQ(lines(b), 1);
  Advance(2s);
  for (int i = 0; i < 10; ++i) manager->Scan();
  EXPECT_EQ(lines(a), 2);
  EXPECT_THAT(log.Texts().back(), HasSubstr(" failed queries)"));
  Advance(3s);  // the next line waits 4 s
  for (int i = 0; i < 10; ++i) manager->Scan();
  EXPECT_EQ(lines(a), 2);
  Advance(1s);
  manager->Scan();
  EXPECT_EQ(lines(a), 3);
  EXPECT_EQ(lines(b), 3);

  // The database is back: one line says so, and the priorities are those of the database.
  orders = {{{1, 1}, 7}, {{2, 1}, 3}};
  manager->Scan();
  EXPECT_EQ(std::count_if(
                log.lines.begin(), log.lines.end(),
                [&](const auto& l) {
                  return l.text.rfind("Package " + a + ": Priority = 7, read again after ", 0) == 0;
                }),
            1)
      << ::testing::PrintToString(log.Texts());
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:b.xml", "InfoData:a.xml"));
}

TEST_F(PackageRetryTest, ANewerPackageReplacesAWaitingOne) {
  const std::string older = AddDamaged(1, "20240101120000000");
  auto manager = MakeManager();
  RunPass(*manager);
  RunPass(*manager);  // now it waits 2 s
  const std::string newer =
      AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}), "20240102120000000");
  RunPass(*manager);
  EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml"));
  EXPECT_EQ(WhereIs(older), "Back");
  EXPECT_EQ(WhereIs(newer), "Back");
  EXPECT_EQ(manager->Packages.Count(), 0);
}

TEST_F(PackageRetryTest, ASuccessOrANewStartForgetsTheFailures) {
  const std::string name = AddDamaged(1);
  {
    auto manager = MakeManager();
    RunPass(*manager);
    RunPass(*manager);  // now it waits 2 s
  }
  auto restarted = MakeManager();
  RunPass(*restarted);
  EXPECT_EQ(Tries(name), 3);
  EXPECT_EQ(Count(FailedOnce(name)), 2);
}

TEST_F(PackageRetryTest, APackageThatFailsOnceIsNotHeldBackAfterItsSuccess) {
  const std::string name = AddPackage(1, 1, PackageEntries({{"InfoData", {"a.xml"}}}));
  db.failing = {"a.xml"};
  auto manager = MakeManager();
  RunPass(*manager);
  RunPass(*manager);  // fails again; now it waits 2 s
  db.failing.clear();
  Advance(2s);
  RunPass(*manager);
  EXPECT_EQ(WhereIs(name), "Back");
  // The same name dropped again later is a new package: no wait is left over.
  MakeZip(InImport(name), PackageEntries({{"InfoData", {"a.xml"}}}), setup.Password);
  db.failing = {"a.xml"};
  RunPass(*manager);
  EXPECT_EQ(Count(FailedOnce(name)), 2);
}

}  // namespace
}  // namespace zelk::test
