// The bounds of a connection's waits: a server that accepts and never answers is given up after
// the connect time-out (ours, or the one the connection string sets), and a stop ends a call that
// waits for the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "db/db.h"

using namespace zelk::db;
using zelk::test::PgTestDatabase;
using zelk::test::SilentListener;
using namespace std::chrono;

namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ConnectionBounds, AServerThatNeverAnswersIsGivenUpNamingItAndTheLimit) {
  SilentListener silent;  // accepts (the kernel does) and never says a word
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string server;
    bool ours;  // our limit applies, not one of the string's
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + port + " dbname=web", true},
      {"host=127.0.0.1 port=" + port + " dbname=web connect_timeout=2", false},
      {"postgresql://127.0.0.1:" + port + "/web?connect_timeout=2", false},
  };
  // All at once: each waits its limit.
  std::vector<std::future<std::string>> ends;
  for (const Case& c : cases) {
    ends.push_back(std::async(std::launch::async, [server = c.server] {
      TOraSession s;
      s.Server = server;
      s.Username = "nobody";
      s.Password = "x";
      try {
        s.Connect();
      } catch (const EDAError& e) {
        return e.Message();
      }
      return std::string("connected");
    }));
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ASSERT_EQ(ends[i].wait_for(seconds(90)), std::future_status::ready) << cases[i].server;
    const std::string message = ends[i].get();
    SCOPED_TRACE(cases[i].server + ": " + message);
    EXPECT_TRUE(Has(message, "timeout expired"));
    EXPECT_TRUE(Has(message, "127.0.0.1") && Has(message, port)) << "names the server";
    EXPECT_EQ(Has(message, "(no answer within 15 s)"), cases[i].ours);
    EXPECT_FALSE(Has(message, "\n")) << "one journal line";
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

}  // namespace
