// The export service's session pool against a real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "../support/freezeproxy.h"
#include "../support/net.h"
#include "../support/pgtest.h"
#include "../support/servers.h"
#include "common/OraUtilsUnit.h"

using namespace zelk;
using zelk::test::PgTestDatabase;

namespace {

struct CapturedLog : TLogSinkBase {
  std::mutex m;
  std::vector<std::string> lines;
  void Log(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m);
    return std::exchange(lines, {});
  }
};

// The value of key in a key=value connection string ("" when absent).
std::string ValueOf(const std::string& conninfo, const std::string& key) {
  const std::size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 1;
  return conninfo.substr(from, conninfo.find(' ', from) - from);
}

TOraSessionPool& ThePool() {
  return OraSessionPool();
}

size_t CountFree() {
  return ThePool().IdleSessions().size();
}

size_t CountBusy() {
  return ThePool().LentCount();
}

class Pool : public ::testing::Test {
 protected:
  explicit Pool(PgTestDatabase::Content content = PgTestDatabase::Content::Schema) : db_(content) {}

  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    ThePool().Clear();
    UseServer(db_.ServerName());
    settings_.ShemaWeb = "ZELK";
    settings_.WebDBLogin = test::kWebAccount;
    settings_.WebDBPass = test::kWebPassword;
    settings_.OraHomeWeb = 0x102;
    LogSink = &log_;
  }

  void TearDown() override {
    ThePool().Clear();
    LogSink = nullptr;
  }

  void UseServer(const std::string& server) { settings_.ServerNameWeb = server; }

  PgTestDatabase db_;
  // What the borrowers connect with.
  TDbSettings settings_;
  CapturedLog log_;
};

}  // namespace

TEST_F(Pool, LendsTheSameSessionAgainAfterAGoodLivenessTest) {
  TOraSessionLease lease = ThePool().Borrow(settings_);
  TOraSession* s = lease.get();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Connected());
  EXPECT_EQ(s->CurrentSchema(), "zelk");
  EXPECT_EQ(s->Home, 2);  // the low byte of the Oracle home index
  EXPECT_EQ(s->Tag, 0);
  EXPECT_EQ(CountBusy(), 1u);
  int pid = s->BackendPid();
  lease.Return();
  EXPECT_FALSE(lease);
  EXPECT_EQ(CountFree(), 1u);
  EXPECT_EQ(CountBusy(), 0u);

  TOraSessionLease againLease = ThePool().Borrow(settings_);
  TOraSession* again = againLease.get();
  EXPECT_EQ(again, s);
  EXPECT_EQ(again->BackendPid(), pid);
  EXPECT_EQ(CountFree(), 0u);
  EXPECT_TRUE(log_.Take().empty());

  // A query made for the session works in its schema.
  auto q = GetOraQuery(again);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Session(), again);
  q->SetSQL("select t.VERSION from V_ZELK_VERSION_DB t");
  q->Open();
  EXPECT_EQ(q->FieldByName("VERSION").AsString(), "1.0.0");
  q.reset();

  TOraSessionLease().Return();  // an empty lease gives back nothing
  againLease.Return();
  againLease.Return();  // given back twice: kept once
  EXPECT_EQ(CountFree(), 1u);
  EXPECT_EQ(CountBusy(), 0u);
}

TEST_F(Pool, ALeaseGivesItsSessionBackRolledBackOnEveryPath) {
  auto emitents = [&] { return db_.Scalar("select count(*) from zelk.emitents"); };
  TOraSession* held = nullptr;
  try {
    TOraSessionLease lease = ThePool().Borrow(settings_);
    ASSERT_TRUE(lease);
    held = lease.get();
    db::TOraStoredProc sp(lease.get());
    sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
    sp.ParamByName("PEMITENT").SetAsInteger(12);
    sp.ParamByName("PFILIAL").SetAsInteger(1);
    sp.ExecProc();
    // Moved on: still one owner.
    TOraSessionLease moved = std::move(lease);
    EXPECT_FALSE(lease);
    EXPECT_EQ(CountBusy(), 1u);
    throw std::runtime_error("the run fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(CountBusy(), 0u);
  ASSERT_EQ(ThePool().IdleSessions(), (std::vector<const TOraSession*>{held}));
  EXPECT_FALSE(held->InTransaction());
  EXPECT_EQ(emitents(), "0");
}

TEST_F(Pool, ASlowDatabaseHoldsUpOnlyItsOwnBorrower) {
  // A server that takes the connection and never answers: the borrower waits for its log-in.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UseServer("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " connect_timeout=60");

  std::atomic<bool> slowDone{false};
  std::thread slow([&, slowServer = settings_] {
    TOraSessionLease lease = ThePool().Borrow(slowServer);
    EXPECT_FALSE(lease);
    slowDone = true;
  });
  // Once the slow borrower's connection is taken, it waits for the server's answer.
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);

  UseServer(db_.ServerName());
  {
    TOraSessionLease lease = ThePool().Borrow(settings_);
    EXPECT_TRUE(lease) << "the other borrower waited for the slow one";
    EXPECT_FALSE(slowDone);
    EXPECT_EQ(CountBusy(), 2u);
  }
  EXPECT_FALSE(slowDone);
  // The slow server goes away; so does its port, for a second attempt of the log-in.
  ::close(conn);
  ::close(listener);
  slow.join();
  EXPECT_EQ(CountBusy(), 0u);
  const auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Database Error. Get Database. ", 0), 0u) << lines[0];
}

TEST_F(Pool, OverlappingBorrowersGetTwoSessions) {
  TOraSessionLease leases[2];
  TOraSession* got[2] = {nullptr, nullptr};
  std::latch bothHold(2), done(1);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      leases[i] = ThePool().Borrow(settings_);
      got[i] = leases[i].get();
      bothHold.count_down();
      done.wait();
    });
  }
  bothHold.wait();
  ASSERT_NE(got[0], nullptr);
  ASSERT_NE(got[1], nullptr);
  EXPECT_NE(got[0], got[1]);
  EXPECT_NE(got[0]->BackendPid(), got[1]->BackendPid());
  EXPECT_EQ(CountBusy(), 2u);
  done.count_down();
  for (auto& t : runs) t.join();

  // Idle afterwards, in the order given back.
  leases[1].Return();
  leases[0].Return();
  EXPECT_EQ(ThePool().IdleSessions(), (std::vector<const TOraSession*>{got[1], got[0]}));
  // The first idle one is lent next.
  TOraSessionLease next = ThePool().Borrow(settings_);
  EXPECT_EQ(next.get(), got[1]);
}

TEST_F(Pool, LostConnectionIsRemadeWithItsSchema) {
  TOraSessionLease lease = ThePool().Borrow(settings_);
  TOraSession* s = lease.get();
  ASSERT_NE(s, nullptr);
  int pid = s->BackendPid();
  lease.Return();
  db_.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");

  TOraSessionLease againLease = ThePool().Borrow(settings_);
  TOraSession* again = againLease.get();
  ASSERT_EQ(again, s);  // reconnected in place
  EXPECT_NE(again->BackendPid(), pid);
  EXPECT_EQ(again->CurrentSchema(), "zelk");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "Database Error. Get Database. Oracle connection lost. Trying to "
                             "reconnect.",
                             "Connecting to Oracle ... ", "Operation successfull."}));
}

TEST_F(Pool, ServerDownYieldsNoSessionAndLeavesOneMarkedSession) {
  UseServer("host=127.0.0.1 port=" + std::to_string(zelk::test::ClosedLoopbackPort()) +
            " connect_timeout=5");
  for (int call = 0; call < 3; ++call) {
    EXPECT_FALSE(ThePool().Borrow(settings_));
    auto lines = log_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Database Error. Get Database. ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    // The previous call's marked session was disposed of; this call left one.
    const auto idle = ThePool().IdleSessions();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0]->Tag, 1);
    EXPECT_EQ(CountBusy(), 0u);
  }
  // The server is back: the marked session goes, a new one is lent.
  UseServer(db_.ServerName());
  TOraSessionLease s = ThePool().Borrow(settings_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Tag, 0);
  EXPECT_EQ(CountFree(), 0u);
}

TEST_F(Pool, RefusedLoginYieldsNoSession) {
  settings_.WebDBPass = "wrong";
  EXPECT_FALSE(ThePool().Borrow(settings_));
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos);
}

TEST_F(Pool, FailedRunsWorkIsNotCommittedByTheNextBorrower) {
  auto emitents = [&] { return db_.Scalar("select count(*) from zelk.emitents"); };
  TOraSessionLease lease1 = ThePool().Borrow(settings_);
  TOraSession* run1 = lease1.get();
  ASSERT_NE(run1, nullptr);
  db::TOraStoredProc sp(run1);
  sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
  sp.ParamByName("PEMITENT").SetAsInteger(12);
  sp.ParamByName("PFILIAL").SetAsInteger(1);
  sp.ExecProc();  // pending: the run fails before it commits
  EXPECT_TRUE(run1->InTransaction());
  lease1.Return();
  EXPECT_FALSE(run1->InTransaction());

  TOraSessionLease lease2 = ThePool().Borrow(settings_);
  TOraSession* run2 = lease2.get();
  ASSERT_EQ(run2, run1);
  run2->Commit();
  EXPECT_EQ(emitents(), "0");

  // A run whose statement failed leaves a session that works for the next one.
  db::TOraQuery bad(run2);
  bad.SetSQL("select 1/0");
  EXPECT_THROW(bad.Open(), db::EDAError);
  lease2.Return();
  TOraSessionLease lease3 = ThePool().Borrow(settings_);
  TOraSession* run3 = lease3.get();
  ASSERT_EQ(run3, run1);
  sp.SetSession(run3);
  sp.ExecProc();
  run3->Commit();
  EXPECT_EQ(emitents(), "1");
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(Pool, SchemaNameCannotChangeTheStatement) {
  settings_.ShemaWeb = "ZELK'); DROP TABLE zelk.emitents; --";
  TOraSessionLease s = ThePool().Borrow(settings_);
  ASSERT_TRUE(s);  // lent all the same, in the account's default schema
  EXPECT_EQ(s->CurrentSchema(), "public");
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Database Error. Get Database. Set Current Schema Failed. Message=", 0),
            0u);
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.emitents"), "0");  // the table is still there
  s.Return();
  ThePool().Clear();

  // A schema whose name holds a quote is reached as what it is.
  db_.Exec(
      "CREATE SCHEMA \"z\"\"q\"; GRANT USAGE ON SCHEMA \"z\"\"q\" TO \"VANTRIMQUOSHEL\";"
      "CREATE VIEW \"z\"\"q\".v_zelk_version_db AS SELECT 'q' AS description, '9' AS version;"
      "GRANT SELECT ON \"z\"\"q\".v_zelk_version_db TO \"VANTRIMQUOSHEL\"");
  settings_.ShemaWeb = "Z\"Q";
  s = ThePool().Borrow(settings_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CurrentSchema(), "z\"q");
  auto q = GetOraQuery(s.get());
  q->SetSQL("select version from v_zelk_version_db");
  q->Open();
  EXPECT_EQ(q->FieldByName("version").AsString(), "9");
}

// A real server restart, on a cluster of this test's own.
TEST(PoolRestart, ServerRestartedBetweenBorrowsIsReconnectedWithItsSchema) {
  const char* pgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";
  ZELK_REQUIRE_SERVER("pg", "ZELK_TEST_PG");
  if (access(pgCtl, X_OK) != 0)
    ZELK_SERVER_MISSING() << pgCtl << " is not there: PostgreSQL is not installed as "
                          << "scripts/webdb, which starts the test server, expects";
  namespace fs = std::filesystem;
  const char* work = std::getenv("ZELK_TEST_WORK");
  fs::path dir = fs::path(work ? work : fs::temp_directory_path().string()) /
                 ("pool-restart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string script = std::string(ZELK_SOURCE_DIR) + "/scripts/webdb";
  std::string out;
  {
    FILE* p = popen((script + " start " + dir.string() + " --db web 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ASSERT_EQ(pclose(p), 0) << out;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  struct Cleanup {
    std::string script;
    fs::path dir;
    ~Cleanup() {
      ThePool().Clear();
      LogSink = nullptr;
      (void)std::system((script + " stop " + dir.string() + " >/dev/null 2>&1").c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{script, dir};

  CapturedLog log;
  LogSink = &log;
  ThePool().Clear();
  TDbSettings connection;
  connection.ServerNameWeb = out;
  connection.ShemaWeb = "ZELK";
  connection.WebDBLogin = test::kWebAccount;
  connection.WebDBPass = test::kWebPassword;

  TOraSessionLease lease = ThePool().Borrow(connection);
  TOraSession* s = lease.get();
  ASSERT_NE(s, nullptr) << (log.lines.empty() ? "" : log.lines[0]);
  lease.Return();

  std::string asOwner = getuid() == 0 ? "runuser -u postgres -- " : "";
  ASSERT_EQ(std::system((asOwner + pgCtl + " -D " + (dir / "data").string() +
                         " -m fast -w -t 30 restart >/dev/null 2>&1")
                            .c_str()),
            0);

  {
    // The restarted server has a new pid: keep the pid file true for whoever stops it.
    std::ifstream in(dir / "data" / "postmaster.pid");
    std::string pid;
    std::getline(in, pid);
    std::ofstream(dir / "postgres.pid") << pid << "\n";
  }

  TOraSessionLease again = ThePool().Borrow(connection);
  ASSERT_EQ(again.get(), s);
  EXPECT_EQ(again->CurrentSchema(), "zelk");
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Database Error. Get Database. Oracle connection lost. Trying to reconnect.");
}

// Each wait of a borrow, and of the rollback when a session comes back, against a database that
// turns hostile there (behind a proxy in front of the real server): silent, or trickling its
// answer (a server that stops reading meets these short statements as a silent one; the database
// layer's own table sends one a large value). The borrower's stop ends the wait at once, and
// nothing is journaled after the stop: what the stop ended is no fault of the database.
TEST_F(Pool, AStopEndsEveryWaitOfABorrowAtOnceAndNothingIsJournaledAfterIt) {
  using Mode = test::FreezeProxy::Mode;
  enum class Phase { Connect, Login, Ping, GiveBack };
  struct Case {
    const char* name;
    Phase phase;
    Mode mode;
    std::string trigger;
  };
  const Case cases[] = {
      {"connect to three silent hosts", Phase::Connect, Mode::Freeze, ""},
      {"login, silent", Phase::Login, Mode::Freeze, test::kWebAccount},
      {"login, trickling", Phase::Login, Mode::Trickle, test::kWebAccount},
      {"liveness test of an idle session, silent", Phase::Ping, Mode::Freeze, "select 1"},
      {"liveness test of an idle session, trickling", Phase::Ping, Mode::Trickle, "select 1"},
      {"rollback of a session given back, silent", Phase::GiveBack, Mode::Freeze, "rollback"},
      {"rollback of a session given back, trickling", Phase::GiveBack, Mode::Trickle, "rollback"},
  };
  const int port = std::stoi(ValueOf(db_.ServerName(), "port"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThePool().Clear();
    // Three hosts (the same hostile proxy behind each) for a connect, one for the others.
    std::vector<std::unique_ptr<test::FreezeProxy>> proxies;
    std::string hosts, ports;
    for (int i = 0; i < (c.phase == Phase::Connect ? 3 : 1); ++i) {
      proxies.push_back(std::make_unique<test::FreezeProxy>("127.0.0.1", port, c.mode, c.trigger,
                                                            std::chrono::milliseconds(300)));
      hosts += std::string(i ? "," : "") + "127.0.0.1";
      ports += (i ? "," : "") + std::to_string(proxies.back()->port());
    }
    // No limit of the server's own ends a wait first: only the stop does.
    UseServer(db_.ServerName() + " host=" + hosts + " port=" + ports +
              " connect_timeout=600 tcp_user_timeout=0");
    std::stop_source stop;
    TOraSessionLease lease;
    if (c.phase == Phase::Ping) {
      ASSERT_TRUE(ThePool().Borrow(settings_));  // given back at once
    }
    if (c.phase == Phase::GiveBack) {
      lease = ThePool().Borrow(settings_, stop.get_token());
      ASSERT_TRUE(lease);
      lease->ExecSQL("select 2");  // a transaction the give-back rolls back
    }
    log_.Take();
    auto waited = std::async(std::launch::async, [&] {
      if (c.phase == Phase::GiveBack) {
        lease.Return();
        return true;
      }
      return static_cast<bool>(ThePool().Borrow(settings_, stop.get_token()));
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto waiting = [&] {
      const auto& p = *proxies.front();
      return c.phase == Phase::Connect
                 ? p.Accepted() > 0
                 : p.Turned() && (c.mode != Mode::Trickle || p.Trickled() > 0);
    };
    while (!waiting() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(waiting());
    const std::size_t linesAtStop = log_.Take().size();
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait held the stop";
      proxies.clear();  // the connections end, and so does the wait
      waited.wait();
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    EXPECT_FALSE(waited.get() && c.phase != Phase::GiveBack) << "a session was lent after a stop";
    EXPECT_EQ(log_.Take(), std::vector<std::string>{}) << linesAtStop << " lines before the stop";
    EXPECT_EQ(CountBusy(), 0u);
    if (c.phase == Phase::Connect) {
      EXPECT_EQ(proxies[1]->Accepted() + proxies[2]->Accepted(), 0) << "no host tried after it";
    }
  }
}
