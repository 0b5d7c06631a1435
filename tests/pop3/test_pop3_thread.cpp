// The package thread of the import service with mail intake on, against the POP3 test server: the
// mailed package is in the import folder when the same pass scans it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "import/packagequeue.h"
#include "import/uIntavoMain.h"
#include "import/uParamsStorage.h"
#include "pop3_fixture.h"

namespace {

using namespace std::chrono_literals;

// What the queue saw of the import folder at each scan.
struct Seen {
  // Guards both vectors, which the package thread fills while the test polls and reads them.
  std::mutex mutex;
  // One entry per Scan call, each the folder's entries at that moment, in the order the scans ran.
  std::vector<std::vector<std::string>> scans;
  std::vector<std::string> log;
};

// Stands in for the real queue: it only records the import folder at each scan. ProcessNext
// returns false, so nothing is ever taken from the folder and a file seen once stays for later
// scans.
class RecordingQueue : public zelk::IPackageQueue {
 public:
  RecordingQueue(std::string folder, std::shared_ptr<Seen> seen)
      : folder_(std::move(folder)), seen_(std::move(seen)) {}
  void DeleteTempDirs() override {}
  void RestoreFromTemp() override {}
  void Scan() override {
    const auto entries = pop3test::Entries(folder_);
    std::lock_guard lock(seen_->mutex);
    seen_->scans.push_back(entries);
  }
  bool ProcessNext() override { return false; }

 private:
  std::string folder_;
  std::shared_ptr<Seen> seen_;
};

TEST(Pop3PackageThread, ScansTheMailedPackageInTheSamePass) {
  const auto server = pop3test::ServerFromEnvironment();
  POP3_REQUIRE_SERVER(server);
  pop3test::Mailbox mailbox(*server);
  mailbox.Deliver(pop3test::BuildMessage(
      "ZelkOCData", {{"ZelkOCClientList_0000007_0001_20241231.zip", pop3test::PackageBytes("t")}}));
  pop3test::TempDir dir;
  const std::string import = (dir.path() / "Import").string() + "/";

  zelk::TParamsStorage settings;
  settings.Pop3Enable = true;
  // Long enough that the mail check does not come round again during the test; the final
  // single-count check depends on it.
  settings.IntervalWebInSrvc = 300;
  settings.POP3Server = server->host;
  settings.POP3Port = static_cast<std::uint16_t>(server->port);
  settings.POP3Login = mailbox.User();
  settings.POP3Pass = mailbox.Password();
  settings.MailSubject = "ZelkOCData";

  auto seen = std::make_shared<Seen>();
  auto thread = std::make_unique<zelk::TManagerPackageThread>();
  thread->Settings = settings;
  thread->ImportFolder = import;
  thread->SharingFolder = (dir.path() / "Sharing").string() + "/";
  // Short, so a second pass, and with it a second scan, follows soon after the first.
  thread->PassInterval = 5ms;
  thread->OnLog = [seen](const std::string& text, bool) {
    std::lock_guard lock(seen->mutex);
    seen->log.push_back(text);
  };
  // Each queue built by the thread shares the same Seen, so the test sees every scan whatever
  // queue object made it.
  thread->MakeQueue = [seen](const std::string& folder, const zelk::TLogEvent&,
                             const zelk::TParamsStorage&) {
    return std::make_unique<RecordingQueue>(folder, seen);
  };
  thread->Start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto scans = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->scans.size();
  };
  while (scans() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  thread->Terminate();
  thread->WaitFor();
  // Destroying the thread after it has stopped means no further log lines or scans can arrive
  // while the results are checked.
  thread.reset();

  std::lock_guard lock(seen->mutex);
  ASSERT_GE(seen->scans.size(), 2u);
  // The very first scan already holds the package, so the mail was fetched before the folder was
  // scanned within that pass.
  EXPECT_EQ(seen->scans[0], std::vector<std::string>{"ZelkOCClientList_0000007_0001_20241231.zip"});
  // The delivered message is gone from the mailbox once it has been received.
  EXPECT_TRUE(mailbox.Messages().empty());
  // Yields the index of the first matching line, or log.size() when it is absent: with five lines
  // and no match it returns 5, so the comparisons against size check that a line is present.
  const auto at = [&](const std::string& text) {
    return std::find(seen->log.begin(), seen->log.end(), text) - seen->log.begin();
  };
  const auto size = static_cast<std::ptrdiff_t>(seen->log.size());
  ASSERT_LT(at("Start checking mail"), size);
  EXPECT_LT(at("Start checking mail"), at("Total received 1."));
  EXPECT_LT(at("Total received 1."), at("Mail completed"));
  EXPECT_LT(at("Mail completed"), size);
  // Checked once: the interval has not passed since.
  EXPECT_EQ(std::count(seen->log.begin(), seen->log.end(), "Start checking mail"), 1);
}

}  // namespace
