// The bounds of a connection's waits: a server that accepts and never answers is given up after
// the connect time-out (ours, or the one the connection string sets), and a stop ends a call that
// waits for the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "../support/freezeproxy.h"
#include "../support/net.h"
#include "../support/pgtest.h"
#include "db/connect.h"
#include "db/db.h"

using namespace zelk::db;
using zelk::test::FreezeProxy;
using zelk::test::PgTestDatabase;
using zelk::test::SilentListener;
using namespace std::chrono;

namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A server that accepts and never answers is given up once the limit of one host has passed (15 s,
// or what the string sets), not at the deadline of the whole connect, which is the most a lone
// host could be given.
TEST(ConnectionBounds, AServerThatNeverAnswersIsGivenUpNamingItAndTheLimit) {
  SilentListener silent;  // accepts (the kernel does) and never says a word
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string server;
    bool ours;  // our limit applies, not one of the string's
    seconds limit;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + port + " dbname=web", true, seconds(15)},
      {"host=127.0.0.1 port=" + port + " dbname=web connect_timeout=2", false, seconds(2)},
      {"postgresql://127.0.0.1:" + port + "/web?connect_timeout=2", false, seconds(2)},
  };
  struct End {
    std::string message;
    steady_clock::duration took;
  };
  // All at once: each waits its limit.
  std::vector<std::future<End>> ends;
  for (const Case& c : cases) {
    ends.push_back(std::async(std::launch::async, [server = c.server] {
      TOraSession s;
      s.Server = server;
      s.Username = "nobody";
      s.Password = "x";
      const auto start = steady_clock::now();
      try {
        s.Connect();
      } catch (const EDAError& e) {
        return End{e.Message(), steady_clock::now() - start};
      }
      return End{"connected", steady_clock::now() - start};
    }));
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ASSERT_EQ(ends[i].wait_for(seconds(90)), std::future_status::ready) << cases[i].server;
    const auto [message, took] = ends[i].get();
    SCOPED_TRACE(cases[i].server + ": " + message);
    EXPECT_GE(took, cases[i].limit - milliseconds(500));
    EXPECT_LT(took, cases[i].limit + seconds(4)) << "given up late: not at the limit of a host";
    EXPECT_TRUE(Has(message, "timeout expired"));
    EXPECT_TRUE(Has(message, "127.0.0.1") && Has(message, port)) << "names the server";
    EXPECT_EQ(Has(message, "(no answer within 15 s)"), cases[i].ours);
    EXPECT_FALSE(Has(message, "\n")) << "one journal line";
  }
}

// The value of key in a key=value connection string ("" when absent).
std::string ValueOf(const std::string& conninfo, const std::string& key) {
  const std::size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 1;
  return conninfo.substr(from, conninfo.find(' ', from) - from);
}

// Several hosts share one deadline: silent ones in front cannot use up the time of the ones behind
// them, and all of them silent cost the deadline, not the limit per host times their number.
TEST(ConnectionBounds, SilentHostsShareOneDeadline) {
  SilentListener a, b, c;
  const auto port = [](const SilentListener& l) { return std::to_string(l.port()); };
  TOraSession s;
  s.Server = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=" + port(a) + "," + port(b) + "," + port(c) +
             " dbname=web";
  s.Username = "nobody";
  s.Password = "x";
  const auto start = steady_clock::now();
  std::string message;
  try {
    s.Connect();
  } catch (const EDAError& e) {
    message = e.Message();
  }
  const auto took = steady_clock::now() - start;
  EXPECT_LE(took, seconds(kConnectDeadline + 3)) << message;
  EXPECT_GE(took, seconds(kConnectDeadline - 3)) << message;
  for (const SilentListener* l : {&a, &b, &c})
    EXPECT_TRUE(Has(message, "port " + port(*l) + " failed: timeout expired")) << message;
  EXPECT_FALSE(Has(message, "\n"));

  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TOraSession behind;
  db.Configure(behind);
  // A silent host in front of the real server: the server still gets its share.
  behind.Server +=
      " host=127.0.0.1,127.0.0.1 port=" + port(a) + "," + ValueOf(db.ServerName(), "port");
  EXPECT_NO_THROW(behind.Connect());
  EXPECT_NO_THROW(behind.Ping());
}

// A stop ends a connect to a silent server at once, whatever is left of its limit.
TEST(ConnectionBounds, AStopEndsAConnect) {
  SilentListener silent;
  TOraSession s;
  s.Server = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=web";
  s.Username = "nobody";
  std::stop_source stop;
  s.StopWith(stop.get_token(), seconds(5));
  auto connect = std::async(std::launch::async, [&] {
    try {
      s.Connect();
    } catch (const EDAError& e) {
      return e.Message();
    }
    return std::string("connected");
  });
  EXPECT_EQ(connect.wait_for(milliseconds(500)), std::future_status::timeout) << "it waits";
  stop.request_stop();
  ASSERT_EQ(connect.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(connect.get(), "the connect was abandoned: the service is stopping");
}

// Each phase of a session with a server that turns hostile there (silent, trickling its answer
// one byte at a time, or no longer reading what it is sent), behind a proxy in front of the real
// server. A stop gives way within the session's grace counted from the stop, whatever the server
// sends meanwhile: a connect at once, a call that has not been answered when the grace has passed.
TEST(StopTable, EachPhaseOfASessionGivesWayToAStopWithinItsGrace) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  const auto grace = seconds(2);
  // Shorter than the grace: a grace counted from the last byte would never end.
  const auto trickle = milliseconds(300);
  // A value larger than what the sockets between the session and the proxy hold.
  const std::string large(8 << 20, 'v');
  enum class Phase { Connect, Login, Call };
  struct Case {
    const char* name;
    Phase phase;
    FreezeProxy::Mode mode;
    std::string trigger;  // what the session sends when the proxy turns ("" at the connection)
    std::string sql;      // the call (Phase::Call)
  };
  const std::string marker = "zelk_stop_probe";
  const Case cases[] = {
      {"connect, silent", Phase::Connect, FreezeProxy::Mode::Freeze, "", ""},
      {"connect, trickling", Phase::Connect, FreezeProxy::Mode::Trickle, "", ""},
      {"login, silent", Phase::Login, FreezeProxy::Mode::Freeze, zelk::test::kWebAccount, ""},
      {"login, trickling", Phase::Login, FreezeProxy::Mode::Trickle, zelk::test::kWebAccount, ""},
      {"login, not reading", Phase::Login, FreezeProxy::Mode::StopReading, zelk::test::kWebAccount,
       ""},
      {"call, silent", Phase::Call, FreezeProxy::Mode::Freeze, marker, "select '" + marker + "'"},
      {"call, trickling", Phase::Call, FreezeProxy::Mode::Trickle, marker,
       "select repeat('" + marker + "', 100)"},
      {"call, not reading an 8 MB value", Phase::Call, FreezeProxy::Mode::StopReading, marker,
       "select length('" + marker + large + "')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreezeProxy proxy("127.0.0.1", std::stoi(ValueOf(db.ServerName(), "port")), c.mode, c.trigger,
                      trickle);
    TOraSession s;
    db.Configure(s);
    // No limit of the server's own ends the wait first: only the stop does.
    s.Server += " host=127.0.0.1 port=" + std::to_string(proxy.port()) +
                " connect_timeout=600 tcp_user_timeout=0";
    std::stop_source stop;
    s.StopWith(stop.get_token(), grace);
    if (c.phase == Phase::Call) {
      ASSERT_NO_THROW(s.Connect());
    }
    auto call = std::async(std::launch::async, [&] {
      try {
        if (c.phase == Phase::Call)
          s.ExecSQL(c.sql);
        else
          s.Connect();
      } catch (const EDAError& e) {
        return e.Message();
      }
      return std::string("answered");
    });
    // The stop comes once the session waits on the hostile server (for a trickle, once bytes
    // trickle).
    const auto limit = steady_clock::now() + seconds(30);
    while (!(proxy.Turned() && (c.mode != FreezeProxy::Mode::Trickle || proxy.Trickled() > 0)) &&
           steady_clock::now() < limit)
      std::this_thread::yield();
    ASSERT_TRUE(proxy.Turned());
    const auto stopped = steady_clock::now();
    stop.request_stop();
    if (call.wait_for(grace + seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait held the stop";
      s.Interrupt();  // so that the next row runs
      call.wait();
      continue;
    }
    const auto took = steady_clock::now() - stopped;
    const std::string message = call.get();
    if (c.phase == Phase::Call) {
      EXPECT_EQ(message,
                "the call was abandoned: the service is stopping and the server did not answer "
                "within 2 s of the stop");
      EXPECT_GE(took, grace) << "the call was given its grace";
      EXPECT_LT(took, grace + seconds(3));
    } else {
      EXPECT_EQ(message, "the connect was abandoned: the service is stopping");
      EXPECT_LT(took, seconds(3)) << "a connect gives way at once";
    }
  }
}

class SessionStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    db_.Configure(s_);
    s_.Connect();
  }
  PgTestDatabase db_{PgTestDatabase::Content::Schema};
  TOraSession s_;
};

TEST_F(SessionStop, InterruptEndsACallThatWaitsForTheServer) {
  TOraSession idle;
  idle.Interrupt();  // not connected: nothing to end
  const int pid = s_.BackendPid();
  auto call = std::async(std::launch::async, [&] {
    try {
      s_.ExecSQL("select pg_sleep(600)");
    } catch (const EDAError& e) {
      return e.ErrorCode();
    }
    return -1;
  });
  // The call is under way once the server runs it.
  const auto deadline = steady_clock::now() + seconds(30);
  while (db_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                    " AND query LIKE '%pg_sleep%'") != "1") {
    ASSERT_LT(steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  s_.Interrupt();
  ASSERT_EQ(call.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(call.get(), 3114) << "a lost connection";
  EXPECT_FALSE(s_.Connected());
  s_.Connect();
  EXPECT_NO_THROW(s_.Ping());
  db_.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
}

// Tied to a stop with a grace: a call the server answers within the grace goes on after the stop;
// one that waits on a lock another session holds gives way, and its transaction is rolled back.
TEST_F(SessionStop, AfterAStopACallWithoutAnswerGivesWayAndItsWorkIsRolledBack) {
  db_.Exec(
      "CREATE TABLE stop_probe (n int); CREATE TABLE stop_locked (n int); "
      "GRANT ALL ON stop_probe, stop_locked TO PUBLIC");
  s_.AutoCommit = false;
  std::stop_source stop;
  const auto grace = seconds(2);
  s_.StopWith(stop.get_token(), grace);
  const auto stopped = steady_clock::now();
  stop.request_stop();
  // Answered within the grace: goes on.
  EXPECT_NO_THROW(s_.ExecSQL("INSERT INTO stop_probe VALUES (1); SELECT pg_sleep(0.5)"));

  TOraSession holder;
  db_.Configure(holder);
  holder.AutoCommit = false;
  holder.Connect();
  holder.ExecSQL("LOCK TABLE stop_locked IN ACCESS EXCLUSIVE MODE");
  int code = 0;
  std::string message;
  try {
    s_.ExecSQL("INSERT INTO stop_locked VALUES (2)");
  } catch (const EDAError& e) {
    code = e.ErrorCode();
    message = e.Message();
  }
  // The grace counts from the stop, not from the start of the call that waits.
  const auto took = steady_clock::now() - stopped;
  EXPECT_EQ(code, 3114) << "a lost connection";
  EXPECT_EQ(message,
            "the call was abandoned: the service is stopping and the server did not answer "
            "within 2 s of the stop");
  EXPECT_GE(took, grace);
  EXPECT_LT(took, grace + seconds(3));
  holder.Rollback();
  // The server ends the abandoned session once the lock is gone: nothing of it stays.
  const auto deadline = steady_clock::now() + seconds(30);
  while (db_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid NOT IN (pg_backend_pid(), " +
                    std::to_string(holder.BackendPid()) + ")") != "0") {
    ASSERT_LT(steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM stop_probe"), "0");
  s_.StopWith({}, milliseconds(0));
}

}  // namespace
