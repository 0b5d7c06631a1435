// A service of this system running under the service manager (zelk-sc) for a benchmark, and its
// peak resident memory. The manager's folder, the registry hive and the event log come from the
// environment (ZELK_SCM_DIR, ZELK_REGISTRY, ZELK_EVENTLOG), which bench/run points at a throwaway
// folder.
//
//   bench::RunningService intavo(ZELK_BIN_DIR "/intavo", "srvIntavo");
//   ... work ...
//   std::printf("%ld kB\n", intavo.PeakKb());   // VmHWM, read while it still runs
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
      pid_ = PidOf(name_);
      if (pid_ <= 0) throw std::runtime_error("the service manager names no process of " + name_);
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

  // The processor time the service's process has used so far, user and system, in seconds.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's name in parentheses: state, then 10 fields, then utime and stime.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) throw std::runtime_error(name_ + " is not running");
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    long long user = 0, system = 0;
    if (!(fields >> user >> system)) throw std::runtime_error("no processor times for " + name_);
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  // The service's process as the service manager reports it ("PID : N" of zelk-sc query): the
  // process started for this service, not any process of the same program.
  int PidOf(const std::string& name) const {
    const auto result = zelk::test::RunProgram({Sc(), "query", name});
    const std::size_t at = result.out.find("PID : ");
    if (result.status != 0 || at == std::string::npos) return 0;
    try {
      return std::stoi(result.out.substr(at + 6));
    } catch (const std::exception&) {
      return 0;
    }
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
