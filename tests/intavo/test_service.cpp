// The intavo program as a service, through zelk-sc, against a database of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "../support/process.h"
#include "base/codepage/codepage.h"
#include "common/uZelkExport_Constants.h"
#include "fixture.h"
#include "holder.h"
#include "platform/registry/registry.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;

struct Result {
  int status = -1;
  std::string out;
};

// Runs a program to its end; standard output and error together in `out`.
Result RunProgram(const std::vector<std::string>& argv, const std::string& output_file) {
  const pid_t pid = test::SpawnWithOutputFile(argv, output_file);
  Result result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = ReadFile(output_file);
  return result;
}

class IntavoServiceTest : public ::testing::Test {
 protected:
  IntavoServiceTest() {
    for (const std::string& folder : {sharing_, import_}) {
      std::filesystem::create_directories(folder);
    }
  }

  ~IntavoServiceTest() override {
    // Never leave a service of this test running.
    if (Exists(dir_ / "scm")) Sc("stop");
  }

  // The settings of a test installation: its own folders and the test's database.
  void Configure(const std::string& server) {
    auto registry = hive_.Open(DBServerKey);
    registry->WriteString("ServerNameWeb", server);
    // Stored without the "/": the service adds one to each.
    registry->WriteString("FolderSharing", sharing_.substr(0, sharing_.size() - 1));
    registry->WriteString("FolderWebImport", import_.substr(0, import_.size() - 1));
    registry->WriteString("FolderWebInSrvc", logs_);
    registry->WriteInteger("SharingQuietPeriod", 1);
  }

  Result Intavo(const std::string& command) {
    return RunProgram({std::string(ZELK_BIN_DIR) + "/intavo", command, "/SILENT"},
                      dir_ / "out.txt");
  }
  Result Sc(const std::string& command) {
    return RunProgram(
        {std::string(ZELK_BIN_DIR) + "/zelk-sc", "--wait", "60", command, "srvIntavo"},
        dir_ / "sc.txt");
  }

  // The lines of the day's log (there is one file unless the test ran over midnight: then both).
  std::vector<std::string> LogLines() const {
    std::vector<std::string> files;
    if (Exists(logs_)) {
      for (const auto& e : std::filesystem::directory_iterator(logs_)) {
        files.push_back(e.path().string());
      }
    }
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      // "…_dd.mm.yyyy.log": by year, month, day.
      const auto key = [](const std::string& f) {
        const std::string d = f.substr(f.size() - 14, 10);
        return d.substr(6, 4) + d.substr(3, 2) + d.substr(0, 2);
      };
      return key(a) < key(b);
    });
    std::vector<std::string> lines;
    for (const std::string& file : files) {
      const std::string text = cp::Cp1251ToUtf8(ReadFile(file));
      std::size_t start = 0;
      for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        // Without the time stamp "[hh:mm:ss.zzz] ".
        lines.push_back(text.substr(start + 15, end - start - 15));
      }
    }
    return lines;
  }
  bool Logged(const std::string& line) const {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string Events() const { return ReadFile(dir_ / "events.log"); }

  test::TempDir dir_;
  test::TempHive hive_{dir_};
  test::ScopedEnv scm_{"ZELK_SCM_DIR", dir_ / "scm"};
  test::ScopedEnv events_{"ZELK_EVENTLOG", dir_ / "events.log"};
  std::string sharing_ = dir_ / "Sharing/";
  std::string import_ = dir_ / "Import/";
  std::string logs_ = dir_ / "Logs";
};

TEST_F(IntavoServiceTest, RunsMovesFinishedZipsAndStopsCleanly) {
  test::PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  Configure(db.ServerName());

  // Install: the service with its description.
  const Result installed = Intavo("/INSTALL");
  ASSERT_EQ(installed.status, 0) << installed.out;
  {
    reg::Registry registry(reg::Access::Read, hive_.path());
    ASSERT_TRUE(registry.OpenKey("System\\ControlSet001\\Services\\srvIntavo", false));
    EXPECT_EQ(registry.ReadString("Description"),
              "Zelk Web In Srvc - Data import from OC to Web from xml-files received by e-mail");
    EXPECT_EQ(registry.ReadString("DisplayName"), "Intavo");
  }

  // Start: the log tells the connection and the database version.
  const Result started = Sc("start");
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_TRUE(WaitUntil([&] { return Logged("Folder log = " + logs_); }));
  const std::vector<std::string> expected_start = {
      "",
      "",
      "Utility \"Zelk Web In Srvc\" started...",
      "Connection: ok",
      "Database zelk verion = 1.0.0",
      "Username = VANTRIMQUOSHEL",
      "Server = " + db.ServerName(),
      "Schema = ZELK",
      "Home = 0",
  };
  auto lines = LogLines();
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_start.size()),
            expected_start);
  EXPECT_TRUE(Logged("Folder import = " + import_));
  EXPECT_TRUE(Logged("Folder sharing = " + sharing_));
  EXPECT_TRUE(Logged("Service file = " + std::string(ZELK_BIN_DIR) + "/intavo"));

  // A finished zip moves within two seconds after the quiet period (SharingQuietPeriod, 1 s
  // here); one still being written stays.
  WriteFile(sharing_ + "ZelkOCClientList_done.zip", "PK\3\4 whole");
  const std::string done_line = sharing_ + "ZelkOCClientList_done.zip moved to folder " + import_ +
                                "ZelkOCClientList_done.zip";
  EXPECT_TRUE(WaitUntil([&] { return Logged(done_line); }, 3s));
  EXPECT_FALSE(Exists(sharing_ + "ZelkOCClientList_done.zip"));
  // The watch stands once a zip has moved: a writer that opens a zip now is seen.
  test::FileHolder writer(sharing_ + "ZelkOCClientList_writing.zip", test::Hold::Write);
  WriteFile(sharing_ + "ZelkOCClientList_marker.zip", "PK\3\4 marker");
  ASSERT_TRUE(WaitUntil([&] {
    return Logged(sharing_ + "ZelkOCClientList_marker.zip moved to folder " + import_ +
                  "ZelkOCClientList_marker.zip");
  }));
  EXPECT_TRUE(Exists(sharing_ + "ZelkOCClientList_writing.zip"));
  writer.Release();
  EXPECT_TRUE(WaitUntil([&] {
    return Logged(sharing_ + "ZelkOCClientList_writing.zip moved to folder " + import_ +
                  "ZelkOCClientList_writing.zip");
  }));

  // Stop: both threads end, then the finish line, and the process ends.
  const Result stopped = Sc("stop");
  ASSERT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_NE(stopped.out.find("STOPPED"), std::string::npos) << stopped.out;
  lines = LogLines();
  EXPECT_EQ(lines.back(), "Utility \"Zelk Web In Srvc\" finished...");
  EXPECT_TRUE(WaitUntil([&] { return Events().find("UnInit...") != std::string::npos; }));
  const std::string events = Events();
  EXPECT_NE(
      events.find("Zelk Web In Srvc\tinformation\t1\t0\tUtility \"Zelk Web In Srvc\" Init..."),
      std::string::npos)
      << events;

  const Result removed = Intavo("/UNINSTALL");
  EXPECT_EQ(removed.status, 0) << removed.out;
}

TEST_F(IntavoServiceTest, AStartWithTheDatabaseDownFailsAndLogsTheServersError) {
  test::PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  // Nothing listens on port 1.
  Configure("host=127.0.0.1 port=1 dbname=web connect_timeout=5");
  ASSERT_EQ(Intavo("/INSTALL").status, 0);

  const Result started = Sc("start");
  EXPECT_NE(started.status, 0) << started.out;
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "Utility \"Zelk Web In Srvc\" started...");
  EXPECT_EQ(lines[3].rfind("Error: ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("Connection refused"), std::string::npos) << lines[3];
  EXPECT_NE(Sc("query").out.find("STOPPED"), std::string::npos);
}

TEST_F(IntavoServiceTest, ALogThatCannotBeOpenedFailsTheStartWithAnEventLogEntry) {
  WriteFile(dir_ / "plain", "");
  Configure("host=127.0.0.1 port=1 dbname=web");
  hive_.Open(DBServerKey)->WriteString("FolderWebInSrvc", dir_ / "plain/Logs");
  ASSERT_EQ(Intavo("/INSTALL").status, 0);

  EXPECT_NE(Sc("start").status, 0);
  const std::string events = Events();
  EXPECT_NE(events.find("\terror\t2\t0\tError. Init on \"Zelk Web In Srvc\": Error. Creating "
                        "journal file. "),
            std::string::npos)
      << events;
}

// Run by hand in the foreground, a start that fails says why on standard error, where the person
// who ran it looks, and not only in a journal or event log that may go nowhere.
TEST_F(IntavoServiceTest, AFailedStartInTheForegroundSaysWhyOnStandardError) {
  WriteFile(dir_ / "plain", "");
  struct Case {
    const char* what;
    std::string logs;
    std::string reason;
  };
  const Case cases[] = {
      {"LogCannotBeOpened", dir_ / "plain/Logs", "Error. Creating journal file. "},
      {"DatabaseDown", logs_, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("host=127.0.0.1 port=1 dbname=web connect_timeout=5");
    hive_.Open(DBServerKey)->WriteString("FolderWebInSrvc", c.logs);
    const Result run = RunProgram({std::string(ZELK_BIN_DIR) + "/intavo"}, dir_ / "fg.txt");
    EXPECT_EQ(run.status, 1) << run.out;
    const std::size_t failed = run.out.find("srvIntavo: The service did not start. Reason: ");
    ASSERT_NE(failed, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.reason, failed), std::string::npos) << run.out;
  }
}

// A database that accepts the connection and never answers (a server hung, or a link that drops
// everything after the handshake): a stop asked for while the start waits on it is honoured when
// that wait ends, well within the service manager's wait, and the journal says what was given up.
TEST_F(IntavoServiceTest, AStopDuringAStartThatWaitsOnASilentDatabaseEndsIt) {
  const test::SilentListener silent;
  const std::string server =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=web connect_timeout=10";
  Configure(server);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string program = std::string(ZELK_BIN_DIR) + "/intavo";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  // The start is waiting on the database once its first lines are written.
  EXPECT_TRUE(WaitUntil([&] { return Logged("Utility \"Zelk Web In Srvc\" started..."); }, 20s));
  EXPECT_FALSE(ended()) << "the start did not wait";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const bool in_time = WaitUntil(ended, 30s);
  if (!in_time) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(in_time) << "still running 30 s after SIGTERM";

  const auto lines = LogLines();
  EXPECT_EQ(lines.back(), "Start abandoned: a stop was asked while connecting to the database " +
                              server + "; the service does not start")
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(Logged("Connection: ok"));
}

}  // namespace
}  // namespace zelk
