// Nothing mailed is lost and nothing is saved twice, against mailboxes of the test's own that
// misbehave: a part without a name, a unique id given again to a new message, a connection
// dropped after RETR, a QUIT never answered (with or without the deletions done), DELE refused.
// Each case runs its checks, some after a restart of the service (a new gateway on the same state
// folder), and ends with every package saved exactly once and the mailbox as the server leaves it.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/pop3peer.h"
#include "../support/stepchild.h"
#include "import/ledger.h"
#include "import/uPop3Gateway.h"
#include "pop3_fixture.h"

namespace {

namespace fs = std::filesystem;
using pop3test::BuildMessage;
using pop3test::Entries;
using pop3test::ReadFile;
using zelk::test::Pop3Peer;

std::string Package(int n, const std::string& extra = "") {
  return BuildMessage("ZelkOCData", {{"ZelkOCClientList_" + std::to_string(n) + ".zip",
                                      "zip " + std::to_string(n) + extra}});
}

// A package as many mail libraries write it: a bare zip part, no name, no disposition.
std::string Unnamed(const std::string& bytes) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string encoded(base64);
  g_free(base64);
  return "From: Centre <c@oc.example>\nSubject: ZelkOCData\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
         "Content-Type: text/plain\n\nPackage.\n--b\nContent-Type: application/zip\n"
         "Content-Transfer-Encoding: base64\n\n" +
         encoded + "\n--b--\n";
}

struct Check {
  Check(Pop3Peer::Behaviour b, bool restart = false, std::function<void(Pop3Peer&)> f = {})
      : behaviour(std::move(b)), restartBefore(restart), before(std::move(f)) {}
  Pop3Peer::Behaviour behaviour;
  bool restartBefore;                     // a new gateway on the same state folder
  std::function<void(Pop3Peer&)> before;  // what happens to the mailbox before the check
};

struct LostCase {
  const char* what;
  std::vector<std::string> mailbox;
  std::vector<Check> checks;
  // The files at the end, with their content: the import folder, then "Back/...".
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> left;  // the mailbox at the end
};

Pop3Peer::Behaviour Plain(bool uidl = true) {
  Pop3Peer::Behaviour b;
  b.uidl = uidl;
  return b;
}

std::vector<LostCase> Cases() {
  const std::string a = Package(1);
  const std::string b = Package(2, " and a longer body");
  const std::string unnamed = Unnamed("PK\x03\x04 bare zip");
  auto refusing = [](const std::string& m, bool uidl) {
    Pop3Peer::Behaviour r = Plain(uidl);
    r.refuseDeleOf = {m};
    return r;
  };
  Pop3Peer::Behaviour drop = Plain(false);
  drop.dropAfterRetr = true;
  Pop3Peer::Behaviour silent = Plain();
  silent.silentQuit = true;
  Pop3Peer::Behaviour silentCommits = silent;
  silentCommits.silentQuitCommits = true;
  const auto one =
      std::vector<std::pair<std::string, std::string>>{{"ZelkOCClientList_1.zip", "zip 1"}};
  return {
      {"UnnamedZipPartIsKeptAndTheMessageDeleted",
       {unnamed},
       {{Plain()}},
       {{"Back/attachment_1.zip", "PK\x03\x04 bare zip"}},
       {}},
      {"IdGivenAgainToANewMessageIsNoSavedMessage",
       {a},
       {{refusing(a, true)},
        {Plain(), false,
         [b](Pop3Peer& peer) {
           // The refused message leaves; a new one gets its id.
           peer.SetId(b, "id-1");
           peer.SetMessages({b});
         }}},
       {{"ZelkOCClientList_1.zip", "zip 1"}, {"ZelkOCClientList_2.zip", "zip 2 and a longer body"}},
       {}},
      {"DropAfterRetrWithoutUidlThenRestart", {a}, {{drop}, {Plain(false), true}}, one, {}},
      {"QuitNeverAnsweredDeletionsLostThenRestart", {a}, {{silent}, {Plain(), true}}, one, {}},
      {"QuitNeverAnsweredDeletionsDone", {a}, {{silentCommits}, {Plain()}}, one, {}},
      {"RefusedDeleteWithoutUidlIsRetriedUntilItTakes",
       {a, b},
       {{refusing(a, false)}, {refusing(a, false), true}, {Plain(false)}},
       {{"ZelkOCClientList_1.zip", "zip 1"}, {"ZelkOCClientList_2.zip", "zip 2 and a longer body"}},
       {}},
  };
}

class Pop3NothingLost : public ::testing::TestWithParam<LostCase> {};

TEST_P(Pop3NothingLost, EveryPackageIsSavedOnce) {
  const LostCase& c = GetParam();
  pop3test::TempDir dir;
  const fs::path import = dir.path() / "Import";
  const fs::path state = dir.path() / "State";
  fs::create_directories(state);
  Pop3Peer peer(c.mailbox);
  peer.SetId(c.mailbox.front(), "id-1");
  peer.Start();
  std::vector<std::string> log;
  auto make = [&] {
    auto g = std::make_unique<zelk::TPop3Gateway>(import.string() + "/");
    g->OnLog = [&](const std::string& text, bool) { log.push_back(text); };
    g->MailSubject = "ZelkOCData";
    g->Host = "127.0.0.1";
    g->Port = static_cast<std::uint16_t>(peer.Port());
    g->Username = "centre";
    g->Password = "secret";
    g->StateFolder = state.string() + "/";
    g->Bounds.Response = std::chrono::seconds(2);  // a QUIT never answered
    return g;
  };
  auto gateway = make();
  for (const Check& check : c.checks) {
    if (check.before) check.before(peer);
    peer.SetBehaviour(check.behaviour);
    if (check.restartBefore) gateway = make();
    (void)gateway->Receive();
  }

  std::vector<std::string> names;
  for (const std::string& n : Entries(import))
    if (n != "Back") names.push_back(n);
  for (const std::string& n : Entries(import / "Back")) names.push_back("Back/" + n);
  std::vector<std::string> expected;
  for (const auto& [name, content] : c.files) {
    expected.push_back(name);
    if (fs::exists(import / name)) {
      EXPECT_EQ(ReadFile(import / name), content) << name;
    }
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(peer.Messages(), c.left);
  if (HasFailure()) {
    for (const auto& command : peer.Commands()) std::cout << "  peer: " << command << "\n";
    for (const auto& line : log) std::cout << "  log: " << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, Pop3NothingLost, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.what); });

// A part without a name takes the package name that the subject carries, or a numbered one.
TEST(Pop3UnnamedParts, NameTable) {
  struct Row {
    const char* subject;
    const char* type;
    int number;
    bool first;
    const char* name;
  } rows[] = {
      {"ZelkOCData", "application/zip", 2, true, "attachment_2.zip"},
      {"ZelkOCData", "application/octet-stream", 3, true, "attachment_3"},
      {"ZelkOCData ZelkOCClientList_0000101AAAAA20240101120000000", "application/zip", 2, true,
       "ZelkOCClientList_0000101AAAAA20240101120000000.zip"},
      {"ZelkOCData ZelkOCClientList_0000101AAAAA20240101120000000.zip", "application/zip", 2, false,
       "attachment_2.zip"},
      {"ZelkOCData ../ZelkOCClientList_x.zip", "application/x-zip-compressed", 4, true,
       "attachment_4.zip"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(zelk::TPop3Gateway::NameForUnnamed(r.subject, r.type, r.number, r.first), r.name)
        << r.subject;
  }
}

}  // namespace

namespace {

// A check killed (SIGKILL) while a mail of three packages is being saved: at each of its parts
// written or placed, or once it is recorded saved. Until the next start the mail stays on the
// server; that start removes what the cut save left, fetches the mail again and saves each package
// once, with or without unique ids.
struct CutCase {
  std::string what;
  std::string killAfter;  // the journal line (its start) after which the check is killed
  int occurrence;         // the how-manieth such line
  bool uidl;
  bool savedBefore;  // the mail was recorded saved before the kill: only deleted at the start
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.what;
}

class Pop3CutSave : public ::testing::TestWithParam<CutCase> {};

// The gateway of a start of the service on the folders of Dir, against the peer on Port.
std::unique_ptr<zelk::TPop3Gateway> CutGateway(const fs::path& Dir, int Port,
                                               zelk::TLogEvent OnLog) {
  auto g = std::make_unique<zelk::TPop3Gateway>((Dir / "Import").string() + "/");
  g->OnLog = std::move(OnLog);
  g->MailSubject = "ZelkOCData";
  g->Host = "127.0.0.1";
  g->Port = static_cast<std::uint16_t>(Port);
  g->Username = "centre";
  g->Password = "secret";
  g->StateFolder = (Dir / "State").string() + "/";
  return g;
}

// The check that is killed, in a process of its own: the test's folder, the peer's port.
[[maybe_unused]] const bool kCutChild = zelk::test::ServeStepChild(
    "cut-save", [](const std::vector<std::string>& Args, const zelk::test::StepLine& Line) {
      (void)CutGateway(Args.at(0), std::stoi(Args.at(1)), [&](const std::string& Msg, bool) {
        Line(Msg);
      })->Receive();
    });

TEST_P(Pop3CutSave, TheMailStaysAndIsSavedWholeOnceAfterTheStart) {
  const CutCase& c = GetParam();
  pop3test::TempDir dir;
  const fs::path import = dir.path() / "Import";
  const fs::path state = dir.path() / "State";
  fs::create_directories(state);
  const std::string mail =
      BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "zip one"},
                                  {"ZelkOCClientList_2.zip", "zip two"},
                                  {"ZelkOCClientList_3.zip", std::string(200000, 't')}});
  Pop3Peer peer({mail});
  peer.behaviour.uidl = c.uidl;
  peer.Start();
  std::vector<std::string> log;

  // The check runs in a child that waits after each journal line; it is killed after the line.
  int seen = 0;
  bool killed = false;
  for (const std::string& line : zelk::test::RunStepChild(
           "cut-save", {dir.path().string(), std::to_string(peer.Port())},
           [&](const std::string& line) {
             return line.rfind(c.killAfter, 0) == 0 && ++seen == c.occurrence;
           },
           &killed)) {
    log.push_back("child: " + line);
  }
  ASSERT_TRUE(killed) << "the check never wrote \"" << c.killAfter << "\"";
  EXPECT_EQ(peer.Messages(), std::vector<std::string>{mail}) << "deleted before it was saved";

  // The next start.
  const auto gateway = CutGateway(dir.path(), peer.Port(),
                                  [&](const std::string& Msg, bool) { log.push_back(Msg); });
  EXPECT_TRUE(gateway->Receive() || c.savedBefore);
  EXPECT_TRUE(peer.Messages().empty());
  EXPECT_EQ(Entries(import),
            (std::vector<std::string>{"ZelkOCClientList_1.zip", "ZelkOCClientList_2.zip",
                                      "ZelkOCClientList_3.zip"}));
  EXPECT_EQ(ReadFile(import / "ZelkOCClientList_1.zip"), "zip one");
  EXPECT_EQ(ReadFile(import / "ZelkOCClientList_3.zip"), std::string(200000, 't'));
  const auto ledger = zelk::TIntakeLedger::Open(state.string() + "/");
  EXPECT_TRUE(ledger->Mails("fetching").empty());
  EXPECT_EQ(ledger->Mails("deleted").size(), 1u);
  if (HasFailure()) {
    for (const auto& command : peer.Commands()) std::cout << "  peer: " << command << "\n";
    for (const auto& l : log) std::cout << "  log: " << l << "\n";
  }
}

std::vector<CutCase> CutCases() {
  std::vector<CutCase> cases;
  for (const bool uidl : {true, false}) {
    const std::string ids = uidl ? "WithUidl" : "WithoutUidl";
    cases.push_back({"FirstPartWritten" + ids, "    File written: ", 1, uidl, false});
    cases.push_back({"LastPartWritten" + ids, "    File written: ", 3, uidl, false});
    cases.push_back({"FirstPartPlaced" + ids, "    File placed: ", 1, uidl, false});
    cases.push_back({"LastPartPlaced" + ids, "    File placed: ", 3, uidl, false});
    cases.push_back({"RecordedSaved" + ids, "    File formed: ", 1, uidl, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kills, Pop3CutSave, ::testing::ValuesIn(CutCases()),
                         [](const auto& info) { return info.param.what; });

}  // namespace
