// The export service "DravexService": reads the settings and opens the journal when it starts,
// keeps the export schedule, and drives the one-second timer that starts the main run when the
// schedule is due and the urgent run every UrgentRepeatTime. Each run is a worker thread; its end
// is handled in the main thread under ScheduleLock, and the periods of both kinds count from the
// end of the previous run of that kind.
//
// When the service stops, its runs end at their next safe point (every wait of a run gives way
// to the stop), the remote calls still waiting are cancelled, and the stop waits for the runs (at
// most kRunStopWait, within the service manager's wait) before it journals its last line; each
// run it abandoned is journaled once before that line. The runs' threads are joined before the
// program ends.
//
// Everything of the service runs in the program's main thread (the service host delivers start,
// stop, pause and continue there, and the timer and the end-of-run handlers run in its event
// loop); only the runs have threads of their own.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "common/OraUtilsUnit_Settings.h"
#include "common/timefmt.h"
#include "common/uScheduleConst.h"
#include "platform/service/host.h"
#include "platform/thread/mutex.h"
#include "platform/thread/post.h"

namespace zelk {

class TSafeRegistry;

inline constexpr const char* kDravexServiceName = "DravexService";
inline constexpr const char* kDravexDisplayName = "ZelkRequestDataService";
inline constexpr const char* kDravexDescription = "Zelk - Data export from Web to OC";
// How long a stop waits for the runs to reach a safe point: well inside the 30 s that systemd
// and the 60 s that zelk-sc give a stop.
inline constexpr std::chrono::seconds kRunStopWait{20};

// Held by the timer and the end-of-run handlers while they read or change the schedule's times and
// the running flags, and by whatever reads or changes the run the service's controls reach.
extern Mutex ScheduleLock;
// When the last urgent run ended, or when the service started.
extern LocalTime UrgentLastStart GUARDED_BY(ScheduleLock);

// One export run as the service drives it: made idle, started once, and telling its end through
// the callback it was made with. The service keeps the object until the end has been handled and
// then destroys it; the destructor waits for whatever the run still does after telling its end.
class TExportRun {
 public:
  virtual ~TExportRun() = default;
  virtual void Start() = 0;
  // Asks the run to end early; a run may ignore it and go on to its end.
  virtual void Terminate() = 0;
  // The service stops: the run ends at its next safe point without finishing its work and
  // without telling its end.
  virtual void Stop() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // True once the run has done all its work, cleaning up after its end included.
  virtual bool Finished() const = 0;
  // True once the run has finished because of Stop, its work cut short.
  virtual bool EndedByStop() const { return false; }
  // Waits until Finished, at most Timeout; true when it is.
  [[nodiscard]] virtual bool WaitFinished(std::chrono::milliseconds Timeout) const = 0;
};

// Makes the run of a kind (Urgent or main) with the service's Settings. OnEnd is called exactly
// once, in any thread, when the run's work is over. May raise: the error reaches whoever asked for
// the run.
using RunFactory = std::function<std::unique_ptr<TExportRun>(
    bool Urgent, const TDravexSettings& Settings, std::function<void()> OnEnd)>;

// The export run of the engine (TMainZelkThread).
RunFactory DefaultRunFactory();

class TDravexService : public svc::Service {
 public:
  explicit TDravexService(RunFactory Factory = DefaultRunFactory());
  ~TDravexService() override;

  // The service's events.
  void ServiceStart(bool& Started) override;
  void ServiceStop(bool& Stopped) override;
  void ServicePause(bool& Paused) override;
  void ServiceContinue(bool& Continued) override;
  void ServiceExecute() override;
  void ServiceAfterInstall() override;

  // The schedule timer's tick.
  void tmrExportTimer() EXCLUDES(ScheduleLock);

  // Reads Settings and opens the journal; false (with the error journaled) when either fails.
  [[nodiscard]] bool InitDaemon();
  // The same with the settings read from Registry, which the start then reads its schedule from:
  // both from one version of the settings file.
  [[nodiscard]] bool InitDaemon(TSafeRegistry& Registry);
  void StartExportThread(bool Urgent) REQUIRES(ScheduleLock);
  void StopExportThread() EXCLUDES(ScheduleLock);
  void SuspendExportThread() EXCLUDES(ScheduleLock);
  void ResumeExportThread() EXCLUDES(ScheduleLock);
  // The end-of-run handlers, in the main thread.
  void MainThreadTerminate(TExportRun* Sender) EXCLUDES(ScheduleLock);
  void UrgentThreadTerminate(TExportRun* Sender) EXCLUDES(ScheduleLock);

  // Stops every run and waits for them, at most Wait in all (the stop waits for this); true when
  // none is left in progress. Journals once per run what the stop abandoned.
  [[nodiscard]] bool EndRuns(std::chrono::milliseconds Wait) EXCLUDES(ScheduleLock);
  // True while a run has work left: one that did not reach a safe point within the stop's wait
  // (a wait that does not give way to the stop). Its thread is joined when the service goes.
  bool RunsInProgress() const;
  // How long ServiceStop waits for the runs.
  std::chrono::milliseconds StopWait{kRunStopWait};

  // Read when the service starts; each run gets a copy.
  TDravexSettings Settings;
  QTimer tmrExport;
  std::uint8_t PauseState = 0;  // 0 running, 2 paused
  // FLastStart: when the last main run ended, or when the service started.
  TSchedule Schedule GUARDED_BY(ScheduleLock);
  bool MainRunning GUARDED_BY(ScheduleLock) = false;
  bool UrgentRunning GUARDED_BY(ScheduleLock) = false;
  // The run started last, of either kind, while it is in progress: the target of stop, pause and
  // continue. Null when it has ended.
  TExportRun* CurrentThread GUARDED_BY(ScheduleLock) = nullptr;

 private:
  struct RunSlot;
  void RunEnded(RunSlot* Slot);
  void Release(const TExportRun* Run);
  // Runs a handler as the service framework runs event handlers: an error that escapes it goes to
  // the event log and the service goes on.
  void Guarded(const char* What, const std::function<void()>& Handler);

  RunFactory factory_;
  // The main thread's box that queued end-of-run calls are delivered to; it outlives the runs,
  // whose end handlers post to it.
  PostBox context_;
  std::list<std::unique_ptr<RunSlot>> runs_;
  bool current_urgent_ = false;
};

// The program's service, set by main().
extern TDravexService* DravexService;

}  // namespace zelk
