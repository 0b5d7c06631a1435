// The rules of delivery that keep every centre's data its own and every section sent once: the
// resend pass finds a left-over zip's emitent by the whole code its name was made from; a zip that
// was mailed but could not go into "Back" is never mailed again; a missing subject is an error of
// each mail emitent only; a zip that vanished before its mail went rolls its section back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "export/sentzips.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunDelivery : public ExportMailRunTest {
 protected:
  // The names of the zips mailed to Address, in order.
  static std::vector<std::string> MailedZips(const std::string& Address) {
    std::vector<std::string> names;
    for (const auto& m : MailsTo(Address))
      for (const auto& a : m.attachments) names.push_back(a.fileName);
    return names;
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

// Left-over zips named after emitents whose numbers are longer than the padding: each goes to the
// centre its whole code was made from; a name that matches no emitent, or two, is said once and
// left.
TEST_F(RunDelivery, ResendFindsTheEmitentByTheWholeCode) {
  struct Row {
    int num, filial;
    std::string zip;  // a left-over zip of this emitent
  };
  const std::vector<Row> rows = {
      {12345, 67, "ZelkWebExport_12345670001_20240101000000000.zip"},
      {1234567, 7, "ZelkWebExport_1234567070001_20240101000000000.zip"},
      {12, 123, "ZelkWebExport_000121230001_20240101000000000.zip"},
      {12, 12, "ZelkWebExport_00012120001_202401010000000002.zip"},
      // Two emitents whose codes are one: neither gets the zip.
      {123456, 7, ""},
      {12345, 607, ""},
  };
  const std::vector<std::string> unmatched = {
      "ZelkWebExport_99999990001_20240101000000000.zip",   // no such emitent
      "ZelkWebExport_123456070001_20240101000000000.zip",  // 123456/7 and 12345/607
      "ZelkWebExport_00012x10001_20240101000000000.zip",   // no number at all
  };
  fs::create_directories(export_);
  std::map<std::string, std::string> addressOf;  // zip -> its centre
  std::vector<std::string> addresses;
  for (const Row& r : rows) {
    const std::string address = UniqueAddress("centre");
    addresses.push_back(address);
    AddEmitent(r.num, r.filial, 1, "", address);
    if (!r.zip.empty()) {
      WriteBytes(export_ / r.zip, "zip of " + r.zip);
      addressOf[r.zip] = address;
    }
  }
  for (const auto& z : unmatched) WriteBytes(export_ / z, "zip of " + z);

  RunBody(false);
  RunBody(false);  // the unmatched ones are said once, whatever the runs

  for (const auto& address : addresses) {
    for (const auto& name : MailedZips(address)) {
      if (name.find("_20240101") == std::string::npos) continue;  // this run's own documents
      ASSERT_TRUE(addressOf.count(name)) << name << " went to " << address;
      EXPECT_EQ(addressOf[name], address) << name;
    }
  }
  for (const auto& [zip, address] : addressOf) {
    const auto mailed = MailedZips(address);
    EXPECT_EQ(std::count(mailed.begin(), mailed.end(), zip), 1) << zip;
    EXPECT_TRUE(fs::exists(export_ / "Back" / zip)) << zip;
  }
  for (const auto& z : unmatched) {
    EXPECT_TRUE(fs::exists(export_ / z)) << z;
    EXPECT_EQ(CountPrefix("Error! File " + export_.string() + "/" + z + " is not sent: its name "),
              1)
        << z;
  }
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
  const fs::path state = journal_ / "state" / kSentZipsFile;
  std::string text = ReadBytes(state), cleared;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    cleared += line.substr(0, line.rfind('\t')) + "\t0\n";
  WriteBytes(state, cleared);
  RunBody(false);
  mailed = MailedZips(address);
  EXPECT_EQ(mailed.size(), 4u);
  EXPECT_EQ(std::set<std::string>(mailed.begin(), mailed.end()).size(), 4u);
  EXPECT_EQ(FilesIn(export_ / "Back").size(), 4u);
  EXPECT_TRUE(FilesIn(export_).empty() || FilesIn(export_) == std::vector<std::string>{"Back"});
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

}  // namespace
}  // namespace zelk::test
