// The export service's session pool against a real server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "common/OraUtilsUnit.h"

using namespace zelk;
using zelk::test::PgTestDatabase;

namespace {

struct CapturedLog : LogSinkBase {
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

size_t CountFree() {
  std::lock_guard<std::recursive_mutex> lock(PoolLock);
  return FreeSessions.size();
}

size_t CountBusy() {
  std::lock_guard<std::recursive_mutex> lock(PoolLock);
  return BusySessions.size();
}

class Pool : public ::testing::Test {
 protected:
  explicit Pool(PgTestDatabase::Content content = PgTestDatabase::Content::Schema) : db_(content) {}

  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    FreeOraSessions();
    UseServer(db_.ServerName());
    ShemaWeb = "ZELK";
    WebDBLogin = test::kWebAccount;
    WebDBPass = test::kWebPassword;
    OraHomeWeb = 0x102;
    LogSink = &log_;
  }

  void TearDown() override {
    FreeOraSessions();
    LogSink = nullptr;
  }

  void UseServer(const std::string& server) { ServerNameWeb = server; }

  PgTestDatabase db_;
  CapturedLog log_;
};

}  // namespace

TEST_F(Pool, LendsTheSameSessionAgainAfterAGoodLivenessTest) {
  TOraSession* s = GetOraSession();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Connected());
  EXPECT_EQ(s->CurrentSchema(), "zelk");
  EXPECT_EQ(s->Home, 2);  // the low byte of the Oracle home index
  EXPECT_EQ(s->Tag, 0);
  EXPECT_EQ(CountBusy(), 1u);
  int pid = s->BackendPid();
  ReleaseOraSession(s);
  EXPECT_EQ(CountFree(), 1u);
  EXPECT_EQ(CountBusy(), 0u);

  TOraSession* again = GetOraSession();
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

  ReleaseOraSession(nullptr);  // nothing
  ReleaseOraSession(again);
  ReleaseOraSession(again);  // given back twice: kept once
  EXPECT_EQ(CountFree(), 1u);
  EXPECT_EQ(CountBusy(), 0u);
}

TEST_F(Pool, OverlappingBorrowersGetTwoSessions) {
  TOraSession* got[2] = {nullptr, nullptr};
  std::latch bothHold(2), done(1);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      got[i] = GetOraSession();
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
  ReleaseOraSession(got[1]);
  ReleaseOraSession(got[0]);
  {
    std::lock_guard<std::recursive_mutex> lock(PoolLock);
    ASSERT_EQ(FreeSessions.size(), 2u);
    EXPECT_EQ(FreeSessions[0].get(), got[1]);
    EXPECT_EQ(FreeSessions[1].get(), got[0]);
  }
  // The first idle one is lent next.
  TOraSession* next = GetOraSession();
  EXPECT_EQ(next, got[1]);
  ReleaseOraSession(next);
}

TEST_F(Pool, LostConnectionIsRemadeWithItsSchema) {
  TOraSession* s = GetOraSession();
  ASSERT_NE(s, nullptr);
  int pid = s->BackendPid();
  ReleaseOraSession(s);
  db_.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");

  TOraSession* again = GetOraSession();
  ASSERT_EQ(again, s);  // reconnected in place
  EXPECT_NE(again->BackendPid(), pid);
  EXPECT_EQ(again->CurrentSchema(), "zelk");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "Database Error. Get Database. Oracle connection lost. Trying to "
                             "reconnect.",
                             "Connecting to Oracle ... ", "Operation successfull."}));
  ReleaseOraSession(again);
}

TEST_F(Pool, ServerDownYieldsNoSessionAndLeavesOneMarkedSession) {
  UseServer("host=127.0.0.1 port=" + std::to_string(zelk::test::ClosedLoopbackPort()) +
            " connect_timeout=5");
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(GetOraSession(), nullptr);
    auto lines = log_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Database Error. Get Database. ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    // The previous call's marked session was disposed of; this call left one.
    std::lock_guard<std::recursive_mutex> lock(PoolLock);
    ASSERT_EQ(FreeSessions.size(), 1u);
    EXPECT_EQ(FreeSessions[0]->Tag, 1);
    EXPECT_TRUE(BusySessions.empty());
  }
  // The server is back: the marked session goes, a new one is lent.
  UseServer(db_.ServerName());
  TOraSession* s = GetOraSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Tag, 0);
  EXPECT_EQ(CountFree(), 0u);
  ReleaseOraSession(s);
}

TEST_F(Pool, RefusedLoginYieldsNoSession) {
  WebDBPass = "wrong";
  EXPECT_EQ(GetOraSession(), nullptr);
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos);
}

TEST_F(Pool, FailedRunsWorkIsNotCommittedByTheNextBorrower) {
  auto emitents = [&] { return db_.Scalar("select count(*) from zelk.emitents"); };
  TOraSession* run1 = GetOraSession();
  ASSERT_NE(run1, nullptr);
  db::TOraStoredProc sp(run1);
  sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
  sp.ParamByName("PEMITENT").SetAsInteger(12);
  sp.ParamByName("PFILIAL").SetAsInteger(1);
  sp.ExecProc();  // pending: the run fails before it commits
  EXPECT_TRUE(run1->InTransaction());
  ReleaseOraSession(run1);
  EXPECT_FALSE(run1->InTransaction());

  TOraSession* run2 = GetOraSession();
  ASSERT_EQ(run2, run1);
  run2->Commit();
  EXPECT_EQ(emitents(), "0");

  // A run whose statement failed leaves a session that works for the next one.
  db::TOraQuery bad(run2);
  bad.SetSQL("select 1/0");
  EXPECT_THROW(bad.Open(), db::EDAError);
  ReleaseOraSession(run2);
  TOraSession* run3 = GetOraSession();
  ASSERT_EQ(run3, run1);
  sp.SetSession(run3);
  sp.ExecProc();
  run3->Commit();
  EXPECT_EQ(emitents(), "1");
  EXPECT_TRUE(log_.Take().empty());
  ReleaseOraSession(run3);
}

TEST_F(Pool, SchemaNameCannotChangeTheStatement) {
  ShemaWeb = "ZELK'); DROP TABLE zelk.emitents; --";
  TOraSession* s = GetOraSession();
  ASSERT_NE(s, nullptr);  // lent all the same, in the account's default schema
  EXPECT_EQ(s->CurrentSchema(), "public");
  auto lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Database Error. Get Database. Set Current Schema Failed. Message=", 0),
            0u);
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.emitents"), "0");  // the table is still there
  ReleaseOraSession(s);
  FreeOraSessions();

  // A schema whose name holds a quote is reached as what it is.
  db_.Exec(
      "CREATE SCHEMA \"z\"\"q\"; GRANT USAGE ON SCHEMA \"z\"\"q\" TO \"VANTRIMQUOSHEL\";"
      "CREATE VIEW \"z\"\"q\".v_zelk_version_db AS SELECT 'q' AS description, '9' AS version;"
      "GRANT SELECT ON \"z\"\"q\".v_zelk_version_db TO \"VANTRIMQUOSHEL\"");
  ShemaWeb = "Z\"Q";
  s = GetOraSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->CurrentSchema(), "z\"q");
  auto q = GetOraQuery(s);
  q->SetSQL("select version from v_zelk_version_db");
  q->Open();
  EXPECT_EQ(q->FieldByName("version").AsString(), "9");
  ReleaseOraSession(s);
}

// A real server restart, on a cluster of this test's own.
TEST(PoolRestart, ServerRestartedBetweenBorrowsIsReconnectedWithItsSchema) {
  const char* pgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";
  if (!std::getenv("ZELK_TEST_PG") || access(pgCtl, X_OK) != 0)
    GTEST_SKIP() << "PostgreSQL test server missing: ZELK_TEST_PG not set";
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
      FreeOraSessions();
      LogSink = nullptr;
      (void)std::system((script + " stop " + dir.string() + " >/dev/null 2>&1").c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{script, dir};

  CapturedLog log;
  LogSink = &log;
  FreeOraSessions();
  ServerNameWeb = out;
  ShemaWeb = "ZELK";
  WebDBLogin = test::kWebAccount;
  WebDBPass = test::kWebPassword;

  TOraSession* s = GetOraSession();
  ASSERT_NE(s, nullptr) << (log.lines.empty() ? "" : log.lines[0]);
  ReleaseOraSession(s);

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

  TOraSession* again = GetOraSession();
  ASSERT_EQ(again, s);
  EXPECT_EQ(again->CurrentSchema(), "zelk");
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Database Error. Get Database. Oracle connection lost. Trying to reconnect.");
  ReleaseOraSession(again);
}
