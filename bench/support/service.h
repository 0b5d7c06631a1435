// A service of this system running under the service manager (zelk-sc) for a benchmark, and its
// peak resident memory. The manager's folder, the registry hive and the event log come from the
// environment (ZELK_SCM_DIR, ZELK_REGISTRY, ZELK_EVENTLOG), which bench/run points at a throwaway
// folder.
//
//   bench::RunningService intavo(ZELK_BIN_DIR "/intavo", "srvIntavo");
//   ... work ...
//   std::printf("%ld kB\n", intavo.PeakKb());   // VmHWM, read while it still runs
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace bench {

class RunningService {
 public:
  // Installs Program as the service Name and starts it; raises when it does not reach RUNNING.
  RunningService(std::string program, std::string name)
      : program_(std::filesystem::canonical(program).string()), name_(std::move(name)) {
    Run({program_, "/INSTALL", "/SILENT"}, "install");
    try {
      Run({Sc(), "--wait", "60", "start", name_}, "start");
      pid_ = PidOf(program_);
      if (pid_ <= 0) throw std::runtime_error(name_ + " runs under no process of " + program_);
    } catch (...) {
      StopAndRemove();
      throw;
    }
  }
  ~RunningService() { StopAndRemove(); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // The most resident memory the service's process has held so far, in kB (VmHWM).
  long PeakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    throw std::runtime_error("no VmHWM for " + name_);
  }

 private:
  void StopAndRemove() {
    zelk::test::RunProgram({Sc(), "--wait", "60", "stop", name_});
    zelk::test::RunProgram({program_, "/UNINSTALL", "/SILENT"});
  }
  static std::string Sc() { return std::string(ZELK_BIN_DIR) + "/zelk-sc"; }
  void Run(const std::vector<std::string>& argv, const char* what) {
    const auto result = zelk::test::RunProgram(argv);
    if (result.status != 0)
      throw std::runtime_error("cannot " + std::string(what) + " " + name_ + ": " + result.err +
                               result.out);
  }
  // The process whose executable is Program (the services run as children of the manager).
  static int PidOf(const std::string& program) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* e = ::readdir(proc)) {
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      char target[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == program) {
        found = std::stoi(pid);
        break;
      }
    }
    ::closedir(proc);
    return found;
  }

  std::string program_, name_;
  int pid_ = 0;
};

// The peak resident memory of the do-nothing test service once it runs, in kB: what any service
// under this manager holds before it does anything of its own.
inline long IdleServicePeakKb() {
  RunningService idle(ZELK_TESTSVC, "ZelkTestService");
  return idle.PeakKb();
}

}  // namespace bench
