// The import service "srvIntavo": the service module, its process-wide event log, its daily log,
// and the two worker threads that do all the work: the folder thread, which moves finished package
// zips from the sharing folder into the import folder, and the package thread, which fetches mail
// and works the package queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/dailylog.h"
#include "common/timefmt.h"
#include "import/filedrop.h"
#include "import/gatewayfactory.h"
#include "import/logevent.h"
#include "import/packageroad.h"
#include "import/queuefactory.h"
#include "import/uParamsStorage.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/host.h"
#include "platform/thread/mutex.h"
#include "platform/thread/worker.h"

namespace zelk {

// The event-log source and the title of the daily log.
inline constexpr std::string_view kIntavoSource = "Zelk Web In Srvc";
inline constexpr const char* kIntavoServiceName = "srvIntavo";
inline constexpr const char* kIntavoDisplayName = "Intavo";
// Written as the service's Description when it is installed.
inline constexpr const char* kIntavoDescription =
    "Zelk Web In Srvc - Data import from OC to Web from xml-files received by e-mail";

// ---- The process-wide event log.

// The event log of the process for as long as it lives: writes `Utility "Zelk Web In Srvc"
// Init...` when made and `Utility "Zelk Web In Srvc" UnInit...` when destroyed. Every entry carries
// the process's event number, 1 at first, which grows by one after the Init entry and after each
// WriteEventLog. One per process; made first thing in main() (tests make their own with their own
// sink).
class TIntavoUnit {
 public:
  explicit TIntavoUnit(std::unique_ptr<evlog::EventSink> Sink = evlog::DefaultSink());
  ~TIntavoUnit();
  TIntavoUnit(const TIntavoUnit&) = delete;
  TIntavoUnit& operator=(const TIntavoUnit&) = delete;
};

// An error entry with the current event number, after which the number grows by one. Nothing
// happens while no TIntavoUnit exists. Never raises.
void WriteEventLog(const std::string& Msg);
// An information entry with the current event number, which stays as it is. Never raises.
void WriteEventLogInfo(const std::string& Msg);

// The file version of the program file: the version this build carries when FileName names the
// running program, otherwise empty (only the service's own program carries one).
std::string GetFileVersion(const std::string& FileName);

// ---- The daily log.

// "Zelk Web In Srvc_dd.mm.yyyy.log" in the folder FolderWebInSrvc of the settings (the program's
// folder when that is empty): one line per event, "[hh:mm:ss.zzz] text" + CR LF in Windows-1251.
// The file changes at the first line written on a new day.
class TIntavoLog {
 public:
  // ProgramFolder (ending in "/") is where the log goes when no folder is set.
  explicit TIntavoLog(std::string ProgramFolder);
  TIntavoLog();  // the program's folder
  ~TIntavoLog();
  TIntavoLog(const TIntavoLog&) = delete;
  TIntavoLog& operator=(const TIntavoLog&) = delete;

  // The settings of the log: its folder (FolderWebInSrvc; empty: the program's folder) and whether
  // lines not written always are written (WebExtendedLogs). Until set: the program's folder, no
  // such lines. Set before OpenLog.
  void UseSettings(const TParamsStorage& Settings) EXCLUDES(LogLock);

  // Opens today's file, creating the folder (with its parents) and the file when missing. Raises
  // std::runtime_error "Error. Creating journal file. " + the cause.
  void OpenLog() EXCLUDES(LogLock);
  // Writes one line: always when Always is true, otherwise only with WebExtendedLogs. Nothing is
  // written before OpenLog has succeeded. A line that cannot be written goes to the event log as
  // an information entry "[hh:mm:ss.zzz] " + Msg. Never raises; any thread.
  void WriteLog(const std::string& Msg, bool Always) noexcept EXCLUDES(LogLock);
  // WriteLog of "Error: " + Msg, always.
  void LogError(const std::string& Msg) noexcept;
  // Writes the service's last line (always) and then takes no more: a line that anything still
  // says after it is dropped, so that the log's last line is the stop's. OpenLog opens it again.
  void WriteLastLine(const std::string& Msg) noexcept EXCLUDES(LogLock);

  // The log folder now in force, ending in "/".
  std::string LogFolder() const EXCLUDES(LogLock);
  // The file of the day of Day in Folder.
  static std::string LogFileName(const std::string& Folder, LocalTime Day);
  // The moment at which the open file was chosen; its day decides the roll-over.
  LocalTime LogDate() const EXCLUDES(LogLock);

 private:
  std::string LogFolderLocked() const REQUIRES(LogLock);

  std::string program_folder_;
  std::atomic<bool> extended_{false};
  mutable Mutex LogLock;  // every line, the roll-over and the event-log fallback
  std::string folder_setting_ GUARDED_BY(LogLock);
  DailyLog log_ GUARDED_BY(LogLock);         // the open file and the moment it was chosen
  std::atomic<bool> opened_{false};          // OpenLog has succeeded
  bool closed_ GUARDED_BY(LogLock) = false;  // the last line is written
};

// ---- The worker threads.

// A worker thread of the service: Execute runs in the thread until it returns; Terminate asks it
// to end and cuts its pause short. Destroying it terminates it and waits for it (a derived class
// does so first thing in its own destructor, through Stop, so that its fields outlive the
// thread).
class TIntavoThread {
 public:
  virtual ~TIntavoThread();
  TIntavoThread() = default;
  TIntavoThread(const TIntavoThread&) = delete;
  TIntavoThread& operator=(const TIntavoThread&) = delete;

  // Starts the thread on Execute. Once only.
  void Start();
  // Asks the thread to end; it does at the head of its next pass.
  void Terminate();
  bool Terminated() const;
  // The stop of the thread, which the waits of its work are tied to (also before Start).
  std::stop_token StopToken() const;
  // Waits until Execute has returned.
  void WaitFor();
  // Started and Execute has not returned / has returned.
  bool Running() const;
  bool Finished() const;

  // The pause between two passes.
  std::chrono::milliseconds PassInterval{1000};

 protected:
  virtual void Execute() = 0;
  // Pauses for Interval, or less when the thread is terminated meanwhile or a file arrives in a
  // folder given to WatchFolder.
  void Pause(std::chrono::milliseconds Interval) EXCLUDES(mutex_);
  // Ends the pauses early when a file arrives in Folder; called at every pass (see TFolderChanges).
  void WatchFolder(const std::string& Folder);
  // Terminate and WaitFor.
  void Stop();

 private:
  // The lock of the pause's wait, which only a stop ends: it guards no data.
  mutable Mutex mutex_;
  std::condition_variable_any wake_;
  std::unique_ptr<TFolderChanges> changes_;  // none until a folder is watched
  Worker worker_;
};

// Moves, every second, each package zip of the sharing folder whose writer is done (see filedrop.h,
// TDropWatch: closed by everyone and unchanged for QuietPeriod) into the import folder.
//
// A zip of the same name that still waits in the import folder is older than the one dropped now
// (a centre that corrects a failing package sends it under the same name): it goes to "Back" and
// the newer one takes its place, so neither is lost and the newest is the one loaded. A zip whose
// move fails is tried again, and its failure journaled, at growing intervals (BackoffDelay). A
// sharing or import folder that does not exist is journaled when first found missing and when it
// is back; meanwhile nothing is moved.
class TCheckerSharingFolder : public TIntavoThread, public TLogClient {
 public:
  TCheckerSharingFolder();
  ~TCheckerSharingFolder() override;

  std::string SharingFolder;  // ends in "/"
  std::string ImportFolder;   // ends in "/"
  // The clock of the waits after failed moves and of the quiet period (tests turn it by hand);
  // set before the first pass.
  TMoveRetries::Clock RetryClock = [] { return std::chrono::steady_clock::now(); };
  // How long a dropped zip must have stayed unchanged; set before the first pass.
  std::chrono::milliseconds QuietPeriod = kDropQuietPeriod;

  // One pass: moves the finished zips, logging each move and each failure.
  void MoveReadyFiles();

 protected:
  void Execute() override;

 private:
  // What the passes remember: made at the first pass, from the folders set by then.
  struct State;
  // Makes room in the import folder for the newer zip Name of the sharing folder; 0 when the
  // namesake has gone to "Back", EBUSY when it is in use, otherwise the code of what failed (and
  // Failed := the namesake when its own move failed).
  int SendOlderToBack(const TPackageRoad& Road, const std::string& Name, std::string& Failed);
  std::unique_ptr<State> state_;
};

using PackageQueueFactory = std::function<std::unique_ptr<IPackageQueue>(
    const std::string&, const TLogEvent&, const TParamsStorage&)>;
using MailGatewayFactory = std::function<std::unique_ptr<IMailGateway>(
    const std::string&, const TLogEvent&, const TMailGatewaySettings&)>;

// Logs the service's start lines, makes the gateway (when mail intake is on) and the package
// queue, and then, every second until terminated: checks the mailbox when it is due, then works
// the queue until no package waits. After a stop it starts nothing new: no mail check, no package
// and no retry of one; the package in work ends (its waits give way to the stop) and whatever
// waits stays in the import folder for the next start.
class TManagerPackageThread : public TIntavoThread, public TLogClient {
 public:
  ~TManagerPackageThread() override;

  std::string SharingFolder;  // ends in "/"
  std::string ImportFolder;   // ends in "/"
  // The service's settings (the start lines, the mailbox, the queue's); set before Start.
  TParamsStorage Settings;
  // Where the queue and the gateway remember what must outlast a restart (the folder "state" of
  // the log folder; ends in "/"); empty: they remember in memory only.
  std::string StateFolder;
  // Made in the thread when it starts; Manager is released before Gateway.
  std::unique_ptr<IPackageQueue> Manager;
  std::unique_ptr<IMailGateway> Gateway;  // none when mail intake is off

  // Where the queue and the gateway come from (the service's own unless a test sets others).
  PackageQueueFactory MakeQueue = MakePackageQueue;
  MailGatewayFactory MakeGateway = MakeMailGateway;

 protected:
  void Execute() override;
};

class TdmConnection;
class TdmMainDataModule;

// ---- The service module.

// Start: settings, log, database (with the log lines of the connection and the database version),
// then the folder thread and the package thread. Stop: the folder thread, then the package thread
// (which ends with the package in work), then the finish line, the log's last. It cannot be
// paused. A stop that runs out of time (svc::kStopDeadline) is reported in the log, each thread
// with what it waits for, before the finish line.
class TsrvIntavo : public svc::Service {
 public:
  // The modules of the database, made before the service and destroyed after it. ProgramFolder
  // (ending in "/") holds the default folders and the log when no folder is set.
  TsrvIntavo(TdmConnection& Connection, TdmMainDataModule& MainDataModule,
             std::string ProgramFolder);
  TsrvIntavo(TdmConnection& Connection, TdmMainDataModule& MainDataModule);
  ~TsrvIntavo() override;

  std::unique_ptr<TManagerPackageThread> ManagerThread;
  std::unique_ptr<TCheckerSharingFolder> FolderThread;

  // Handed to the package thread (the service's own queue and gateway unless a test sets others).
  PackageQueueFactory MakeQueue = MakePackageQueue;
  MailGatewayFactory MakeGateway = MakeMailGateway;

  // The service's daily log: the target of every worker's OnLog.
  void OpenLog();
  void WriteLog(const std::string& Msg, bool Always) noexcept;
  void LogError(const std::string& Msg) noexcept;
  TIntavoLog& Log() { return log_; }
  // The settings read by the last start.
  const TParamsStorage& Settings() const { return settings_; }

  void ServiceStart(bool& Started) override;
  void ServiceStop(bool& Stopped) override;
  void ServiceStartCancelled() override;
  void ServiceAfterInstall() override;
  // The report of a stop that ran out of time: the lines, then the finish line.
  void ReportStopOverdue(const std::vector<std::string>& Waits) noexcept;

  // After a stop, a database call that hears nothing from the server for this long gives way:
  // its package is rolled back and stays for the next start. Calls that are answered go on, so
  // that the pass in work ends as it would.
  static constexpr std::chrono::seconds kStopGrace{3};

 private:
  // Asked when a stop arrives during the start: ends the start's database waits at once.
  std::stop_source start_stop_;
  TdmConnection& connection_;
  TdmMainDataModule& data_;
  std::string program_folder_;
  TParamsStorage settings_;
  TIntavoLog log_;
};

// The server setting as it may be shown: the value of a password in a connection string
// ("password=..." or the password of a "postgresql://user:password@host" address) becomes "***".
std::string ServerForLog(const std::string& Server);

}  // namespace zelk
