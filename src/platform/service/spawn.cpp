#include "platform/service/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/service/status.h"

extern char** environ;

namespace zelk::svc {
namespace {

constexpr int kReportFd = 3;

std::string NameOf(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void ExecGrandchild(const char* program, char* const* argv, char* const* envp,
                                 int report_fd) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(127);
  // Move the report descriptor out of the way of 0..2 before those are replaced.
  int report = report_fd;
  if (report <= kReportFd) {
    report = ::fcntl(report_fd, F_DUPFD, kReportFd + 1);
    if (report < 0) _exit(127);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
      ::dup2(report, kReportFd) < 0) {
    _exit(127);
  }
  if (::close_range(kReportFd + 1, UINT_MAX, 0) != 0) {
    for (int fd = kReportFd + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir("/") != 0) _exit(127);
  ::execve(program, argv, envp);
  const char failed = 'X';
  (void)::write(kReportFd, &failed, 1);
  _exit(127);
}

}  // namespace

void SpawnDetached(const std::string& program, const std::vector<std::string>& overrides,
                   int report_fd) {
  // Everything the children need is built before fork.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string var = *e;
    const std::string name = NameOf(var);
    if (name == "NOTIFY_SOCKET" || name == "LISTEN_FDS" || name == "LISTEN_PID" ||
        name == "LISTEN_FDNAMES" || name == kStartReportVariable) {
      continue;
    }
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || NameOf(o) == name;
    if (!overridden) env.push_back(var);
  }
  for (const auto& o : overrides) env.push_back(o);
  env.push_back(std::string(kStartReportVariable) + "=" + std::to_string(kReportFd));

  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) ThrowSystemError("fork", errno);
  if (child == 0) {
    if (::setsid() < 0) _exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) _exit(127);
    if (grandchild == 0) ExecGrandchild(program_copy.c_str(), argv, envp.data(), report_fd);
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

}  // namespace zelk::svc
