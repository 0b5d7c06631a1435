// Every stop is honoured whatever a peer does. Each row starts a real service process (intavo or
// dravex) against a peer that misbehaves, brings it to a state (starting, idle, mid-package,
// mid-run) by waiting for its journal's lines, stops it (SIGTERM or zelk-sc stop) and checks that
// the process ends within 30 s, what the journal's last line says, and what the database holds
// afterwards: nothing half-written, the work left for the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/env.h"
#include "../support/freezeproxy.h"
#include "../support/net.h"
#include "../support/pgtest.h"
#include "../support/process.h"
#include "../support/smtp_peer.h"
#include "../support/tempdir.h"
#include "base/codepage/codepage.h"
#include "common/settings.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "import/uPackageManager.h"
#include "platform/registry/registry.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PgTestDatabase;
using test::WaitUntil;

enum class Program { Intavo, Dravex };
enum class StopBy { Signal, Manager, None };  // None: the process ends by itself

// What a row's peers and settings are, and how the row reaches its state and checks what is left.
struct Rig;
struct Row {
  const char* name;
  Program program;
  StopBy stop;
  // The web database's content: the reference sample, or the schema alone.
  bool sample;
  // Sets up the peers and settings (the database is empty of locks before).
  std::function<void(Rig&)> setup;
  // Waits until the service is in the row's state; false when it never got there.
  std::function<bool(Rig&)> reach;
  // The hive's lock is held by another process from the service's installation on.
  bool lockHive;
  // The journal's last line after the stop, or its beginning (lastIsPrefix); empty: not checked.
  std::string lastLine;
  bool lastIsPrefix;
  // Checks the database (and the files) once the process has ended and the peers are gone.
  std::function<void(Rig&)> after;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ValueOf(const std::string& conninfo, const std::string& key) {
  const std::size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 1;
  return conninfo.substr(from, conninfo.find(' ', from) - from);
}

// One row's world: a folder, a hive, a service database, a web database, the peers.
struct Rig {
  explicit Rig(bool sample)
      : db(sample ? PgTestDatabase::Content::Sample : PgTestDatabase::Content::Schema) {}
  test::TempDir dir;
  std::string hive = dir / "HKLM.reg";
  std::string scm = dir / "services";
  std::string logs = dir / "logs";
  std::string sharing = dir / "Sharing";
  std::string import = dir / "Import";
  test::ScopedEnv registryEnv{"ZELK_REGISTRY", hive};
  test::ScopedEnv scmEnv{"ZELK_SCM_DIR", scm};
  test::ScopedEnv eventsEnv{"ZELK_EVENTLOG", dir / "events.log"};
  PgTestDatabase db;
  Program program = Program::Intavo;

  // Peers a row may use; made by its setup.
  std::unique_ptr<db::TOraSession> holder;  // holds a lock in an open transaction
  std::unique_ptr<test::FreezeProxy> proxy;
  std::vector<std::unique_ptr<test::SilentListener>> silent;
  std::unique_ptr<test::SmtpPeer> smtp;
  std::unique_ptr<test::CentreProcess> centre;
  std::atomic<bool> mailHeld{false};
  int hiveLock = -1;
  std::string request;  // a lost-card request's id

  ~Rig() {
    if (hiveLock >= 0) ::close(hiveLock);
  }

  const char* Name() const { return program == Program::Intavo ? "srvIntavo" : "DravexService"; }
  std::string Binary() const {
    return std::string(ZELK_BIN_DIR) + (program == Program::Intavo ? "/intavo" : "/dravex");
  }

  void Set(std::string_view key, const std::string& name, const std::string& value) {
    reg::Registry r(reg::Access::ReadWrite, hive);
    if (r.OpenKey(std::string(key), true)) r.WriteString(name, value);
  }
  void Set(std::string_view key, const std::string& name, std::int32_t value) {
    reg::Registry r(reg::Access::ReadWrite, hive);
    if (r.OpenKey(std::string(key), true)) r.WriteInteger(name, value);
  }

  // The settings both services need, against server.
  void Configure(const std::string& server) {
    Set(DBServerKey, "ServerNameWeb", server);
    Set(DBServerKey, "WebExtendedLogs", 1);
    // intavo
    fs::create_directories(sharing);
    fs::create_directories(import);
    Set(DBServerKey, "FolderSharing", sharing);
    Set(DBServerKey, "FolderWebImport", import);
    Set(DBServerKey, "FolderWebInSrvc", logs);
    // dravex: no main run unless a row asks, an urgent run every 2 s
    Set(DBServerKey, "FolderOutWeb", logs);
    Set(DBServerKey, "FolderWebExport", dir / "export");
    Set(WebScheduleKey, "IsAutoStart", 0);
    Set(WebScheduleKey, "ScheduleType", 1);
    Set(WebScheduleKey, "TimeList", std::string());
    Set(WebScheduleKey, "RepeatEveryTimeHMS", 2);
    Set(DBServerKey, "IntervalWeb", 24);
    Set(DBServerKey, "UrgentRepeatTime", 2);
    Set(DBServerKey, "UrgentRepeatTimeHMS", 0);
    // The mail keys exist, as in any installation: a start has nothing to create.
    Set(POP3WebKey, "POP3Server", std::string());
    Set(SMTPWebKey, "SMTPServer", std::string());
  }

  // The database through a proxy that the row may freeze.
  std::string ProxiedServer() {
    proxy = std::make_unique<test::FreezeProxy>(ValueOf(db.ServerName(), "host"),
                                                std::stoi(ValueOf(db.ServerName(), "port")));
    return db.ServerName() + " host=127.0.0.1 port=" + std::to_string(proxy->port());
  }

  // Another session that takes a lock and keeps it until Release.
  void Hold(const std::string& sql) {
    holder = std::make_unique<db::TOraSession>();
    db.Configure(*holder);
    holder->Server = db.AdminConnInfo();
    holder->Username.clear();
    holder->Password.clear();
    holder->AutoCommit = false;
    holder->Connect();
    holder->ExecSQL(sql);
  }
  void Release() {
    if (holder) holder->Rollback();
    holder.reset();
  }

  // A package of two confirmed clients of emitent 12/1 in the import folder.
  void DropPackage() {
    const std::string data =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
        "<Data EmitentID=\"12\" FilialNum=\"1\" VersionUtils=\"3.1\">"
        "<Client ID=\"7001\" Type=\"2\" State=\"1\"/><Client ID=\"7002\" Type=\"1\" State=\"0\"/>"
        "</Data>\r\n";
    const std::string order =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<OrderList>\r\n"
        "  <ClientListConfirm>\r\n    <File>confirm.xml</File>\r\n  </ClientListConfirm>\r\n"
        "</OrderList>\r\n";
    const std::string staging = dir / "staging";
    fs::create_directories(staging);
    std::ofstream(staging + "/" + kOrderFileName, std::ios::binary) << order;
    std::ofstream(staging + "/confirm.xml", std::ios::binary) << data;
    const std::string subject(RuleOf(SettingId::InMailSubjectConst, Reader::Import).text);
    std::string zip;
    ASSERT_TRUE(ZipFiles({staging + "/" + kOrderFileName, staging + "/confirm.xml"}, staging,
                         PackagePassword(subject), &zip));
    fs::rename(zip, fs::path(import) / Package());
  }
  static std::string Package() { return "ZelkOCClientList_00012010000020240101120000000.zip"; }

  // The journal's lines without their time stamps (one file unless the row ran over midnight).
  std::vector<std::string> Journal() const {
    std::vector<std::string> files;
    if (fs::exists(logs)) {
      for (const auto& e : fs::directory_iterator(logs))
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const std::string& file : files) {
      const std::string text = cp::Cp1251ToUtf8(ReadBytes(file));
      for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        lines.push_back(text.substr(start + 15, end - start - 15));
      }
    }
    return lines;
  }
  int Count(const std::string& line) const {
    const auto lines = Journal();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  bool HasPart(const std::string& part) const {
    const auto lines = Journal();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // The service process is there and has taken its control socket: starting or running.
  bool Up() const {
    const auto q = test::RunProgram({std::string(ZELK_BIN_DIR) + "/zelk-sc", "query", Name()});
    return q.out.find("START_PENDING") != std::string::npos ||
           q.out.find("RUNNING") != std::string::npos;
  }
  void LockHive() {
    hiveLock = ::open((hive + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(hiveLock, LOCK_EX), 0);
  }

  // Backends of the services' account other than the holder's: none once the abandoned sessions
  // have ended.
  bool ServiceSessionsGone() {
    const std::string not_holder =
        holder ? " AND pid <> " + std::to_string(holder->BackendPid()) : std::string();
    return db.Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND usename = '" +
               std::string(test::kWebAccount) + "'" + not_holder) == "0";
  }
};

const std::string kIntavoStarted = "Utility \"Zelk Web In Srvc\" started...";
const std::string kIntavoFinished = "Utility \"Zelk Web In Srvc\" finished...";
const std::string kDravexStopped = "Zelk Request Data Daemon stopped...";
const std::string kPackageWaits = "File Processing: confirm.xml started";

// intavo: nothing of the package reached the database, and the zip waits for the next start.
void PackageStays(Rig& rig) {
  rig.Release();
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
  EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)"), "0");
  EXPECT_TRUE(fs::exists(fs::path(rig.import) / Rig::Package()) ||
              fs::exists(fs::path(rig.import) / "Temp" / Rig::Package()))
      << "the package is kept for the next start";
}

void NothingLeft(Rig& rig) {
  rig.Release();
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
}

// dravex: an HTTP centre that answers every call at once, one pending lost-card request of it.
void OneLostCard(Rig& rig, int port) {
  const std::string e = *rig.db.Scalar(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, use_http, "
      "http_server, http_port) VALUES (60, 1, 0, 1, '127.0.0.1', " +
      std::to_string(port) + ") RETURNING emitent_id_web");
  const std::string c = *rig.db.Scalar(
      "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name) VALUES (" + e +
      ", 6001, 1, 'C') RETURNING client_id_web");
  rig.request = *rig.db.Scalar(
      "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) VALUES (" +
      e + ", " + c + ", '78') RETURNING request_id");
}

std::vector<Row> Rows() {
  const auto lockVersion = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    rig.Hold("LOCK TABLE zelk.version_db IN ACCESS EXCLUSIVE MODE");
  };
  const auto connected = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has("Connection: ok"); }, 60s);
  };
  const std::string abandonedAtVersion =
      "Start abandoned: a stop was asked while reading the database version; the service does "
      "not start";
  const auto silentHosts = [](Rig& rig) {
    std::string hosts = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=";
    for (int i = 0; i < 3; ++i) {
      rig.silent.push_back(std::make_unique<test::SilentListener>());
      hosts += (i ? "," : "") + std::to_string(rig.silent.back()->port());
    }
    rig.Configure(hosts + " dbname=web");
  };
  const auto lockClients = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    rig.DropPackage();
    rig.Hold("LOCK TABLE zelk.clients IN EXCLUSIVE MODE");
  };
  const auto packageWaits = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has(kPackageWaits); }, 60s);
  };
  const auto hiveLocked = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    // A password kept in clear is stored scrambled at the start: the start writes the hive.
    rig.Set(DBServerKey, "WebDBPass", std::string(test::kWebPassword));
  };
  const auto starting = [](Rig& rig) { return WaitUntil([&] { return rig.Up(); }, 60s); };
  const auto fifoJournal = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    fs::create_directories(rig.logs);
    const std::string day = FormatDate(Now());
    for (const char* title : {"Zelk Web In Srvc_", "Zelk Web Out_"})
      ASSERT_EQ(::mkfifo((rig.logs + "/" + title + day + ".log").c_str(), 0600), 0);
  };
  const auto refusedInEvents = [](Rig& rig) {
    const std::string events = ReadBytes(rig.dir / "events.log") + ReadBytes(rig.dir / "out.txt");
    EXPECT_NE(events.find("which is not a regular file"), std::string::npos) << events;
  };
  const auto confirmationWaits = [](Rig& rig) {
    // The confirmation waits on the request's row; the urgent runs must go on meanwhile.
    const std::string start = "[60, 1] Lost card request.  Start confirm requests";
    const std::string sent = "Lost Card Requests http send finish";
    if (!WaitUntil([&] { return rig.Has(start); }, 60s)) return false;
    const int then = rig.Count(sent);
    return WaitUntil([&] { return rig.Count(sent) >= then + 2; }, 30s);
  };

  const auto startedLine = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has(kIntavoStarted); }, 60s);
  };
  const auto frozenSetup = [](Rig& rig) {
    rig.Configure(rig.ProxiedServer());
    rig.DropPackage();
    rig.Hold("LOCK TABLE zelk.clients IN EXCLUSIVE MODE");
  };
  const auto frozenMidPackage = [](Rig& rig) {
    if (!WaitUntil([&] { return rig.Has(kPackageWaits); }, 60s)) return false;
    // The server answers once the lock goes, but its answer never gets through.
    rig.proxy->Freeze();
    rig.Release();
    return true;
  };
  const auto nothingCommitted = [](Rig& rig) {
    // The server's session still waits (its transaction open) until the proxy goes: nothing of
    // the package is committed, and the zip waits for the next start.
    EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)"),
              "0");
    EXPECT_TRUE(fs::exists(fs::path(rig.import) / Rig::Package()) ||
                fs::exists(fs::path(rig.import) / "Temp" / Rig::Package()));
  };
  const auto lockedConfirmation = [](Rig& rig) {
    rig.centre = std::make_unique<test::CentreProcess>();
    fs::create_directories(rig.centre->store() / "zelk_receiver");
    std::ofstream answers(rig.centre->store() / "zelk_receiver" / "answers");
    for (int i = 0; i < 50; ++i) answers << "all\n";
    answers.close();
    rig.Configure(rig.db.ServerName());
    OneLostCard(rig, rig.centre->port());
    rig.Hold("SELECT 1 FROM zelk.lost_card_requests WHERE request_id = " + rig.request +
             " FOR UPDATE");
  };
  const auto confirmationRolledBack = [](Rig& rig) {
    rig.Release();
    EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
    EXPECT_EQ(rig.db.Scalar("SELECT state FROM zelk.lost_card_requests WHERE request_id = " +
                            rig.request),
              "0")
        << "the confirmation was rolled back: the request stays pending";
  };
  const auto smtpHoldsItsReply = [](Rig& rig) {
    rig.smtp = std::make_unique<test::SmtpPeer>([&rig](int s, const std::function<bool()>& done) {
      test::Send(s, "220 peer.test ESMTP\r\n");
      test::HoldAfterData(s, done, [&rig] { rig.mailHeld = true; });
    });
    rig.Configure(rig.db.ServerName());
    rig.Set(SMTPWebKey, "SMTPServer", std::string("127.0.0.1"));
    rig.Set(SMTPWebKey, "SMTPPort", rig.smtp->port());
    rig.Set(SMTPWebKey, "SMTPSender", std::string("dravex@web.test"));
    rig.Set(WebScheduleKey, "IsAutoStart", 1);  // a main run at once
    const std::string e = *rig.db.Scalar(
        "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
        "emit_email) VALUES (61, 1, 1, 'centre@centre.test') RETURNING emitent_id_web");
    rig.db.Exec(
        "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name, export_pending) "
        "VALUES (" +
        e + ", 6101, 1, 'C', 1)");
  };
  const auto mailStaysPending = [](Rig& rig) {
    EXPECT_TRUE(rig.HasPart(": sending abandoned, the service is stopping"));
    EXPECT_EQ(rig.db.Scalar("SELECT export_pending FROM zelk.clients WHERE zelk_id = 6101"), "1")
        << "the data stays pending";
  };
  const std::string abandonedConnecting =
      "Start abandoned: a stop was asked while connecting to the database ";
  const std::string abandonedBefore =
      "Start abandoned: a stop was asked before connecting to the database; the service does not "
      "start";

  using P = Program;
  using S = StopBy;
  // name, program, stop, sample data, setup, reach, hive locked, last line, prefix, after
  return {
      {"intavo, database lock, starting, SIGTERM", P::Intavo, S::Signal, false, lockVersion,
       connected, false, abandonedAtVersion, false, NothingLeft},
      {"intavo, database lock, starting, zelk-sc stop", P::Intavo, S::Manager, false, lockVersion,
       connected, false, abandonedAtVersion, false, NothingLeft},
      {"intavo, three silent hosts, starting, SIGTERM", P::Intavo, S::Signal, false, silentHosts,
       startedLine, false, abandonedConnecting, true, nullptr},
      {"intavo, three silent hosts, starting, no stop", P::Intavo, S::None, false, silentHosts,
       startedLine, false, "Error: ", true,
       [](Rig& rig) { EXPECT_TRUE(rig.HasPart("timeout expired")); }},
      {"intavo, database lock, mid-package, SIGTERM", P::Intavo, S::Signal, true, lockClients,
       packageWaits, false, kIntavoFinished, false, PackageStays},
      {"intavo, database lock, mid-package, zelk-sc stop", P::Intavo, S::Manager, true, lockClients,
       packageWaits, false, kIntavoFinished, false, PackageStays},
      {"intavo, frozen connection, mid-package, SIGTERM", P::Intavo, S::Signal, true, frozenSetup,
       frozenMidPackage, false, kIntavoFinished, false, nothingCommitted},
      {"intavo, frozen connection, mid-package, zelk-sc stop", P::Intavo, S::Manager, true,
       frozenSetup, frozenMidPackage, false, kIntavoFinished, false, nothingCommitted},
      {"intavo, idle, SIGTERM", P::Intavo, S::Signal, false,
       [](Rig& rig) { rig.Configure(rig.db.ServerName()); },
       [](Rig& rig) { return WaitUntil([&] { return rig.HasPart("Folder log = "); }, 60s); }, false,
       kIntavoFinished, false, nullptr},
      {"intavo, hive lock held, starting, SIGTERM", P::Intavo, S::Signal, false, hiveLocked,
       starting, true, abandonedBefore, false, nullptr},
      {"intavo, FIFO journal, starting, no stop", P::Intavo, S::None, false, fifoJournal, nullptr,
       false, "", false, refusedInEvents},
      {"dravex, confirmation on a locked request, mid-run, zelk-sc stop", P::Dravex, S::Manager,
       false, lockedConfirmation, confirmationWaits, false, kDravexStopped, false,
       confirmationRolledBack},
      {"dravex, confirmation on a locked request, mid-run, SIGTERM", P::Dravex, S::Signal, false,
       lockedConfirmation, confirmationWaits, false, kDravexStopped, false, confirmationRolledBack},
      {"dravex, SMTP silent after the data, mid-run, zelk-sc stop", P::Dravex, S::Manager, false,
       smtpHoldsItsReply,
       [](Rig& rig) { return WaitUntil([&] { return rig.mailHeld.load(); }, 60s); }, false,
       kDravexStopped, false, mailStaysPending},
      {"dravex, SMTP silent after the data, mid-run, SIGTERM", P::Dravex, S::Signal, false,
       smtpHoldsItsReply,
       [](Rig& rig) { return WaitUntil([&] { return rig.mailHeld.load(); }, 60s); }, false,
       kDravexStopped, false, mailStaysPending},
      {"dravex, hive lock held, starting, SIGTERM", P::Dravex, S::Signal, false, hiveLocked,
       starting, true, kDravexStopped, false, nullptr},
      {"dravex, FIFO journal, starting, no stop", P::Dravex, S::None, false, fifoJournal, nullptr,
       false, "", false, refusedInEvents},
  };
}

class StopTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StopTable, TheServiceEndsWithin30sAndLeavesNothingHalfWritten) {
  const Row row = Rows()[GetParam()];
  SCOPED_TRACE(row.name);
  Rig rig(row.sample);
  ZELK_REQUIRE_PG(rig.db);
  rig.program = row.program;
  row.setup(rig);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(test::RunProgram({rig.Binary(), "/INSTALL", "/SILENT"}).status, 0);
  if (row.lockHive) rig.LockHive();

  const auto spawned = std::chrono::steady_clock::now();
  const pid_t pid = test::SpawnWithOutputFile({rig.Binary()}, rig.dir / "out.txt");
  ASSERT_GT(pid, 0);
  int status = -1;
  bool ended = false;
  const auto end = [&] {
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  };
  const bool reached = !row.reach || row.reach(rig);
  EXPECT_TRUE(reached) << "never reached its state; journal: "
                       << ::testing::PrintToString(rig.Journal());

  auto asked = std::chrono::steady_clock::now();
  if (row.stop == StopBy::None) asked = spawned;
  if (row.stop == StopBy::Signal) ::kill(pid, SIGTERM);
  std::optional<test::ProgramResult> manager;
  if (row.stop == StopBy::Manager)
    manager = test::RunProgram(
        {std::string(ZELK_BIN_DIR) + "/zelk-sc", "--wait", "60", "stop", rig.Name()});
  const bool inTime = WaitUntil(end, 60s) && std::chrono::steady_clock::now() - asked < 30s;
  if (!end()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(inTime) << "the process did not end within 30 s; journal: "
                      << ::testing::PrintToString(rig.Journal());
  if (manager) {
    EXPECT_NE(manager->out.find("STOPPED"), std::string::npos) << manager->out;
  }

  const auto lines = rig.Journal();
  if (!row.lastLine.empty()) {
    ASSERT_FALSE(lines.empty());
    if (row.lastIsPrefix) {
      EXPECT_EQ(lines.back().rfind(row.lastLine, 0), 0u) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines.back(), row.lastLine) << ::testing::PrintToString(lines);
    }
  }
  rig.proxy.reset();
  rig.smtp.reset();
  if (row.after) row.after(rig);
}

INSTANTIATE_TEST_SUITE_P(Rows, StopTable, ::testing::Range<std::size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = Rows()[info.param].name;
                           std::string out;
                           bool upper = true;
                           for (char c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) {
                               out += upper ? static_cast<char>(std::toupper(c)) : c;
                               upper = false;
                             } else {
                               upper = true;
                             }
                           }
                           return out;
                         });

}  // namespace
}  // namespace zelk
