// The one back-off: the wait after so many failures in a row, up to each caller's cap; and
// trouble that comes back unchanged: the first line at once, then lines at growing intervals with
// the count, and a different error at once.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>

#include "common/backoff.h"

namespace zelk {
namespace {

using std::chrono::seconds;

TEST(BackoffDelay, NoneAfterTheFirstFailureThenDoublingUpToTheCap) {
  struct Case {
    int failures;
    seconds cap;
    seconds delay;
  };
  const Case cases[] = {
      {INT_MIN, seconds(60), seconds(0)},  {0, seconds(60), seconds(0)},
      {1, seconds(60), seconds(0)},        {2, seconds(60), seconds(2)},
      {3, seconds(60), seconds(4)},        {6, seconds(60), seconds(32)},
      {7, seconds(60), seconds(60)},       {7, seconds(64), seconds(64)},
      {12, seconds(3600), seconds(2048)},  {13, seconds(3600), seconds(3600)},
      {31, seconds(3600), seconds(3600)},  {32, seconds(3600), seconds(3600)},
      {INT_MAX, seconds(60), seconds(60)}, {2, seconds(1), seconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.failures, c.cap), c.delay) << c.failures << " " << c.cap.count();
  }
}

TEST(RepeatedError, FirstAtOnceThenAtGrowingIntervalsWithTheCount) {
  TRepeatedError error;
  const auto t0 = TRepeatedError::Clock::time_point{} + seconds(1000);
  struct Step {
    int at;  // seconds after t0
    const char* text;
    std::string line;
  };
  const Step steps[] = {
      {0, "down", "down"},
      {1, "down", ""},
      {2, "down", "down (the same error 3 times in a row)"},
      {5, "down", ""},
      {6, "down", "down (the same error 5 times in a row)"},
      {7, "other", "other"},
      {8, "down", "down"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(error.Line(s.text, t0 + seconds(s.at)), s.line) << s.at;
  }
  error.Clear();
  EXPECT_EQ(error.Line("down", t0 + seconds(9)), "down");
}

TEST(RepeatedTrouble, WaitsDoubleUpToTenMinutes) {
  TRepeatedTrouble trouble;
  auto now = TRepeatedTrouble::Clock::time_point{};
  int lines = 0;
  for (int i = 0; i < 5000; ++i, now += seconds(1)) lines += trouble.Occurs(now);
  EXPECT_EQ(trouble.Times(), 5000);
  // Lines at 0, 2, 6, 14 ... 1022 s (waits doubling from 2 s to 512 s), then one every 600 s.
  EXPECT_EQ(lines, 10 + (4999 - 1022) / 600);
}

}  // namespace
}  // namespace zelk
