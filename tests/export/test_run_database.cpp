// What a run journals when the database cannot be had: the run's own line, and the database
// client's reason on the next one, so that a wrong password and a database that is down read
// differently.
#include <gtest/gtest.h>

#include <string>

#include "../support/dravexsettings.h"
#include "common/OraUtilsUnit_Pool.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

class RunDatabase : public ExportRunTest {};

TEST_F(RunDatabase, NoSessionIsFollowedByTheDatabasesReason) {
  struct Case {
    const char* what;
    std::string server;
    std::string password;
    const char* reason;  // part of the client's words
  };
  const Case cases[] = {
      {"wrong password", db_->ServerName(), "not the password", "password authentication failed"},
      {"database down",
       "host=127.0.0.1 port=" + std::to_string(ClosedLoopbackPort()) + " dbname=web",
       settings_.WebDBPass, "Connection refused"},
  };
  const std::string noSession =
      "   Error. Request Data: Error. Oracle Session object not available";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OraSessionPool().Clear();
    settings_.ServerNameWeb = c.server;
    settings_.WebDBPass = c.password;
    const int from = static_cast<int>(Journal().size());
    RunBody(false);
    const auto lines = Journal();
    const int at = Find(noSession, from);
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, static_cast<int>(lines.size()));
    const std::string& next = lines[at + 1];
    EXPECT_EQ(next.rfind("   Reason: ", 0), 0u) << next;
    EXPECT_NE(next.find(c.reason), std::string::npos) << next;
    EXPECT_EQ(lines.back(), "Finish RequestData");
  }
}

// A database that stays down is journaled at the first run; the runs right after it add nothing
// but their own lines, and the first run that works makes the next failure show at once.
TEST_F(RunDatabase, TheSameErrorAtEveryRunIsJournaledOnceThenAtGrowingIntervals) {
  const std::string noSession =
      "   Error. Request Data: Error. Oracle Session object not available";
  const std::string working = settings_.ServerNameWeb;
  const std::string down =
      "host=127.0.0.1 port=" + std::to_string(ClosedLoopbackPort()) + " dbname=web";
  settings_.ServerNameWeb = down;
  for (int run = 0; run < 3; ++run) {
    OraSessionPool().Clear();
    RunBody(false);
  }
  EXPECT_EQ(CountLines(noSession), 1);
  EXPECT_EQ(CountPrefix("   Reason: "), 1);

  OraSessionPool().Clear();
  settings_.ServerNameWeb = working;
  RunBody(false);
  OraSessionPool().Clear();
  settings_.ServerNameWeb = down;
  RunBody(false);
  EXPECT_EQ(CountLines(noSession), 2);
}

}  // namespace
}  // namespace zelk::test
