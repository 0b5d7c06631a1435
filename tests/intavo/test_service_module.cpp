// The service module's start and stop handlers, in this process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "../support/pgtest.h"
#include "common/uZelkExport_Constants.h"
#include "fixture.h"
#include "import/uIntavoMain.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {
namespace {

using test::ReadFile;
using test::WaitUntil;

// A queue whose first pass lasts until the test lets it end.
struct PassGate {
  // Guards in_pass and release; changed is notified whenever either of them is set.
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the queue when its pass has begun, so the test knows the package thread is inside
  // ProcessNext.
  bool in_pass = false;
  // Set by the test to let the blocked pass return.
  bool release = false;
};

// A package queue whose only real work is in ProcessNext; the other steps of a pass do nothing.
class GatedQueue : public IPackageQueue {
 public:
  explicit GatedQueue(std::shared_ptr<PassGate> gate) : gate_(std::move(gate)) {}
  void DeleteTempDirs() override {}
  void RestoreFromTemp() override {}
  void Scan() override {}
  bool ProcessNext() override {
    std::unique_lock lock(gate_->mutex);
    gate_->in_pass = true;
    gate_->changed.notify_all();
    // The wait releases the mutex while blocked, so the test can lock it to read in_pass and to
    // set release.
    gate_->changed.wait(lock, [&] { return gate_->release; });
    // Returning false reports no further package, so the pass ends once the gate opens.
    return false;
  }

 private:
  std::shared_ptr<PassGate> gate_;
};

// Runs the service module's start and stop directly against a temporary registry hive, recording
// event log entries in events_.
class ServiceModuleTest : public ::testing::Test {
 protected:
  ServiceModuleTest() {
    std::filesystem::create_directories(program_);
    hive_.Open(DBServerKey)->WriteString("FolderWebInSrvc", logs_);
  }

  std::string LogText() const {
    std::string text;
    if (!test::Exists(logs_)) return text;
    for (const auto& e : std::filesystem::directory_iterator(logs_)) text += ReadFile(e.path());
    return text;
  }

  test::TempDir dir_;
  test::TempHive hive_{dir_};
  std::string program_ = dir_ / "bin/";
  std::string logs_ = dir_ / "Logs";
  std::shared_ptr<test::EventRecord> events_ = std::make_shared<test::EventRecord>();
  // Members are built in declaration order, so connection_ exists before data_ and service_ take
  // it, and both exist before service_ uses them.
  TIntavoUnit unit_{test::RecordingSink(events_)};
  TdmConnection connection_;
  TdmMainDataModule data_{connection_};
  TsrvIntavo service_{connection_, data_, program_};
};

TEST_F(ServiceModuleTest, StopEndsTheFolderThreadFirstAndWaitsForThePackagePass) {
  test::PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  hive_.Open(DBServerKey)->WriteString("ServerNameWeb", db.ServerName());
  auto gate = std::make_shared<PassGate>();
  service_.MakeQueue = [gate](const std::string&, const TLogEvent&, const TParamsStorage&) {
    return std::make_unique<GatedQueue>(gate);
  };

  bool started = false;
  // ServiceStart reports success through its argument rather than a return value.
  service_.ServiceStart(started);
  ASSERT_TRUE(started) << LogText();
  EXPECT_EQ(connection_.Username, "VANTRIMQUOSHEL");
  EXPECT_EQ(service_.Settings().FolderSharing, program_ + "Sharing/");
  {
    std::unique_lock lock(gate->mutex);
    // Holds until the package thread is blocked in the gated pass, failing after ten seconds.
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->in_pass; }));
  }

  // Taken before the stop: the stop resets the service's own pointers from its thread.
  const auto* folder = service_.FolderThread.get();
  const auto* manager = service_.ManagerThread.get();
  bool stopped = false;
  // ServiceStop blocks until the package pass ends, so it runs on its own thread while the test
  // still holds the gate closed.
  std::thread stopper([&] { service_.ServiceStop(stopped); });
  // The folder thread ends while the package thread is still in its pass.
  EXPECT_TRUE(WaitUntil([&] { return folder->Finished(); }));
  EXPECT_TRUE(manager->Running());
  // The finish line must not appear while the package thread is still working.
  EXPECT_EQ(LogText().find("finished..."), std::string::npos);
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  // Notified after the lock is released, so the woken queue can take the mutex at once.
  gate->changed.notify_all();
  stopper.join();

  EXPECT_TRUE(stopped);
  EXPECT_EQ(service_.ManagerThread, nullptr);
  const std::string log = LogText();
  // The leading bracket closes the time stamp, so the comparison ignores the time while still
  // checking the whole last line and its CRLF ending.
  const std::string last = "] Utility \"Zelk Web In Srvc\" finished...\r\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

TEST_F(ServiceModuleTest, ASettingOfTheWrongTypeFailsTheStartWithAnEventLogEntry) {
  // An integer is stored where the start expects another type, which makes reading the settings
  // fail.
  hive_.Open(DBServerKey)->WriteInteger("ShemaWeb", 1);
  bool started = true;
  service_.ServiceStart(started);
  EXPECT_FALSE(started);
  // The failure happens before the journal is opened, so only the event log records it.
  EXPECT_EQ(LogText(), "");  // the log was not open yet
  const auto entries = events_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].type, evlog::EntryType::Error);
  EXPECT_NE(entries[1].text.find("ShemaWeb"), std::string::npos) << entries[1].text;
  // A failed start leaves neither thread created.
  EXPECT_EQ(service_.FolderThread, nullptr);
  EXPECT_EQ(service_.ManagerThread, nullptr);
}

}  // namespace
}  // namespace zelk
