#include "export/UDravex.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "common/settings.h"
#include "common/uScheduleFuncs.h"
#include "common/uZelkExport_Constants.h"
#include "export/UDravexUtils.h"
#include "export/urgenthttp.h"
#include "platform/registry/registry.h"

namespace zelk {

Mutex ScheduleLock;
LocalTime UrgentLastStart{};
TDravexService* DravexService = nullptr;

namespace {

constexpr std::chrono::milliseconds kTimerInterval{1000};

// The stored counts are 32-bit and read as unsigned when they become a wait: a negative count is
// a very long one, never a wait in the past.
std::chrono::seconds UnsignedSeconds(std::int32_t Seconds) {
  return std::chrono::seconds{static_cast<std::uint32_t>(Seconds)};
}

// The export run thread of the engine, as the service drives runs.
class ZelkExportRun : public TExportRun {
 public:
  ZelkExportRun(bool Urgent, const TDravexSettings& Settings, std::function<void()> OnEnd)
      : run_(TMainZelkThread::Create(Urgent, Settings)) {
    run_->OnTerminate = [OnEnd = std::move(OnEnd)](TMainZelkThread&) { OnEnd(); };
  }
  // After its end the run may still be cleaning up (its last zip); that is short and waited for.
  ~ZelkExportRun() override {
    if (started_) run_->WaitFor();
  }
  void Start() override {
    run_->Start();
    started_ = true;
  }
  void Terminate() override { run_->Terminate(); }
  void Stop() override { run_->Stop(); }
  void Suspend() override { run_->Suspend(); }
  void Resume() override { run_->Resume(); }
  bool Finished() const override { return run_->Finished(); }
  bool EndedByStop() const override { return run_->EndedByStop(); }
  bool WaitFinished(std::chrono::milliseconds Timeout) const override {
    return run_->WaitFor(Timeout);
  }

 private:
  std::shared_ptr<TMainZelkThread> run_;
  bool started_ = false;
};

}  // namespace

RunFactory DefaultRunFactory() {
  return [](bool Urgent, const TDravexSettings& Settings,
            std::function<void()> OnEnd) -> std::unique_ptr<TExportRun> {
    return std::make_unique<ZelkExportRun>(Urgent, Settings, std::move(OnEnd));
  };
}

struct TDravexService::RunSlot {
  std::unique_ptr<TExportRun> run;
  bool urgent = false;
  bool abandonTold = false;  // the journal has said what the stop abandoned
};

TDravexService::TDravexService(RunFactory Factory)
    : Service(kDravexServiceName, kDravexDisplayName), factory_(std::move(Factory)) {
  SetAllowStop(true);
  SetAllowPause(true);
  tmrExport.setInterval(kTimerInterval);
  QObject::connect(&tmrExport, &QTimer::timeout, &context_,
                   [this] { Guarded("timer", [this] { tmrExportTimer(); }); });
}

TDravexService::~TDravexService() {
  tmrExport.stop();
  // Runs go first (each waits for its thread); the context then drops end calls still queued.
  runs_.clear();
}

bool TDravexService::InitDaemon() {
  TSafeRegistry registry(reg::Access::ReadWrite);
  return InitDaemon(registry);
}

bool TDravexService::InitDaemon(TSafeRegistry& Registry) {
  try {
    Registry.ReadOneVersion();
    ReadSettings(1, Registry, Settings);
    OpenJournal(0, Settings);
    WriteJournal("Starting Zelk Request Data Daemon...", true);
    return true;
  } catch (...) {
    const std::string reason = "Error. Init Zelk Request Data Daemon. " +
                               ExceptionText(std::current_exception(), "unknown error");
    SetStartError(StartFailureReason(reason));
    WriteJournal(reason, true);
    return false;
  }
}

void TDravexService::ServiceStart(bool& Started) {
  // The settings and the schedule of a start come from one version of the settings file, so that
  // a save under way gives all old values or all new ones.
  TSafeRegistry registry(reg::Access::ReadWrite);
  if (!InitDaemon(registry)) {
    Started = false;
    return;
  }
  Started = true;
  PauseState = 0;
  WriteJournal("Zelk Request Data Daemon started...", true);
  if (const std::string note = SecretsInClearNote(); !note.empty()) WriteJournal(note, true);

  std::string status;
  const MutexLock lock(ScheduleLock);
  if (!LoadSchedule(Schedule, std::string(WebScheduleKey), status, registry)) {
    WriteJournal("Note: No schedule specified (" + status + "). Getting old default timeout",
                 Settings.WebExtendedLogs);
    InitSchedule(Schedule);
  }
  // The schedule key keeps only the unit of the period; its count is IntervalWeb.
  Schedule.FRepeatEveryTime = Settings.IntervalWeb;
  // Such a schedule makes every tick after a main run start the next one; the service keeps doing
  // so, but says it once rather than spinning silently.
  if (ScheduleIsEmpty(Schedule)) {
    WriteJournal(
        "Note: Schedule is empty (no valid start time or a period of 0). Main process starts "
        "again after each run",
        true);
  }

  if (Schedule.FIsAutoStart) StartExportThread(false);
  tmrExport.start();
  const LocalTime now = Now();
  Schedule.FLastStart = now;
  UrgentLastStart = now;
}

void TDravexService::tmrExportTimer() {
  const MutexLock lock(ScheduleLock);
  std::string status;
  const LocalTime next_main = Schedule.FLastStart + UnsignedSeconds(SecondsToNextRun(
                                                        Schedule, status, Schedule.FLastStart));
  if (Now() >= next_main) StartExportThread(false);

  const LocalTime next_urgent =
      UrgentLastStart +
      UnsignedSeconds(IntervalToSeconds(Settings.UrgentRepeatTime, Settings.UrgentRepeatTimeHMS));
  if (Now() >= next_urgent) StartExportThread(true);
}

void TDravexService::StartExportThread(bool Urgent) {
  if ((Urgent ? UrgentRunning : MainRunning) && PauseState != 2) return;

  auto slot = std::make_unique<RunSlot>();
  slot->urgent = Urgent;
  RunSlot* const s = slot.get();
  slot->run = factory_(Urgent, Settings, [this, s] { context_.Post([this, s] { RunEnded(s); }); });
  runs_.push_back(std::move(slot));
  CurrentThread = s->run.get();
  current_urgent_ = Urgent;
  try {
    s->run->Start();
  } catch (...) {
    CurrentThread = nullptr;
    runs_.pop_back();
    throw;
  }
  WriteJournal(Urgent ? "Urgent thread started..." : "Main thread started...", true);
  (Urgent ? UrgentRunning : MainRunning) = true;
}

void TDravexService::RunEnded(RunSlot* Slot) {
  // A run released by the stop before its end call came is gone already.
  if (std::none_of(runs_.begin(), runs_.end(),
                   [Slot](const std::unique_ptr<RunSlot>& s) { return s.get() == Slot; }))
    return;
  TExportRun* const run = Slot->run.get();
  if (Slot->urgent) {
    Guarded("end of urgent run", [&] { UrgentThreadTerminate(run); });
  } else {
    Guarded("end of main run", [&] { MainThreadTerminate(run); });
  }
  Release(run);
}

void TDravexService::MainThreadTerminate(TExportRun* Sender) {
  const MutexLock lock(ScheduleLock);
  const LocalTime now = Now();
  Schedule.FLastStart = now;
  MainRunning = false;
  if (CurrentThread == Sender) CurrentThread = nullptr;

  std::string status;
  const auto seconds = static_cast<std::uint32_t>(SecondsToNextRun(Schedule, status, now));
  const std::uint32_t days = seconds / 86400;
  const LocalTime rest{std::chrono::seconds{seconds % 86400}};
  WriteJournal(
      "Next proccess starts after " + std::to_string(days) + " day(s) " + FormatLongTime(rest),
      Settings.WebExtendedLogs);
}

void TDravexService::UrgentThreadTerminate(TExportRun* Sender) {
  const MutexLock lock(ScheduleLock);
  UrgentLastStart = Now();
  UrgentRunning = false;
  if (CurrentThread == Sender) CurrentThread = nullptr;
}

void TDravexService::StopExportThread() {
  const MutexLock lock(ScheduleLock);
  if (!CurrentThread) return;
  CurrentThread->Terminate();
  WriteJournal(current_urgent_ ? "Urgent thread stopped..." : "Main thread stopped...", true);
}

void TDravexService::SuspendExportThread() {
  const MutexLock lock(ScheduleLock);
  if (!CurrentThread) return;
  CurrentThread->Suspend();
  WriteJournal("Main thread suspended...", true);
}

void TDravexService::ResumeExportThread() {
  const MutexLock lock(ScheduleLock);
  if (!CurrentThread) return;
  CurrentThread->Resume();
  WriteJournal("Main thread resumed...", true);
}

void TDravexService::ServiceStop(bool& Stopped) {
  StopExportThread();
  tmrExport.stop();
  // The runs stop at their next safe point, so that none hands a centre a new call once the
  // waiting ones are cancelled.
  for (const auto& slot : runs_) slot->run->Stop();
  // Remote calls that still wait for a centre end now; what they sent stays pending.
  if (TUrgentHttpSender* sender = GetUrgentHttpSender()) sender->CancelCalls();
  // The runs' own lines, and what the stop abandoned, come before the last line.
  (void)EndRuns(StopWait);
  Stopped = true;
  WriteJournal("Zelk Request Data Daemon stopped...", true);
}

void TDravexService::ServicePause(bool& Paused) {
  SuspendExportThread();
  Paused = true;
  PauseState = 2;
  tmrExport.stop();
}

void TDravexService::ServiceContinue(bool& Continued) {
  ResumeExportThread();
  Continued = true;
  PauseState = 0;
  tmrExport.start();
}

void TDravexService::ServiceExecute() {
  while (!Terminated()) ProcessRequests(true);
  // A call handed over between a run's last safe point and its stop ends here, while the
  // application that would take its answer is still there.
  if (TUrgentHttpSender* sender = GetUrgentHttpSender()) sender->CancelCalls();
  // Runs still in progress are joined when the service goes (every wait of theirs is bounded).
  (void)EndRuns(std::chrono::milliseconds{0});
}

bool TDravexService::EndRuns(std::chrono::milliseconds Wait) {
  const auto deadline = std::chrono::steady_clock::now() + Wait;
  for (const auto& slot : runs_) slot->run->Stop();
  for (const auto& slot : runs_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (void)slot->run->WaitFinished(std::max(left, std::chrono::milliseconds{0}));  // tested below
  }
  for (const auto& slot : runs_) {
    if (slot->abandonTold) continue;
    const bool finished = slot->run->Finished();
    if (finished && !slot->run->EndedByStop()) continue;
    slot->abandonTold = true;
    // Stopped runs commit nothing more: the section under way was rolled back (or will be when
    // the run's wait ends) and stays pending for the next run.
    WriteJournal(std::string(slot->urgent ? "Urgent" : "Main") + " run abandoned at the stop" +
                     (finished ? "" : " while it still waits") +
                     ": what it had not committed stays pending",
                 true);
  }
  // The finished ones go now, their threads joined; the others stay for the program to end.
  {
    const MutexLock lock(ScheduleLock);
    if (CurrentThread != nullptr && CurrentThread->Finished()) CurrentThread = nullptr;
  }
  runs_.remove_if([](const std::unique_ptr<RunSlot>& slot) { return slot->run->Finished(); });
  return runs_.empty();
}

void TDravexService::ServiceAfterInstall() {
  reg::Registry registry(reg::Access::ReadWrite);
  if (registry.OpenKey(svc::ServiceRegistryKey(Name()), false)) {
    registry.WriteString("Description", kDravexDescription);
    registry.CloseKey();
  }
}

bool TDravexService::RunsInProgress() const {
  for (const auto& slot : runs_) {
    if (!slot->run->Finished()) return true;
  }
  return false;
}

void TDravexService::Release(const TExportRun* Run) {
  runs_.remove_if([Run](const std::unique_ptr<RunSlot>& slot) { return slot->run.get() == Run; });
}

void TDravexService::Guarded(const char* What, const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    LogMessage(std::string("Service failed on ") + What + ": " +
               ExceptionText(std::current_exception(), "unknown error"));
  }
}

}  // namespace zelk
