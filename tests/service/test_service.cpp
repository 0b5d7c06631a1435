// A real service process (the test service) installed, started and controlled through zelk-sc
// and through the control client.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"
#include "platform/registry/registry.h"
#include "platform/service/channel.h"
#include "platform/service/database.h"
#include "platform/service/host.h"

namespace zelk::svc::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

ErrorCode CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no ServiceError raised";
  return ErrorCode::SystemError;
}

class Installation : public ServiceTest {};

TEST_F(Installation, RegistersTheServiceAndRunsAfterInstall) {
  const auto result = RunProgram({TestServiceProgram(), "/INSTALL"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Service ZelkTestService installed successfully\n");

  const auto entry = ReadEntry(scm_dir_, name_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->display_name, "Zelk Test Service");
  EXPECT_EQ(fs::canonical(entry->program), fs::canonical(TestServiceProgram()));
  EXPECT_EQ(entry->controls_accepted, kAcceptStop | kAcceptPauseContinue);

  reg::Registry registry(reg::Access::Read, hive_);
  ASSERT_TRUE(registry.OpenKeyReadOnly(ServiceRegistryKey(name_)));
  EXPECT_EQ(registry.ReadString("DisplayName"), "Zelk Test Service");
  EXPECT_EQ(registry.ReadString("Description"), "Zelk - test service");  // by ServiceAfterInstall
  EXPECT_TRUE(Contains(LogLines(), "afterinstall main"));

  const auto again = RunProgram({TestServiceProgram(), "/INSTALL"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1);
}

TEST_F(Installation, SwitchesTakeEitherPrefixAndAnyCase) {
  struct Case {
    std::vector<std::string> install, uninstall;
    bool silent;
  } cases[] = {
      {{"/INSTALL"}, {"/UNINSTALL"}, false},
      {{"-install"}, {"-Uninstall"}, false},
      {{"/Install", "-SILENT"}, {"-uninstall", "/silent"}, true},
  };
  for (const auto& c : cases) {
    auto args = c.install;
    args.insert(args.begin(), TestServiceProgram());
    auto installed = RunProgram(args);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out.empty(), c.silent) << installed.out;
    EXPECT_TRUE(ReadEntry(scm_dir_, name_));

    args = c.uninstall;
    args.insert(args.begin(), TestServiceProgram());
    auto removed = RunProgram(args);
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out.empty(), c.silent) << removed.out;
    EXPECT_FALSE(ReadEntry(scm_dir_, name_));
    reg::Registry registry(reg::Access::Read, hive_);
    EXPECT_FALSE(registry.KeyExists(ServiceRegistryKey(name_)));
  }
  const auto missing = RunProgram({TestServiceProgram(), "/UNINSTALL", "/SILENT"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("does not exist"));  // errors are shown even when silent
}

TEST_F(Installation, ARunningServiceIsNotUninstalled) {
  Install();
  StartService(Open());
  const auto result = RunProgram({TestServiceProgram(), "/UNINSTALL"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("running"));
  EXPECT_TRUE(ReadEntry(scm_dir_, name_));
  EXPECT_EQ(QueryState(), State::Running);
}

TEST_F(Installation, AnUnwritableRegistryLeavesNothingInstalled) {
  ::setenv("ZELK_REGISTRY", "/proc/zelk-no-such-folder/HKLM.reg", 1);
  const auto result = RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("failed to install"));
  EXPECT_FALSE(ReadEntry(scm_dir_, name_));
}

class Lifecycle : public ServiceTest {
 protected:
  ProgramResult Sc(const std::string& command) { return RunProgram({ZelkSc(), command, name_}); }
};

TEST_F(Lifecycle, ThroughZelkSc) {
  Install();
  struct Step {
    const char* command;
    const char* state_line;
  } steps[] = {
      {"query", "STATE : 1  STOPPED"}, {"start", "STATE : 4  RUNNING"},
      {"query", "STATE : 4  RUNNING"}, {"pause", "STATE : 7  PAUSED"},
      {"query", "STATE : 7  PAUSED"},  {"continue", "STATE : 4  RUNNING"},
      {"stop", "STATE : 1  STOPPED"},  {"query", "STATE : 1  STOPPED"},
  };
  for (const auto& step : steps) {
    const auto result = Sc(step.command);
    EXPECT_EQ(result.status, 0) << step.command << ": " << result.err;
    EXPECT_THAT(result.out, HasSubstr(std::string(step.state_line) + "\n")) << step.command;
    EXPECT_THAT(result.out, HasSubstr("SERVICE_NAME: ZelkTestService\n"));
  }
  // The stop was waited for: the process is gone, its lock and socket with it.
  EXPECT_EQ(LockHolder(PathsOf(scm_dir_, name_).lock), 0);
  EXPECT_FALSE(fs::exists(PathsOf(scm_dir_, name_).socket));
  // Every handler ran in the main thread, whose event loop also ran the service's timer.
  const auto lines = LogLines();
  const std::vector<std::string> handlers{"start main", "pause main", "continue main", "stop main"};
  std::vector<std::string> seen;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(seen),
               [](const std::string& l) { return l != "tick main" && l != "afterinstall main"; });
  EXPECT_EQ(seen, handlers);
  EXPECT_TRUE(Contains(lines, "tick main"));
}

TEST_F(Lifecycle, ThroughTheClient) {
  Install();
  ServiceHandle service = Open();
  EXPECT_EQ(QueryServiceStatus(service).current_state, State::Stopped);
  EXPECT_EQ(QueryServiceStatus(service).process_id, 0);
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Stop); }), ErrorCode::NotActive);

  StartService(service);
  ServiceStatus status = QueryServiceStatus(service);
  EXPECT_EQ(status.current_state, State::Running);
  EXPECT_EQ(status.controls_accepted, kAcceptStop | kAcceptPauseContinue);
  EXPECT_GT(status.process_id, 0);
  EXPECT_EQ(CodeOf([&] { StartService(service); }), ErrorCode::AlreadyRunning);
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Continue); }),
            ErrorCode::CannotAcceptControl);

  EXPECT_EQ(ControlService(service, Control::Pause).current_state, State::PausePending);
  EXPECT_EQ(WaitWhilePending(service, std::chrono::seconds(10)).current_state, State::Paused);
  EXPECT_EQ(ControlService(service, Control::Interrogate).current_state, State::Paused);
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Pause); }),
            ErrorCode::CannotAcceptControl);

  EXPECT_EQ(ControlService(service, Control::Continue).current_state, State::ContinuePending);
  EXPECT_EQ(WaitWhilePending(service, std::chrono::seconds(10)).current_state, State::Running);

  // A stop from the paused state goes straight to the stop handler.
  ControlService(service, Control::Pause);
  WaitWhilePending(service, std::chrono::seconds(10));
  EXPECT_EQ(ControlService(service, Control::Stop).current_state, State::StopPending);
  EXPECT_EQ(WaitWhilePending(service, std::chrono::seconds(10)).current_state, State::Stopped);
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Interrogate); }), ErrorCode::NotActive);

  // The service starts again after a stop.
  StartService(service);
  EXPECT_EQ(QueryServiceStatus(service).current_state, State::Running);
  CloseServiceHandle(service);
  EXPECT_FALSE(service);
  EXPECT_EQ(CodeOf([&] { QueryServiceStatus(service); }), ErrorCode::InvalidHandle);
}

TEST_F(Lifecycle, ARefusedStartIsReportedAndLeavesTheServiceStopped) {
  struct Case {
    const char* mode;
    ErrorCode code;
    const char* sc_text;
  } cases[] = {
      {"refuse", ErrorCode::DidNotStart,
       "FAILED 1066: The service did not start. Reason: the database does not answer\n"},
      {"throw", ErrorCode::DidNotStart,
       "FAILED 1066: The service did not start. Reason: settings cannot be read\n"},
      {"crash", ErrorCode::ProcessAborted, "FAILED 1067: The process terminated unexpectedly."},
  };
  Install();
  for (const auto& c : cases) {
    SetKnob("TESTSVC_START", c.mode);
    EXPECT_EQ(CodeOf([&] { StartService(Open()); }), c.code) << c.mode;
    EXPECT_EQ(QueryState(), State::Stopped) << c.mode;
    const auto result = Sc("start");
    EXPECT_EQ(result.status, 1) << c.mode;
    EXPECT_THAT(result.err, HasSubstr(c.sc_text)) << c.mode;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  // The exception's message reached the event log.
  EXPECT_THAT(ReadFile(dir_ + "/eventlog.txt"),
              HasSubstr("Service failed on start: settings cannot be read"));
}

TEST_F(Lifecycle, ADeadServiceReadsAsStoppedAndStartsAgain) {
  Install();
  ServiceHandle service = Open();
  StartService(service);
  const int pid = QueryServiceStatus(service).process_id;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return QueryServiceStatus(service).current_state == State::Stopped; }));
  EXPECT_TRUE(fs::exists(PathsOf(scm_dir_, name_).socket));  // left behind by the crash
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Stop); }), ErrorCode::NotActive);
  const auto query = Sc("query");
  EXPECT_THAT(query.out, HasSubstr("STATE : 1  STOPPED"));

  StartService(service);  // replaces the stale socket
  EXPECT_EQ(QueryServiceStatus(service).current_state, State::Running);
  EXPECT_NE(QueryServiceStatus(service).process_id, pid);
}

// How the last process ended shows in the status, as the Windows service manager shows it; a
// crash is written to the event log once, however often it is looked at.
TEST_F(Lifecycle, TheWayTheServiceEndedIsRecorded) {
  Install();
  ServiceHandle service = Open();
  auto crashes = [&] {
    const std::string log = ReadFile(dir_ + "/eventlog.txt");
    std::size_t n = 0;
    for (auto at = log.find("terminated unexpectedly"); at != std::string::npos;
         at = log.find("terminated unexpectedly", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(QueryServiceStatus(service).win32_exit_code, 0u);  // never ran
  StartService(service);
  ASSERT_EQ(::kill(QueryServiceStatus(service).process_id, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return LockHolder(PathsOf(scm_dir_, name_).lock) == 0; }));
  for (int i = 0; i < 3; ++i) {
    const auto query = Sc("query");
    EXPECT_THAT(query.out, HasSubstr("STATE : 1  STOPPED\n"));
    EXPECT_THAT(query.out,
                HasSubstr("WIN32_EXIT_CODE : 1067  (0x42b)  The process terminated unexpectedly."));
  }
  EXPECT_EQ(crashes(), 1u);

  // A clean stop clears it; work that ends by itself without a stop is a crash too.
  StartService(service);
  ControlService(service, Control::Stop);
  EXPECT_EQ(WaitWhilePending(service, std::chrono::seconds(10)).win32_exit_code, 0u);
  EXPECT_THAT(Sc("query").out, HasSubstr("WIN32_EXIT_CODE : 0  (0x0)\n"));
  SetKnob("TESTSVC_EXECUTE", "return");
  StartService(service);
  ASSERT_TRUE(WaitUntil([&] { return LockHolder(PathsOf(scm_dir_, name_).lock) == 0; }));
  EXPECT_EQ(QueryServiceStatus(service).win32_exit_code,
            static_cast<std::uint32_t>(ErrorCode::ProcessAborted));
  EXPECT_EQ(crashes(), 2u);
  // A refused start shows as such.
  SetKnob("TESTSVC_EXECUTE", "");
  SetKnob("TESTSVC_START", "refuse");
  EXPECT_EQ(CodeOf([&] { StartService(service); }), ErrorCode::DidNotStart);
  EXPECT_EQ(QueryServiceStatus(service).win32_exit_code,
            static_cast<std::uint32_t>(ErrorCode::DidNotStart));
  EXPECT_EQ(crashes(), 2u);
}

// The program's own help, and nothing started.
TEST_F(Lifecycle, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* help : {"--help", "-h", "/?"}) {
    const auto result = RunProgram({TestServiceProgram(), help});
    EXPECT_EQ(result.status, 0) << help;
    EXPECT_THAT(result.out, HasSubstr("usage: ")) << help;
    EXPECT_THAT(result.out, HasSubstr("/SILENT")) << help;
  }
  const auto unknown = RunProgram({TestServiceProgram(), "--verbose"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("usage: "));
  EXPECT_FALSE(fs::exists(log_));  // no handler ran
  EXPECT_FALSE(fs::exists(PathsOf(scm_dir_, name_).lock));
}

// Idle connections to the control socket, as many as a user cares to open, delay nobody.
TEST_F(Lifecycle, IdleConnectionsDoNotBlockTheControlChannel) {
  Install();
  ServiceHandle service = Open();
  StartService(service);
  const std::string socket_path = PathsOf(scm_dir_, name_).socket;
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    idle.push_back(fd);
  }
  const auto query = Sc("query");
  EXPECT_EQ(query.status, 0) << query.err;
  EXPECT_THAT(query.out, HasSubstr("STATE : 4  RUNNING"));
  const auto stop = Sc("stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("STATE : 1  STOPPED"));
  for (int fd : idle) ::close(fd);
}

// A control whose sender gave up waiting (the service was stopped by a debugger or a signal
// meanwhile) lies in the socket until the service reads it; it is not carried out then, since its
// sender has already said it was not delivered. A control without a deadline, as older clients
// send it, is carried out whenever it is read.
TEST_F(Lifecycle, AControlItsSenderGaveUpOnIsNeverCarriedOutLater) {
  Install();
  ServiceHandle service = Open();
  StartService(service);
  const int pid = QueryServiceStatus(service).process_id;
  for (const Control control : {Control::Stop, Control::Pause}) {
    ASSERT_TRUE(StopProcess(pid));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { ControlService(service, control); }), ErrorCode::RequestTimeout)
        << ControlName(control);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // The dispatcher takes connections in order: the query is answered after the stale control
    // was read, and a control carried out would already show as its pending state.
    EXPECT_EQ(QueryServiceStatus(service).current_state, State::Running) << ControlName(control);
    const auto lines = LogLines();
    EXPECT_FALSE(Contains(lines, "stop main") || Contains(lines, "pause main"))
        << ControlName(control);
  }

  const std::string socket_path = PathsOf(scm_dir_, name_).socket;
  const auto send = [&](const std::string& request) {
    std::string reply;
    EXPECT_EQ(
        Exchange(socket_path, service.Entry().account_uid, request, reply, std::chrono::seconds(5)),
        ExchangeOutcome::Answered)
        << request;
    return reply;
  };
  const std::int64_t now = MonotonicMs();
  struct Case {
    std::string request;
    std::string reply_start;  // "STATUS 6" the pause is carried out; "ERROR 1053" dropped
  } cases[] = {
      {"CONTROL 2", "STATUS 6 "},
      {"CONTROL 2 BY " + std::to_string(now + 60000), "STATUS 6 "},
      {"CONTROL 2 BY " + std::to_string(now - 1), "ERROR 1053"},
      {"CONTROL 2 BY 0", "ERROR 1053"},
      {"CONTROL 2 BY", "ERROR 1052"},
      {"CONTROL 2 UNTIL 5", "ERROR 1052"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(send(c.request), ::testing::StartsWith(c.reply_start)) << c.request;
    const State state = WaitWhilePending(service, std::chrono::seconds(10)).current_state;
    EXPECT_EQ(state, c.reply_start == "STATUS 6 " ? State::Paused : State::Running) << c.request;
    if (state == State::Paused) {
      ControlService(service, Control::Continue);
      WaitWhilePending(service, std::chrono::seconds(10));
    }
  }
}

// zelk-sc gives a control the same deadline: a stop it gave up on while the service was held
// (stopped by a debugger) is dropped when the service goes on, and the service keeps running.
TEST_F(Lifecycle, AStopThatZelkScGaveUpOnIsNotCarriedOutWhenTheServiceGoesOn) {
  Install();
  ServiceHandle service = Open();
  StartService(service);
  const int pid = QueryServiceStatus(service).process_id;
  ASSERT_TRUE(StopProcess(pid));
  const auto stop = RunProgram({ZelkSc(), "--wait", "5", "stop", name_});
  EXPECT_EQ(stop.status, 1) << stop.out;
  EXPECT_THAT(stop.err, HasSubstr("FAILED 1053")) << stop.err;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Answered after the stale stop was read: a stop carried out would show as its pending state.
  EXPECT_EQ(QueryServiceStatus(service).current_state, State::Running);
  EXPECT_FALSE(Contains(LogLines(), "stop main"));
  const auto query = Sc("query");
  EXPECT_THAT(query.out, HasSubstr("STATE : 4  RUNNING"));
}

// The process is gone or in the kernel's last steps of its exit: the service manager sees the end
// when the kernel drops the process's lock, which it does after the process's memory is gone but a
// moment before /proc shows it as ended.
bool Ended(int pid) {
  return WaitUntil([&] { return ProcessGone(pid); }, std::chrono::seconds(5));
}

// A stop that does not end within the deadline, wherever the process hangs (in the service's stop
// handler, or after Run has returned), ends the process: it reports what its threads wait for and
// records its end as timed out. Until the process is gone the service reads as stopping, a start
// is refused with that reason, and zelk-sc stop says STOPPED only once the process has ended.
TEST_F(Lifecycle, AStopThatRunsOutOfTimeEndsTheProcessWhichReadsAsStoppingUntilItIsGone) {
  Install();
  constexpr auto kDeadline = std::chrono::seconds(3);
  SetKnob("TESTSVC_DEADLINE_MS", std::to_string(kDeadline.count() * 1000));
  struct Case {
    const char* hang;
    const char* stopBy;  // "zelk-sc", "SIGTERM", "control"
  } cases[] = {{"stop", "zelk-sc"}, {"stop", "SIGTERM"}, {"exit", "control"}, {"exit", "zelk-sc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hang) + ", " + c.stopBy);
    SetKnob("TESTSVC_HANG", c.hang);
    std::error_code ec;
    fs::remove(log_, ec);
    ServiceHandle service = Open();
    StartService(service);
    const int pid = QueryServiceStatus(service).process_id;
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(c.stopBy) == "zelk-sc") {
      const auto stop = Sc("stop");
      EXPECT_TRUE(Ended(pid)) << "STOPPED was said while the process lives";
      EXPECT_EQ(stop.status, 0) << stop.err;
      EXPECT_THAT(stop.out, HasSubstr("STATE : 1  STOPPED"));
    } else {
      if (std::string(c.stopBy) == "SIGTERM") {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        // The signal is taken a moment later.
        ASSERT_TRUE(
            WaitUntil([&] { return QueryServiceStatus(service).current_state != State::Running; }));
      } else {
        ControlService(service, Control::Stop);
      }
      bool refused = false;
      EXPECT_TRUE(WaitUntil([&] {
        const ServiceStatus status = QueryServiceStatus(service);
        if (status.current_state != State::StopPending) {
          EXPECT_EQ(status.current_state, State::Stopped);
          EXPECT_TRUE(Ended(pid)) << "STOPPED was said while the process lives";
          return true;
        }
        EXPECT_EQ(status.process_id, pid);
        if (!refused) {
          const auto start = Sc("start");
          EXPECT_EQ(start.status, 1);
          EXPECT_THAT(start.err, HasSubstr("FAILED 1056"));
          EXPECT_THAT(start.err,
                      HasSubstr("process " + std::to_string(pid) + " is still stopping"));
          refused = true;
        }
        return false;
      }));
      EXPECT_TRUE(refused);
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, kDeadline - std::chrono::milliseconds(100));
    EXPECT_LT(took, kDeadline + std::chrono::seconds(10));
    const auto query = Sc("query");
    EXPECT_THAT(query.out, HasSubstr("STATE : 1  STOPPED"));
    EXPECT_THAT(query.out, HasSubstr("WIN32_EXIT_CODE : 1053"));
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("report: main thread", 0) == 0 &&
             line.find("waits in poll for a pipe") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    // Nothing of the process is left: a new start works.
    SetKnob("TESTSVC_HANG", "");
    StartService(service);
    EXPECT_EQ(Sc("stop").status, 0);
  }
}

TEST_F(Lifecycle, StopSignalsStopTheService) {
  Install();
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceHandle service = Open();
    StartService(service);
    const int pid = QueryServiceStatus(service).process_id;
    const auto before = LogLines();
    const auto stops_before = std::count(before.begin(), before.end(), "stop main");
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_TRUE(WaitUntil([&] {
      return QueryServiceStatus(service).current_state == State::Stopped;
    })) << sig;
    const auto lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop main"), stops_before + 1) << sig;
  }
}

TEST_F(Lifecycle, PauseIsRefusedWhereNotAccepted) {
  SetKnob("TESTSVC_ALLOW_PAUSE", "0");
  Install();
  ServiceHandle service = Open();
  EXPECT_EQ(service.Entry().controls_accepted, kAcceptStop);
  StartService(service);
  EXPECT_EQ(QueryServiceStatus(service).controls_accepted, kAcceptStop);
  EXPECT_EQ(CodeOf([&] { ControlService(service, Control::Pause); }),
            ErrorCode::InvalidServiceControl);
  const auto result = Sc("pause");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("FAILED 1052"));
  EXPECT_EQ(QueryServiceStatus(service).current_state, State::Running);
  EXPECT_FALSE(Contains(LogLines(), "pause main"));
}

TEST_F(Lifecycle, AHandlerThatRefusesReturnsToThePreviousState) {
  SetKnob("TESTSVC_REFUSE_PAUSE", "1");
  Install();
  StartService(Open());
  const auto result = Sc("pause");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("did not pause"));
  EXPECT_THAT(result.out, HasSubstr("STATE : 4  RUNNING"));
  EXPECT_TRUE(Contains(LogLines(), "pause main"));
}

// A start that waits on something (the gate stands for a database that does not answer) is
// stopped by a stop request or a signal: the start is told, gives up, and the process ends.
TEST_F(Lifecycle, AStopDuringTheStartIsHonoured) {
  const std::string gate = dir_ + "/gate";  // never opened
  SetKnob("TESTSVC_START_GATE", gate);
  Install();
  ServiceHandle service = Open();
  struct Case {
    const char* how;
    const char* start_anyway;
    const char* handlers;  // what ran after the start gave up
  } cases[] = {{"zelk-sc", "0", ""}, {"SIGTERM", "0", ""}, {"SIGTERM", "1", "stop main"}};
  for (const auto& c : cases) {
    SetKnob("TESTSVC_START_ANYWAY", c.start_anyway);
    std::filesystem::remove(log_);
    StartService(service, StartUntil::Taken);
    ASSERT_TRUE(WaitUntil([&] { return Contains(LogLines(), "start main"); }));
    const ServiceStatus pending = QueryServiceStatus(service);
    EXPECT_EQ(pending.current_state, State::StartPending);
    EXPECT_EQ(pending.controls_accepted, kAcceptStop);
    if (std::string(c.how) == "zelk-sc") {
      const auto stop = Sc("stop");
      EXPECT_EQ(stop.status, 0) << stop.err;
      EXPECT_THAT(stop.out, HasSubstr("STATE : 1  STOPPED"));
    } else {
      ASSERT_EQ(::kill(pending.process_id, SIGTERM), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return LockHolder(PathsOf(scm_dir_, name_).lock) == 0; })) << c.how;
    const ServiceStatus stopped = QueryServiceStatus(service);
    EXPECT_EQ(stopped.current_state, State::Stopped) << c.how;
    EXPECT_EQ(stopped.win32_exit_code, 0u) << c.how;  // a stop, not a failure
    const auto lines = LogLines();
    EXPECT_TRUE(Contains(lines, "start cancelled main")) << c.how;
    EXPECT_EQ(Contains(lines, "stop main"), std::string(c.handlers) == "stop main") << c.how;
  }
}

// A start that returns once the service's process has taken it, as the settings page asks for:
// the state is still pending, and how the start ends shows in the status later. zelk-sc, which
// waits for the outcome, still sees the refusal.
TEST_F(Lifecycle, AStartReturnsOnceTakenAndTheOutcomeShowsLater) {
  const std::string gate = dir_ + "/gate";
  SetKnob("TESTSVC_START_GATE", gate);
  Install();
  ServiceHandle service = Open();
  struct Case {
    const char* mode;
    State outcome;
  } cases[] = {{"ok", State::Running}, {"refuse", State::Stopped}, {"crash", State::Stopped}};
  for (const auto& c : cases) {
    SetKnob("TESTSVC_START", c.mode);
    std::filesystem::remove(gate);
    StartService(service, StartUntil::Taken);  // returns although ServiceStart waits at the gate
    EXPECT_EQ(QueryServiceStatus(service).current_state, State::StartPending) << c.mode;
    EXPECT_EQ(CodeOf([&] { StartService(service, StartUntil::Taken); }), ErrorCode::AlreadyRunning)
        << c.mode;
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(WaitUntil([&] {
      const State state = QueryServiceStatus(service).current_state;
      return state == c.outcome && (state == State::Stopped || !IsPending(state));
    })) << c.mode;
    if (c.outcome == State::Running) {
      ControlService(service, Control::Stop);
      EXPECT_EQ(WaitWhilePending(service, std::chrono::seconds(10)).current_state, State::Stopped);
    }
  }
  SetKnob("TESTSVC_START", "refuse");
  const auto result = Sc("start");  // the gate is open: the refusal comes at once
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("FAILED 1066"));
}

// A started service gets the environment systemd would give it, whatever the starter's shell
// holds: a fixed PATH and LANG, its account's HOME, USER and LOGNAME, and what its entry records.
TEST_F(Lifecycle, AStartedServiceGetsACleanEnvironment) {
  Install();
  const std::string out = dir_ + "/service.env";
  SetKnob("TESTSVC_ENV_OUT", out);
  ::setenv("PGSSLMODE", "require", 1);
  ::setenv("TZ", "MSK-3", 1);
  ::setenv("ZELK_REGISTRY", (dir_ + "/other.reg").c_str(), 1);  // the entry's own stays
  StartService(Open());
  ::unsetenv("PGSSLMODE");
  ::unsetenv("TZ");
  ::setenv("ZELK_REGISTRY", hive_.c_str(), 1);
  std::map<std::string, std::string> env;
  std::istringstream in(ReadFile(out));
  for (std::string line; std::getline(in, line);) {
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(env.count("PGSSLMODE"), 0u);
  EXPECT_EQ(env.count("TZ"), 0u);
  EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["ZELK_REGISTRY"], hive_);
  EXPECT_EQ(env["ZELK_SCM_DIR"], scm_dir_);
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    EXPECT_EQ(env["HOME"], pw->pw_dir);
    EXPECT_EQ(env["USER"], pw->pw_name);
    EXPECT_EQ(env["LOGNAME"], pw->pw_name);
  }
}

TEST_F(Lifecycle, UnknownServicesAndBadCommandLines) {
  Install();
  const auto unknown = RunProgram({ZelkSc(), "query", "NoSuchService"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "[SC] OpenService FAILED 1060: The specified service does not exist as an installed "
            "service.\n");
  EXPECT_TRUE(unknown.out.empty());

  const auto traversal = RunProgram({ZelkSc(), "start", "../services/zelktestservice"});
  EXPECT_EQ(traversal.status, 1);
  EXPECT_THAT(traversal.err, HasSubstr("FAILED 123"));

  const auto not_running = Sc("stop");
  EXPECT_EQ(not_running.status, 1);
  EXPECT_THAT(not_running.err, HasSubstr("FAILED 1062: The service has not been started."));

  for (const std::vector<std::string>& bad : {std::vector<std::string>{ZelkSc()},
                                              {ZelkSc(), "query"},
                                              {ZelkSc(), "restart", name_},
                                              {ZelkSc(), "--wait", "x", "query", name_}}) {
    EXPECT_EQ(RunProgram(bad).status, 2);
  }
  // Names compare without regard to case.
  EXPECT_THAT(RunProgram({ZelkSc(), "query", "zelktestservice"}).out,
              HasSubstr("STATE : 1  STOPPED"));

  EXPECT_EQ(CodeOf([&] { OpenSCManager(dir_ + "/none"); }), ErrorCode::DatabaseDoesNotExist);
  const auto no_database = RunProgram({ZelkSc(), "query", name_}, {{"ZELK_SCM_DIR", dir_ + "/x"}});
  EXPECT_EQ(no_database.status, 1);
  EXPECT_THAT(no_database.err, HasSubstr("OpenSCManager FAILED 1065"));
}

TEST_F(Lifecycle, AMissingProgramIsReported) {
  CreateDatabase(scm_dir_);
  AddEntry(scm_dir_, ServiceEntry{name_, "gone", dir_ + "/no-such-program", kAcceptStop});
  EXPECT_EQ(CodeOf([&] { StartService(Open()); }), ErrorCode::FileNotFound);
  EXPECT_EQ(QueryState(), State::Stopped);
}

// Run in a terminal or by systemd: the program is the service in the foreground.
TEST_F(Lifecycle, ForegroundRunWithSystemdNotification) {
  // A notification socket like systemd's.
  const std::string notify_path = dir_ + "/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, notify_path.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto receive = [&] {
    char buffer[256];
    timeval tv{10, 0};
    ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const ssize_t n = ::recv(notify, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    const std::string program = TestServiceProgram();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_THAT(receive(), HasSubstr("READY=1"));
  Install();  // a foreground service need not be installed to run; installed, it can be queried
  EXPECT_EQ(QueryState(), State::Running);

  // A second instance of the same service refuses to run.
  const auto second = RunProgram({TestServiceProgram()});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("already running"));
  EXPECT_EQ(QueryState(), State::Running);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_THAT(receive(), HasSubstr("STOPPING=1"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(QueryState(), State::Stopped);
  ::close(notify);
}

// Runs `body` in a child process with another identity; returns its exit status.
int AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
           const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      _exit(100);
    }
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// The error code a client call raises in the child, as its exit status (0: no error).
int ExitCode(const std::function<void()>& call) {
  try {
    call();
    return 0;
  } catch (const ServiceError& e) {
    return static_cast<int>(e.code()) & 0xff;
  }
}

constexpr int kDenied = static_cast<int>(ErrorCode::AccessDenied);

// A system account made for these tests, as scripts/install makes the services' one.
class Accounts : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // An account of this test's own: ctest runs the tests of the suite at once, in processes of
    // their own, and one must not remove the account that another still runs as.
    account_ = "zelksvc" + std::to_string(::getpid());
    RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                account_});
    const passwd* pw = ::getpwnam(account_.c_str());
    ASSERT_NE(pw, nullptr) << "useradd failed";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The account reaches the test's folder and writes the test service's event lines.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(log_).flush();
    fs::permissions(log_, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec));
  }
  void TearDown() override {
    ServiceTest::TearDown();
    if (!account_.empty()) RunProgram({"/usr/sbin/userdel", account_});
  }
  std::string account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

int ProcessUid(int pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      int real = -1, effective = -2;
      fields >> real >> effective;
      return real == effective ? real : -1;
    }
  }
  return -1;
}

TEST_F(Accounts, TheServiceRunsAsItsAccountAndOnlyItAndRootControlIt) {
  const auto installed =
      RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT", "/ACCOUNT=" + account_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const ServicePaths paths = PathsOf(scm_dir_, name_);
  EXPECT_EQ(Open().Entry().account_uid, uid_);
  EXPECT_EQ(fs::status(paths.run).permissions(), static_cast<fs::perms>(0755));

  StartService(Open());  // by root
  const int pid = QueryServiceStatus(Open()).process_id;
  EXPECT_EQ(ProcessUid(pid), static_cast<int>(uid_));
  struct stat st {};
  ASSERT_EQ(::stat(paths.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, uid_);

  // Another user is refused everything with 5, a start too; zelk-sc says so.
  EXPECT_EQ(AsUser(65534, 65534, {},
                   [&] {
                     auto service = OpenService(OpenSCManager(), name_);
                     if (ExitCode([&] { QueryServiceStatus(service); }) != kDenied) return 1;
                     if (ExitCode([&] { ControlService(service, Control::Stop); }) != kDenied)
                       return 2;
                     return 0;
                   }),
            0);
  // zelk-sc run by another user: its exit status and standard error.
  const std::string out = dir_ + "/sc.out";
  std::ofstream(out).flush();
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  auto sc_as_nobody = [&](const char* command) {
    const int status = AsUser(65534, 65534, {}, [&] {
      const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) return 3;
      ::dup2(fd, 2);
      const std::string sc = ZelkSc();
      ::execl(sc.c_str(), sc.c_str(), command, name_.c_str(), static_cast<char*>(nullptr));
      return 4;
    });
    return std::to_string(status) + " " + ReadFile(out);
  };
  EXPECT_EQ(sc_as_nobody("stop"), "1 [SC] OpenService FAILED 5: Access is denied.\n");
  // A member of the account's group (an operator) reads the status but controls nothing.
  EXPECT_EQ(AsUser(65534, 65534, {gid_},
                   [&] {
                     auto service = OpenService(OpenSCManager(), name_);
                     if (QueryServiceStatus(service).current_state != State::Running) return 1;
                     if (ExitCode([&] { ControlService(service, Control::Pause); }) != kDenied)
                       return 2;
                     return 0;
                   }),
            0);
  EXPECT_EQ(QueryState(), State::Running);

  // The account itself stops it, and starts it as itself.
  EXPECT_EQ(AsUser(uid_, gid_, {},
                   [&] {
                     auto service = OpenService(OpenSCManager(), name_);
                     ControlService(service, Control::Stop);
                     if (WaitWhilePending(service, std::chrono::seconds(20)).current_state !=
                         State::Stopped) {
                       return 1;
                     }
                     StartService(service);
                     return 0;
                   }),
            0);
  EXPECT_EQ(QueryState(), State::Running);
  EXPECT_EQ(ProcessUid(QueryServiceStatus(Open()).process_id), static_cast<int>(uid_));
  // Stopped or not, a start by another user is refused with 5 rather than tried.
  ControlService(Open(), Control::Stop);
  WaitWhilePending(Open(), std::chrono::seconds(20));
  EXPECT_EQ(
      AsUser(65534, 65534, {gid_},
             [&] { return ExitCode([&] { StartService(OpenService(OpenSCManager(), name_)); }); }),
      kDenied);
  EXPECT_EQ(sc_as_nobody("start"), "1 [SC] OpenService FAILED 5: Access is denied.\n");
  EXPECT_EQ(QueryState(), State::Stopped);
}

// Where systemd runs, the installed entry names the unit: a start goes through systemctl, and
// the status and controls reach the very process systemd runs. A stand-in for systemctl records
// what it was asked and starts the program as systemd would.
TEST_F(Lifecycle, AServiceUnderSystemdIsStartedBySystemdAndControlledDirectly) {
  const std::string systemctl = dir_ + "/systemctl";
  const std::string args = dir_ + "/systemctl.args";
  const std::string started_pid = dir_ + "/started.pid";
  std::ofstream(systemctl) << "#!/bin/sh\n"
                           << "echo \"$*\" >>" << args << "\n"
                           << "[ \"$1\" = start ] || exit 1\n"
                           << "( exec " << TestServiceProgram()
                           << " </dev/null >/dev/null 2>&1 ) &\n"
                           << "echo $! >" << started_pid << "\n";
  fs::permissions(systemctl, fs::perms::owner_all);
  ::setenv("ZELK_SYSTEMCTL", systemctl.c_str(), 1);
  const auto installed =
      RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT", "/UNIT=zelktest.service"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  ServiceHandle service = Open();
  EXPECT_EQ(service.Entry().unit, "zelktest.service");

  StartService(service);
  EXPECT_EQ(ReadFile(args), "start --no-block --no-ask-password zelktest.service\n");
  const ServiceStatus running = QueryServiceStatus(service);
  EXPECT_EQ(running.current_state, State::Running);
  EXPECT_EQ(std::to_string(running.process_id) + "\n", ReadFile(started_pid));
  // No second copy: neither systemctl nor a process of our own is asked for one.
  EXPECT_EQ(CodeOf([&] { StartService(service); }), ErrorCode::AlreadyRunning);
  EXPECT_EQ(ReadFile(args), "start --no-block --no-ask-password zelktest.service\n");
  const auto stop = Sc("stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("STATE : 1  STOPPED"));

  // A refused start is reported with its reason, as for a start of our own.
  SetKnob("TESTSVC_START", "refuse");
  const auto refused = Sc("start");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("FAILED 1066: The service did not start. Reason: the "
                                     "database does not answer"));
  // systemctl's refusal for want of rights is error 5.
  std::ofstream(systemctl, std::ios::trunc) << "#!/bin/sh\nexit 4\n";
  EXPECT_EQ(CodeOf([&] { StartService(service); }), ErrorCode::AccessDenied);
}

}  // namespace

// Root acts on the entries and reads the run folder, which the account may change: an entry that
// is not root's is refused, and whatever the account puts in place of the record or the lock
// neither hangs nor misleads root's tools.
TEST_F(Accounts, RootIsNotSteeredByWhatTheAccountOwns) {
  const auto installed =
      RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT", "/ACCOUNT=" + account_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const ServicePaths paths = PathsOf(scm_dir_, name_);
  struct stat st {};
  ASSERT_EQ(::stat(paths.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Open().Entry().account_uid, uid_);

  // A FIFO as the record, then as the lock: a query answers at once, the service stopped.
  for (const std::string& file : {paths.state, paths.lock}) {
    ::unlink(file.c_str());
    ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    ASSERT_EQ(::chown(file.c_str(), uid_, gid_), 0);
    const auto query = RunProgram({ZelkSc(), "query", name_});
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_THAT(query.out, HasSubstr("STATE : 1  STOPPED"));
    ::unlink(file.c_str());
  }
  // A link as the record is not followed.
  ASSERT_EQ(::symlink("/etc/shadow", paths.state.c_str()), 0);
  EXPECT_EQ(QueryServiceStatus(Open()).win32_exit_code, 0u);
  ::unlink(paths.state.c_str());

  // An entry of the account's, which names a unit, is not acted on by root.
  {
    std::ofstream entry(paths.entry, std::ios::app);
    entry << "Unit=rescue.target\n";
  }
  ASSERT_EQ(::chown(paths.entry.c_str(), uid_, gid_), 0);
  const std::string systemctl = dir_ + "/systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >>" << dir_ << "/systemctl.args\n";
  fs::permissions(systemctl, fs::perms::owner_all);
  const auto start = RunProgram({ZelkSc(), "start", name_}, {{"ZELK_SYSTEMCTL", systemctl}});
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err, HasSubstr("not root"));
  EXPECT_FALSE(fs::exists(dir_ + "/systemctl.args"));
  EXPECT_EQ(CodeOf([&] { Open(); }), ErrorCode::AccessDenied);
  // Root still removes it, and installs the service afresh.
  EXPECT_EQ(RunProgram({TestServiceProgram(), "/UNINSTALL", "/SILENT"}).status, 0);
  EXPECT_FALSE(fs::exists(paths.entry));
}

// A service run by hand by root runs as its recorded account: what it leaves is the account's, and
// the next start as the account works.
TEST_F(Accounts, ARootRunByHandRunsAsTheAccountAndLaterStartsWork) {
  const auto installed =
      RunProgram({TestServiceProgram(), "/INSTALL", "/SILENT", "/ACCOUNT=" + account_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const ServicePaths paths = PathsOf(scm_dir_, name_);
  const std::string out = dir_ + "/service.env";
  std::ofstream(out).flush();
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);

  // A refused start ends the run at once, with the lock, the record and its lines written. The
  // run has the account's environment, nothing of root's shell.
  SetKnob("TESTSVC_START", "refuse");
  SetKnob("TESTSVC_ENV_OUT", out);
  const auto run =
      RunProgram({TestServiceProgram()}, {{"PGSSLMODE", "require"}, {"HOME", "/root"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("did not start"));
  for (const std::string& file : {paths.lock, paths.state}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, uid_) << file;
  }
  const std::string environment = ReadFile(out);
  EXPECT_THAT(environment, HasSubstr("USER=" + account_));
  EXPECT_THAT(environment, HasSubstr("HOME=" + std::string(::getpwnam(account_.c_str())->pw_dir)));
  EXPECT_THAT(environment, ::testing::Not(HasSubstr("PGSSLMODE")));
  EXPECT_THAT(environment, ::testing::Not(HasSubstr("HOME=/root")));

  SetKnob("TESTSVC_START", "");
  StartService(Open());
  EXPECT_EQ(ProcessUid(QueryServiceStatus(Open()).process_id), static_cast<int>(uid_));
}

}  // namespace zelk::svc::test
