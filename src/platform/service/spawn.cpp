#include "platform/service/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/posix/file.h"
#include "platform/service/status.h"

extern char** environ;  // RunAndWait hands it on

namespace zelk::svc {
namespace {

constexpr int kReportFd = 3;

std::string NameOf(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

// Only async-signal-safe calls from here on: the caller may have other threads. NullDevice is
// /dev/null, opened by the caller before the fork.
[[noreturn]] void ExecGrandchild(const char* program, char* const* argv, char* const* envp,
                                 int reportFd, int nullDevice, const Identity* identity) {
  // Both descriptors out of the way of 0..3 before those are replaced; the copy of /dev/null also
  // sheds the close-on-exec of the caller's, should it be one of 0..2 itself.
  const int nullFd = ::fcntl(nullDevice, F_DUPFD, kReportFd + 1);
  if (nullFd < 0) _exit(127);
  int report = reportFd;
  if (report <= kReportFd) {
    report = ::fcntl(reportFd, F_DUPFD, kReportFd + 1);
    if (report < 0) _exit(127);
  }
  if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0 ||
      ::dup2(report, kReportFd) < 0) {
    _exit(127);
  }
  if (::close_range(kReportFd + 1, UINT_MAX, 0) != 0) {
    for (int fd = kReportFd + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir("/") != 0) _exit(127);
  if (identity) {
    // Groups first: once the user id is given up, so is the right to change them.
    if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
        ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) {
      const char failed = 'I';
      (void)::write(kReportFd, &failed, 1);
      _exit(127);
    }
  }
  ::execve(program, argv, envp);
  const char failed = 'X';
  (void)::write(kReportFd, &failed, 1);
  _exit(127);
}

}  // namespace

void SpawnDetached(const std::string& program, const std::vector<std::string>& environment,
                   int reportFd, const std::optional<Identity>& identity) {
  // Everything the children need is built before fork.
  std::vector<std::string> env = environment;
  SetVariable(env, std::string(kStartReportVariable) + "=" + std::to_string(kReportFd));

  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string programCopy = program;
  char* argv[] = {programCopy.data(), nullptr};
  posix::UniqueFd nullDevice;
  try {
    nullDevice = posix::OpenDevice("/dev/null", O_RDWR);
  } catch (const posix::FileError& e) {
    ThrowSystemError("open /dev/null", e.code().value());
  }

  const pid_t child = ::fork();
  if (child < 0) ThrowSystemError("fork", errno);
  if (child == 0) {
    if (::setsid() < 0) _exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) _exit(127);
    if (grandchild == 0) {
      ExecGrandchild(programCopy.c_str(), argv, envp.data(), reportFd, nullDevice.Get(),
                     identity ? &*identity : nullptr);
    }
    _exit(0);
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // ECHILD: the caller ignores SIGCHLD and the kernel reaped the child itself.
  if (waited < 0 && errno == ECHILD) return;
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw ServiceError(ErrorCode::SystemError, "cannot start a process for " + program);
  }
}

void SetVariable(std::vector<std::string>& environment, const std::string& assignment) {
  const std::string name = NameOf(assignment);
  for (auto& variable : environment) {
    if (NameOf(variable) == name) {
      variable = assignment;
      return;
    }
  }
  environment.push_back(assignment);
}

Identity IdentityOf(uid_t uid, std::vector<std::string>& environment) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw ServiceError(ErrorCode::SystemError, "no account has the user id " + std::to_string(uid) +
                                                   " that the service runs as");
  }
  Identity identity{pw.pw_uid, pw.pw_gid, {}};
  int count = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    identity.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, identity.groups.data(), &n) >= 0) {
      identity.groups.resize(static_cast<std::size_t>(n));
      break;
    }
    count = n > count ? n : count * 2;
  }
  SetVariable(environment, std::string("HOME=") + pw.pw_dir);
  SetVariable(environment, std::string("USER=") + pw.pw_name);
  SetVariable(environment, std::string("LOGNAME=") + pw.pw_name);
  return identity;
}

void BecomeAccount(uid_t uid) {
  // The environment a started service gets: nothing of root's shell (its PG*, proxy or locale
  // variables would steer the service's libraries) but where the settings, the event log and the
  // service database are, which chose this service, a sanitizer's options and systemd's socket.
  std::vector<std::string> environment{kServicePath, "LANG=C.UTF-8"};
  for (const char* name : {"ZELK_REGISTRY", "ZELK_EVENTLOG", "ZELK_SCM_DIR", "NOTIFY_SOCKET",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      SetVariable(environment, std::string(name) + "=" + value);
    }
  }
  const Identity identity = IdentityOf(uid, environment);
  // Groups first: once the user id is given up, so is the right to change them.
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
      ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0) {
    ThrowSystemError("take the identity of user " + std::to_string(uid), errno);
  }
  ::clearenv();
  for (const auto& variable : environment) {
    const auto eq = variable.find('=');
    ::setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
  }
}

int RunAndWait(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) ThrowSystemError("run " + args[0], err);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) ThrowSystemError("wait for " + args[0], errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace zelk::svc
