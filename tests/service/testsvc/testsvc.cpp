// A small service for the tests of the service layer. Its behaviour comes from the environment
// or, for a service started by StartService (which passes on none of its caller's), from the lines
// NAME=value of the file beside the program named as it with ".env", else of the file testsvc.env
// beside the registry file ($ZELK_REGISTRY):
//   TESTSVC_NAME          service name (default "ZelkTestService")
//   TESTSVC_LOG           file that receives one line per event, with the thread it ran in
//   TESTSVC_START         "ok" (default), "refuse", "throw" or "crash"
//   TESTSVC_START_GATE    ServiceStart waits until this file exists, or until it is stopped
//   TESTSVC_START_ANYWAY  "1": a start stopped at the gate still reports that it started
//   TESTSVC_EXECUTE       "return": ServiceExecute returns at once, without a stop
//   TESTSVC_ALLOW_PAUSE   "0": pause and continue are not accepted
//   TESTSVC_REFUSE_PAUSE  "1": ServicePause answers false
//   TESTSVC_ENV_OUT       ServiceStart writes the process's environment into this file
//   TESTSVC_HANG          "stop": ServiceStop never returns; "exit": the program does not end
//                         after Run returns; either waits in poll on a pipe that nobody writes
//   TESTSVC_DEADLINE_MS   the stop deadline, instead of the services' 25 s; the deadline's report
//                         goes to TESTSVC_LOG as "report: <line>"
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service/host.h"

extern char** environ;

namespace {

// The value of NAME=value in a knob file, when it has one.
std::optional<std::string> Knob(const std::filesystem::path& file, const char* name) {
  std::ifstream in(file);
  const std::string prefix = std::string(name) + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// Waits for ever in poll on a pipe that nobody writes: a wait that only the stop deadline ends.
void Hang() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pollfd p{fds[0], POLLIN, 0};
  for (;;) ::poll(&p, 1, -1);
}

std::string Env(const char* name, const char* fallback = "") {
  if (const char* v = std::getenv(name)) return v;
  // A copy of the program installed as another service has knobs of its own beside it.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto v = Knob(self.string() + ".env", name)) return *v;
  }
  if (const char* hive = std::getenv("ZELK_REGISTRY")) {
    if (auto v = Knob(std::filesystem::path(hive).parent_path() / "testsvc.env", name)) return *v;
  }
  return fallback;
}

class TestService : public zelk::svc::Service {
 public:
  TestService() : Service(Env("TESTSVC_NAME", "ZelkTestService"), "Zelk Test Service") {
    SetAllowPause(Env("TESTSVC_ALLOW_PAUSE", "1") != "0");
  }

  void ServiceStart(bool& started) override {
    Log("start");
    if (const std::string out = Env("TESTSVC_ENV_OUT"); !out.empty()) {
      std::ofstream file(out, std::ios::trunc);
      for (char** e = environ; e && *e; ++e) file << *e << '\n';
    }
    const std::string gate = Env("TESTSVC_START_GATE");
    while (!gate.empty() && !std::filesystem::exists(gate) && !Terminated()) QThread::msleep(5);
    if (Terminated()) {
      Log("start cancelled");
      started = Env("TESTSVC_START_ANYWAY") == "1";
      return;
    }
    const std::string mode = Env("TESTSVC_START", "ok");
    if (mode == "refuse") {
      SetStartError("the database does not answer");
      started = false;
    }
    if (mode == "throw") throw std::runtime_error("settings cannot be read");
    if (mode == "crash") std::abort();
    // The timer proves that the main thread's event loop runs while the service does.
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Log("tick"); });
    timer_.start(10);
  }
  void ServiceStop(bool&) override {
    Log("stop");
    if (Env("TESTSVC_HANG") == "stop") Hang();
  }
  void ServicePause(bool& paused) override {
    Log("pause");
    if (Env("TESTSVC_REFUSE_PAUSE") == "1") paused = false;
  }
  void ServiceContinue(bool&) override { Log("continue"); }

 public:
  void ServiceExecute() override {
    if (Env("TESTSVC_EXECUTE") == "return") return;
    Service::ServiceExecute();
  }
  void ServiceAfterInstall() override {
    Log("afterinstall");
    zelk::reg::Registry registry;
    if (registry.OpenKey(zelk::svc::ServiceRegistryKey(Name()), false)) {
      registry.WriteString("Description", "Zelk - test service");
    }
  }

  void Log(const std::string& event) {
    const std::string path = Env("TESTSVC_LOG");
    if (path.empty()) return;
    const bool main_thread =
        !QCoreApplication::instance() || QThread::currentThread() == qApp->thread();
    std::ofstream(path, std::ios::app) << event << (main_thread ? " main" : " other") << "\n";
  }

 private:
  QTimer timer_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  TestService service;
  if (const std::string limit = Env("TESTSVC_DEADLINE_MS"); !limit.empty()) {
    zelk::svc::SetStopDeadline(std::chrono::milliseconds(std::stoi(limit)));
    zelk::svc::SetStopDeadlineReport([&service](const std::vector<std::string>& waits) {
      for (const std::string& wait : waits) service.Log("report: " + wait);
    });
  }
  const int status = service.Run(argc, argv);
  if (Env("TESTSVC_HANG") == "exit") Hang();
  return status;
}
