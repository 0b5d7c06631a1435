#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/uZelkCrypto.h"
#include "fixture.h"
#include "holder.h"
#include "import/uIntavoMain.h"
#include "import/uParamsStorage.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;

// ---- The folder thread.

class FolderThreadTest : public ::testing::Test {
 protected:
  FolderThreadTest() {
    std::filesystem::create_directories(sharing_);
    std::filesystem::create_directories(import_);
    checker_.SharingFolder = sharing_;
    checker_.ImportFolder = import_;
    checker_.OnLog = [this](const std::string& msg, bool always) {
      lines_.Add((always ? "" : "detail: ") + msg);
    };
    checker_.RetryClock = [this] { return now_; };
    // A zip is taken at the first pass after its writer closed it: the moves are what these tests
    // check (the quiet period has tests of its own, test_dropwriters.cpp).
    checker_.QuietPeriod = 0ms;
  }

  std::chrono::steady_clock::time_point now_{};

  test::TempDir dir_;
  std::string sharing_ = dir_ / "Sharing/";
  std::string import_ = dir_ / "Import/";
  test::LineRecord lines_;
  TCheckerSharingFolder checker_;
};

TEST_F(FolderThreadTest, MovesTheFinishedPackageZipsOnly) {
  checker_.MoveReadyFiles();  // the watch begins
  WriteFile(sharing_ + "ZelkOCClientList_0000101_abcde20240101120000000.zip", "zip 1");
  WriteFile(sharing_ + "ZelkOCClientList_2.zip", "new content");
  WriteFile(import_ + "ZelkOCClientList_2.zip", "old content");
  WriteFile(sharing_ + "Other.zip", "not a package");
  WriteFile(sharing_ + "ZelkOCClientList_3.zip.tmp", "not yet renamed");
  WriteFile(sharing_ + "ZelkOCClientList_4.zip", "");
  test::FileHolder writer(sharing_ + "ZelkOCClientList_4.zip", test::Hold::Write);

  checker_.MoveReadyFiles();

  EXPECT_EQ(ReadFile(import_ + "ZelkOCClientList_0000101_abcde20240101120000000.zip"), "zip 1");
  // The zip of that name that waited is older: it goes to Back, nothing is lost.
  EXPECT_EQ(ReadFile(import_ + "ZelkOCClientList_2.zip"), "new content");
  EXPECT_EQ(ReadFile(import_ + "Back/ZelkOCClientList_2.zip"), "old content");
  EXPECT_FALSE(Exists(sharing_ + "ZelkOCClientList_2.zip"));
  EXPECT_TRUE(Exists(sharing_ + "Other.zip"));
  EXPECT_TRUE(Exists(sharing_ + "ZelkOCClientList_3.zip.tmp"));
  EXPECT_TRUE(Exists(sharing_ + "ZelkOCClientList_4.zip"));  // still being written
  EXPECT_FALSE(Exists(import_ + "ZelkOCClientList_4.zip"));
  EXPECT_EQ(
      lines_.Lines(),
      (std::vector<std::string>{
          sharing_ + "ZelkOCClientList_0000101_abcde20240101120000000.zip moved to folder " +
              import_ + "ZelkOCClientList_0000101_abcde20240101120000000.zip",
          import_ + "ZelkOCClientList_2.zip is replaced by a newer zip of the same name and " +
              "moved to folder " + import_ + "Back/",
          sharing_ + "ZelkOCClientList_2.zip moved to folder " + import_ + "ZelkOCClientList_2.zip",
      }));

  // Once the writer has finished, the whole file moves.
  writer.Release();
  checker_.MoveReadyFiles();
  EXPECT_EQ(ReadFile(import_ + "ZelkOCClientList_4.zip"), "PK\3\4 first half second half");
}

// A move that keeps failing (here a folder holds the zip's name in the import folder; a full disk
// does the same) names the file and is tried, and journaled, at growing intervals.
TEST_F(FolderThreadTest, AFailedMoveNamesTheFileAndIsTriedAgainAtGrowingIntervals) {
  const std::string zip = sharing_ + "ZelkOCClientList_1.zip";
  WriteFile(zip, "zip");
  std::filesystem::create_directories(import_ + "ZelkOCClientList_1.zip/inside");
  const std::string error =
      "Error: Moving " + zip + " file error #" + std::to_string(EEXIST) + " (File exists)";
  std::vector<std::string> expected;
  const auto pass = [&](const char* line_tail) {
    checker_.MoveReadyFiles();
    if (line_tail != nullptr) expected.push_back(error + line_tail);
    EXPECT_EQ(lines_.Lines(), expected);
  };
  pass("; next try at the next pass");
  pass("; 2 failures in a row; next try in 2 s");
  for (int i = 0; i < 5; ++i) pass(nullptr);  // within its wait: neither tried nor journaled
  now_ += 2s;
  pass("; 3 failures in a row; next try in 4 s");
  for (int failures = 4; failures <= 9; ++failures) {
    now_ += 1h;
    checker_.MoveReadyFiles();
  }
  EXPECT_THAT(lines_.Lines().back(),
              ::testing::EndsWith("; 9 failures in a row; next try in 60 s"));
  EXPECT_TRUE(Exists(zip));

  // Once the way is free the zip moves at its next try.
  std::filesystem::remove_all(import_ + "ZelkOCClientList_1.zip");
  now_ += 60s;
  checker_.MoveReadyFiles();
  EXPECT_EQ(ReadFile(import_ + "ZelkOCClientList_1.zip"), "zip");
  EXPECT_EQ(lines_.Lines().back(), zip + " moved to folder " + import_ + "ZelkOCClientList_1.zip");
}

// A sharing or import folder that is not there is said once, and once more when it is back;
// meanwhile nothing is tried.
TEST_F(FolderThreadTest, AMissingFolderIsJournaledOnceAndOnceWhenItIsBack) {
  std::filesystem::remove(import_);
  std::filesystem::remove(sharing_);
  for (int i = 0; i < 3; ++i) checker_.MoveReadyFiles();
  EXPECT_EQ(lines_.Lines(), (std::vector<std::string>{
                                "Error: Folder sharing " + sharing_ + " does not exist",
                                "Error: Folder import " + import_ + " does not exist",
                            }));

  std::filesystem::create_directories(sharing_);
  WriteFile(sharing_ + "ZelkOCClientList_1.zip", "zip");
  for (int i = 0; i < 3; ++i) checker_.MoveReadyFiles();
  EXPECT_EQ(lines_.Lines().size(), 3u);
  EXPECT_EQ(lines_.Lines().back(), "Folder sharing " + sharing_ + " is there again");
  EXPECT_TRUE(Exists(sharing_ + "ZelkOCClientList_1.zip"));  // no import folder to move it to

  std::filesystem::create_directories(import_);
  checker_.MoveReadyFiles();
  EXPECT_EQ(lines_.Lines(), (std::vector<std::string>{
                                "Error: Folder sharing " + sharing_ + " does not exist",
                                "Error: Folder import " + import_ + " does not exist",
                                "Folder sharing " + sharing_ + " is there again",
                                "Folder import " + import_ + " is there again",
                                sharing_ + "ZelkOCClientList_1.zip moved to folder " + import_ +
                                    "ZelkOCClientList_1.zip",
                            }));
}

TEST_F(FolderThreadTest, RunningThreadTakesADroppedZipWithinTwoSecondsButNotOneInWriting) {
  checker_.RetryClock = [] { return std::chrono::steady_clock::now(); };
  checker_.Start();
  WriteFile(sharing_ + "ZelkOCClientList_done.zip", "done");
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return Exists(import_ + "ZelkOCClientList_done.zip"); }, 2s));
  EXPECT_LE(std::chrono::steady_clock::now() - dropped, 2s);
  // The watch stands: a writer that opens a zip now is seen.
  test::FileHolder writer(sharing_ + "ZelkOCClientList_writing.zip", test::Hold::Write);
  // Another full pass: the zip in writing stays where it is.
  ASSERT_TRUE(WaitUntil([&] { return lines_.Contains("ZelkOCClientList_done.zip moved"); }));
  const std::size_t before = lines_.Lines().size();
  WriteFile(sharing_ + "ZelkOCClientList_marker.zip", "marker");
  ASSERT_TRUE(WaitUntil([&] { return lines_.Contains("ZelkOCClientList_marker.zip moved"); }, 3s));
  EXPECT_EQ(lines_.Lines().size(), before + 1);
  EXPECT_FALSE(Exists(import_ + "ZelkOCClientList_writing.zip"));

  writer.Release();
  EXPECT_TRUE(WaitUntil([&] { return Exists(import_ + "ZelkOCClientList_writing.zip"); }, 3s));

  // A stop ends the thread at once, not after its pause.
  const auto stop = std::chrono::steady_clock::now();
  checker_.Terminate();
  checker_.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 500ms);
  EXPECT_TRUE(checker_.Finished());
}

// ---- The package thread.

// What the package thread did with its queue and gateway, in order.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> list;
  int waiting = 0;  // packages that ProcessNext still finds
  std::atomic<bool> fail_scan{false};
  std::function<void()> on_process;  // called inside each ProcessNext that finds a package
  TMailGatewaySettings gateway_settings;

  void Add(const std::string& call) {
    std::lock_guard lock(mutex);
    list.push_back(call);
  }
  std::vector<std::string> List() {
    std::lock_guard lock(mutex);
    return list;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(list.begin(), list.end(), call));
  }
};

class FakeQueue : public IPackageQueue {
 public:
  explicit FakeQueue(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~FakeQueue() override { calls_->Add("~Queue"); }
  void DeleteTempDirs() override { calls_->Add("DeleteTempDirs"); }
  void RestoreFromTemp() override { calls_->Add("RestoreFromTemp"); }
  void Scan() override {
    calls_->Add("Scan");
    if (calls_->fail_scan) throw std::runtime_error("cannot list the folder");
  }
  bool ProcessNext() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(calls_->mutex);
      if (calls_->waiting == 0) {
        calls_->list.push_back("ProcessNext:none");
        return false;
      }
      --calls_->waiting;
      calls_->list.push_back("ProcessNext:one");
      hook = calls_->on_process;
    }
    if (hook) hook();
    return true;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

class FakeGateway : public IMailGateway {
 public:
  explicit FakeGateway(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~FakeGateway() override { calls_->Add("~Gateway"); }
  void Receive() override { calls_->Add("Receive"); }

 private:
  std::shared_ptr<Calls> calls_;
};

class PackageThreadTest : public ::testing::Test {
 protected:
  PackageThreadTest() {
    thread_ = std::make_unique<TManagerPackageThread>();
    thread_->Settings.ComputerName = "host1";
    thread_->Settings.FolderWebInSrvc = "/var/log/zelk";
    thread_->Settings.IntervalWebInSrvc = 300;
    thread_->SharingFolder = "/srv/sharing/";
    thread_->ImportFolder = "/srv/import/";
    thread_->PassInterval = 5ms;
    thread_->OnLog = [this](const std::string& msg, bool) { lines_.Add(msg); };
    thread_->MakeQueue = [this](const std::string& folder, const TLogEvent& on_log,
                                const TParamsStorage&) {
      calls_->Add("MakeQueue " + folder + (on_log ? " with log" : ""));
      return std::make_unique<FakeQueue>(calls_);
    };
    thread_->MakeGateway = [this](const std::string& folder, const TLogEvent& on_log,
                                  const TMailGatewaySettings& settings) {
      calls_->Add("MakeGateway " + folder + (on_log ? " with log" : ""));
      calls_->gateway_settings = settings;
      return std::make_unique<FakeGateway>(calls_);
    };
  }
  ~PackageThreadTest() override { thread_.reset(); }

  void Stop() {
    thread_->Terminate();
    thread_->WaitFor();
  }

  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  test::LineRecord lines_;
  test::FakeClock clock_{MakeLocalTime(2024, 6, 1, 10, 0, 0)};
  ScopedClock scoped_clock_{clock_};
  std::unique_ptr<TManagerPackageThread> thread_;
};

TEST_F(PackageThreadTest, StartLinesThenQueuePassesWithoutMailWhenIntakeIsOff) {
  thread_->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_->Count("Scan") >= 3; }));
  Stop();

  const auto lines = lines_.Lines();
  ASSERT_GE(lines.size(), 6u);
  // The program file's version, four numbers, not an empty text.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("Service version = [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(lines[1], "Service file = " + GetModulePath());
  EXPECT_EQ(lines[2], "Computer name = host1");
  EXPECT_EQ(lines[3], "Folder import = /srv/import/");
  EXPECT_EQ(lines[4], "Folder sharing = /srv/sharing/");
  EXPECT_EQ(lines[5], "Folder log = /var/log/zelk");
  EXPECT_EQ(lines.size(), 6u);  // no mail lines

  const auto list = calls_->List();
  ASSERT_GE(list.size(), 6u);
  EXPECT_EQ(list[0], "MakeQueue /srv/import/ with log");  // and no gateway
  EXPECT_EQ(list[1], "DeleteTempDirs");
  EXPECT_EQ(list[2], "RestoreFromTemp");
  EXPECT_EQ(list[3], "Scan");
  EXPECT_EQ(list[4], "ProcessNext:none");
  EXPECT_EQ(list[5], "RestoreFromTemp");
  EXPECT_EQ(calls_->Count("DeleteTempDirs"), 1);
  EXPECT_EQ(calls_->Count("MakeGateway /srv/import/ with log"), 0);

  thread_.reset();
  EXPECT_EQ(calls_->List().back(), "~Queue");
}

TEST_F(PackageThreadTest, MailIsCheckedAtTheFirstPassAndThenWhenTheIntervalHasPassed) {
  thread_->Settings.Pop3Enable = true;
  thread_->Settings.POP3Server = "pop.example.org";
  thread_->Settings.POP3Port = 1110;
  thread_->Settings.POP3Login = "box";
  thread_->Settings.POP3Pass = "pass";
  thread_->Settings.MailSubject = "ZelkOCData";
  thread_->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_->Count("Scan") >= 1; }));
  EXPECT_EQ(calls_->Count("Receive"), 1);
  EXPECT_TRUE(lines_.Contains("Start checking mail"));
  EXPECT_TRUE(lines_.Contains("Mail completed"));

  // Waits for two more passes after the clock moved.
  const auto passes = [&](int more) {
    const int scans = calls_->Count("Scan");
    return WaitUntil([&] { return calls_->Count("Scan") >= scans + more; });
  };
  clock_.Advance(300s);  // 300 whole seconds: not more than the interval
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(calls_->Count("Receive"), 1);
  clock_.Advance(1s);  // 301
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(calls_->Count("Receive"), 2);
  Stop();

  const TMailGatewaySettings& s = calls_->gateway_settings;
  EXPECT_EQ(s.Host, "pop.example.org");
  EXPECT_EQ(s.Port, 1110);
  EXPECT_EQ(s.Username, "box");
  EXPECT_EQ(s.Password, "pass");
  EXPECT_EQ(s.Subject, "ZelkOCData");
  // The gateway is made before the queue, and released after it.
  EXPECT_EQ(calls_->List()[0], "MakeGateway /srv/import/ with log");
  EXPECT_EQ(calls_->List()[1], "MakeQueue /srv/import/ with log");
  thread_.reset();
  const auto list = calls_->List();
  EXPECT_EQ(list[list.size() - 2], "~Queue");
  EXPECT_EQ(list.back(), "~Gateway");
}

TEST_F(PackageThreadTest, AStopStartsNoFurtherPackageAndLeavesTheRestWaiting) {
  {
    std::lock_guard lock(calls_->mutex);
    calls_->waiting = 10;
    // The stop arrives while the first package is in work.
    calls_->on_process = [this] { thread_->Terminate(); };
  }
  thread_->Start();
  thread_->WaitFor();
  // The package in work ends; no other starts, nor a scan for more: nine wait for the next start.
  EXPECT_EQ(calls_->Count("ProcessNext:one"), 1);
  EXPECT_EQ(calls_->Count("Scan"), 1);
  EXPECT_EQ(calls_->List().back(), "ProcessNext:one");
}

TEST_F(PackageThreadTest, AnErrorEndsThePassButNotTheThread) {
  calls_->fail_scan = true;
  thread_->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls_->Count("Scan") >= 2; }));
  EXPECT_TRUE(lines_.Contains("Error: cannot list the folder"));
  EXPECT_EQ(calls_->Count("ProcessNext:none"), 0);
  calls_->fail_scan = false;
  EXPECT_TRUE(WaitUntil([&] { return calls_->Count("ProcessNext:none") >= 1; }));
  Stop();
}

}  // namespace
}  // namespace zelk
