// A random walk of the export against a mail server of our own that misbehaves by turns: it
// refuses every recipient, holds its verdict on each mail so that a main and an urgent run meet,
// never answers QUIT; centres whose addresses are refused for a while; emitents whose package
// codes collide (123456/7 and 12345/607); TypeChange switched between runs. After every step the
// mail server's own record is checked against a model of the lost-card requests:
//   - no zip is accepted twice, no request arrives twice, and each goes to its own centre only;
//   - no request counts as sent in the database unless it arrived, or waits in a zip that the
//     ledger keeps pending for the resend;
// and at the end of each sequence, once the server and the centres are well again, every request
// has arrived (nothing is withheld for good) and no zip is left.
//
// The seed is printed; ZELK_TEST_SEED=N runs that walk again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../support/env.h"
#include "../support/smtp_peer.h"
#include "export/zipledger.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> RequestIds(const std::string& Document) {
  std::set<std::string> ids;
  static const std::regex id("<LostCardReq RequestID=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(Document.begin(), Document.end(), id);
       it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1]);
  return ids;
}

class DeliveryWalk : public ExportRunTest {
 protected:
  struct Centre {
    int num, filial;
    std::string address;
    int id = 0;
    int client = 0;
    bool refused = false;
  };

  void SetUp() override {
    ExportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_.SMTPServer = "127.0.0.1";
    settings_.SMTPPort = sink_.port();
    settings_.TimeOutCountWeb = 1;
    settings_.TimeOutIntervalWeb = 0;
    settings_.WebExtendedLogs = false;
    for (const auto& [num, filial] : {std::pair{123456, 7}, {12345, 607}, {12, 1}}) {
      Centre c{num, filial, UniqueAddress("centre"), 0, 0, false};
      c.id = AddEmitent(num, filial, 1, "", c.address);
      c.client = AddClient(c.id, 1000 + filial, 1, "Client");
      centres_.push_back(c);
    }
  }

  // One run of each kind asked for, started together, waited for.
  void Runs(bool Main, bool Urgent) {
    std::vector<std::shared_ptr<TMainZelkThread>> runs;
    if (Main) runs.push_back(TMainZelkThread::Create(false, settings_));
    if (Urgent) runs.push_back(TMainZelkThread::Create(true, settings_));
    for (auto& r : runs) {
      r->SMTPInfo->QuitReplyTime = 100ms;  // a silent goodbye costs little time here
      r->Start();
    }
    for (auto& r : runs) ASSERT_TRUE(r->WaitFor(120s));
  }

  void SetAddress(Centre& C, bool Refused) {
    C.refused = Refused;
    Exec("UPDATE zelk.emitents SET emit_email = '" + (Refused ? "reject-" : std::string()) +
         C.address + "' WHERE emitent_id_web = " + std::to_string(C.id) + " RETURNING 1");
  }

  // Reads what the server accepted since the last look into the model's tallies, checking each
  // mail as it comes.
  void Tally() {
    const auto mails = sink_.Accepted();
    for (; seen_ < mails.size(); ++seen_) {
      const auto& m = mails[seen_];
      ASSERT_EQ(m.to.size(), 1u);
      const auto centre = std::find_if(centres_.begin(), centres_.end(),
                                       [&](const Centre& c) { return c.address == m.to[0]; });
      ASSERT_NE(centre, centres_.end()) << m.to[0];
      const StoredMail mail = ParseMailText(m.data);
      ASSERT_EQ(mail.attachments.size(), 1u);
      const auto& zip = mail.attachments[0];
      EXPECT_TRUE(zips_.insert(zip.fileName).second) << zip.fileName << " accepted twice";
      const std::string document = Unpack(zip.bytes);
      ASSERT_FALSE(document.empty()) << zip.fileName;
      for (const auto& id : RequestIds(document)) {
        EXPECT_TRUE(arrived_.insert(id).second) << "request " << id << " arrived twice";
        EXPECT_EQ(owner_.at(id), centre->id)
            << "request " << id << " of emitent " << owner_.at(id) << " reached " << m.to[0];
      }
    }
  }

  // The requests the database counts as sent that have not arrived must all wait in a zip the
  // ledger keeps pending; none that arrived is still unsent in the database.
  void CheckNothingMarkedSentUnlessAccepted() {
    std::set<std::string> waiting;
    auto ledger = TZipLedger::Open(LedgerPath().string());
    for (const auto& r : ledger.List()) {
      if (r.State != TZipState::Pending) continue;
      const fs::path file = export_ / r.Name;
      if (!fs::exists(file)) continue;
      waiting.merge(RequestIds(Unpack(ReadBytes(file))));
    }
    for (const auto& [id, emitent] : owner_) {
      const std::string state =
          Exec("SELECT state FROM zelk.lost_card_requests WHERE request_id = " + id);
      if (arrived_.count(id)) {
        EXPECT_EQ(state, "1") << "request " << id << " arrived but is not sent";
      } else if (state == "1") {
        EXPECT_TRUE(waiting.count(id)) << "request " << id << " counts as sent but never went "
                                       << "and waits in no pending zip";
      }
    }
  }

  SmtpSink sink_;
  std::vector<Centre> centres_;
  std::map<std::string, int> owner_;  // request id -> emitent_id_web
  std::set<std::string> arrived_;
  std::set<std::string> zips_;
  std::size_t seen_ = 0;
};

TEST_F(DeliveryWalk, EachRequestReachesItsOwnCentreOnce) {
  unsigned seed = std::random_device{}();
  if (const char* s = EnvValue("ZELK_TEST_SEED")) seed = static_cast<unsigned>(std::atoll(s));
  std::cout << "DeliveryWalk seed: " << seed << " (ZELK_TEST_SEED=" << seed << " repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

  constexpr int kSequences = 3;
  constexpr int kSteps = 9;
  for (int sequence = 0; sequence < kSequences; ++sequence) {
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", sequence " + std::to_string(sequence) +
                   ", step " + std::to_string(step));
      switch (pick(7)) {
        case 0:
          sink_.refuseAll = chance(40);
          break;
        case 1:
          sink_.verdictDelayMs = chance(50) ? 100 + pick(300) : 0;
          break;
        case 2:
          sink_.silentQuit = chance(50);
          break;
        case 3: {
          Centre& c = centres_[pick(static_cast<int>(centres_.size()))];
          SetAddress(c, !c.refused);
          break;
        }
        case 4:
          settings_.TypeChange = chance(50) ? 1 : 0;
          break;
        default:
          break;
      }
      // New requests, then a main run, an urgent run, or both at once.
      for (int n = pick(3); n > 0; --n) {
        const Centre& c = centres_[pick(static_cast<int>(centres_.size()))];
        const std::string id = Exec(
            "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) "
            "VALUES (" +
            std::to_string(c.id) + ", " + std::to_string(c.client) +
            ", 'card') RETURNING request_id");
        owner_[id] = c.id;
      }
      const int kind = pick(3);
      Runs(kind != 1, kind != 0);
      if (HasFatalFailure()) return;
      Tally();
      CheckNothingMarkedSentUnlessAccepted();
      if (HasFailure()) return;
    }
    // Well again: the left-over zips go and what is pending is made anew.
    sink_.refuseAll = false;
    sink_.verdictDelayMs = 0;
    for (auto& c : centres_)
      if (c.refused) SetAddress(c, false);
    for (int run = 0; run < 3; ++run) {
      Runs(true, false);
      if (HasFatalFailure()) return;
    }
    Tally();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", end of sequence " + std::to_string(sequence));
    for (const auto& [id, emitent] : owner_)
      EXPECT_TRUE(arrived_.count(id))
          << "request " << id << " of emitent " << emitent << " withheld";
    std::vector<std::string> left;
    for (const auto& n : FilesIn(export_))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zip") == 0) left.push_back(n);
    EXPECT_TRUE(left.empty()) << left.size() << " zips left, the first " << left[0];
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zelk::test
