// The export ledger on its own, without a run: what the resend pass is told to do with a zip in
// each state (and whose claim holds), a section's zips moved by its commit or roll-back, names
// never handed out twice, and the operator's tool that shows and puts right what it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/tempdir.h"
#include "base/store/store.h"
#include "export/zipledger.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using Action = TZipLedger::TAction;

class ZipLedgerTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_.path() / "state" / kExportLedgerFile; }
  std::string Folder() const { return (dir_.path() / "export").string() + "/"; }
  TZipLedger Open() {
    return TZipLedger::Open(Path().string(), [this] { return now_; });
  }
  // A zip made by Owner, recorded and written.
  std::string Make(TZipLedger& Ledger, const std::string& Owner, const std::string& Stem = "Z") {
    TZipRecord r;
    r.Emitent = "12";
    r.Filial = "1";
    r.Section = "LostCardReqs";
    r.Address = "centre@centre.test";
    const std::string name = Ledger.Reserve(Folder(), Stem, ".zip", r, Owner);
    WriteBytes(Folder() + name, "zip " + name);
    return name;
  }

  void SetUp() override { fs::create_directories(Folder()); }

  TempDir dir_;
  std::int64_t now_ = 1'700'000'000;
};

// Each state a zip can be in when the resend pass finds its file, and what the pass is told.
TEST_F(ZipLedgerTest, TheResendPassIsToldWhatBecomesOfEachZip) {
  TZipLedger ledger = Open();
  TZipOwner live;
  std::string gone, goneResend;  // runs that ended
  {
    TZipOwner ended, endedResend;
    gone = ended.Token();
    goneResend = endedResend.Token();
  }
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the zip's name
    Action action;
    std::optional<TZipState> after;  // none: no record
  };
  const std::vector<Case> cases = {
      {"pending: claimed for the caller",
       [&] {
         const auto n = Make(ledger, live.Token(), "A");
         ledger.Commit(live.Token());
         return n;
       },
       Action::Send, TZipState::Sending},
      {"made by a run that lives: its own", [&] { return Make(ledger, live.Token(), "B"); },
       Action::Skip, TZipState::Made},
      {"made by a run that is gone: its section never committed",
       [&] { return Make(ledger, gone, "C"); }, Action::Drop, TZipState::Dropped},
      {"claimed by a resend that is gone: sent again",
       [&] {
         const auto n = Make(ledger, goneResend, "D");
         ledger.Commit(goneResend);
         std::optional<TZipRecord> r;
         EXPECT_EQ(ledger.Take(n, 0, goneResend, r), Action::Send);
         return n;
       },
       Action::Send, TZipState::Sending},
      {"sent, its move into Back due",
       [&] {
         const auto n = Make(ledger, live.Token(), "E");
         ledger.Sent(n, false);
         return n;
       },
       Action::Move, TZipState::Sent},
      {"sent, its move waiting",
       [&] {
         const auto n = Make(ledger, live.Token(), "F");
         ledger.Sent(n, false);
         ledger.MoveFailed(n);
         ledger.MoveFailed(n);
         return n;
       },
       Action::Skip, TZipState::Sent},
      {"no record, an hour old: unknown",
       [&] {
         WriteBytes(Folder() + "G.zip", "stray");
         return std::string("G.zip");
       },
       Action::Unknown, TZipState::Unknown},
  };
  // The zips are made first, then taken one by one, each in its own state.
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.make());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::optional<TZipRecord> record;
    EXPECT_EQ(ledger.Take(names[i], 3600, live.Token(), record), cases[i].action);
    const auto now = ledger.Find(names[i]);
    ASSERT_EQ(now.has_value(), cases[i].after.has_value());
    if (now) {
      EXPECT_EQ(now->State, *cases[i].after);
    }
  }
  // A zip without a record that may still be in the making is left alone, without a record.
  WriteBytes(Folder() + "H.zip", "new");
  std::optional<TZipRecord> record;
  EXPECT_EQ(ledger.Take("H.zip", 5, live.Token(), record), Action::Skip);
  EXPECT_FALSE(ledger.Find("H.zip"));
}

// Two connections, as two runs have: a pending zip is claimed by one of them only.
TEST_F(ZipLedgerTest, APendingZipIsClaimedOnce) {
  TZipLedger first = Open();
  TZipLedger second = Open();
  TZipOwner a, b;
  const std::string name = Make(first, a.Token());
  first.Commit(a.Token());
  std::optional<TZipRecord> r1, r2;
  EXPECT_EQ(first.Take(name, 0, a.Token(), r1), Action::Send);
  EXPECT_EQ(second.Take(name, 0, b.Token(), r2), Action::Skip);
  // Refused: pending again with the reason, and the next pass claims it.
  first.Refused(name, "550 no such user");
  const auto again = second.Find(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, TZipState::Pending);
  EXPECT_EQ(again->Attempts, 1);
  EXPECT_EQ(again->LastError, "550 no such user");
  EXPECT_EQ(second.Take(name, 0, b.Token(), r2), Action::Send);
}

// A section's zips follow its transaction: committed, the unsent ones become pending (the sent
// ones stay sent); rolled back, the unsent ones are dropped and handed back for deletion.
TEST_F(ZipLedgerTest, ASectionsZipsFollowItsCommitOrRollBack) {
  TZipLedger ledger = Open();
  TZipOwner run;
  const std::string sent = Make(ledger, run.Token());
  const std::string unsent = Make(ledger, run.Token());
  ledger.Sent(sent, true);
  EXPECT_EQ(ledger.Commit(run.Token()), std::vector<std::string>{unsent});
  EXPECT_EQ(ledger.Find(unsent)->State, TZipState::Pending);
  EXPECT_EQ(ledger.Find(sent)->State, TZipState::Sent);

  const std::string dropped = Make(ledger, run.Token());
  const auto back = ledger.RollBack(run.Token());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Name, dropped);
  EXPECT_EQ(ledger.Find(dropped)->State, TZipState::Dropped);
  EXPECT_EQ(ledger.Find(unsent)->State, TZipState::Pending) << "committed before";
}

// A name is never handed out twice: not while its zip is in the folder, not while the ledger
// remembers it (a zip sent and moved), not to a file put there by someone else.
TEST_F(ZipLedgerTest, ANameIsNeverHandedOutTwice) {
  TZipLedger first = Open();
  TZipLedger second = Open();
  TZipOwner a, b;
  const std::string one = Make(first, a.Token(), "ZelkWebExport_123456070001_20240101000000000");
  first.Sent(one, true);
  fs::remove(Folder() + one);  // gone into Back
  WriteBytes(Folder() + "ZelkWebExport_123456070001_202401010000000002.zip", "someone else's");
  const std::string two = Make(second, b.Token(), "ZelkWebExport_123456070001_20240101000000000");
  EXPECT_EQ(two, "ZelkWebExport_123456070001_202401010000000001.zip");
  const std::string three = Make(first, a.Token(), "ZelkWebExport_123456070001_20240101000000000");
  EXPECT_EQ(three, "ZelkWebExport_123456070001_202401010000000003.zip");
}

// The operator's tool: the list, a retry of an unknown zip with whose it is, a forget; a ledger
// that is not there is not made.
TEST_F(ZipLedgerTest, TheOperatorsToolShowsRetriesAndForgets) {
  const std::string tool = std::string(ZELK_BIN_DIR) + "/zelk-ledger";
  const std::string state = (dir_.path() / "state").string();
  const auto missing = RunProgram({tool, state, "export"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("ERROR: no export ledger at "), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(Path()));

  {
    TZipLedger ledger = Open();
    TZipOwner run;
    Make(ledger, run.Token(), "P");
    ledger.Commit(run.Token());
    WriteBytes(Folder() + "U.zip", "stray");
    std::optional<TZipRecord> r;
    ASSERT_EQ(ledger.Take("U.zip", 3600, run.Token(), r), Action::Unknown);
  }
  const auto list = RunProgram({tool, state, "export"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("P.zip pending 12 1 LostCardReqs 0 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("U.zip unknown - - - 0 "), std::string::npos) << list.out;
  const auto onlyPending = RunProgram({tool, Path().string(), "export", "pending"});
  EXPECT_EQ(onlyPending.out.find("U.zip"), std::string::npos) << onlyPending.out;

  EXPECT_EQ(RunProgram({tool, state, "export", "retry", "U.zip"}).status, 3)
      << "whose it is must be said";
  EXPECT_EQ(RunProgram({tool, state, "export", "retry", "U.zip", "12345", "607"}).status, 0);
  EXPECT_EQ(RunProgram({tool, state, "export", "forget", "P.zip"}).status, 0);
  EXPECT_EQ(RunProgram({tool, state, "export", "forget", "P.zip"}).status, 3);
  EXPECT_EQ(RunProgram({tool, state, "export", "sideways"}).status, 2);

  TZipLedger ledger = Open();
  const auto retried = ledger.Find("U.zip");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->State, TZipState::Pending);
  EXPECT_EQ(retried->Emitent, "12345");
  EXPECT_EQ(retried->Filial, "607");
  EXPECT_FALSE(ledger.Find("P.zip"));
}

}  // namespace
}  // namespace zelk::test
