// The service module in-process: the schedule timer, the end-of-run handlers and the service
// controls, driven tick by tick on a clock of the test's own and with runs of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/OraUtilsUnit_Journal.h"
#include "common/timefmt.h"
#include "common/uZelkExport_Constants.h"
#include "export/UDravex.h"
#include "fixture.h"
#include "platform/registry/registry.h"
#include "platform/service/host.h"

namespace zelk::dravex_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

const std::string kDBServer(DBServerKey);
const std::string kSchedule(WebScheduleKey);

// The value is atomic because Now may be read from threads other than the test's, such as a run's
// end call.
class FakeClock : public Clock {
 public:
  // Gives back exactly the milliseconds set: after Set(At(10)), Now returns At(10).
  LocalTime Now() const override { return LocalTime{milliseconds{ms_.load()}}; }
  void Set(LocalTime t) { ms_ = t.time_since_epoch().count(); }

 private:
  std::atomic<std::int64_t> ms_{0};
};

// What the test sees of one run; it outlives the run object, which the service destroys once the
// run's end has been handled.
struct RunRecord {
  bool urgent = false;
  bool started = false;
  bool finished = false;
  bool destroyed = false;
  int terminates = 0, suspends = 0, resumes = 0, stops = 0;
  // The service's end-of-run callback, kept so Finish can call it from a thread of its own.
  std::function<void()> on_end;
  TDravexSettings settings;  // what the service made the run with
};

// Does no work: each control only counts into the shared record, and Finished and WaitFinished
// return the record's flag at once without waiting. The service's waits therefore see whatever the
// test has set.
class FakeRun : public TExportRun {
 public:
  explicit FakeRun(std::shared_ptr<RunRecord> record) : record_(std::move(record)) {}
  // Lets the tests check whether the service has released the run.
  ~FakeRun() override { record_->destroyed = true; }
  void Start() override { record_->started = true; }
  void Terminate() override { ++record_->terminates; }
  void Stop() override { ++record_->stops; }
  void Suspend() override { ++record_->suspends; }
  void Resume() override { ++record_->resumes; }
  bool Finished() const override { return record_->finished; }
  bool WaitFinished(std::chrono::milliseconds) const override { return record_->finished; }

 private:
  std::shared_ptr<RunRecord> record_;
};

// The timer's work needs an application for the queued end-of-run calls, as in the program.
QCoreApplication& App() {
  // Static because QCoreApplication needs argc and argv to stay valid for its whole lifetime; one
  // application serves every test in the binary.
  static int argc = 1;
  static char name[] = "test_timer";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A fixed date, so journal file names and the next day's times follow from it.
constexpr int kYear = 2024, kMonth = 3, kDay = 5;

// At(10) is 5 March 2024 10:00:00.000; `day` moves the time to another day, for example kDay + 1
// for the next morning.
LocalTime At(int hour, int minute = 0, int second = 0, int ms = 0, int day = kDay) {
  return MakeLocalTime(kYear, kMonth, day, hour, minute, second, ms);
}

class DravexTimer : public ::testing::Test {
 protected:
  // App() comes first so the application exists before any service. The environment points the
  // registry and the event log into the test's private folder.
  void SetUp() override {
    App();
    hive_ = dir_.string() + "/HKLM.reg";
    logs_ = dir_.string() + "/logs";
    ::setenv("ZELK_REGISTRY", hive_.c_str(), 1);
    ::setenv("ZELK_EVENTLOG", (dir_.string() + "/events.log").c_str(), 1);
    // Installs the fake clock. TearDown destroys the service before it ends this scope, so the
    // service is gone before the clock scope ends.
    clock_scope_.emplace(clock_);
    SetString(hive_, kDBServer, "FolderOutWeb", logs_);
    SetInteger(hive_, kDBServer, "WebExtendedLogs", 1);
    // No urgent run unless a test asks for one.
    SetInteger(hive_, kDBServer, "UrgentRepeatTime", -1);
  }

  void TearDown() override {
    service_.reset();
    clock_scope_.reset();
  }

  // In these tests, type 0 takes start times from TimeList and type 1 repeats by IntervalWeb. The
  // unit is 0 for seconds, 1 for minutes and 2 for hours, so 720 in unit 2 is 30 days.
  void SetSchedule(bool auto_start, int type, const std::string& times, int unit) {
    SetInteger(hive_, kSchedule, "IsAutoStart", auto_start ? 1 : 0);
    SetInteger(hive_, kSchedule, "ScheduleType", type);
    SetString(hive_, kSchedule, "TimeList", times);
    SetInteger(hive_, kSchedule, "RepeatEveryTimeHMS", unit);
  }

  // Each call records a new RunRecord and returns a FakeRun sharing it. fail_next_ makes exactly
  // one call throw and then clears itself, so the next call succeeds.
  RunFactory Factory() {
    return [this](bool urgent, const TDravexSettings& settings,
                  std::function<void()> on_end) -> std::unique_ptr<TExportRun> {
      if (fail_next_) {
        fail_next_ = false;
        throw std::runtime_error("Error. Preparation mail. out of memory");
      }
      auto record = std::make_shared<RunRecord>();
      record->urgent = urgent;
      record->settings = settings;
      record->on_end = std::move(on_end);
      runs_.push_back(record);
      return std::make_unique<FakeRun>(record);
    };
  }

  // The clock is set before the service is made, so its start reads that time. An auto-start or
  // no-schedule setup makes a run already here.
  void Start(LocalTime at) {
    clock_.Set(at);
    service_ = std::make_unique<TDravexService>(Factory());
    bool started = true;
    service_->ServiceStart(started);
    ASSERT_TRUE(started);
  }

  // Calls the timer's handler directly instead of waiting for the timer. The clock is set first,
  // so the due checks see the new time.
  void Tick(LocalTime at) {
    clock_.Set(at);
    service_->tmrExportTimer();
  }

  // The run tells its end from its own thread, as a real one does; the handler then runs when the
  // main thread's queue is served.
  void Finish(std::size_t run, LocalTime at) {
    ASSERT_LT(run, runs_.size());
    clock_.Set(at);
    // Set before the callback, so the handler finds the run finished.
    runs_[run]->finished = true;
    // The thread is joined before sendPostedEvents, so the queued call is already posted and is
    // then handled on the test's thread.
    std::thread([f = runs_[run]->on_end] { f(); }).join();
    QCoreApplication::sendPostedEvents();
  }

  std::size_t Count(bool urgent) const {
    return std::count_if(runs_.begin(), runs_.end(),
                         [urgent](const auto& r) { return r->urgent == urgent; });
  }

  // The file of the given day, named from that day's midnight.
  std::vector<std::string> Journal(int day = kDay) const {
    return JournalTexts(JournalFileName(logs_ + "/", "Zelk Web Out", At(0, 0, 0, 0, day)));
  }

  // The running flags and the current run, read under the lock the timer holds.
  bool MainRunning() const {
    const MutexLock lock(ScheduleLock);
    return service_->MainRunning;
  }
  bool UrgentRunning() const {
    const MutexLock lock(ScheduleLock);
    return service_->UrgentRunning;
  }
  const TExportRun* CurrentThread() const {
    const MutexLock lock(ScheduleLock);
    return service_->CurrentThread;
  }

  TempDir dir_;
  std::string hive_, logs_;
  FakeClock clock_;
  // Optional, so it can start in SetUp after clock_ exists and end in TearDown before clock_ does.
  std::optional<ScopedClock> clock_scope_;
  std::vector<std::shared_ptr<RunRecord>> runs_;
  bool fail_next_ = false;
  std::unique_ptr<TDravexService> service_;
};

// Start at 9:00 with only 10:00 listed and no run at start: 9:59:59.999 is not yet due. The run
// that ends at 10:05 announces 23:55:00 to the next day's 10:00.
TEST_F(DravexTimer, MainRunStartsAtTheListedTimeAndAgainAtItNextDay) {
  SetSchedule(false, 0, "10:00", 0);
  Start(At(9));
  Tick(At(9, 59, 59, 999));
  EXPECT_TRUE(runs_.empty());

  Tick(At(10));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_FALSE(runs_[0]->urgent);
  EXPECT_TRUE(runs_[0]->started);
  EXPECT_TRUE(MainRunning());
  // The run is made with the settings the service read at its start.
  EXPECT_EQ(runs_[0]->settings.FolderOutWeb, logs_);
  EXPECT_TRUE(runs_[0]->settings.WebExtendedLogs);
  EXPECT_EQ(runs_[0]->settings.UrgentRepeatTime, -1);

  Tick(At(10, 0, 1));  // still in progress: no second main run
  EXPECT_EQ(runs_.size(), 1u);

  Finish(0, At(10, 5));
  EXPECT_FALSE(MainRunning());
  EXPECT_TRUE(runs_[0]->destroyed);
  EXPECT_EQ(CurrentThread(), nullptr);
  Tick(At(10, 5, 1));
  // One millisecond before the next day's 10:00, nothing is due yet.
  Tick(At(9, 59, 59, 999, kDay + 1));
  EXPECT_EQ(runs_.size(), 1u);
  Tick(At(10, 0, 0, 0, kDay + 1));
  EXPECT_EQ(runs_.size(), 2u);

  EXPECT_THAT(
      Journal(),
      ElementsAre("Starting Zelk Request Data Daemon...", "Zelk Request Data Daemon started...",
                  "Main thread started...", "Next proccess starts after 0 day(s) 23:55:00"));
  // The next day's lines go to a journal file of their own.
  EXPECT_THAT(Journal(kDay + 1), ElementsAre("Main thread started..."));
}

// No schedule key is written, so the service falls back to IntervalWeb in seconds and runs at
// start. The period counts from the run's end: an end at t0+100 s makes t0+105 s due and
// t0+104.999 s not.
TEST_F(DravexTimer, WithoutAScheduleKeyMainRunsAtStartAndEveryPeriodAfterTheLastEnd) {
  SetInteger(hive_, kDBServer, "IntervalWeb", 5);
  const LocalTime t0 = At(12);
  Start(t0);
  ASSERT_EQ(runs_.size(), 1u);  // at start, whatever the schedule
  EXPECT_TRUE(MainRunning());

  Tick(t0 + seconds(10));
  EXPECT_EQ(runs_.size(), 1u);
  Finish(0, t0 + seconds(100));
  Tick(t0 + seconds(104) + milliseconds(999));
  EXPECT_EQ(runs_.size(), 1u);
  Tick(t0 + seconds(105));
  EXPECT_EQ(runs_.size(), 2u);

  EXPECT_THAT(
      Journal(),
      ElementsAre("Starting Zelk Request Data Daemon...", "Zelk Request Data Daemon started...",
                  "Note: No schedule specified (Ошибка: Отсуствует ключ "
                  "'SOFTWARE\\Zelk\\DBServer\\Web_Schedule' в системном реестре!). "
                  "Getting old default timeout",
                  "Main thread started...", "Next proccess starts after 0 day(s) 00:00:05",
                  "Main thread started..."));
}

// The urgent period (60 s, unit 0) runs on its own timing beside the main run. It is first due at
// t0+60 s, and after its end at t0+70 s it is due next at t0+130 s.
TEST_F(DravexTimer, UrgentRunStartsBesideAMainRunAndCountsFromItsOwnEnd) {
  SetInteger(hive_, kDBServer, "IntervalWeb", 5);
  SetInteger(hive_, kDBServer, "UrgentRepeatTime", 60);
  SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 0);
  const LocalTime t0 = At(12);
  Start(t0);
  ASSERT_EQ(runs_.size(), 1u);

  Tick(t0 + seconds(59) + milliseconds(999));
  EXPECT_EQ(Count(true), 0u);
  Tick(t0 + seconds(60));
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_TRUE(runs_[1]->urgent);
  EXPECT_TRUE(MainRunning());
  EXPECT_TRUE(UrgentRunning());
  Tick(t0 + seconds(61));
  EXPECT_EQ(runs_.size(), 2u);

  Finish(1, t0 + seconds(70));
  EXPECT_FALSE(UrgentRunning());
  EXPECT_TRUE(MainRunning());
  Tick(t0 + seconds(129) + milliseconds(999));
  EXPECT_EQ(Count(true), 1u);
  Tick(t0 + seconds(130));
  EXPECT_EQ(Count(true), 2u);
  EXPECT_EQ(Count(false), 1u);  // the main run is still in progress

  const auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Urgent thread started..."), 2);
  // The end of an urgent run is not journaled.
  EXPECT_EQ(journal.back(), "Urgent thread started...");
}

// With -1, not even a tick 300 days later makes an urgent run.
TEST_F(DravexTimer, NegativeUrgentPeriodNeverBecomesDue) {
  SetSchedule(false, 1, "", 2);
  SetInteger(hive_, kDBServer, "IntervalWeb", 24);
  SetInteger(hive_, kDBServer, "UrgentRepeatTime", -1);
  SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 2);
  Start(At(12));
  Tick(At(12, 0, 1));
  Tick(At(12, 0, 0, 0, kDay + 300));
  EXPECT_EQ(Count(true), 0u);
  EXPECT_EQ(Count(false), 1u);
}

// Cases: "25:00;" has no valid hour, an empty list has no time at all, and type 1 with interval 0
// has no period. Each case journals the note once, at index 2 after the two start lines, and the
// next main run comes on the first tick after the end.
TEST_F(DravexTimer, EmptyScheduleIsJournaledOnceAndMainRunsFollowEachOther) {
  struct Case {
    int type;
    std::string times;
    int interval;
  } cases[] = {{0, "25:00;", 5}, {0, "", 5}, {1, "", 0}};
  const std::string note =
      "Note: Schedule is empty (no valid start time or a period of 0). Main process starts again "
      "after each run";
  int day = kDay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times + " / " + std::to_string(c.interval));
    // Only the test's records are cleared; Start replaces service_, which destroys the previous
    // service.
    runs_.clear();
    SetSchedule(false, c.type, c.times, 0);
    SetInteger(hive_, kDBServer, "IntervalWeb", c.interval);
    Start(At(9, 0, 0, 0, day));
    Tick(At(9, 0, 0, 0, day));
    ASSERT_EQ(runs_.size(), 1u);
    Finish(0, At(9, 0, 1, 0, day));
    Tick(At(9, 0, 1, 0, day));
    EXPECT_EQ(runs_.size(), 2u);
    const auto journal = Journal(day);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), note), 1);
    EXPECT_EQ(journal.at(2), note);
    ++day;  // each service start in a journal file of its own
  }
}

// The line gives the whole period even though the run ends 30 minutes after its start. 720 h is 30
// days; 25*86400+3723 s is 25 days 01:02:03; 59 min is 00:59:00.
TEST_F(DravexTimer, EndOfRunLineGivesTheWholeSpanInDaysAndTime) {
  struct Case {
    int interval, unit;
    std::string line;
  } cases[] = {
      {720, 2, "Next proccess starts after 30 day(s) 00:00:00"},
      {25 * 86400 + 3723, 0, "Next proccess starts after 25 day(s) 01:02:03"},
      {59, 1, "Next proccess starts after 0 day(s) 00:59:00"},
  };
  int day = kDay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    runs_.clear();
    SetSchedule(true, 1, "", c.unit);
    SetInteger(hive_, kDBServer, "IntervalWeb", c.interval);
    Start(At(8, 0, 0, 0, day));
    ASSERT_EQ(runs_.size(), 1u);
    Finish(0, At(8, 30, 0, 0, day));
    EXPECT_EQ(Journal(day).back(), c.line);
    ++day;
  }
}

// With WebExtendedLogs 0, the next-start line is missing, so it is written only with extended
// logs.
TEST_F(DravexTimer, EndOfRunLineIsADetailLine) {
  SetInteger(hive_, kDBServer, "WebExtendedLogs", 0);
  SetSchedule(true, 1, "", 0);
  Start(At(8));
  Finish(0, At(8, 1));
  EXPECT_THAT(Journal(),
              ElementsAre("Starting Zelk Request Data Daemon...",
                          "Zelk Request Data Daemon started...", "Main thread started..."));
}

// The urgent run, started at t0+60 s, is the current run. Pause suspends only it, sets PauseState
// to 2 and stops the timer; continue resumes it and restarts the timer.
TEST_F(DravexTimer, PauseContinueAndStopActOnTheRunStartedLast) {
  SetInteger(hive_, kDBServer, "UrgentRepeatTime", 60);
  SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 0);
  const LocalTime t0 = At(12);
  Start(t0);
  EXPECT_TRUE(service_->tmrExport.isActive());
  Tick(t0 + seconds(60));
  ASSERT_EQ(runs_.size(), 2u);
  const auto& main_run = *runs_[0];
  const auto& urgent_run = *runs_[1];

  bool ok = true;
  service_->ServicePause(ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(service_->PauseState, 2);
  EXPECT_FALSE(service_->tmrExport.isActive());
  EXPECT_EQ(urgent_run.suspends, 1);
  EXPECT_EQ(main_run.suspends, 0);

  service_->ServiceContinue(ok);
  EXPECT_EQ(service_->PauseState, 0);
  EXPECT_TRUE(service_->tmrExport.isActive());
  EXPECT_EQ(urgent_run.resumes, 1);

  // The stop terminates only the urgent run. Neither FakeRun ever finishes, so both stay in
  // progress.
  service_->ServiceStop(ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(service_->tmrExport.isActive());
  EXPECT_EQ(urgent_run.terminates, 1);
  EXPECT_EQ(main_run.terminates, 0);
  EXPECT_TRUE(service_->RunsInProgress());

  // The runs that did not end within the stop's wait are said once, before the last line.
  auto journal = Journal();
  // Keeps only the last six lines: from the pause to the stop.
  journal.erase(journal.begin(), journal.end() - 6);
  EXPECT_THAT(
      journal,
      ElementsAre("Main thread suspended...", "Main thread resumed...", "Urgent thread stopped...",
                  "Main run abandoned at the stop while it still waits: what it had not "
                  "committed stays pending",
                  "Urgent run abandoned at the stop while it still waits: what it had not "
                  "committed stays pending",
                  "Zelk Request Data Daemon stopped..."));
}

// With a 0 ms wait, EndRuns returns false while any run is unfinished, but it destroys the runs
// that have finished.
TEST_F(DravexTimer, TheStopEndsEveryRunAndReleasesThoseThatFinished) {
  SetInteger(hive_, kDBServer, "UrgentRepeatTime", 60);
  SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 0);
  SetSchedule(true, 1, "", 0);
  SetInteger(hive_, kDBServer, "IntervalWeb", 3600);
  const LocalTime t0 = At(12);
  Start(t0);
  Tick(t0 + seconds(60));
  ASSERT_EQ(runs_.size(), 2u);
  bool ok = true;
  service_->ServiceStop(ok);
  const auto lines = Journal().size();

  // The urgent run reaches a safe point; the main run is in a call that does not end.
  runs_[1]->finished = true;
  EXPECT_FALSE(service_->EndRuns(std::chrono::milliseconds(0)));
  for (const auto& run : runs_) EXPECT_GE(run->stops, 1);  // asked by the stop, again by EndRuns
  EXPECT_TRUE(runs_[1]->destroyed);
  EXPECT_FALSE(runs_[0]->destroyed);
  EXPECT_TRUE(service_->RunsInProgress());
  // The end call the urgent run may have posted before it stopped finds it gone.
  std::thread([f = runs_[1]->on_end] { f(); }).join();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(Journal().size(), lines) << "nothing of a stopped run is journaled";

  runs_[0]->finished = true;
  // Once the last run has finished, EndRuns reports true and nothing is left in progress.
  EXPECT_TRUE(service_->EndRuns(std::chrono::milliseconds(0)));
  EXPECT_TRUE(runs_[0]->destroyed);
  EXPECT_FALSE(service_->RunsInProgress());
}

// The only run has ended, so there is no current run and the controls reach no run.
TEST_F(DravexTimer, ControlsWithoutARunInProgressTouchNoRun) {
  SetSchedule(true, 1, "", 0);
  SetInteger(hive_, kDBServer, "IntervalWeb", 3600);
  Start(At(12));
  Finish(0, At(12, 1));  // the run started last has ended
  bool ok = true;
  service_->ServicePause(ok);
  service_->ServiceContinue(ok);
  service_->ServiceStop(ok);
  EXPECT_EQ(runs_[0]->suspends + runs_[0]->resumes + runs_[0]->terminates, 0);
  EXPECT_FALSE(service_->RunsInProgress());
  EXPECT_EQ(Journal().back(), "Zelk Request Data Daemon stopped...");
  EXPECT_EQ(Journal().size(), 5u);  // start lines, the run's start and end, the stop
}

// The factory's throw passes out of the tick. Type 1 with IntervalWeb 1 in seconds makes a run due
// at every tick after the start.
TEST_F(DravexTimer, ARunThatCannotBeMadeLeavesTheScheduleUnlocked) {
  SetSchedule(false, 1, "", 0);
  SetInteger(hive_, kDBServer, "IntervalWeb", 1);
  Start(At(12));
  fail_next_ = true;
  EXPECT_THROW(Tick(At(12, 0, 1)), std::runtime_error);
  // Tried first: the readings below would wait for a lock left held.
  const bool unlocked = ScheduleLock.try_lock();
  if (unlocked) ScheduleLock.unlock();
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(MainRunning());
  EXPECT_EQ(CurrentThread(), nullptr);
  // The failed attempt changed no state, so this tick makes the run.
  Tick(At(12, 0, 2));  // the next tick tries again
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(MainRunning());
}

// The journal folder would have to be created under a regular file. The start then reports false,
// leaves the timer stopped and makes no run.
TEST_F(DravexTimer, AJournalThatCannotBeOpenedRefusesTheStart) {
  // The journal folder would have to be made inside a file.
  const std::string file = dir_.string() + "/not-a-folder";
  std::ofstream(file) << "x";
  SetString(hive_, kDBServer, "FolderOutWeb", file + "/logs");
  clock_.Set(At(12));
  TDravexService service(Factory());
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  EXPECT_FALSE(service.tmrExport.isActive());
  EXPECT_TRUE(runs_.empty());
}

// ServiceAfterInstall writes the description only when the service's key already exists.
TEST_F(DravexTimer, InstallWritesTheDescriptionOnlyIntoAnExistingServiceKey) {
  TDravexService service(Factory());
  const std::string key = svc::ServiceRegistryKey("DravexService");
  service.ServiceAfterInstall();  // no key: nothing written, no error
  {
    reg::Registry registry(reg::Access::Read, hive_);
    EXPECT_FALSE(registry.KeyExists(key));
  }
  SetString(hive_, key, "DisplayName", "ZelkRequestDataService");
  service.ServiceAfterInstall();
  reg::Registry registry(reg::Access::Read, hive_);
  ASSERT_TRUE(registry.OpenKeyReadOnly(key));
  EXPECT_EQ(registry.ReadString("Description"), "Zelk - Data export from Web to OC");
}

}  // namespace
}  // namespace zelk::dravex_test
