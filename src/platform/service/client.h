// The service control client: the counterpart of the Windows service control manager calls, for
// the settings applet and zelk-sc. Every call raises ServiceError on failure; its code() is the
// Windows error number and what() a one-line text.
//
//   auto scm = OpenSCManager();                        // the database of $ZELK_SCM_DIR
//   auto service = OpenService(scm, "DravexService");  // DoesNotExist when not installed
//   StartService(service, StartUntil::Taken);          // returns at once, the start pending
//   StartService(service);                             // returns once it runs, or raises
//   ControlService(service, Control::Pause);           // returns the state it entered (pending)
//   QueryServiceStatus(service).current_state;         // State::Paused, a moment later
//
// A service whose process has died reads as stopped, whatever it left behind, with the exit code
// ProcessAborted when it ended without being stopped.
#pragma once

#include <chrono>
#include <string>

#include "platform/service/database.h"
#include "platform/service/fd.h"
#include "platform/service/status.h"

namespace zelk::svc {

inline constexpr std::chrono::milliseconds kDefaultStartTimeout{30000};

class ScmHandle {
 public:
  ScmHandle() = default;
  explicit operator bool() const { return dir_fd_.Valid(); }
  const std::string& Dir() const { return dir_; }

 private:
  friend ScmHandle OpenSCManager(const std::string& dir);
  friend void CloseServiceHandle(ScmHandle& handle);
  std::string dir_;
  UniqueFd dir_fd_;  // keeps the folder open for as long as the handle lives
};

class ServiceHandle {
 public:
  ServiceHandle() = default;
  explicit operator bool() const { return open_; }
  const ServiceEntry& Entry() const { return entry_; }
  const std::string& Dir() const { return dir_; }
  const ServicePaths& Paths() const { return paths_; }

 private:
  friend ServiceHandle OpenService(const ScmHandle& manager, const std::string& name);
  friend void CloseServiceHandle(ServiceHandle& handle);
  bool open_ = false;
  std::string dir_;
  ServiceEntry entry_;
  ServicePaths paths_;
};

// DatabaseDoesNotExist when the folder is missing.
ScmHandle OpenSCManager(const std::string& dir = ScmDir());
// InvalidName, DoesNotExist.
ServiceHandle OpenService(const ScmHandle& manager, const std::string& name);

// How long StartService waits: until the service's process has taken the start (it holds its
// instance lock and answers requests, its state start pending), as the Windows call does; or
// until the service runs, for callers that want the outcome (zelk-sc, tests).
enum class StartUntil { Taken, Running };

// Starts the installed program detached, as the account recorded at installation (when the
// caller is root; any other caller must be that account). A service installed with a systemd unit
// is started by `systemctl start` instead, so that systemd runs the one process. AccessDenied
// (the caller may not start it); AlreadyRunning; FileNotFound (the program cannot be executed);
// ProcessAborted (the process ended before it reported); RequestTimeout (not there yet after
// `timeout`). Only with Running: DidNotStart (its ServiceStart refused; the message carries the
// reason the service gave). A start that fails after it was taken shows in the status as stopped.
void StartService(const ServiceHandle& service, StartUntil until = StartUntil::Running,
                  std::chrono::milliseconds timeout = kDefaultStartTimeout);

// Sends a control and returns the status that the service entered on accepting it (for stop,
// pause and continue a pending state; the handler runs a moment later). InvalidServiceControl
// (the service does not accept it), CannotAcceptControl (not in a state to), NotActive (not
// running), AccessDenied (the caller may not control this service).
ServiceStatus ControlService(const ServiceHandle& service, Control control);

// AccessDenied for a running service when the caller is neither root, the service's account nor
// in that account's group. For a stopped service, win32_exit_code tells how its last process
// ended; the first caller that finds a crash writes it to the event log.
ServiceStatus QueryServiceStatus(const ServiceHandle& service);

// Polls the status until the service is in no pending state. RequestTimeout after `timeout`.
ServiceStatus WaitWhilePending(const ServiceHandle& service, std::chrono::milliseconds timeout);

void CloseServiceHandle(ScmHandle& handle);
void CloseServiceHandle(ServiceHandle& handle);

// True when the calling user may start, stop, pause and continue the service: root, or the
// account the service runs as (the rule of rights.h, for an open service).
bool MayControl(const ServiceHandle& service);

}  // namespace zelk::svc
