#include "platform/service/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/posix/folder.h"
#include "base/posix/wait.h"
#include "platform/service/channel.h"
#include "platform/service/record.h"
#include "platform/service/rights.h"
#include "platform/service/spawn.h"

namespace zelk::svc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a status or control request may take: the dispatcher answers at once, so this is
// only reached by a process that is stuck or stopped by a debugger.
constexpr milliseconds kRequestTimeout{2000};
// A control's deadline, as the service sees it, comes this much before the caller stops waiting,
// so that a control carried out at its last moment is still answered in time: a control is either
// answered or never carried out.
constexpr milliseconds kReplyMargin{250};
// Between two looks at a process that holds its lock but has no socket yet (or no more).
constexpr milliseconds kRetryPause{10};
constexpr milliseconds kPollInterval{20};

void CheckOpen(const ServiceHandle& service) {
  if (!service) throw ServiceError(ErrorCode::InvalidHandle);
}

milliseconds Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds{0};
}

// Whether something other than a socket stands at path.
bool NoSocketThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
}

// The status of a service whose process holds its lock but has no socket to answer on.
Reply Starting(const ServicePaths& paths) {
  Reply starting;
  starting.status.current_state = State::StartPending;
  starting.status.process_id = LockHolder(paths.lock);
  return starting;
}

// The status of a service whose process has recorded its end and closed its socket but has not
// ended yet: its threads are still being joined, and it holds the instance lock until it is gone.
std::optional<Reply> Ending(const ServicePaths& paths, const Request& request) {
  const auto record = ReadEndRecord(paths.state);
  if (!record || record->running) return std::nullopt;
  const int holder = LockHolder(paths.lock);
  if (holder == 0) return std::nullopt;  // gone meanwhile
  Reply ending;
  if (request.is_control) {
    ending.ok = false;
    ending.error = ErrorCode::CannotAcceptControl;
    return ending;
  }
  ending.status.current_state = State::StopPending;
  ending.status.process_id = holder;
  return ending;
}

// One request to the service's process. nullopt: no process serves the service.
std::optional<Reply> Ask(const ServiceHandle& service, const Request& request) {
  const ServicePaths& paths = service.Paths();
  const auto deadline = Clock::now() + kRequestTimeout;
  Request sent = request;
  if (sent.is_control) sent.deadline = MonotonicMs() + (kRequestTimeout - kReplyMargin).count();
  const std::string text = EncodeRequest(sent);
  for (;;) {
    std::string answer;
    const ExchangeOutcome outcome =
        Exchange(paths.socket, service.Entry().account_uid, text, answer, Remaining(deadline));
    if (outcome == ExchangeOutcome::Answered) {
      auto reply = DecodeReply(answer);
      if (!reply) throw ServiceError(ErrorCode::SystemError, "unreadable reply from the service");
      return reply;
    }
    // No answer: the process is gone (the kernel dropped its lock), or it is between taking the
    // lock and opening its socket, or between closing the socket and ending.
    if (LockHolder(paths.lock) == 0) return std::nullopt;
    if (outcome == ExchangeOutcome::NoListener) {
      if (auto ending = Ending(paths, request)) return ending;
    }
    // Something that is no socket where the socket belongs (a FIFO, a file, a folder) answers
    // nobody until a starting service replaces it: a status is what it will be after the wait,
    // given at once.
    if (!request.is_control && outcome == ExchangeOutcome::NoListener &&
        NoSocketThere(paths.socket)) {
      return Starting(paths);
    }
    if (Clock::now() >= deadline) {
      if (!request.is_control && outcome == ExchangeOutcome::NoListener) return Starting(paths);
      throw ServiceError(ErrorCode::RequestTimeout);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// A start refused because a process serves the service, with what that process is doing: one
// that is still stopping keeps the service until it has ended.
ServiceError AlreadyRunning(const ServiceStatus& status) {
  std::string text = ErrorText(ErrorCode::AlreadyRunning);
  if (status.process_id != 0) {
    text += " Its process " + std::to_string(status.process_id) +
            (status.current_state == State::StopPending
                 ? " is still stopping; start the service once it has ended."
                 : " is " + std::string(StateName(status.current_state)) + ".");
  }
  return ServiceError(ErrorCode::AlreadyRunning, text);
}

// Waits until no process holds the service's lock, or until the deadline.
void WaitForTheEnd(const ServicePaths& paths, Clock::time_point deadline) {
  while (LockHolder(paths.lock) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryPause);
  }
}

// A start refused with the reason the service gave.
ServiceError DidNotStart(const std::string& reason) {
  std::string text = ErrorText(ErrorCode::DidNotStart);
  if (!reason.empty()) text += " Reason: " + reason;
  return ServiceError(ErrorCode::DidNotStart, text);
}

// The error for a start whose process ended before it ran, from what it recorded.
ServiceError StartFailure(const ServiceHandle& service) {
  const auto record = ReadEndRecord(service.Paths().state);
  if (record && !record->running &&
      record->code != static_cast<std::uint32_t>(ErrorCode::ProcessAborted)) {
    return DidNotStart(record->reason);
  }
  SettleLastEnd(service.Paths(), service.Entry());  // a crash: recorded now, once
  return ServiceError(ErrorCode::ProcessAborted);
}

// The rest of the report stream after 'F': the reason, up to the end of the stream.
std::string ReadReason(int fd, Clock::time_point deadline) {
  std::string reason;
  char buffer[256];
  while (reason.size() < 1024) {
    if (posix::WaitFor(fd, POLLIN, deadline, nullptr) != posix::Waited::Ready) break;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reason.append(buffer, static_cast<std::size_t>(n));
  }
  return reason;
}

// The program that asks systemd: ZELK_SYSTEMCTL names another one for the tests.
std::string Systemctl() {
  const char* program = std::getenv("ZELK_SYSTEMCTL");
  return program && *program ? program : "systemctl";
}

// A service that systemd supervises is started by systemd, so that there is only ever the one
// process it watches; its state then comes from that process, as for any other.
void StartThroughSystemd(const ServiceHandle& service, StartUntil until, milliseconds timeout) {
  const ServicePaths& paths = service.Paths();
  struct stat before {};
  const bool hadRecord = ::stat(paths.state.c_str(), &before) == 0;
  const int status =
      RunAndWait({Systemctl(), "start", "--no-block", "--no-ask-password", service.Entry().unit},
                 kRequestTimeout * 5);
  if (status == 4) throw ServiceError(ErrorCode::AccessDenied);  // systemctl: no permission
  if (status != 0) {
    throw ServiceError(ErrorCode::SystemError,
                       "systemctl start " + service.Entry().unit +
                           (status < 0 ? " did not end in time"
                                       : " failed with status " + std::to_string(status)));
  }
  // The record is replaced whenever a process starts or ends, so a new file is news of this start
  // (an inode number may be reused at once; the time of writing tells the files apart then).
  auto isNewRecord = [&] {
    struct stat now {};
    if (::stat(paths.state.c_str(), &now) != 0) return false;
    return !hadRecord || now.st_ino != before.st_ino ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  };
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (LockHolder(paths.lock) != 0) {
      const ServiceStatus now = QueryServiceStatus(service);
      if (now.current_state == State::Running || now.current_state == State::Paused) return;
      if (now.current_state == State::StartPending && until == StartUntil::Taken) return;
    } else if (isNewRecord()) {
      // A process records that it runs only while it holds the lock: a record of a run without
      // a holder is a process that has died.
      const auto record = ReadEndRecord(paths.state);
      if (record && (!record->running || LockHolder(paths.lock) == 0)) {
        throw StartFailure(service);
      }
    }
    if (Clock::now() >= deadline) throw ServiceError(ErrorCode::RequestTimeout);
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The environment of a started service, as systemd gives one: a fixed PATH and LANG, the
// account's HOME, USER and LOGNAME, what its entry records, and the service database it belongs
// to; nothing of the caller's shell. Only the options of an instrumented build pass on, so that a
// service built with sanitizers reports as its starter does. `identity` receives the account to
// become when the caller is root.
std::vector<std::string> ServiceEnvironment(const ServiceHandle& service,
                                            std::optional<Identity>& identity) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "LANG=C.UTF-8"};
  const unsigned account = service.Entry().account_uid;
  if (::geteuid() == 0 && account != 0) {
    identity = IdentityOf(account, env);
  } else {
    try {
      (void)IdentityOf(::geteuid(), env);
    } catch (const ServiceError&) {
      // A caller without an account of its own (a container's bare user id) gives none.
    }
  }
  for (const auto& variable : service.Entry().environment) SetVariable(env, variable);
  SetVariable(
      env, "ZELK_SCM_DIR=" + std::filesystem::absolute(service.Dir()).lexically_normal().string());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value) SetVariable(env, std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace

ScmHandle OpenSCManager(const std::string& dir) {
  ScmHandle handle;
  try {
    handle.dir_fd_ = posix::OpenFolder(dir);
  } catch (const posix::FileError& e) {
    if (e.code().value() == EACCES) throw ServiceError(ErrorCode::AccessDenied);
    CheckDatabase(dir);  // raises for a missing folder
    ThrowSystemError("open " + dir, e.code().value());
  }
  handle.dir_ = dir;
  return handle;
}

ServiceHandle OpenService(const ScmHandle& manager, const std::string& name) {
  if (!manager) throw ServiceError(ErrorCode::InvalidHandle);
  if (!IsValidServiceName(name)) throw ServiceError(ErrorCode::InvalidName);
  auto entry = ReadEntry(manager.Dir(), name);
  if (!entry) throw ServiceError(ErrorCode::DoesNotExist);
  ServiceHandle handle;
  handle.dir_ = manager.Dir();
  handle.paths_ = PathsOf(manager.Dir(), entry->name);
  handle.entry_ = std::move(*entry);
  handle.open_ = true;
  return handle;
}

void StartService(const ServiceHandle& service, StartUntil until, milliseconds timeout) {
  CheckOpen(service);
  if (!MayControl(service)) throw ServiceError(ErrorCode::AccessDenied);
  if (const ServiceStatus now = QueryServiceStatus(service); now.current_state != State::Stopped) {
    throw AlreadyRunning(now);
  }
  if (!service.Entry().unit.empty()) return StartThroughSystemd(service, until, timeout);

  // The service runs as the account recorded at installation; a caller that is that account
  // already starts it as itself.
  std::optional<Identity> identity;
  const std::vector<std::string> environment = ServiceEnvironment(service, identity);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ThrowSystemError("socketpair", errno);
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  SpawnDetached(service.Entry().program, environment, theirs.Get(), identity);
  theirs.Reset();  // from now on only the service holds the other end

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (posix::WaitFor(ours.Get(), POLLIN, deadline, nullptr) != posix::Waited::Ready)
      throw ServiceError(ErrorCode::RequestTimeout);
    char result = 0;
    const ssize_t n = ::recv(ours.Get(), &result, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    switch (n == 1 ? result : 0) {
      case 'P':
        if (until == StartUntil::Taken) return;
        continue;
      case 'R':
        return;
      case 'F': {
        ServiceError refused = DidNotStart(ReadReason(ours.Get(), Clock::now() + kRequestTimeout));
        // The process says so as it ends: the caller finds the service stopped once it has.
        WaitForTheEnd(service.Paths(), deadline);
        throw refused;
      }
      case 'A':
        throw AlreadyRunning(QueryServiceStatus(service));
      case 'X':
        throw ServiceError(ErrorCode::FileNotFound,
                           "The service program cannot be run: " + service.Entry().program);
      case 'I':
        throw ServiceError(ErrorCode::SystemError, "The service's account (user id " +
                                                       std::to_string(service.Entry().account_uid) +
                                                       ") cannot be taken.");
      default:
        // The report channel closes while the process ends; its lock goes a moment later. Wait
        // for that, so that the caller finds the service stopped.
        WaitForTheEnd(service.Paths(), Clock::now() + kRequestTimeout);
        SettleLastEnd(service.Paths(), service.Entry());  // a crash: recorded now, once
        throw ServiceError(ErrorCode::ProcessAborted);
    }
  }
}

ServiceStatus ControlService(const ServiceHandle& service, Control control) {
  CheckOpen(service);
  Request request;
  request.is_control = true;
  request.control = control;
  const auto reply = Ask(service, request);
  if (!reply) throw ServiceError(ErrorCode::NotActive);
  if (!reply->ok) throw ServiceError(reply->error);
  return reply->status;
}

ServiceStatus QueryServiceStatus(const ServiceHandle& service) {
  CheckOpen(service);
  const auto reply = Ask(service, Request{});
  if (!reply) {
    ServiceStatus stopped;
    stopped.win32_exit_code = SettleLastEnd(service.Paths(), service.Entry());
    return stopped;
  }
  if (!reply->ok) throw ServiceError(reply->error);
  return reply->status;
}

ServiceStatus WaitWhilePending(const ServiceHandle& service, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ServiceStatus status = QueryServiceStatus(service);
    if (!IsPending(status.current_state)) return status;
    if (Clock::now() >= deadline) {
      throw ServiceError(ErrorCode::RequestTimeout,
                         std::string(ErrorText(ErrorCode::RequestTimeout)) + " (state " +
                             StateName(status.current_state) + ")");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The account comes from the entry as read when the service was opened: recorded in an entry of
// root's, or the entry's owner, which an ordinary user cannot forge (only root gives files away).
bool MayControl(const ServiceHandle& service) {
  if (!service) return false;
  return MayControl(::geteuid(), service.Entry().account_uid);
}

void CloseServiceHandle(ScmHandle& handle) {
  handle.dir_fd_.Reset();
  handle.dir_.clear();
}

void CloseServiceHandle(ServiceHandle& handle) {
  handle = ServiceHandle{};
}

}  // namespace zelk::svc
