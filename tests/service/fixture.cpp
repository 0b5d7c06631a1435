#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/service/database.h"

namespace zelk::svc::test {

namespace fs = std::filesystem;

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(cargs[0], cargs.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TestServiceProgram() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "service_testsvc").string();
}

std::string ZelkSc() {
  return std::string(ZELK_BIN_DIR) + "/zelk-sc";
}

void ServiceTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "zelk-svc-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  scm_dir_ = dir_ + "/services";
  hive_ = dir_ + "/HKLM.reg";
  log_ = dir_ + "/events.log";
  ::setenv("ZELK_SCM_DIR", scm_dir_.c_str(), 1);
  ::setenv("ZELK_REGISTRY", hive_.c_str(), 1);
  ::setenv("ZELK_EVENTLOG", (dir_ + "/eventlog.txt").c_str(), 1);
  ::setenv("TESTSVC_LOG", log_.c_str(), 1);
  for (const char* name : {"TESTSVC_NAME", "TESTSVC_START", "TESTSVC_START_GATE",
                           "TESTSVC_ALLOW_PAUSE", "TESTSVC_REFUSE_PAUSE", "NOTIFY_SOCKET"}) {
    ::unsetenv(name);
  }
}

void ServiceTest::TearDown() {
  KillLeftoverService();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServiceTest::KillLeftoverService() {
  if (scm_dir_.empty() || !IsValidServiceName(name_)) return;
  // Only a process that locks a service of this test's own database: one the test started.
  const int pid = LockHolder(PathsOf(scm_dir_, name_).lock);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    WaitUntil([&] { return LockHolder(PathsOf(scm_dir_, name_).lock) == 0; });
  }
}

void ServiceTest::Install() {
  const auto result = RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT"});
  ASSERT_EQ(result.status, 0) << result.err;
}

ServiceHandle ServiceTest::Open() {
  return OpenService(OpenSCManager(), name_);
}

State ServiceTest::QueryState() {
  return QueryServiceStatus(Open()).current_state;
}

std::vector<std::string> ServiceTest::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zelk::svc::test
