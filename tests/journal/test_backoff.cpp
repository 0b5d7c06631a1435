// The back-off of trouble that comes back unchanged: the first line at once, then lines at growing
// intervals with the count, and a different error at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/backoff.h"

namespace zelk {
namespace {

using std::chrono::seconds;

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
