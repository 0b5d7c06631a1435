// The intake ledger: the text files of earlier versions are taken over once and kept renamed, and
// a ledger or an earlier file that cannot be read stops the intake, changes nothing, and says so
// once per back-off; it is never reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "import/ledger.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;

// Each test has a state folder of its own in state_. Started gives the manager that folder, so the
// ledger and the earlier text files are read and written there.
class PackageLedgerTest : public PackageTest {
 protected:
  // The order setup is keyed on emitent 7, filial 2, the pair the tests below add their packages
  // under.
  PackageLedgerTest() { orders = {{{7, 2}, 1}}; }
  std::unique_ptr<TPackageManager> Started() {
    auto manager = MakeManager();
    manager->KeepStateIn(state_.string() + "/");
    return manager;
  }
  fs::path State(const std::string& name) const { return state_.path() / name; }
  // Counts the log texts that begin with start. rfind(start, 0) can only match at position 0, so
  // it is a prefix test. Texts(true) takes lines of every level.
  int Lines(const std::string& start) const {
    const auto texts = log.Texts(true);
    return static_cast<int>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; }));
  }
  TempDir state_;
};

TEST_F(PackageLedgerTest, TheEarlierFilesAreTakenOverOnceAndKeptRenamed) {
  // A stamp 48 hours ahead is past the one-day limit, so its "newest" line must be refused, as the
  // check on newest.size() expects.
  const std::string future = FormatStamp(Now() + std::chrono::hours(48));
  // One saved-mail line is keyed by a uidl with size 100, the other by a sha256 digest. The checks
  // below read UniqueId "id-1", Size 100 and Digest "abcdef" from them.
  WriteFile(State(kOldSavedMailsFile),
            "uidl id-1 100\t1700000000\t1700000100\nsha256 abcdef\t1700000000\t1700000200\n");
  WriteFile(State(kOldLoadedPackagesFile),
            "newest\t7\t2\t20240102120000000\tP72.zip\n"
            "newest\t8\t1\t" +
                future +
                "\tFuture.zip\n"
                "waiting\tW.zip\t10\t123\n");
  {
    const auto ledger = TIntakeLedger::Open(state_.string() + "/");
    const auto notes = ledger->TakeNotes();
    EXPECT_EQ(notes.size(), 4u) << ::testing::PrintToString(notes);
    const auto newest = ledger->AllNewest();
    ASSERT_EQ(newest.size(), 1u) << "the stamp of the future is not taken over";
    EXPECT_EQ(newest[0].Stamp, "20240102120000000");
    EXPECT_EQ(newest[0].Name, "P72.zip");
    const auto mails = ledger->Mails("saved");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].UniqueId, "id-1");
    EXPECT_EQ(mails[0].Size, 100u);
    EXPECT_EQ(mails[1].Digest, "abcdef");
    EXPECT_TRUE(ledger->LoadedWaiting("W.zip", 10, 123).has_value());
  }
  // These checks run after the ledger object is destroyed at the closing brace. The earlier files
  // then exist only under their names with kTakenOverSuffix appended.
  EXPECT_FALSE(fs::exists(State(kOldSavedMailsFile)));
  EXPECT_TRUE(fs::exists(State(std::string(kOldSavedMailsFile) + kTakenOverSuffix)));
  EXPECT_TRUE(fs::exists(State(std::string(kOldLoadedPackagesFile) + kTakenOverSuffix)));

  // A file put back is not taken over a second time: only renamed.
  WriteFile(State(kOldLoadedPackagesFile), "newest\t9\t9\t20240102120000000\tP99.zip\n");
  const auto again = TIntakeLedger::Open(state_.string() + "/");
  // Still one newest entry: the P99.zip line was not read, yet the next check shows the file was
  // moved away from its name.
  EXPECT_EQ(again->AllNewest().size(), 1u);
  EXPECT_FALSE(fs::exists(State(kOldLoadedPackagesFile)));
}

// What an intake cannot read: an earlier file that is damaged, or a ledger that is.
struct Damage {
  const char* what;
  std::function<void(const fs::path& state)> spoil;
};

// Each Damage spoils the state folder before the intake starts. Its what becomes the suffix of the
// test's name.
std::vector<Damage> Damages() {
  // write builds a spoil that puts bytes into the named file. name and bytes are captured by value
  // because the returned lambdas outlive this call.
  const auto write = [](const std::string& name, std::string bytes) {
    return [name, bytes](const fs::path& state) { WriteFile(state / name, bytes); };
  };
  return {
      {"EarlierFileEmptied", write(kOldLoadedPackagesFile, "")},
      {"EarlierFileGarbage", write(kOldLoadedPackagesFile, "\x01\x02garbage\tline\n")},
      {"EarlierFileAFolder",
       [](const fs::path& state) { fs::create_directory(state / kOldLoadedPackagesFile); }},
      {"EarlierFileTooLarge", write(kOldLoadedPackagesFile, std::string(5 << 20, '\n'))},
      {"EarlierMailsCut", write(kOldSavedMailsFile, "uidl id-1 100\t17000\n")},
      {"LedgerEmptied", write(kLedgerFile, "")},
      {"LedgerGarbage", write(kLedgerFile, std::string(8192, 'x'))},
      {"LedgerAFolder", [](const fs::path& state) { fs::create_directory(state / kLedgerFile); }},
      {"LedgerCutInHalf",
       [](const fs::path& state) {
         { (void)TIntakeLedger::Open(state.string() + "/"); }
         // The Open above left a real ledger. Its -wal and -shm side files are removed, so only
         // the halved main file is left to be read.
         const std::string bytes = ReadFile(state / kLedgerFile);
         for (const char* tail : {"-wal", "-shm"})
           fs::remove(state / (kLedgerFile + std::string(tail)));
         WriteFile(state / kLedgerFile, bytes.substr(0, bytes.size() / 2));
       }},
  };
}

class PackageLedgerDamageTest : public PackageLedgerTest,
                                public ::testing::WithParamInterface<Damage> {};

TEST_P(PackageLedgerDamageTest, StopsTheIntakeAndChangesNothing) {
  // The spoil runs before the snapshot, so before holds the damaged bytes, and the test shows the
  // intake leaves them exactly as spoiled.
  GetParam().spoil(state_.path());
  std::map<std::string, std::string> before;
  // Only regular files are compared, so a folder put in place by the AFolder cases is skipped.
  for (const auto& name : Names(state_.path()))
    if (fs::is_regular_file(State(name))) before[name] = ReadFile(State(name));
  const std::string name = AddPackage(7, 2, PackageEntries({{"InfoData", {"a.xml"}}}));
  auto manager = Started();
  // Three passes run on one manager, yet the stop line is expected only once across all of them.
  for (int pass = 0; pass < 3; ++pass) RunPass(*manager);
  EXPECT_TRUE(db.executed.empty());
  EXPECT_EQ(WhereIs(name), "import");
  EXPECT_EQ(Lines("Error: Package intake stopped: the intake ledger cannot be used: "), 1)
      << ::testing::PrintToString(log.Texts(true));
  std::map<std::string, std::string> after;
  for (const auto& n : Names(state_.path()))
    if (fs::is_regular_file(State(n))) after[n] = ReadFile(State(n));
  after.erase(std::string(kLedgerFile) + ".new");  // a store being built, never put in place
  EXPECT_EQ(before.size(), after.size());
  // after[n] inserts an empty entry for a missing name. The size check above runs first, so it
  // still catches a removed file whose bytes were empty.
  for (const auto& [n, bytes] : before) EXPECT_TRUE(after[n] == bytes) << n << " was changed";
}

// Test names take their suffix from Damage::what, for example
// Ledger/PackageLedgerDamageTest.StopsTheIntakeAndChangesNothing/LedgerAFolder.
INSTANTIATE_TEST_SUITE_P(Ledger, PackageLedgerDamageTest, ::testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zelk::test
