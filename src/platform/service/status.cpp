/*
 * Turns the service model's numbers into the names and texts shown to a reader, and turns a failed
 * operating-system call into a ServiceError. Each lookup is a switch over the enumerators with a
 * fallback after it, so a value cast from a number outside the enum still gets a text instead of
 * running off the end.
 */
#include "platform/service/status.h"

#include <cerrno>
#include <cstring>

namespace zelk::svc {

const char* StateName(State state) {
  switch (state) {
    case State::Stopped:
      return "STOPPED";
    case State::StartPending:
      return "START_PENDING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::Running:
      return "RUNNING";
    case State::ContinuePending:
      return "CONTINUE_PENDING";
    case State::PausePending:
      return "PAUSE_PENDING";
    case State::Paused:
      return "PAUSED";
  }
  // Reached only for a State holding a number no case names, such as 9 read as a raw integer.
  return "UNKNOWN";
}

bool IsPending(State state) {
  // The four states a service passes through on its way to Stopped, Running or Paused; those three
  // settled states give false.
  return state == State::StartPending || state == State::StopPending ||
         state == State::ContinuePending || state == State::PausePending;
}

const char* ControlName(Control control) {
  switch (control) {
    case Control::Stop:
      return "stop";
    case Control::Pause:
      return "pause";
    case Control::Continue:
      return "continue";
    case Control::Interrogate:
      return "interrogate";
  }
  return "unknown";
}

const char* ErrorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::FileNotFound:
      return "The system cannot find the file specified.";
    case ErrorCode::AccessDenied:
      return "Access is denied.";
    case ErrorCode::InvalidHandle:
      return "The handle is invalid.";
    case ErrorCode::InvalidName:
      return "The service name is invalid.";
    case ErrorCode::InvalidServiceControl:
      return "The requested control is not valid for this service.";
    case ErrorCode::RequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ErrorCode::AlreadyRunning:
      return "An instance of the service is already running.";
    case ErrorCode::DoesNotExist:
      return "The specified service does not exist as an installed service.";
    case ErrorCode::CannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case ErrorCode::NotActive:
      return "The service has not been started.";
    case ErrorCode::DatabaseDoesNotExist:
      return "The service database does not exist.";
    case ErrorCode::DidNotStart:
      return "The service did not start.";
    case ErrorCode::ProcessAborted:
      return "The process terminated unexpectedly.";
    case ErrorCode::ServiceExists:
      return "The specified service already exists.";
    case ErrorCode::SystemError:
      return "A system call failed.";
  }
  // The same fallback as StateName, for a code no case names.
  return "Unknown error.";
}

void ThrowSystemError(const std::string& what, int err) {
  // A refused right is the same error wherever it is met.
  const bool denied = err == EACCES || err == EPERM;
  // The message joins the call's name and errno's text: "open" with ENOENT gives "open: No such
  // file or directory" under SystemError, while EPERM gives AccessDenied with the same form of
  // message.
  throw ServiceError(denied ? ErrorCode::AccessDenied : ErrorCode::SystemError,
                     what + ": " + std::strerror(err));
}

}  // namespace zelk::svc
