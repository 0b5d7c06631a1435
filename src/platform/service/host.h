// The service host: runs a program as a named service that the service manager (zelk-sc, the
// applet, systemd) starts, stops and queries, and promises that a stop ends the process in time.
//
// A program derives from Service, overrides the events it needs and calls Run(argc, argv) from
// main(). Run handles the switches INSTALL (with ACCOUNT=USER, the account the service runs as,
// and UNIT=NAME, the systemd unit that supervises it), UNINSTALL and SILENT (quiet success
// messages) with prefix "/" or "-" and any letter case; --help, -h and /? print the usage and any
// other argument is refused with it. Without switches (or with SILENT alone) the program runs as
// the service in the foreground until it stops:
//
//  - it takes the service's instance lock and control socket in the service database
//    (ZELK_SCM_DIR, see database.h); a second instance of the same service refuses to run;
//  - state START_PENDING; ServiceStart(started) decides whether the service starts; when it does
//    not (or raises), the process ends with status 1 and clients are told "did not start" with the
//    reason (SetStartError, or the exception's message). A stop during the start (request or
//    signal) is accepted: Terminated() turns true and ServiceStartCancelled runs, so that a start
//    that waits on something gives up; the process then ends once ServiceStart returns;
//  - state RUNNING; systemd is told READY=1 when NOTIFY_SOCKET is set; then ServiceExecute runs.
//    Its default waits for and processes control requests until the service is stopped;
//  - control requests arrive on the socket and are answered at once by the dispatcher thread with
//    the pending state; the events ServiceStop, ServicePause and ServiceContinue then run in the
//    main thread through the Qt event loop, so a service's QTimer and queued signals work beside
//    them. A handler that answers false (or raises) returns the service to its previous state;
//  - SIGTERM and SIGINT are a stop request (also when the service does not accept stop requests
//    from clients: the system is asking the process to end);
//  - how the process ended is recorded in the service's folder: a stop, a refused start with its
//    reason, or an end without a stop (the service's work returned by itself), which the service
//    manager treats as a crash, like a process that died;
//  - the instance lock is held until the process itself ends, not only until Run returns, so that
//    clients find the service stopped only once its process is gone (until then a process that
//    has recorded its end reads as STOP_PENDING, and a new start is refused);
//  - the stop deadline: from the moment a stop is accepted (or the service's work ends without
//    one) the process has kStopDeadline to end. If it is still there then, it writes what each of
//    its threads waits for to standard error, the event log and the program's report
//    (SetStopDeadlineReport), records its end as RequestTimeout with that reason, and ends itself
//    with kStopDeadlineStatus. Every write of the services is a transaction or a whole-file
//    replace, so such an end leaves nothing half-written; what was not confirmed is sent again by
//    the next start.
//
// Run creates a QCoreApplication when the program has none; a program that needs Qt objects
// before Run creates its own first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/service/deadline.h"
#include "platform/service/status.h"

namespace zelk::svc {

class Service {
 public:
  Service(std::string name, std::string displayName);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Name() const;
  const std::string& DisplayName() const;
  bool AllowStop() const;
  void SetAllowStop(bool allow);
  bool AllowPause() const;  // pause and continue
  void SetAllowPause(bool allow);

  // Returns the process exit status: 0 after a normal stop or a successful INSTALL/UNINSTALL.
  int Run(int argc, char** argv);

  // For ServiceExecute and the handlers, in the main thread.
  State Status() const;
  bool Terminated() const;  // a stop has been accepted (also during ServiceStart)
  // With wait, runs the event loop until the service is stopped; without, handles what is queued.
  void ProcessRequests(bool wait);

  // Writes to the event log under the service's name (and to standard error).
  void LogMessage(const std::string& text, evlog::EntryType type = evlog::EntryType::Error) const;

  // Called by ServiceStart when it declines to start: the reason, which the host then writes
  // beside "did not start" to standard error and the event log.
  void SetStartError(const std::string& reason);

  // The framework's events; each flag is true on entry.
  virtual void ServiceStart(bool& started);
  virtual void ServiceStop(bool& stopped);
  virtual void ServicePause(bool& paused);
  virtual void ServiceContinue(bool& continued);
  virtual void ServiceExecute();
  // Called in another thread than the main one when a stop arrives while ServiceStart runs: a
  // start that waits on something (a database) should end that wait and return. Must not block.
  virtual void ServiceStartCancelled();
  // After INSTALL has registered the service: its key "System\ControlSet001\Services\<Name>"
  // exists in the registry.
  virtual void ServiceAfterInstall();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The command line of a service program, checked before anything else: for --help, -h or /? the
// usage on standard output and status 0; for an argument the host does not know the usage on
// standard error and status 2; nullopt when the program goes on to Run. Run applies the same
// check; a program calls it first when it does work before Run that asking for the usage should
// not do (writing an event-log entry, for one).
std::optional<int> AnswerCommandLine(int argc, char** argv, const std::string& name,
                                     const std::string& displayName);

// The registry key that INSTALL creates for a service (relative to HKEY_LOCAL_MACHINE).
std::string ServiceRegistryKey(const std::string& name);

}  // namespace zelk::svc
