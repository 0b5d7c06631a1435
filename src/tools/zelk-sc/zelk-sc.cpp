// zelk-sc: the command-line twin of the Windows `sc` tool for the services of this system.
//
//   zelk-sc [--wait SECONDS] query|start|stop|pause|continue|interrogate NAME
//
// Each command prints the service's status, with the line "STATE : N  NAME" (for example
// "STATE : 4  RUNNING") and how its last process ended ("WIN32_EXIT_CODE : 1067  (0x42b)  The
// process terminated unexpectedly." after a crash). start returns once the service runs; stop,
// pause and continue wait until the service has left the pending state (at most --wait seconds,
// default 60) and fail when it ends up elsewhere than asked, for instance when its handler refused.
// A service is STOPPED only once its process has ended: until then it is STOP_PENDING, and a start
// is refused with the process that still holds it. A control carries the moment zelk-sc stops
// waiting for its answer, so a service held up past it (stopped by a debugger) drops it when it
// goes on rather than carrying out what zelk-sc has reported as failed (error 1053).
// Errors are one line on standard error, "[SC] <call> FAILED <code>: <text>", with exit status 1 (a
// start that the service refused names the reason it gave); a wrong command line gives the usage
// on standard error and exit status 2; --help, -h or /? the usage on standard output and status 0.
// Only root and the account a service runs as may start, stop, pause and continue it (error 5).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/number/integer.h"
#include "platform/service/client.h"
#include "platform/service/rights.h"

namespace {

using namespace zelk::svc;

void PrintUsage(std::ostream& out) {
  out << "usage: zelk-sc [--wait SECONDS] query|start|stop|pause|continue|interrogate NAME\n"
      << "  query        the service's state, how its last process ended and its process id\n"
      << "  start        starts it (as its account) and waits until it runs\n"
      << "  stop, pause, continue  sends the control and waits until it is done\n"
      << "  interrogate  asks the running process for its state\n"
      << "  --wait       how long to wait, in seconds (default 60)\n"
      << "The service manager's folder is $ZELK_SCM_DIR, else /var/lib/zelk/services.\n";
}

int Usage() {
  PrintUsage(std::cerr);
  return 2;
}

void Print(const ServiceHandle& service, const ServiceStatus& status) {
  std::cout << "SERVICE_NAME: " << service.Entry().name << "\n"
            << "DISPLAY_NAME: " << service.Entry().display_name << "\n"
            << "STATE : " << static_cast<unsigned>(status.current_state) << "  "
            << StateName(status.current_state) << "\n"
            << "WIN32_EXIT_CODE : " << status.win32_exit_code << "  (0x" << std::hex
            << status.win32_exit_code << std::dec << ")";
  if (status.win32_exit_code != 0 && status.current_state == State::Stopped) {
    std::cout << "  " << ErrorText(static_cast<ErrorCode>(status.win32_exit_code));
  }
  std::cout << "\n"
            << "PID : " << status.process_id << "\n";
}

int Fail(const char* call, const ServiceError& e) {
  std::cerr << "[SC] " << call << " FAILED " << static_cast<int>(e.code()) << ": " << e.what()
            << "\n";
  return 1;
}

// Sends a control and waits for the state it should lead to.
int SendAndWait(const ServiceHandle& service, Control control, State wanted, const char* refusal,
                std::chrono::milliseconds wait) {
  try {
    ControlService(service, control);
  } catch (const ServiceError& e) {
    return Fail("ControlService", e);
  }
  try {
    const ServiceStatus status = WaitWhilePending(service, wait);
    if (status.current_state != wanted) {
      Print(service, status);
      std::cerr << "[SC] ControlService FAILED: " << refusal << "\n";
      return 1;
    }
    Print(service, status);
    return 0;
  } catch (const ServiceError& e) {
    return Fail("QueryServiceStatus", e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "/?" || a == "-?") {
      PrintUsage(std::cout);
      return 0;
    }
  }
  std::chrono::milliseconds wait{60000};
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--wait") == 0) {
    if (arg + 1 >= argc) return Usage();
    const auto seconds = zelk::TryParseInteger<int>(argv[arg + 1], {zelk::Blanks::Leading});
    if (!seconds || *seconds < 0 || *seconds > 86400) return Usage();
    wait = std::chrono::seconds(*seconds);
    arg += 2;
  }
  if (argc - arg != 2) return Usage();
  const std::string command = argv[arg];
  const std::string name = argv[arg + 1];
  if (command != "query" && command != "start" && command != "stop" && command != "pause" &&
      command != "continue" && command != "interrogate") {
    return Usage();
  }

  ScmHandle manager;
  ServiceHandle service;
  try {
    manager = OpenSCManager();
  } catch (const ServiceError& e) {
    return Fail("OpenSCManager", e);
  }
  try {
    service = OpenService(manager, name);
  } catch (const ServiceError& e) {
    return Fail("OpenService", e);
  }

  if (command != "query" && command != "interrogate" && !MayControl(service)) {
    return Fail("OpenService", ServiceError(ErrorCode::AccessDenied));
  }
  if (command == "query") {
    try {
      Print(service, QueryServiceStatus(service));
      return 0;
    } catch (const ServiceError& e) {
      return Fail("QueryServiceStatus", e);
    }
  }
  if (command == "start") {
    try {
      StartService(service, StartUntil::Running, wait);
    } catch (const ServiceError& e) {
      return Fail("StartService", e);
    }
    try {
      Print(service, QueryServiceStatus(service));
      return 0;
    } catch (const ServiceError& e) {
      return Fail("QueryServiceStatus", e);
    }
  }
  if (command == "interrogate") {
    try {
      Print(service, ControlService(service, Control::Interrogate));
      return 0;
    } catch (const ServiceError& e) {
      return Fail("ControlService", e);
    }
  }
  if (command == "stop") {
    return SendAndWait(service, Control::Stop, State::Stopped, "The service did not stop.", wait);
  }
  if (command == "pause") {
    return SendAndWait(service, Control::Pause, State::Paused, "The service did not pause.", wait);
  }
  return SendAndWait(service, Control::Continue, State::Running, "The service did not continue.",
                     wait);
}
