// The dravex program as a service: installed, started, paused, continued and stopped through
// zelk-sc with a private registry and service folder, and refusing to start on a bad setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "../remote/centre_process.h"
#include "../support/net.h"
#include "../support/pgtest.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/timefmt.h"
#include "common/uZelkExport_Constants.h"
#include "fixture.h"
#include "platform/registry/registry.h"
#include "platform/service/database.h"
#include "platform/service/host.h"

namespace zelk::dravex_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDBServer(DBServerKey);
const std::string kSchedule(WebScheduleKey);
const std::string kName = "DravexService";

std::string Dravex() {
  return std::string(ZELK_BIN_DIR) + "/dravex";
}
std::string ZelkSc() {
  return std::string(ZELK_BIN_DIR) + "/zelk-sc";
}

class DravexProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = dir_.string() + "/HKLM.reg";
    scm_ = dir_.string() + "/services";
    logs_ = dir_.string() + "/logs";
    ::setenv("ZELK_REGISTRY", hive_.c_str(), 1);
    ::setenv("ZELK_SCM_DIR", scm_.c_str(), 1);
    ::setenv("ZELK_EVENTLOG", (dir_.string() + "/events.log").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    SetString(hive_, kDBServer, "FolderOutWeb", logs_);
    // No run becomes due while the test controls the service: a day's period, no start run.
    SetInteger(hive_, kSchedule, "IsAutoStart", 0);
    SetInteger(hive_, kSchedule, "ScheduleType", 1);
    SetString(hive_, kSchedule, "TimeList", "");
    SetInteger(hive_, kSchedule, "RepeatEveryTimeHMS", 2);
    SetInteger(hive_, kDBServer, "IntervalWeb", 24);
    SetInteger(hive_, kDBServer, "UrgentRepeatTime", 24);
    SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 2);
  }

  void TearDown() override {
    // Only a process that holds this test's own service lock: one the test started.
    const std::string lock = svc::PathsOf(scm_, kName).lock;
    if (const int pid = svc::LockHolder(lock); pid > 0) {
      ::kill(pid, SIGKILL);
      WaitUntil([&] { return svc::LockHolder(lock) == 0; });
    }
  }

  ProgramResult Sc(const std::string& command) { return RunProgram({ZelkSc(), command, kName}); }

  // Every journal file of the folder, which must be named "Zelk Web Out_dd.mm.yyyy.log" (its
  // folders are not journals).
  std::vector<std::string> Journal() const {
    std::vector<std::string> texts;
    if (!fs::exists(logs_)) return texts;
    static const std::regex name(R"(Zelk Web Out_\d\d\.\d\d\.\d{4}\.log)");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logs_))
      if (!entry.is_directory()) files.push_back(entry.path());  // "state": the service's memory
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
      for (auto& text : JournalTexts(file.string())) texts.push_back(std::move(text));
    }
    return texts;
  }

  // An HTTP emitent at `port` with one pending lost-card request (its id is returned), and dravex
  // installed and started against `db` with an urgent run every 2 s.
  std::string StartWithOneLostCard(test::PgTestDatabase& db, int owner, int port) {
    const std::string e = *db.Scalar(
        "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
        "use_http, http_server, http_port) VALUES (" +
        std::to_string(owner) + ", 1, 0, 1, '127.0.0.1', " + std::to_string(port) +
        ") RETURNING emitent_id_web");
    const std::string c = *db.Scalar(
        "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name) VALUES (" + e +
        ", " + std::to_string(owner * 100 + 1) + ", 1, 'C') RETURNING client_id_web");
    const std::string r = *db.Scalar(
        "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) VALUES "
        "(" +
        e + ", " + c + ", '78') RETURNING request_id");
    SetString(hive_, kDBServer, "ServerNameWeb", db.ServerName());
    SetString(hive_, kDBServer, "FolderWebExport", dir_.string() + "/export");
    SetInteger(hive_, kDBServer, "WebExtendedLogs", 1);
    SetInteger(hive_, kDBServer, "UrgentRepeatTime", 2);
    SetInteger(hive_, kDBServer, "UrgentRepeatTimeHMS", 0);
    EXPECT_EQ(RunProgram({Dravex(), "/INSTALL", "/SILENT"}).status, 0);
    EXPECT_EQ(Sc("start").status, 0);
    return r;
  }

  TempDir dir_;
  std::string hive_, scm_, logs_;
};

TEST_F(DravexProcess, InstallStartPauseContinueStop) {
  const auto installed = RunProgram({Dravex(), "/INSTALL"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "Service DravexService installed successfully\n");
  {
    reg::Registry registry(reg::Access::Read, hive_);
    ASSERT_TRUE(registry.OpenKeyReadOnly(svc::ServiceRegistryKey(kName)));
    EXPECT_EQ(registry.ReadString("DisplayName"), "ZelkRequestDataService");
    EXPECT_EQ(registry.ReadString("Description"), "Zelk - Data export from Web to OC");
  }

  const auto started = Sc("start");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.out, HasSubstr("STATE : 4  RUNNING"));
  EXPECT_THAT(started.out, HasSubstr("DISPLAY_NAME: ZelkRequestDataService"));
  EXPECT_THAT(Sc("query").out, HasSubstr("STATE : 4  RUNNING"));
  // The journal of the day is there with the start lines once the service runs.
  const std::string today = logs_ + "/Zelk Web Out_" + FormatDate(Now()) + ".log";
  EXPECT_TRUE(fs::exists(today) || !Journal().empty()) << today;
  EXPECT_THAT(Journal(), ElementsAre("Starting Zelk Request Data Daemon...",
                                     "Zelk Request Data Daemon started..."));

  const auto paused = Sc("pause");
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_THAT(paused.out, HasSubstr("STATE : 7  PAUSED"));
  EXPECT_THAT(Sc("query").out, HasSubstr("STATE : 7  PAUSED"));

  const auto continued = Sc("continue");
  ASSERT_EQ(continued.status, 0) << continued.err;
  EXPECT_THAT(continued.out, HasSubstr("STATE : 4  RUNNING"));

  const int pid = svc::LockHolder(svc::PathsOf(scm_, kName).lock);
  ASSERT_GT(pid, 0);
  const auto stopped = Sc("stop");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("STATE : 1  STOPPED"));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "the service process did not end";
  EXPECT_THAT(Sc("query").out, HasSubstr("STATE : 1  STOPPED"));
  EXPECT_THAT(Journal(), ElementsAre("Starting Zelk Request Data Daemon...",
                                     "Zelk Request Data Daemon started...",
                                     "Zelk Request Data Daemon stopped..."));

  const auto removed = RunProgram({Dravex(), "/UNINSTALL", "/SILENT"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_FALSE(svc::ReadEntry(scm_, kName));
}

TEST_F(DravexProcess, RunAtStartEndsInTheMainThreadAndTheNextIsAnnounced) {
  // A main run at start whose database cannot be reached: it ends at once, and its end is handled
  // by the service (the end-of-run line), which then stops cleanly.
  SetInteger(hive_, kSchedule, "IsAutoStart", 1);
  SetInteger(hive_, kDBServer, "WebExtendedLogs", 1);
  SetString(hive_, kDBServer, "ServerNameWeb",
            "host=127.0.0.1 port=1 dbname=web connect_timeout=5");
  ASSERT_EQ(RunProgram({Dravex(), "/INSTALL", "/SILENT"}).status, 0);
  const auto started = Sc("start");
  ASSERT_EQ(started.status, 0) << started.err;

  const std::string next = "Next proccess starts after 1 day(s) 00:00:00";
  EXPECT_TRUE(WaitUntil([&] {
    const auto journal = Journal();
    return std::find(journal.begin(), journal.end(), next) != journal.end();
  })) << ::testing::PrintToString(Journal());
  const auto stopped = Sc("stop");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(WaitUntil([&] { return svc::LockHolder(svc::PathsOf(scm_, kName).lock) == 0; }));

  const auto journal = Journal();
  ASSERT_GE(journal.size(), 5u);
  EXPECT_EQ(journal[0], "Starting Zelk Request Data Daemon...");
  EXPECT_EQ(journal[1], "Zelk Request Data Daemon started...");
  EXPECT_EQ(journal.back(), "Zelk Request Data Daemon stopped...");
  // The run's own lines may come before or after the line that says it started; its end comes
  // after both.
  const auto start = std::find(journal.begin(), journal.end(), "Main thread started...");
  const auto end = std::find(journal.begin(), journal.end(), next);
  EXPECT_LT(start, end);
  EXPECT_GT(end - journal.begin(), 3) << "no line of the run itself";
}

TEST_F(DravexProcess, WrongTypedSettingRefusesTheStartAndJournalsWhy) {
  // IntervalWeb is a number; a text in its place is a read error, not the default.
  SetString(hive_, kDBServer, "IntervalWeb", "5");
  const std::string cwd = dir_.string() + "/cwd";
  fs::create_directory(cwd);

  // Run as the service in the foreground: the refusal ends the process with status 1.
  const auto run = RunProgram({Dravex()}, {}, cwd);
  EXPECT_EQ(run.status, 1) << run.err;

  // The journal was not open yet: the line goes to "_dd.mm.yyyy.log" in the current folder.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cwd)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(), std::regex(R"(_\d\d\.\d\d\.\d{4}\.log)")))
      << files[0];
  const auto lines = JournalTexts(files[0].string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("Error. Init Zelk Request Data Daemon. "));
  EXPECT_THAT(lines[0], HasSubstr("IntervalWeb"));
  EXPECT_TRUE(Journal().empty());
}

TEST_F(DravexProcess, UrgentRunsKeepTheirPeriodWhileACentreNeverAnswersAndTheStopEndsItsCalls) {
  test::PgTestDatabase db(test::PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(db);
  test::SilentListener silent;
  const std::string port = std::to_string(silent.port());
  const std::string r = StartWithOneLostCard(db, 50, silent.port());
  ASSERT_FALSE(HasFailure());

  // The first call waits for an answer for up to a minute; the urgent runs go on every 2 s. Runs
  // held by that call would make a third send wait for its minute: 40 s tell the two apart even on
  // a busy machine.
  const std::string sent = "Lost Card Requests http send finish";
  auto sends = [&] {
    const auto journal = Journal();
    return std::count(journal.begin(), journal.end(), sent);
  };
  EXPECT_TRUE(WaitUntil([&] { return sends() >= 3; }, std::chrono::seconds(40)))
      << ::testing::PrintToString(Journal());

  const auto stopped = Sc("stop");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("STATE : 1  STOPPED"));
  EXPECT_TRUE(WaitUntil([&] { return svc::LockHolder(svc::PathsOf(scm_, kName).lock) == 0; }))
      << "the service process did not end";

  const auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "[50, 1]  Connected to 127.0.0.1:" + port),
            1);
  // Every call still waiting ended with the stop, before its last line.
  const std::string cancelled =
      "[50, 1]  Error in sending via http: The call was cancelled before the server answered";
  EXPECT_GE(std::count(journal.begin(), journal.end(), cancelled), 1);
  const auto stopLine =
      std::find(journal.begin(), journal.end(), "Zelk Request Data Daemon stopped...");
  ASSERT_NE(stopLine, journal.end());
  EXPECT_EQ(std::find(stopLine, journal.end(), cancelled), journal.end());
  EXPECT_EQ(db.Scalar("SELECT state FROM zelk.lost_card_requests WHERE request_id = " + r), "0");
}

// A stop while a main run waits in a delivery call that the centre never answers: the call gives
// way, the run's thread is joined, the journal says which run was abandoned, and nothing follows
// the last line. The section stays pending.
TEST_F(DravexProcess, AStopWhileADeliveryHangsAbandonsTheRunAndSaysSoBeforeTheLastLine) {
  test::PgTestDatabase db(test::PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(db);
  test::SilentListener silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  db.Exec(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
      "emit_host) VALUES (51, 1, 0, '" +
      host + "')");
  SetString(hive_, kDBServer, "ServerNameWeb", db.ServerName());
  SetString(hive_, kDBServer, "FolderWebExport", dir_.string() + "/export");
  SetInteger(hive_, kDBServer, "WebExtendedLogs", 1);
  SetInteger(hive_, kSchedule, "IsAutoStart", 1);  // a main run at once
  ASSERT_EQ(RunProgram({Dravex(), "/INSTALL", "/SILENT"}).status, 0);
  ASSERT_EQ(Sc("start").status, 0);
  const std::string waiting = "Connected to \"" + host + "\" successfully";
  ASSERT_TRUE(WaitUntil([&] {
    const auto journal = Journal();
    return std::find(journal.begin(), journal.end(), waiting) != journal.end();
  })) << ::testing::PrintToString(Journal());

  const auto asked = std::chrono::steady_clock::now();
  const auto stopped = Sc("stop");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("STATE : 1  STOPPED"));
  EXPECT_TRUE(WaitUntil([&] { return svc::LockHolder(svc::PathsOf(scm_, kName).lock) == 0; }))
      << "the service process did not end";
  // Well inside systemd's 30 s (the call gives way within about a second).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));

  const auto journal = Journal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[journal.size() - 3], "Main thread stopped...");
  EXPECT_EQ(journal[journal.size() - 2],
            "Main run abandoned at the stop: what it had not committed stays pending");
  EXPECT_EQ(journal.back(), "Zelk Request Data Daemon stopped...");
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& l) { return l.find("Error") != l.npos; }),
            0)
      << ::testing::PrintToString(journal);
}

// Urgent runs every 2 s and a centre that holds every call for 8 s and then answers it: the
// centre gets one call, the request is confirmed once, and the journal says once that the centre
// still has the previous call.
TEST_F(DravexProcess, ACentreThatHoldsItsCallsGetsOneAndConfirmsTheRequestOnce) {
  test::PgTestDatabase db(test::PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(db);
  test::CentreProcess centre;
  fs::create_directories(centre.store() / "zelk_receiver");
  {
    std::ofstream answers(centre.store() / "zelk_receiver" / "answers");
    for (int i = 0; i < 20; ++i) answers << "delay 8000 all\n";
  }
  const std::string r = StartWithOneLostCard(db, 52, centre.port());
  ASSERT_FALSE(HasFailure());

  const auto confirmed = [&] {
    return db.Scalar("SELECT state FROM zelk.lost_card_requests WHERE request_id = " + r) == "2";
  };
  EXPECT_TRUE(WaitUntil(confirmed, std::chrono::seconds(60)))
      << ::testing::PrintToString(Journal());
  // Runs after the answer find nothing pending.
  const std::string sent = "Lost Card Requests http send finish";
  const auto runs = [&] {
    const auto journal = Journal();
    return std::count(journal.begin(), journal.end(), sent);
  };
  const auto runsThen = runs();
  EXPECT_TRUE(WaitUntil([&] { return runs() >= runsThen + 2; }));
  ASSERT_EQ(Sc("stop").status, 0);
  EXPECT_TRUE(WaitUntil([&] { return svc::LockHolder(svc::PathsOf(scm_, kName).lock) == 0; }));

  EXPECT_EQ(db.Scalar("SELECT count(*) FROM zelk_test.call_log WHERE proc = "
                      "'zelk_exp_utils.set_confirm_lost_card'"),
            "1");
  std::ifstream calls(centre.store() / "zelk_receiver" / "calls.tsv");
  std::string line;
  int received = 0;
  while (std::getline(calls, line)) ++received;
  EXPECT_EQ(received, 1) << "calls the centre received";
  const auto journal = Journal();
  EXPECT_GE(std::count(journal.begin(), journal.end(), sent), 4) << "runs came while it held";
  EXPECT_EQ(std::count(journal.begin(), journal.end(),
                       "[52, 1] Lost card request. The centre still has the previous call: "
                       "requests stay pending until it ends"),
            1);
}

}  // namespace
}  // namespace zelk::dravex_test
