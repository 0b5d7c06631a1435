#include "platform/service/host.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/number/integer.h"
#include "platform/registry/registry.h"
#include "platform/service/channel.h"
#include "platform/service/database.h"
#include "platform/service/fd.h"
#include "platform/service/spawn.h"

namespace zelk::svc {
namespace {

constexpr std::chrono::milliseconds kRequestReadTimeout{500};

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
  void Send(char result) {
    if (!fd_.Valid()) return;
    (void)::send(fd_.Get(), &result, 1, MSG_NOSIGNAL);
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

  mutable std::mutex mutex;  // guards state, terminated, stop_after_start
  State state = State::Stopped;
  bool terminated = false;
  bool stop_after_start = false;

  // Main thread only.
  QObject* context = nullptr;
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

  ServiceStatus StatusLocked() const {
    ServiceStatus status;
    status.current_state = state;
    status.process_id = static_cast<int>(::getpid());
    if (state == State::Running || state == State::Paused) status.controls_accepted = Accepted();
    return status;
  }

  void SetState(State s) {
    std::lock_guard lock(mutex);
    state = s;
  }

  void Post(std::function<void()> fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
  }

  // ---- main thread ----

  template <typename Event>
  [[nodiscard]] bool CallEvent(const char* what, Event event) {
    bool ok = true;
    try {
      event(ok);
    } catch (const std::exception& e) {
      self.LogMessage(std::string("Service failed on ") + what + ": " + e.what());
      ok = false;
    } catch (...) {
      self.LogMessage(std::string("Service failed on ") + what + ": unknown error");
      ok = false;
    }
    return ok;
  }

  void DoStop(State previous) {
    const bool stopped = CallEvent("stop", [&](bool& ok) { self.ServiceStop(ok); });
    {
      std::lock_guard lock(mutex);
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

  // A stop asked for by a signal: the process is being ended, so it does not depend on AllowStop;
  // during the start it waits for the start to finish.
  void StopOnSignal() {
    std::optional<State> previous;
    {
      std::lock_guard lock(mutex);
      if (state == State::StartPending) {
        stop_after_start = true;
      } else if (state == State::Running || state == State::Paused) {
        previous = state;
        state = State::StopPending;
      }
    }
    if (previous) Post([this, p = *previous] { DoStop(p); });
  }

  Reply Handle(const Request& request, unsigned peer_uid) {
    Reply reply;
    if (!request.is_control || request.control == Control::Interrogate) {
      std::lock_guard lock(mutex);
      reply.status = StatusLocked();
      return reply;
    }
    if (peer_uid != 0 && peer_uid != ::geteuid()) return Error(ErrorCode::AccessDenied);
    const bool accepted = request.control == Control::Stop ? allow_stop : allow_pause;
    if (!accepted) return Error(ErrorCode::InvalidServiceControl);

    std::function<void()> event;
    {
      std::lock_guard lock(mutex);
      const State current = state;
      if (request.control == Control::Stop &&
          (current == State::Running || current == State::Paused)) {
        state = State::StopPending;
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
    Post(std::move(event));
    return reply;
  }

  static Reply Error(ErrorCode code) {
    Reply reply;
    reply.ok = false;
    reply.error = code;
    return reply;
  }

  void Dispatch(const Listener& listener, const StopSignals& stop_signals, int wake_fd) {
    pollfd fds[3] = {
        {wake_fd, POLLIN, 0}, {stop_signals.ReadFd(), POLLIN, 0}, {listener.Fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        self.LogMessage(std::string("Service dispatcher failed: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) {
        stop_signals.Drain();
        StopOnSignal();
      }
      if (fds[2].revents & POLLIN) {
        auto peer = Accept(listener);
        if (!peer) continue;
        const auto text = ReceiveMessage(peer->fd.Get(), kRequestReadTimeout);
        if (!text) continue;
        const auto request = DecodeRequest(*text);
        const Reply reply =
            request ? Handle(*request, peer->uid) : Error(ErrorCode::InvalidServiceControl);
        SendMessage(peer->fd.Get(), EncodeReply(reply));
      }
    }
  }

  // ---- the three ways to run ----

  int RunService(int argc, char** argv) {
    StartReport report;
    std::optional<InstanceLock> instance;
    std::optional<Listener> listener;
    try {
      const std::string dir = ScmDir();
      CreateDatabase(dir);
      const ServicePaths paths = PathsOf(dir, name);
      instance.emplace(paths.lock);
      listener.emplace(paths.socket);
    } catch (const ServiceError& e) {
      report.Send(e.code() == ErrorCode::AlreadyRunning ? 'A' : 'F');
      self.LogMessage(name + ": " + e.what());
      return 1;
    }

    int qt_argc = argc;  // QCoreApplication keeps a reference to it
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(qt_argc, argv);
    QObject main_context;
    context = &main_context;
    StopSignals stop_signals;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) ThrowSystemError("eventfd", errno);
    {
      std::lock_guard lock(mutex);
      state = State::StartPending;
      terminated = false;
      stop_after_start = false;
    }
    std::thread dispatcher([&] { Dispatch(*listener, stop_signals, wake.Get()); });
    report.Taken();

    int exit_status = 0;
    const bool started = CallEvent("start", [&](bool& ok) { self.ServiceStart(ok); });
    if (started) {
      bool stop_now = false;
      {
        std::lock_guard lock(mutex);
        state = State::Running;
        stop_now = stop_after_start;
      }
      report.Send('R');
      Notify("READY=1\nSTATUS=Running");
      if (stop_now) StopOnSignal();
      try {
        self.ServiceExecute();
      } catch (const std::exception& e) {
        self.LogMessage(std::string("Service failed on execute: ") + e.what());
        exit_status = 1;
      } catch (...) {
        self.LogMessage("Service failed on execute: unknown error");
        exit_status = 1;
      }
      SetState(State::StopPending);
    } else {
      // The service's own journal may not be open, and the event log may go nowhere on this
      // machine: the reason is said here too, so that whoever started the program sees it.
      self.LogMessage(name + ": " + ErrorText(ErrorCode::DidNotStart) +
                      (start_error.empty() ? std::string() : " Reason: " + start_error));
      exit_status = 1;
    }

    const std::uint64_t one = 1;
    (void)::write(wake.Get(), &one, sizeof(one));
    dispatcher.join();
    context = nullptr;
    SetState(State::Stopped);
    // The socket goes before the lock: once the lock is free a new instance may bind the path.
    listener.reset();
    instance.reset();
    // Told only now, so that whoever started the service finds it stopped, not still pending.
    if (!started) report.Send('F');
    return exit_status;
  }

  int Install(bool silent) {
    try {
      const std::string dir = ScmDir();
      CreateDatabase(dir);
      const ServiceEntry entry{name, display_name, ExecutablePath(), Accepted()};
      AddEntry(dir, entry);
      try {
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
      if (!ReadEntry(dir, name)) throw ServiceError(ErrorCode::DoesNotExist);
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

Service::Service(std::string name, std::string display_name)
    : impl_(std::make_unique<Impl>(*this, std::move(name), std::move(display_name))) {}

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
  const bool silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "INSTALL")) return impl_->Install(silent);
  if (HasSwitch(argc, argv, "UNINSTALL")) return impl_->Uninstall(silent);
  try {
    return impl_->RunService(argc, argv);
  } catch (const std::exception& e) {
    LogMessage(impl_->name + ": " + e.what());
    return 1;
  }
}

State Service::Status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

bool Service::Terminated() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->terminated;
}

bool Service::StopRequested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->terminated || impl_->stop_after_start || impl_->state == State::StopPending;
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

void Service::ServiceExecute() {
  while (!Terminated()) ProcessRequests(true);
}

}  // namespace zelk::svc
