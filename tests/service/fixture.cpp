/*
 * Sets up the service tests' private world: SetUp makes a temporary folder and points the service
 * database, registry and event log variables into it, and SetKnob keeps the test service's knobs
 * both in the environment and in a knob file in that folder. TearDown kills any process still
 * locking this test's service before deleting the folder. The free helpers read files, find the
 * test binaries, and read /proc to see whether a process has stopped or ended.
 */
#include "fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/testsvc.h"
#include "platform/service/database.h"

namespace zelk::svc::test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TestServiceProgram() {
  // Found through /proc/self/exe, so the test service must lie beside the running test binary.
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
  // After dir_ is set, because SetKnob writes the knob file into it.
  SetKnob("TESTSVC_LOG", log_);
  // Knobs left in the environment by an earlier test would otherwise reach this test's programs.
  for (const char* name :
       {"TESTSVC_NAME", "TESTSVC_START", "TESTSVC_START_GATE", "TESTSVC_START_ANYWAY",
        "TESTSVC_EXECUTE", "TESTSVC_ALLOW_PAUSE", "TESTSVC_REFUSE_PAUSE", "TESTSVC_HANG",
        "TESTSVC_DEADLINE_MS", "NOTIFY_SOCKET", "ZELK_SYSTEMCTL"}) {
    ::unsetenv(name);
  }
}

void ServiceTest::SetKnob(const std::string& name, const std::string& value) {
  // An empty value removes the knob; the whole map is rewritten each time, so the file always
  // matches knobs_.
  if (value.empty()) {
    ::unsetenv(name.c_str());
    knobs_.erase(name);
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
    knobs_[name] = value;
  }
  ::zelk::test::WriteTestServiceKnobs(dir_, knobs_);
}

void ServiceTest::TearDown() {
  // Done before the folder is removed, while the lock file still names the holder.
  KillLeftoverService();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServiceTest::KillLeftoverService() {
  // Skipped when SetUp stopped before scm_dir_ was set, or when PathsOf would throw for the name.
  if (scm_dir_.empty() || !IsValidServiceName(name_)) return;
  // Only a process that locks a service of this test's own database: one the test started.
  const int pid = LockHolder(PathsOf(scm_dir_, name_).lock);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    // LockHolder gives 0 once the killed process no longer holds the lock.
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

bool StopProcess(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return ::zelk::test::WaitUntil([&] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto end = stat.rfind(')');
      // The state letter follows the ')' that ends the command name, found with rfind since the
      // name may itself hold ')'; any thread not yet in state T makes WaitUntil try again.
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    }
    // A folder that cannot be listed ends the loop at once and counts as not stopped.
    return !error;
  });
}

bool ProcessGone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  // An empty read means the /proc entry is gone; state Z is a process that has ended but is not
  // reaped.
  return stat.empty() ||
         (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
}

std::vector<std::string> ServiceTest::LogLines() const {
  std::vector<std::string> lines;
  // Empty when the service has not written the log yet.
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zelk::svc::test
