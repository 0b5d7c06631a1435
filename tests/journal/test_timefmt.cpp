// Moments and their texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/timefmt.h"

using namespace zelk;

// Fields below ten get a leading zero and milliseconds get three digits, so 23 ms prints as 023 in
// the time, stamp and dump-stamp forms alike.
TEST(TimeFormats, EveryFormatWithLeadingZeros) {
  const LocalTime t = MakeLocalTime(2024, 3, 5, 4, 7, 9, 23);
  EXPECT_EQ(FormatDate(t), "05.03.2024");
  EXPECT_EQ(FormatTime(t), "04:07:09.023");
  EXPECT_EQ(FormatLongTime(t), "04:07:09");
  EXPECT_EQ(FormatStamp(t), "20240305040709023");
  EXPECT_EQ(FormatDumpStamp(t), "2024_03_05_04.07.09.023");

  const LocalTime last = MakeLocalTime(1999, 12, 31, 23, 59, 59, 999);
  EXPECT_EQ(FormatDate(last), "31.12.1999");
  EXPECT_EQ(FormatTime(last), "23:59:59.999");
  EXPECT_EQ(FormatStamp(last), "19991231235959999");
}

// Parts out of range carry into the next larger unit. Hour 24 on 29 February 2024 gives 1 March,
// 1000 ms past 23:59:59 on 31 December gives the next New Year, and month 13 gives January of the
// following year.
TEST(TimeFormats, PartsCarryOver) {
  EXPECT_EQ(MakeLocalTime(2024, 2, 29, 24, 0), MakeLocalTime(2024, 3, 1));
  EXPECT_EQ(MakeLocalTime(2023, 12, 31, 23, 59, 59, 1000), MakeLocalTime(2024, 1, 1));
  EXPECT_EQ(MakeLocalTime(2024, 13, 1), MakeLocalTime(2025, 1, 1));
}

TEST(TimeFormats, DayAndTimeOfDay) {
  const LocalTime t = MakeLocalTime(2024, 3, 5, 13, 30, 0, 5);
  // The value from DayOf is wrapped back into LocalTime so it can be compared with midnight of the
  // same date built by MakeLocalTime.
  EXPECT_EQ(LocalTime{DayOf(t)}, MakeLocalTime(2024, 3, 5));
  EXPECT_EQ(TimeOfDay(t),
            std::chrono::hours(13) + std::chrono::minutes(30) + std::chrono::milliseconds(5));
  // Before 1970 the day still starts at midnight.
  const LocalTime old = MakeLocalTime(1899, 12, 30, 6, 0);
  EXPECT_EQ(FormatDate(old), "30.12.1899");
  EXPECT_EQ(TimeOfDay(old), std::chrono::hours(6));
}

// MSK-3 in POSIX TZ notation puts local time three hours ahead of UTC. So 1.5 s after the epoch
// reads 03:00:01.500, and 0.5 s before it reads 02:59:59.500, which moves to the earlier second
// rather than rounding toward zero.
TEST(TimeFormats, SystemClockToLocalTimeInTheProcessZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because the setenv call below may replace the storage that getenv
  // returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "MSK-3", 1);
  tzset();
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(FormatStamp(ToLocalTime(epoch + milliseconds(1500))), "19700101030001500");
  EXPECT_EQ(FormatStamp(ToLocalTime(epoch - milliseconds(500))), "19700101025959500");
  // TZ is put back as it was, or removed if it was unset. tzset then rereads it so that later
  // tests see the original zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// While the ScopedClock lives, Now returns the fixed clock's time. After the scope ends, Now reads
// the real clock again, which is only checked as being later than 2020.
TEST(Clock, ScopedClockReplacesNowAndRestoresIt) {
  struct Fixed : Clock {
    LocalTime Now() const override { return MakeLocalTime(2001, 2, 3, 4, 5, 6, 7); }
  } fixed;
  {
    ScopedClock use(fixed);
    EXPECT_EQ(FormatStamp(Now()), "20010203040506007");
  }
  const auto real = Now();
  EXPECT_GT(real, MakeLocalTime(2020, 1, 1));
}
