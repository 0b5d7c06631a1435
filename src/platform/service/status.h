// The vocabulary shared by the service host and the control client: the states of the Windows
// service model, the control requests, the status record and the errors, numbered as on Windows
// so that a reader who knows `sc` recognises them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelk::svc {

enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "STOPPED", "START_PENDING", ..., "PAUSED"; "UNKNOWN" for a number outside 1..7.
const char* StateName(State state);
bool IsPending(State state);

enum class Control : std::uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4 };

const char* ControlName(Control control);  // "stop", "pause", "continue", "interrogate"

// Bits of ServiceStatus::controls_accepted.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;

struct ServiceStatus {
  State current_state = State::Stopped;
  std::uint32_t controls_accepted = 0;  // zero unless the service is running or paused
  int process_id = 0;                   // zero when no process serves the service
  // How the service's last process ended, once it is stopped: 0 after a stop, DidNotStart when its
  // start was refused, ProcessAborted when it ended without being stopped (a crash).
  std::uint32_t win32_exit_code = 0;
};

enum class ErrorCode : int {
  FileNotFound = 2,
  AccessDenied = 5,
  InvalidHandle = 6,
  InvalidName = 123,
  InvalidServiceControl = 1052,
  RequestTimeout = 1053,
  AlreadyRunning = 1056,
  DoesNotExist = 1060,
  CannotAcceptControl = 1061,
  NotActive = 1062,
  DatabaseDoesNotExist = 1065,
  DidNotStart = 1066,
  ProcessAborted = 1067,
  ServiceExists = 1073,
  SystemError = 1359,  // an operating-system call failed; the message says which
};

// The standard text of an error code, as `sc` would show it.
const char* ErrorText(ErrorCode code);

class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(ErrorCode code) : ServiceError(code, ErrorText(code)) {}
  ServiceError(ErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// ServiceError(SystemError) naming the failed call and errno's text; AccessDenied for EACCES and
// EPERM.
[[noreturn]] void ThrowSystemError(const std::string& what, int err);

}  // namespace zelk::svc
