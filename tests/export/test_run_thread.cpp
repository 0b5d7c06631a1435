// The run as a thread: its mail records, its end handler (in the run's thread, or posted to the
// Qt main thread), pausing at safe points, the stop flag, and the file helpers of the run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "../support/net.h"
#include "common/OraUtilsUnit_Pool.h"
#include "db/db.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

TEST(MainZelkThread, PrepareMailTakesTheRecordsFromTheSettings) {
  TDravexSettings settings;
  settings.SMTPServer = "smtp.web.test";
  settings.SMTPPort = 2525;
  settings.SMTPLogin = "user";
  settings.SMTPPass = "secret";
  settings.SMTPSender = "Dravex@Web.Test";
  settings.OutMailSubjectConst = "ZelkWebData";
  for (const int auth : {0, 1, 2}) {
    settings.SMTPUseAuthentication = auth;
    auto run = TMainZelkThread::Create(/*Urgent=*/auth == 2, settings);
    EXPECT_EQ(run->Urgent(), auth == 2);
    EXPECT_EQ(run->SMTPInfo->Host, "smtp.web.test");
    EXPECT_EQ(run->SMTPInfo->Port, 2525);
    EXPECT_EQ(run->SMTPInfo->UseAuthentication, auth == 1) << auth;
    EXPECT_EQ(run->SMTPInfo->Login, "user");
    EXPECT_EQ(run->SMTPInfo->Password, "secret");
    EXPECT_EQ(run->SMTPInfo->Extra, "");
    EXPECT_EQ(run->ComInfo->FromAddress, "Dravex@Web.Test");
    EXPECT_EQ(run->ComInfo->FromName, "");
    EXPECT_FALSE(run->ComInfo->IsEncoded);
    EXPECT_EQ(run->ToInfo->Subject, "ZelkWebData");
    EXPECT_EQ(run->ToInfo->ToList, "");
    EXPECT_EQ(run->ToInfo->AttachFiles, "");
    EXPECT_TRUE(run->ToInfo->AttachPaths.empty());
    EXPECT_EQ(run->ToInfo->Body, "");
  }
  // Nothing is checked when the run is made.
  settings.SMTPServer.clear();
  settings.SMTPSender.clear();
  EXPECT_NO_THROW(TMainZelkThread::Create(false, settings));
}

// A run keeps the settings it was made with: what its maker changes afterwards, or gives the
// next run, is not its.
TEST(MainZelkThread, EachRunKeepsTheSettingsItWasMadeWith) {
  TDravexSettings settings;
  settings.SMTPServer = "first.web.test";
  settings.TimeOutCountWeb = 3;
  auto first = TMainZelkThread::Create(false, settings);
  settings.SMTPServer = "second.web.test";
  settings.TimeOutCountWeb = 5;
  auto second = TMainZelkThread::Create(true, settings);
  EXPECT_EQ(first->Settings().SMTPServer, "first.web.test");
  EXPECT_EQ(first->Settings().TimeOutCountWeb, 3);
  EXPECT_EQ(first->SMTPInfo->Host, "first.web.test");
  EXPECT_EQ(second->Settings().SMTPServer, "second.web.test");
  EXPECT_EQ(second->SMTPInfo->Host, "second.web.test");
  EXPECT_EQ(first->LastPackageCode(), "");
  EXPECT_EQ(second->LastPackageCode(), "");
}

TEST(DeleteFiles, RemovesMatchingPlainFilesOnly) {
  TempDir dir;
  for (const char* name : {"a.zip", "b.zip", ".hidden.zip", "c.xml", "ab.zip"})
    WriteBytes(dir.path() / name, "x");
  fs::create_directory(dir.path() / "folder.zip");
  DeleteFiles((dir.path() / "?.zip").string());
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{".hidden.zip", "ab.zip", "c.xml"}));
  DeleteFiles((dir.path() / "*.zip").string());
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{".hidden.zip", "c.xml"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.zip"));
  DeleteFiles((dir.path() / "c.xml").string());
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{".hidden.zip"});
  EXPECT_NO_THROW(DeleteFiles((dir.path() / "missing" / "*.zip").string()));
}

class RunThread : public ExportRunTest {
 protected:
  void SetUp() override {
    ExportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    centre_ = std::make_unique<CentreProcess>();
    AddEmitent(12, 1, 0, centre_->address(), "");
  }

  // Polls until Done holds or 20 s have passed.
  template <class F>
  bool Eventually(F Done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<CentreProcess> centre_;
};

TEST_F(RunThread, EndHandlerRunsOnceAfterTheBodyInTheRunsThread) {
  std::atomic<int> calls{0};
  std::thread::id handlerThread;
  bool bodyDone = false;
  auto run = TMainZelkThread::Create(false, settings_);
  run->OnTerminate = [&](TMainZelkThread& sender) {
    EXPECT_EQ(&sender, run.get());
    handlerThread = std::this_thread::get_id();
    bodyDone = HasLine("Finish RequestData");
    ++calls;
  };
  EXPECT_FALSE(run->Finished());
  run->Start();
  run->Start();  // once only
  run->WaitFor();
  EXPECT_TRUE(run->Finished());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(bodyDone);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(centre_->Stat("documents"), 1);
}

TEST_F(RunThread, EndHandlerIsPostedToTheQtMainThread) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QThread* handlerThread = nullptr;
  std::weak_ptr<TMainZelkThread> watch;
  auto run = TMainZelkThread::Create(true, settings_);
  run->OnTerminate = [&](TMainZelkThread&) {
    handlerThread = QThread::currentThread();
    QCoreApplication::quit();
  };
  watch = run;
  run->Start();
  QTimer::singleShot(20'000, &app, [] { QCoreApplication::exit(1); });
  ASSERT_EQ(app.exec(), 0) << "the end handler never ran";
  EXPECT_EQ(handlerThread, app.thread());
  run.reset();  // the owner lets go: its thread is joined here
  EXPECT_TRUE(watch.expired());
}

// A run its owner drops ends at its next safe point and is joined by that owner: its thread never
// outlives it and never frees it.
TEST_F(RunThread, ADroppedRunEndsAtItsNextSafePointAndIsJoined) {
  bool handled = false;
  auto run = TMainZelkThread::Create(false, settings_);
  run->OnTerminate = [&](TMainZelkThread&) { handled = true; };
  run->Suspend();
  run->Start();
  ASSERT_TRUE(Eventually([&] { return HasLine("List of emitents definition"); }));
  const auto before = Journal();
  run.reset();
  EXPECT_EQ(Journal(), before);
  EXPECT_FALSE(handled);
  EXPECT_EQ(OraSessionPool().LentCount(), 0u) << "the session went back";
}

// A stop while the run waits in a delivery call that the centre never answers: the call gives way
// within about a second, nothing of it is journaled as an error, and the section stays pending.
TEST_F(RunThread, AStopBreaksOffADeliveryCallThatHangs) {
  SilentListener silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  Exec("UPDATE zelk.emitents SET emit_host = '" + host + "' RETURNING 1");
  auto run = TMainZelkThread::Create(false, settings_);
  run->Start();
  ASSERT_TRUE(Eventually([&] { return HasLine("Connected to \"" + host + "\" successfully"); }));
  const auto before = Journal();
  run->Stop();
  ASSERT_TRUE(run->WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(run->EndedByStop());
  EXPECT_EQ(Journal(), before) << "no error line for a call the stop broke off";
  EXPECT_EQ(OraSessionPool().LentCount(), 0u);
}

// A stop while the run waits for the database (here on a lock another session holds): the call
// ends at once and the run with it, its work rolled back.
TEST_F(RunThread, AStopEndsADatabaseCallThatWaits) {
  db::TOraSession holder;
  holder.Server = db_->AdminConnInfo();
  holder.AutoCommit = false;
  holder.Connect();
  holder.ExecSQL("LOCK TABLE zelk.emitents IN ACCESS EXCLUSIVE MODE");
  auto run = TMainZelkThread::Create(false, settings_);
  run->Start();
  ASSERT_TRUE(Eventually([&] {
    return Exec(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "datname = current_database()") == "1";
  }));
  const auto before = Journal();
  run->Stop();
  ASSERT_TRUE(run->WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(run->EndedByStop());
  EXPECT_EQ(Journal(), before);
  holder.Rollback();
  EXPECT_EQ(OraSessionPool().LentCount(), 0u);
}

// The service's stop: the run ends where it stands, as the end of the program would end it.
TEST_F(RunThread, AStoppedRunEndsAtItsNextSafePointWithoutAnotherLine) {
  std::atomic<int> handled{0};
  auto run = TMainZelkThread::Create(false, settings_);
  run->OnTerminate = [&](TMainZelkThread&) { ++handled; };
  run->Suspend();
  run->Start();
  ASSERT_TRUE(Eventually([&] { return HasLine("List of emitents definition"); }));
  const auto before = Journal();
  run->Stop();  // from the pause
  ASSERT_TRUE(run->WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(Journal(), before);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(centre_->Stat("documents"), 0);
  EXPECT_EQ(OraSessionPool().LentCount(), 0u) << "the session went back";
  run.reset();  // joins its finished thread
}

TEST_F(RunThread, AStopEndsTheWaitBetweenMailAttempts) {
  AddEmitent(15, 2, 1, "", UniqueAddress("reject"));
  settings_.SMTPServer = "127.0.0.1";
  settings_.SMTPPort = ClosedLoopbackPort();
  settings_.TimeOutIntervalWeb = 3600;
  auto run = TMainZelkThread::Create(false, settings_);
  run->Start();
  ASSERT_TRUE(
      Eventually([&] { return HasLine("Next send attempt starts after 3600 second(s) "); }));
  run->Stop();
  EXPECT_TRUE(run->WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(CountPrefix("Error in sending files via e-mail. Attempt "), 1);
  EXPECT_FALSE(HasLine("Finish RequestData"));
}

TEST_F(RunThread, SuspendedRunWaitsAtTheNextSafePointUntilResumed) {
  auto run = TMainZelkThread::Create(false, settings_);
  run->Suspend();
  EXPECT_TRUE(run->Suspended());
  run->Start();
  ASSERT_TRUE(Eventually([&] { return HasLine("List of emitents definition"); }));
  // The next safe point is the first emitent.
  EXPECT_FALSE(run->Finished());
  EXPECT_FALSE(run->WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(HasLine("------------------ Emitent: 12 Branch: 1 START ------------------"));
  EXPECT_EQ(centre_->Stat("documents"), 0);
  run->Resume();
  run->WaitFor();
  EXPECT_EQ(centre_->Stat("documents"), 1);
  // After the run, pausing does nothing.
  run->Suspend();
  EXPECT_FALSE(run->Suspended());
}

TEST_F(RunThread, TerminateOnlyFlagsTheRun) {
  auto run = TMainZelkThread::Create(false, settings_);
  run->Suspend();
  run->Start();
  ASSERT_TRUE(Eventually([&] { return HasLine("List of emitents definition"); }));
  run->Terminate();
  EXPECT_TRUE(run->Terminated());
  run->Resume();
  run->WaitFor();
  EXPECT_EQ(centre_->Stat("documents"), 1) << "the run goes on to its end";
  EXPECT_TRUE(HasLine("Finish RequestData"));
}

TEST_F(RunThread, OverlappingRunsKeepTheirOwnSessionsAndPackageCodes) {
  const std::string refused = UniqueAddress("reject");
  AddEmitent(15, 2, 1, "", refused);
  settings_.SMTPServer = "127.0.0.1";
  settings_.SMTPPort = ClosedLoopbackPort();
  auto main = TMainZelkThread::Create(false, settings_);
  auto urgent = TMainZelkThread::Create(true, settings_);
  main->Start();
  urgent->Start();
  main->WaitFor();
  urgent->WaitFor();
  EXPECT_EQ(CountLines("Finish RequestData"), 2);
  EXPECT_EQ(CountPrefix("   Error. Request Data: "), 0);
  EXPECT_EQ(main->LastPackageCode().substr(0, 12), "00015020001_");
  EXPECT_EQ(urgent->LastPackageCode(), "") << "the urgent run made no package";
}

}  // namespace
}  // namespace zelk::test
