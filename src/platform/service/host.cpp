#include "platform/service/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "base/number/integer.h"
#include "platform/registry/registry.h"
#include "platform/service/channel.h"
#include "platform/service/database.h"
#include "platform/service/deadline.h"
#include "platform/service/fd.h"
#include "platform/service/record.h"
#include "platform/service/rights.h"
#include "platform/service/spawn.h"
#include "platform/thread/mutex.h"
#include "platform/thread/post.h"
#include "platform/thread/worker.h"

namespace zelk::svc {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connected client has to send its request. A client sends it as it connects, so
// this only runs out for one that is stuck or idles on purpose; it is served beside the others.
constexpr std::chrono::milliseconds kRequestReadTimeout{1000};
// Connections waiting for their request at one time; beyond it the oldest is dropped, so a
// crowd of idle connections cannot make the process hold descriptors without bound.
constexpr std::size_t kMaxWaitingConnections = 128;

// The write end of the signal pipe. A signal handler can reach nothing else; only one host runs
// in a process.
std::atomic<int> g_signal_fd{-1};

void OnStopSignal(int) {
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)::write(fd, &byte, 1);
  }
}

// SIGTERM and SIGINT become a byte on a pipe that the dispatcher thread watches, whichever thread
// the kernel delivers them to.
class StopSignals {
 public:
  StopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowSystemError("pipe", errno);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    g_signal_fd.store(write_.Get());
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
  }
  ~StopSignals() {
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    g_signal_fd.store(-1);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int ReadFd() const { return read_.Get(); }
  void Drain() const {
    char buffer[64];
    while (::read(read_.Get(), buffer, sizeof(buffer)) > 0) {
    }
  }

 private:
  UniqueFd read_, write_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

// The descriptor on which a service started by StartService tells its starter how the start
// went: 'P' taken (the process holds its instance lock and answers requests; the start is
// pending), then 'R' running or 'F' refused; or at once 'A' another instance runs.
class StartReport {
 public:
  StartReport() {
    const char* value = std::getenv(kStartReportVariable);
    if (!value) return;
    const std::string text = value;
    ::unsetenv(kStartReportVariable);
    const auto fd = TryParseInteger<int>(text, {Blanks::None, Signs::None});
    struct stat st {};
    // Only a socket is trusted: a variable left over in some environment must not make the
    // service write into an unrelated file.
    if (!fd || ::fstat(*fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    fd_.Reset(*fd);
    ::fcntl(fd_.Get(), F_SETFD, FD_CLOEXEC);
  }
  // The start is taken; the final result follows.
  void Taken() {
    if (!fd_.Valid()) return;
    const char taken = 'P';
    (void)::send(fd_.Get(), &taken, 1, MSG_NOSIGNAL);
  }
  // 'F' is followed by the reason, one line, up to the end of the stream.
  void Send(char result, const std::string& reason = {}) {
    if (!fd_.Valid()) return;
    const std::string message = std::string(1, result) + OneLine(reason);
    (void)::send(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL);
    fd_.Reset();
  }

 private:
  UniqueFd fd_;
};

bool IsSwitch(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && ::strcasecmp(arg + 1, name) == 0;
}

bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && IsSwitch(argv[i], name)) return true;
  }
  return false;
}

// The value of a switch written "/NAME=value"; nullopt when absent.
std::optional<std::string> SwitchValue(int argc, char** argv, const char* name) {
  const std::size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg && (arg[0] == '/' || arg[0] == '-') && ::strncasecmp(arg + 1, name, length) == 0 &&
        arg[1 + length] == '=') {
      return std::string(arg + 2 + length);
    }
  }
  return std::nullopt;
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0;
}

// Every argument is a switch the host knows; anything else is answered with the usage rather
// than by running the service.
bool KnownArgument(const char* arg) {
  for (const char* name : {"INSTALL", "UNINSTALL", "SILENT"}) {
    if (IsSwitch(arg, name)) return true;
  }
  for (const char* name : {"ACCOUNT=", "UNIT="}) {
    if ((arg[0] == '/' || arg[0] == '-') && ::strncasecmp(arg + 1, name, std::strlen(name)) == 0)
      return true;
  }
  return false;
}

void PrintUsage(std::ostream& out, const std::string& program, const std::string& name,
                const std::string& displayName) {
  out << "usage: " << program << " [/INSTALL [/ACCOUNT=USER] [/UNIT=NAME] | /UNINSTALL] [/SILENT]\n"
      << "Without switches the program runs as the service " << name << " (" << displayName
      << ") in the foreground until it is stopped (zelk-sc stop " << name
      << ", SIGTERM or Ctrl-C).\n"
      << "  /INSTALL    register the service with the service manager and the registry\n"
      << "  /ACCOUNT=USER  with /INSTALL: the account the service runs as (default: the caller)\n"
      << "  /UNIT=NAME  with /INSTALL: the systemd unit that runs the service, so that zelk-sc\n"
      << "              starts it through systemd\n"
      << "  /UNINSTALL  remove the registration\n"
      << "  /SILENT     with /INSTALL or /UNINSTALL: no message on success\n"
      << "Switches start with \"/\" or \"-\", in any letter case.\n";
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account named at installation, or the caller's.
Account ResolveAccount(const std::optional<std::string>& name) {
  if (!name) return {::geteuid(), ::getegid()};
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(name->c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (err != 0 || !found) {
    throw ServiceError(ErrorCode::SystemError, "no such account: " + *name);
  }
  return {pw.pw_uid, pw.pw_gid};
}

// What the installer's environment says of where the service finds its settings and event log:
// recorded in the entry, because a started service gets none of its starter's environment.
std::vector<std::string> RecordedEnvironment() {
  std::vector<std::string> environment;
  for (const char* name : {"ZELK_REGISTRY", "ZELK_EVENTLOG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      environment.push_back(std::string(name) + "=" +
                            std::filesystem::absolute(value).lexically_normal().string());
    }
  }
  return environment;
}

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    throw ServiceError(ErrorCode::SystemError, "cannot find the program file: " + ec.message());
  return path.string();
}

void Notify(const char* state) {
  (void)::sd_notify(0, state);
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, char** argv, const std::string& name,
                                     const std::string& displayName) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : name;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    if (IsHelp(argv[i])) {
      PrintUsage(std::cout, program, name, displayName);
      return 0;
    }
    if (!KnownArgument(argv[i])) {
      std::cerr << "unknown argument: " << argv[i] << "\n";
      PrintUsage(std::cerr, program, name, displayName);
      return 2;
    }
  }
  return std::nullopt;
}

std::string ServiceRegistryKey(const std::string& name) {
  return "System\\ControlSet001\\Services\\" + name;
}

struct Service::Impl {
  Service& self;
  std::string name;
  std::string display_name;
  bool allow_stop = true;
  bool allow_pause = true;
  std::unique_ptr<evlog::EventLogger> log;

  mutable Mutex mutex;
  State state GUARDED_BY(mutex) = State::Stopped;
  bool terminated GUARDED_BY(mutex) = false;
  bool stop_in_start GUARDED_BY(mutex) = false;  // a stop arrived while ServiceStart ran

  // Set before the dispatcher starts: where the end of this process is recorded.
  std::string state_path;

  // Main thread only.
  PostBox* context = nullptr;
  std::string start_error;  // why ServiceStart declined, when it said
  std::vector<QEventLoop*> loops;

  Impl(Service& s, std::string n, std::string d)
      : self(s), name(std::move(n)), display_name(std::move(d)) {
    try {
      log = std::make_unique<evlog::EventLogger>(name);
    } catch (...) {
      // Without an event log the messages still reach standard error.
    }
  }

  std::uint32_t Accepted() const {
    return (allow_stop ? kAcceptStop : 0) | (allow_pause ? kAcceptPauseContinue : 0);
  }

  ServiceStatus StatusLocked() const REQUIRES(mutex) {
    ServiceStatus status;
    status.current_state = state;
    status.process_id = static_cast<int>(::getpid());
    if (state == State::Running || state == State::Paused) status.controls_accepted = Accepted();
    // A start may wait long on what it needs (a database); it can be stopped meanwhile.
    if (state == State::StartPending && allow_stop) status.controls_accepted = kAcceptStop;
    return status;
  }

  void SetState(State s) EXCLUDES(mutex) {
    const MutexLock lock(mutex);
    state = s;
  }

  void Post(std::function<void()> fn) { context->Post(std::move(fn)); }

  // ---- main thread ----

  // `failure` receives the message of an exception the event raised.
  template <typename Event>
  [[nodiscard]] bool CallEvent(const char* what, Event event, std::string* failure = nullptr) {
    bool ok = true;
    std::string message;
    try {
      event(ok);
    } catch (const std::exception& e) {
      message = e.what();
      ok = false;
    } catch (...) {
      message = "unknown error";
      ok = false;
    }
    if (!message.empty()) {
      self.LogMessage(std::string("Service failed on ") + what + ": " + message);
      if (failure) *failure = message;
    }
    return ok;
  }

  // The process has kStopDeadline from now to end.
  void ArmDeadline() { deadline::Arm(name, state_path); }

  void DoStop(State previous) {
    const bool stopped = CallEvent("stop", [&](bool& ok) { self.ServiceStop(ok); });
    if (!stopped) deadline::Disarm();  // the service goes on
    {
      const MutexLock lock(mutex);
      if (stopped) {
        terminated = true;
      } else {
        state = previous;
      }
    }
    if (stopped) {
      Notify("STOPPING=1");
      for (QEventLoop* loop : loops) loop->quit();
    }
  }

  void DoPause() {
    const bool paused = CallEvent("pause", [&](bool& ok) { self.ServicePause(ok); });
    SetState(paused ? State::Paused : State::Running);
    if (paused) Notify("STATUS=Paused");
  }

  void DoContinue() {
    const bool continued = CallEvent("continue", [&](bool& ok) { self.ServiceContinue(ok); });
    SetState(continued ? State::Running : State::Paused);
    if (continued) Notify("STATUS=Running");
  }

  // ---- dispatcher thread ----

  // A stop during the start: the start is told to give up (Terminated() is true from now on), and
  // the process ends as soon as ServiceStart returns. Called with the mutex held.
  bool StopInStartLocked() REQUIRES(mutex) {
    if (state != State::StartPending || stop_in_start) return false;
    stop_in_start = true;
    terminated = true;
    state = State::StopPending;
    ArmDeadline();
    return true;
  }

  void CancelStart() {
    try {
      self.ServiceStartCancelled();
    } catch (...) {
      // The stop stands; the start ends when its own wait does.
    }
  }

  // A stop asked for by a signal: the process is being ended, so it does not depend on AllowStop.
  void StopOnSignal() {
    std::optional<State> previous;
    bool cancel = false;
    {
      const MutexLock lock(mutex);
      if (state == State::StartPending) {
        cancel = StopInStartLocked();
      } else if (state == State::Running || state == State::Paused) {
        previous = state;
        state = State::StopPending;
        ArmDeadline();
      }
    }
    if (cancel) CancelStart();
    if (previous) Post([this, p = *previous] { DoStop(p); });
  }

  Reply Handle(const Request& request, unsigned peerUid) {
    Reply reply;
    if (!request.is_control || request.control == Control::Interrogate) {
      const MutexLock lock(mutex);
      reply.status = StatusLocked();
      return reply;
    }
    // The host runs as the service's account.
    if (!MayControl(peerUid, ::geteuid())) return Error(ErrorCode::AccessDenied);
    const bool accepted = request.control == Control::Stop ? allow_stop : allow_pause;
    if (!accepted) return Error(ErrorCode::InvalidServiceControl);

    std::function<void()> event;
    bool inStart = false;
    {
      const MutexLock lock(mutex);
      const State current = state;
      if (request.control == Control::Stop && current == State::StartPending) {
        if (!StopInStartLocked()) return Error(ErrorCode::CannotAcceptControl);
        inStart = true;
      } else if (request.control == Control::Stop &&
                 (current == State::Running || current == State::Paused)) {
        state = State::StopPending;
        ArmDeadline();
        event = [this, current] { DoStop(current); };
      } else if (request.control == Control::Pause && current == State::Running) {
        state = State::PausePending;
        event = [this] { DoPause(); };
      } else if (request.control == Control::Continue && current == State::Paused) {
        state = State::ContinuePending;
        event = [this] { DoContinue(); };
      } else {
        return Error(current == State::Stopped ? ErrorCode::NotActive
                                               : ErrorCode::CannotAcceptControl);
      }
      reply.status = StatusLocked();
    }
    if (inStart) {
      CancelStart();  // the main thread is in ServiceStart: the start is told from here
    } else {
      Post(std::move(event));
    }
    return reply;
  }

  static Reply Error(ErrorCode code) {
    Reply reply;
    reply.ok = false;
    reply.error = code;
    return reply;
  }

  void Serve(const Peer& peer) {
    const auto text = ReceiveMessage(peer.fd.Get(), std::chrono::milliseconds{0});
    if (!text) return;
    const auto request = DecodeRequest(*text);
    if (request && request->is_control && Expired(*request)) {
      // Read after its sender stopped waiting (this process was stopped or held up meanwhile):
      // the sender has reported the control as not delivered, so it is not carried out now.
      self.LogMessage(std::string("A ") + ControlName(request->control) +
                      " request arrived after its sender had given up waiting; not carried out.");
      SendMessage(peer.fd.Get(), EncodeReply(Error(ErrorCode::RequestTimeout)));
      return;
    }
    const Reply reply =
        request ? Handle(*request, peer.uid) : Error(ErrorCode::InvalidServiceControl);
    SendMessage(peer.fd.Get(), EncodeReply(reply));
  }

  // One thread serves every connection: each gets one request and one reply, and waits for its
  // request beside the others until its own deadline, so a client that connects and says nothing
  // delays nobody.
  void Dispatch(const Listener& listener, const StopSignals& stopSignals, int wakeFd) {
    struct Waiting {
      Peer peer;
      Clock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(
          {{wakeFd, POLLIN, 0}, {stopSignals.ReadFd(), POLLIN, 0}, {listener.Fd(), POLLIN, 0}});
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& w : waiting) {
        fds.push_back({w.peer.fd.Get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        const int ms = static_cast<int>(std::max<long long>(0, left));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        self.LogMessage(std::string("Service dispatcher failed: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) {
        stopSignals.Drain();
        StopOnSignal();
      }
      const auto after = Clock::now();
      std::vector<Waiting> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (fds[3 + i].revents) {
          Serve(waiting[i].peer);  // answered, or gone: either way done with
        } else if (after < waiting[i].deadline) {
          still.push_back(std::move(waiting[i]));
        }
      }
      waiting = std::move(still);
      if (fds[2].revents & POLLIN) {
        auto peer = Accept(listener);
        if (!peer) continue;
        if (waiting.size() >= kMaxWaitingConnections) waiting.erase(waiting.begin());
        waiting.push_back({std::move(*peer), after + kRequestReadTimeout});
      }
    }
  }

  // ---- the three ways to run ----

  int RunService(int argc, char** argv) {
    StartReport report;
    std::optional<InstanceLock> instance;
    std::optional<Listener> listener;
    ServicePaths paths;
    try {
      const std::string dir = ScmDir();
      CreateDatabase(dir);
      paths = PathsOf(dir, name);
      CreateRunFolder(paths);
      instance.emplace(paths.lock);
      // Recorded before the socket is there: a client that finds the lock held and no socket
      // reads a starting service, not the end of the one before.
      WriteEndRecord(paths.state, EndRecord{true, static_cast<int>(::getpid()), 0, {}});
      listener.emplace(paths.socket);
      state_path = paths.state;
    } catch (const ServiceError& e) {
      report.Send(e.code() == ErrorCode::AlreadyRunning ? 'A' : 'F', e.what());
      self.LogMessage(name + ": " + e.what());
      return 1;
    }

    int qtArgc = argc;  // QCoreApplication keeps a reference to it
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(qtArgc, argv);
    PostBox mainContext;
    context = &mainContext;
    StopSignals stopSignals;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) ThrowSystemError("eventfd", errno);
    {
      const MutexLock lock(mutex);
      state = State::StartPending;
      terminated = false;
      stop_in_start = false;
    }
    Worker dispatcher;
    dispatcher.Start([&](std::stop_token stop) {
      // Its stop is a byte on the wake descriptor, which ends the poll it waits in.
      std::stop_callback wakeOnStop(stop, [&] {
        const std::uint64_t one = 1;
        (void)::write(wake.Get(), &one, sizeof(one));
      });
      Dispatch(*listener, stopSignals, wake.Get());
    });
    report.Taken();

    int exitStatus = 0;
    EndRecord end;  // a stop, unless found otherwise below
    std::string failure;
    const bool started = CallEvent(
        "start", [&](bool& ok) { self.ServiceStart(ok); }, &failure);
    bool stoppedInStart = false;
    {
      const MutexLock lock(mutex);
      stoppedInStart = stop_in_start;
      if (started && !stoppedInStart) state = State::Running;
    }
    if (started && !stoppedInStart) {
      report.Send('R');
      Notify("READY=1\nSTATUS=Running");
      try {
        self.ServiceExecute();
      } catch (const std::exception& e) {
        failure = std::string("Service failed on execute: ") + e.what();
        self.LogMessage(failure);
      } catch (...) {
        failure = "Service failed on execute: unknown error";
        self.LogMessage(failure);
      }
      SetState(State::StopPending);
      if (!self.Terminated()) {
        // The service's work ended without anyone stopping it: for its manager that is a crash.
        exitStatus = 1;
        end.code = static_cast<std::uint32_t>(ErrorCode::ProcessAborted);
        end.reason = failure.empty() ? ErrorText(ErrorCode::ProcessAborted) : failure;
        self.LogMessage("The " + display_name + " service terminated unexpectedly.");
      }
    } else if (started) {
      // Stopped while it started: what the start set up is released by the stop handler.
      report.Send('R');
      Notify("STOPPING=1");
      (void)CallEvent("stop", [&](bool& ok) { self.ServiceStop(ok); });
    } else if (stoppedInStart) {
      end.reason = "The service was stopped during its start.";
    } else {
      end.code = static_cast<std::uint32_t>(ErrorCode::DidNotStart);
      end.reason = !start_error.empty() ? start_error : failure;
      // The service's own journal may not be open, and the event log may go nowhere on this
      // machine: the reason is said here too, so that whoever started the program sees it.
      self.LogMessage(name + ": " + ErrorText(ErrorCode::DidNotStart) +
                      (end.reason.empty() ? std::string() : " Reason: " + end.reason));
      exitStatus = 1;
    }

    // Whatever ended the service, what is left of the process (its threads joined as their owners
    // go) has the stop deadline to end.
    ArmDeadline();
    dispatcher.Stop();
    context = nullptr;
    SetState(State::Stopped);
    // The socket goes first, while the lock keeps a new instance from binding the path; clients
    // meanwhile retry until the end is recorded.
    listener.reset();
    try {
      WriteEndRecord(paths.state, end);
    } catch (const ServiceError& e) {
      self.LogMessage(name + ": " + e.what());
    }
    // The lock stays until the process has ended: until then the service is stopping, not
    // stopped, and no second instance starts beside what is left of this one.
    instance->KeepUntilExit();
    // Told only now, so that whoever started the service finds it stopped, not still pending.
    if (!started) report.Send('F', end.reason);
    return exitStatus;
  }

  // A run by root of a service installed to run as another account runs as that account, so that
  // the lock, the record and the journals it leaves are the account's and a later start works.
  // False (with one line saying how to run it) when the account cannot be taken.
  bool TakeRecordedAccount() {
    if (::geteuid() != 0) return true;
    const std::string dir = ScmDir();
    std::optional<ServiceEntry> entry;
    try {
      entry = ReadEntry(dir, name);
    } catch (const ServiceError& e) {
      self.LogMessage(name + ": " + e.what());
      return false;
    }
    if (!entry || entry->account_uid == 0) return true;  // not installed, or installed for root
    try {
      BecomeAccount(entry->account_uid);
      return true;
    } catch (const ServiceError& e) {
      std::string account = std::to_string(entry->account_uid);
      std::vector<char> buffer(16384);
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(entry->account_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        account = pw.pw_name;
      self.LogMessage(name + " runs as the account " + account + " (" + e.what() +
                      "): start it with 'zelk-sc start " + name + "' or run it as " + account +
                      " (runuser -u " + account + " -- " + entry->program + ")");
      return false;
    }
  }

  int Install(bool silent, const std::optional<std::string>& accountName,
              const std::optional<std::string>& unit) {
    try {
      const std::string dir = ScmDir();
      CreateDatabase(dir);
      const Account account = ResolveAccount(accountName);
      ServiceEntry entry{
          name,        display_name,         ExecutablePath(), Accepted(), unit.value_or(""),
          account.uid, RecordedEnvironment()};
      AddEntry(dir, entry);
      try {
        // The entry stays the installer's (root's, for an installed system): the account is
        // recorded in it and may not change it. The service's own folder is the account's,
        // because its process writes there.
        const ServicePaths paths = PathsOf(dir, name);
        CreateRunFolder(paths, static_cast<int>(account.uid), static_cast<int>(account.gid));
        reg::Registry registry(reg::Access::ReadWrite);
        if (!registry.OpenKey(ServiceRegistryKey(name), true)) {
          throw ServiceError(ErrorCode::AccessDenied,
                             "cannot write the registry key HKEY_LOCAL_MACHINE\\" +
                                 ServiceRegistryKey(name) + " in " + reg::HivePath());
        }
        registry.WriteString("DisplayName", display_name);
        registry.WriteExpandString("ImagePath", entry.program);
        registry.CloseKey();
        self.ServiceAfterInstall();
      } catch (...) {
        // Leave no half-installed service behind.
        RemoveRegistryKey();
        (void)RemoveEntry(dir, name);  // an entry that was never written needs no removing
        throw;
      }
    } catch (const std::exception& e) {
      std::cerr << "Service \"" << display_name << "\" failed to install with error: \"" << e.what()
                << "\"\n";
      return 1;
    }
    if (!silent) std::cout << "Service " << name << " installed successfully\n";
    return 0;
  }

  void RemoveRegistryKey() noexcept {
    try {
      reg::Registry registry(reg::Access::ReadWrite);
      (void)registry.DeleteKey(ServiceRegistryKey(name));  // a key never made is no leftover
    } catch (...) {
    }
  }

  int Uninstall(bool silent) {
    try {
      const std::string dir = ScmDir();
      CheckDatabase(dir);
      // Only the entry's presence counts: removing an entry acts on nothing it says, so root
      // removes one that it would not start (an older installation's, owned by the account).
      struct stat st {};
      if (::lstat(PathsOf(dir, name).entry.c_str(), &st) != 0) {
        throw ServiceError(ErrorCode::DoesNotExist);
      }
      if (LockHolder(PathsOf(dir, name).lock) != 0) {
        throw ServiceError(ErrorCode::AlreadyRunning,
                           "The service is running; stop it before uninstalling.");
      }
      // The entry was read above; a registry key someone removed by hand is gone as wished, and an
      // entry removed meanwhile by another uninstall leaves the service uninstalled all the same.
      {
        reg::Registry registry(reg::Access::ReadWrite);
        (void)registry.DeleteKey(ServiceRegistryKey(name));
      }
      (void)RemoveEntry(dir, name);
    } catch (const std::exception& e) {
      std::cerr << "Service \"" << display_name << "\" failed to uninstall with error: \""
                << e.what() << "\"\n";
      return 1;
    }
    if (!silent) std::cout << "Service " << name << " uninstalled successfully\n";
    return 0;
  }
};

Service::Service(std::string name, std::string displayName)
    : impl_(std::make_unique<Impl>(*this, std::move(name), std::move(displayName))) {}

Service::~Service() = default;

const std::string& Service::Name() const {
  return impl_->name;
}
const std::string& Service::DisplayName() const {
  return impl_->display_name;
}
bool Service::AllowStop() const {
  return impl_->allow_stop;
}
void Service::SetAllowStop(bool allow) {
  impl_->allow_stop = allow;
}
bool Service::AllowPause() const {
  return impl_->allow_pause;
}
void Service::SetAllowPause(bool allow) {
  impl_->allow_pause = allow;
}

int Service::Run(int argc, char** argv) {
  if (!IsValidServiceName(impl_->name)) {
    std::cerr << "Service \"" << impl_->name << "\": " << ErrorText(ErrorCode::InvalidName) << "\n";
    return 1;
  }
  if (const auto answered = AnswerCommandLine(argc, argv, impl_->name, impl_->display_name)) {
    return *answered;
  }
  const bool silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "INSTALL")) {
    return impl_->Install(silent, SwitchValue(argc, argv, "ACCOUNT"),
                          SwitchValue(argc, argv, "UNIT"));
  }
  if (HasSwitch(argc, argv, "UNINSTALL")) return impl_->Uninstall(silent);
  try {
    if (!impl_->TakeRecordedAccount()) return 1;
    return impl_->RunService(argc, argv);
  } catch (const std::exception& e) {
    LogMessage(impl_->name + ": " + e.what());
    return 1;
  }
}

State Service::Status() const {
  const MutexLock lock(impl_->mutex);
  return impl_->state;
}

bool Service::Terminated() const {
  const MutexLock lock(impl_->mutex);
  return impl_->terminated;
}

void Service::ProcessRequests(bool wait) {
  if (!wait) {
    QCoreApplication::processEvents();
    return;
  }
  if (Terminated()) return;
  QEventLoop loop;
  impl_->loops.push_back(&loop);
  loop.exec();
  impl_->loops.pop_back();
}

void Service::LogMessage(const std::string& text, evlog::EntryType type) const {
  std::cerr << text << std::endl;
  try {
    if (impl_->log) impl_->log->LogMessage(text, type, 0, 0);
  } catch (...) {
    // The event log is a courtesy; a service does not fail because it is unavailable.
  }
}

void Service::SetStartError(const std::string& reason) {
  impl_->start_error = reason;
}

void Service::ServiceStart(bool&) {}
void Service::ServiceStop(bool&) {}
void Service::ServicePause(bool&) {}
void Service::ServiceContinue(bool&) {}
void Service::ServiceAfterInstall() {}
void Service::ServiceStartCancelled() {}

void Service::ServiceExecute() {
  while (!Terminated()) ProcessRequests(true);
}

}  // namespace zelk::svc
