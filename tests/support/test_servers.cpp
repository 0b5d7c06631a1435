// A test whose server is missing fails when the suite runs whole (scripts/test and scripts/stress
// set ZELK_TEST_SERVERS=1) and is skipped when a program is run by hand, with the reason either
// way, and its body does not run. The cases that need a server run in a child of this program
// whose environment lacks the servers; they are registered in that child only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "env.h"
#include "pgtest.h"
#include "process.h"
#include "servers.h"

namespace zelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChild = "ZELK_SERVERS_TEST_CHILD";
constexpr const char* kBodyRan = "the body ran";

// The server checked in SetUp, as most fixtures do.
class NeedsPop3 : public ::testing::Test {
 protected:
  void SetUp() override { ZELK_REQUIRE_SERVER("pop3", "ZELK_TEST_POP3_PORT"); }
  void TestBody() override { std::cout << kBodyRan << std::endl; }
};

// A database of the test's own, checked in the body.
class NeedsPg : public ::testing::Test {
 protected:
  void TestBody() override {
    PgTestDatabase db;
    ZELK_REQUIRE_PG(db);
    std::cout << kBodyRan << std::endl;
  }
};

[[maybe_unused]] const bool kChildCases = [] {
  if (EnvValue(kChild) == nullptr) return false;
  ::testing::RegisterTest("ServerChildSetUp", "Pop3", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new NeedsPop3; });
  ::testing::RegisterTest("ServerChildBody", "Pg", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new NeedsPg; });
  return true;
}();

struct Case {
  const char* servers;  // ZELK_TEST_SERVERS ("" as unset)
  bool fails;
};

TEST(MissingServer, FailsTheSuiteAndSkipsAProgramRunByHand) {
  for (const Case& c : {Case{"1", true}, Case{"", false}, Case{"0", false}}) {
    SCOPED_TRACE(std::string("ZELK_TEST_SERVERS=") + c.servers);
    const ProgramResult run = RunProgram({"/proc/self/exe", "--gtest_filter=ServerChild*"},
                                         {{kChild, "1"},
                                          {"ZELK_TEST_SERVERS", c.servers},
                                          {"ZELK_TEST_POP3_PORT", ""},
                                          {"ZELK_TEST_PG", ""},
                                          {"ZELK_TEST_PG_TEMPLATE", ""}});
    const std::string outcome = c.fails ? "[  FAILED  ] " : "[  SKIPPED ] ";
    EXPECT_EQ(run.status, c.fails ? 1 : 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(outcome + "ServerChildSetUp.Pop3"));
    EXPECT_THAT(run.out, HasSubstr(outcome + "ServerChildBody.Pg"));
    EXPECT_THAT(run.out, HasSubstr("scripts/servers/pop3 is missing: ZELK_TEST_POP3_PORT not set"));
    EXPECT_THAT(run.out, HasSubstr("scripts/servers/pg is missing: ZELK_TEST_PG, "
                                   "ZELK_TEST_PG_TEMPLATE not set"));
    EXPECT_THAT(run.out, Not(HasSubstr(kBodyRan)));
  }
}

}  // namespace
}  // namespace zelk::test
