// The rules of delivery that keep every centre's data its own and every section sent once, held by
// the export ledger: a left-over zip goes to the emitent it was made for, whatever its name says;
// a zip mailed but not moved into "Back" is never mailed again; a mail the server accepted counts
// as sent whatever its goodbye does; a ledger that cannot be used stops the mail instead of being
// reset; what the text file of earlier versions knew is taken over once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "../support/smtp_peer.h"
#include "base/store/store.h"
#include "export/zipledger.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lost-card requests a package document carries, by their ids.
std::set<std::string> RequestIds(const std::string& Document) {
  std::set<std::string> ids;
  static const std::regex id("<LostCardReq RequestID=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(Document.begin(), Document.end(), id);
       it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1]);
  return ids;
}

class RunDelivery : public ExportMailRunTest {
 protected:
  // The names of the zips mailed to Address, in order.
  static std::vector<std::string> MailedZips(const std::string& Address) {
    std::vector<std::string> names;
    for (const auto& m : MailsTo(Address))
      for (const auto& a : m.attachments) names.push_back(a.fileName);
    return names;
  }
  // The lost-card requests that reached Address.
  std::set<std::string> ArrivedAt(const std::string& Address) {
    std::set<std::string> ids;
    for (const auto& m : MailsTo(Address))
      for (const auto& a : m.attachments) ids.merge(RequestIds(Unpack(a.bytes)));
    return ids;
  }
  std::string AddLostCard(int Emitent, int Client) {
    return Exec(
        "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) VALUES "
        "(" +
        std::to_string(Emitent) + ", " + std::to_string(Client) + ", 'card') RETURNING request_id");
  }
  std::vector<std::string> ZipsLeft() const {
    std::vector<std::string> zips;
    for (const auto& n : FilesIn(export_))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zip") == 0) zips.push_back(n);
    return zips;
  }

  template <class F>
  static bool WaitUntil(F Condition, std::chrono::seconds Deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!Condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// Emitents 123456/7 and 12345/607 make one code and so zips of one name pattern: each left-over
// zip still goes to the centre it was made for, and each centre gets its own requests once.
TEST_F(RunDelivery, CollidingCodesEachGetTheirOwnData) {
  struct Centre {
    int num, filial;
    std::string address;
    int id = 0;
    std::set<std::string> requests;
  };
  std::vector<Centre> centres = {{123456, 7, UniqueAddress("centre"), 0, {}},
                                 {12345, 607, UniqueAddress("centre"), 0, {}}};
  for (auto& c : centres) {
    c.id = AddEmitent(c.num, c.filial, 1, "", "reject-" + c.address);
    const int client = AddClient(c.id, 1000 + c.filial, 1, "Client");
    for (int i = 0; i < 2; ++i) c.requests.insert(AddLostCard(c.id, client));
  }
  RunBody(false);  // every mail refused: their zips stay, and their names say the same code
  const auto left = ZipsLeft();
  ASSERT_GE(left.size(), 4u);
  for (const auto& name : left) EXPECT_EQ(name.rfind("ZelkWebExport_123456070001_", 0), 0u) << name;

  for (const auto& c : centres)
    Exec("UPDATE zelk.emitents SET emit_email = '" + c.address +
         "' WHERE emitent_id_web = " + std::to_string(c.id) + " RETURNING 1");
  RunBody(false);
  EXPECT_TRUE(ZipsLeft().empty());
  for (const auto& c : centres) {
    EXPECT_EQ(ArrivedAt(c.address), c.requests) << c.num << "/" << c.filial;
    const auto mailed = MailedZips(c.address);
    EXPECT_EQ(std::set<std::string>(mailed.begin(), mailed.end()).size(), mailed.size())
        << "none twice";
  }
  EXPECT_EQ(CountPrefix("   Error"), 0);
}

// The zip was mailed but "Back" cannot take it: it is never mailed again, only its move is tried
// again (one line per failure, at growing waits) until it goes.
TEST_F(RunDelivery, ASentZipThatCannotGoToBackIsNeverMailedAgain) {
  const std::string address = UniqueAddress("centre");
  AddEmitent(12, 1, 1, "", address);
  fs::create_directories(export_);
  WriteBytes(export_ / "Back", "a plain file where the folder should be");
  for (int run = 0; run < 3; ++run) RunBody(false);

  auto mailed = MailedZips(address);
  ASSERT_EQ(mailed.size(), 3u) << "one new package a run";
  EXPECT_EQ(std::set<std::string>(mailed.begin(), mailed.end()).size(), 3u) << "none twice";
  EXPECT_EQ(CountPrefix("Error! File " + export_.string() + "/ZelkWebExport_00012010001_"), 3);
  EXPECT_GE(CountPrefix("Error! Sent file " + export_.string() + "/ZelkWebExport_"), 1);

  // "Back" is usable again and the waits are over: every zip goes there, none is mailed again.
  fs::remove(export_ / "Back");
  store::Store::Open(LedgerPath().string(), {"-- the ledger's own schema"})
      .Exec("UPDATE zips SET move_due = 0");
  RunBody(false);
  mailed = MailedZips(address);
  EXPECT_EQ(mailed.size(), 4u);
  EXPECT_EQ(std::set<std::string>(mailed.begin(), mailed.end()).size(), 4u);
  EXPECT_EQ(FilesIn(export_ / "Back").size(), 4u);
  EXPECT_TRUE(ZipsLeft().empty());
}

// Without the outgoing subject no mail package can be made: each mail emitent says so once a run
// and keeps its data; the remote-call emitent listed after it is served all the same.
TEST_F(RunDelivery, AMissingSubjectIsAnErrorOfEachMailEmitentOnly) {
  CentreProcess centre;
  settings_.OutMailSubjectConst.clear();
  const std::string address = UniqueAddress("centre");
  const int mail = AddEmitent(12, 1, 1, "", address);
  AddClient(mail, 1001, 1, "Client A", true);
  const int remote = AddEmitent(15, 1, 0, centre.address(), "");
  AddClient(remote, 1002, 1, "Client B", true);

  RunBody(false);
  RunBody(false);
  EXPECT_EQ(CountPrefix("   Error. Emitent: 12 Branch: 1: no package made"), 2);
  EXPECT_EQ(CountPrefix("   Error. Request Data: "), 0);
  EXPECT_TRUE(MailsTo(address).empty());
  EXPECT_FALSE(centre.StoredDocuments().empty());
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients WHERE emitent_id_web = " +
                 std::to_string(mail)),
            "1");
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients WHERE emitent_id_web = " +
                 std::to_string(remote)),
            "0");
}

// The export folder goes while the mail waits for its next attempt: the zip is not kept for the
// resend, so its section is rolled back and its client stays pending.
TEST_F(RunDelivery, AZipThatVanishedBeforeItsAttemptRollsItsSectionBack) {
  const int e = AddEmitent(12, 1, 1, "", UniqueAddress("reject"));
  AddClient(e, 1001, 1, "Client A", true);
  settings_.TimeOutCountWeb = 2;
  settings_.TimeOutIntervalWeb = 2;
  auto run = TMainZelkThread::Create(false, settings_);
  run->Start();
  ASSERT_TRUE(WaitUntil([&] { return HasLine("Next send attempt starts after 2 second(s) "); }));
  fs::remove_all(export_);
  ASSERT_TRUE(run->WaitFor(std::chrono::seconds(120)));

  EXPECT_EQ(CountPrefix("Error! File not sent (SendXMLFile) and not kept for the resend: "), 1);
  EXPECT_EQ(CountPrefix("Error! File not sent (SendXMLFile): "), 0);
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "1");
}

// A server that accepts the mail and never answers QUIT: the mail went, so its section is sent and
// its zip is in "Back"; the next run mails nothing of it again.
TEST_F(RunDelivery, AMailAcceptedBeforeASilentGoodbyeIsSentOnce) {
  SmtpSink sink;
  sink.silentQuit = true;
  settings_.SMTPServer = "127.0.0.1";
  settings_.SMTPPort = sink.port();
  const std::string address = UniqueAddress("centre");
  const int e = AddEmitent(12, 1, 1, "", address);
  const std::string request = AddLostCard(e, AddClient(e, 1001, 1, "A"));
  RunBody(true);
  RunBody(true);

  const auto mails = sink.Accepted();
  ASSERT_EQ(mails.size(), 1u);
  const StoredMail mail = ParseMailText(mails[0].data);
  ASSERT_EQ(mail.attachments.size(), 1u);
  EXPECT_EQ(RequestIds(Unpack(mail.attachments[0].bytes)), std::set<std::string>{request});
  EXPECT_EQ(Exec("SELECT state FROM zelk.lost_card_requests"), "1");
  EXPECT_EQ(FilesIn(export_ / "Back"), std::vector<std::string>{mail.attachments[0].fileName});
  EXPECT_EQ(CountPrefix("ZelkMailSend error: "), 0);
}

// A main and an urgent run whose resend passes meet over a slow mail server: each left-over zip
// is claimed by one of them and mailed once.
TEST_F(RunDelivery, OverlappingRunsMailEachLeftOverZipOnce) {
  SmtpSink sink;
  settings_.SMTPServer = "127.0.0.1";
  settings_.SMTPPort = sink.port();
  settings_.TimeOutCountWeb = 1;
  const std::string address = UniqueAddress("centre");
  const int e = AddEmitent(12, 1, 1, "", address);
  const int client = AddClient(e, 1001, 1, "A");
  std::set<std::string> requests;
  sink.refuseAll = true;
  for (int run = 0; run < 4; ++run) {
    requests.insert(AddLostCard(e, client));
    RunBody(true);
  }
  const auto left = ZipsLeft();
  ASSERT_EQ(left.size(), 4u);

  sink.refuseAll = false;
  sink.verdictDelayMs = 300;
  auto main = TMainZelkThread::Create(false, settings_);
  auto urgent = TMainZelkThread::Create(true, settings_);
  requests.insert(AddLostCard(e, client));  // so that the urgent run mails too, and resends
  main->Start();
  urgent->Start();
  ASSERT_TRUE(main->WaitFor(120s));
  ASSERT_TRUE(urgent->WaitFor(120s));

  std::map<std::string, int> mailed;
  std::set<std::string> arrived;
  for (const auto& m : sink.Accepted()) {
    const StoredMail mail = ParseMailText(m.data);
    for (const auto& a : mail.attachments) {
      ++mailed[a.fileName];
      for (const auto& id : RequestIds(Unpack(a.bytes)))
        EXPECT_TRUE(arrived.insert(id).second) << "request " << id << " twice";
    }
  }
  for (const auto& zip : left) EXPECT_EQ(mailed[zip], 1) << zip;
  for (const auto& [zip, times] : mailed) EXPECT_EQ(times, 1) << zip;
  EXPECT_EQ(arrived, requests);
  EXPECT_TRUE(ZipsLeft().empty());
}

// A ledger that cannot be opened, read or checked is never reset or rewritten: nothing is made or
// mailed for the mail emitents, their data stays pending, and one line says why however many runs
// meet it in a row.
TEST_F(RunDelivery, ALedgerThatCannotBeUsedStopsTheMailAndSaysSoOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& State)> damage;
  } cases[] = {
      {"emptied", [](const fs::path& s) { WriteBytes(s / kExportLedgerFile, ""); }},
      {"garbage",
       [](const fs::path& s) { WriteBytes(s / kExportLedgerFile, std::string(8192, 'x')); }},
      {"a folder in its place",
       [](const fs::path& s) { fs::create_directory(s / kExportLedgerFile); }},
      {"an old zip file that is no list of zips",
       [](const fs::path& s) { WriteBytes(s / kSentZipsFile, "sent\tonly three\tfields\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journal_ / "state");
    fs::remove_all(export_);
    fs::create_directories(journal_ / "state");
    const int said = CountPrefix("   Error. Export ledger: ");
    Exec("DELETE FROM zelk.emitents RETURNING 1");
    c.damage(journal_ / "state");
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& n : fs::directory_iterator(journal_ / "state"))
        names.insert(n.path().filename().string());
      return names;
    }();
    const std::string address = UniqueAddress("centre");
    const int e = AddEmitent(12, 1, 1, "", address);
    AddClient(e, 1001, 1, "A", true);
    RunBody(false);
    RunBody(false);
    EXPECT_EQ(CountPrefix("   Error. Export ledger: ") - said, 1);
    EXPECT_TRUE(MailsTo(address).empty());
    EXPECT_TRUE(ZipsLeft().empty());
    EXPECT_EQ(
        Exec("SELECT export_pending FROM zelk.clients WHERE emitent_id_web = " + std::to_string(e)),
        "1");
    std::set<std::string> after;
    for (const auto& n : fs::directory_iterator(journal_ / "state"))
      after.insert(n.path().filename().string());
    EXPECT_EQ(after, before) << "nothing replaced, renamed or added";
  }
}

// What the text file of earlier versions knew comes in once: a zip it knew as mailed (but not
// moved) is moved into "Back" and never mailed; one it could not match stays unsent and unsaid;
// the file is left renamed.
TEST_F(RunDelivery, TheOldFileIsTakenOverOnce) {
  const std::string address = UniqueAddress("centre");
  AddEmitent(12, 1, 1, "", address);
  fs::create_directories(export_);
  fs::create_directories(journal_ / "state");
  const std::string mailed = "ZelkWebExport_00012010001_20240101000000000.zip";
  const std::string unmatched = "ZelkWebExport_99999990001_20240101000000000.zip";
  for (const auto& z : {mailed, unmatched}) {
    WriteBytes(export_ / z, "zip of " + z);
    fs::last_write_time(export_ / z, fs::file_time_type::clock::now() - 1h);
  }
  WriteBytes(journal_ / "state" / kSentZipsFile,
             "sent\t" + mailed + "\t" + address + "\t1\t0\nunmatched\t" + unmatched + "\n");
  RunBody(false);
  RunBody(false);

  EXPECT_FALSE(fs::exists(journal_ / "state" / kSentZipsFile));
  EXPECT_TRUE(fs::exists(journal_ / "state" / (std::string(kSentZipsFile) + kTakenOverSuffix)));
  EXPECT_TRUE(fs::exists(export_ / "Back" / mailed));
  EXPECT_EQ(MailedZips(address).size(), 2u) << "the runs' own packages only";
  EXPECT_TRUE(fs::exists(export_ / unmatched));
  EXPECT_EQ(CountPrefix("Error! File " + export_.string() + "/" + unmatched), 0);
  auto ledger = TZipLedger::Open(LedgerPath().string());
  const auto kept = ledger.Find(unmatched);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->State, TZipState::Unknown);
}

}  // namespace
}  // namespace zelk::test
