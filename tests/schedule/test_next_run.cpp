// When the next main run is due: periods, lists of start times, and the schedules that are never
// worth a wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uScheduleFuncs.h"

using namespace zelk;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

namespace {

TSchedule TimeList(const std::string& list) {
  TSchedule s;
  s.FTimeTableType = kScheduleTimeList;
  s.FTimeList = list;
  return s;
}

TSchedule Periodic(std::int32_t count, std::uint8_t unit) {
  TSchedule s;
  s.FTimeTableType = kSchedulePeriodic;
  s.FRepeatEveryTime = count;
  s.FRepeatEveryTimeHMS = unit;
  return s;
}

LocalTime At(int h, int m, int s = 0, int ms = 0) {
  return MakeLocalTime(2024, 3, 5, h, m, s, ms);
}

}  // namespace

TEST(IntervalToSeconds, Units) {
  struct Case {
    std::int32_t value;
    std::uint8_t unit;
    std::int32_t seconds;
  } cases[] = {
      {5, kUnitSeconds, 5},
      {5, kUnitMinutes, 300},
      {24, kUnitHours, 86400},
      {5, 3, 0},
      {5, 255, 0},
      {0, kUnitHours, 0},
      {-2, kUnitMinutes, -120},
      // The stored count is multiplied on 32 bits and wraps, as the service always saw it.
      {1'000'000, kUnitHours, static_cast<std::int32_t>(3'600'000'000LL - 4'294'967'296LL)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IntervalToSeconds(c.value, c.unit), c.seconds)
        << c.value << " in unit " << int(c.unit);
}

TEST(SecondsToNextRun, Table) {
  struct Case {
    const char* name;
    TSchedule schedule;
    LocalTime now;
    std::int32_t seconds;
  } cases[] = {
      {"period of 5 minutes", Periodic(5, kUnitMinutes), At(7, 59, 30, 400), 300},
      {"period of 24 hours", Periodic(24, kUnitHours), At(23, 0), 86400},
      {"period in an unknown unit", Periodic(5, 3), At(12, 0), 0},
      {"a fraction of a second counts whole", TimeList("08:00;12:30;"), At(7, 59, 30, 400), 30},
      {"just past a start time", TimeList("08:00;12:30;"), At(8, 0, 0, 1), 16200},
      {"after the last time: tomorrow", TimeList("08:00;12:30;"), At(13, 0), 68400},
      {"exactly at a start time", TimeList("08:00;12:30;"), At(8, 0), 0},
      {"at midnight", TimeList("08:00;12:30;"), At(0, 0), 8 * 3600},
      {"just before midnight", TimeList("00:00;"), At(23, 59, 59, 999), 1},
      {"one digit each", TimeList("7:5;"), At(7, 0), 300},
      {"blanks separate items", TimeList("  08:00 12:30 "), At(9, 0), 3 * 3600 + 1800},
      {"empty items in between", TimeList(";;08:00;;"), At(7, 0), 3600},
      {"invalid items skipped", TimeList("24:00;8:60;08:00:00;x;08:30;"), At(8, 0), 1800},
      {"empty list", TimeList(""), At(8, 0), 0},
      {"only invalid items", TimeList("25:00;"), At(8, 0), 0},
      {"the list ends at a zero character",
       TimeList(std::string("\0"
                            "08:00;",
                            7)),
       At(7, 0), 0},
      // Lists out of order keep the walk from the last item to the first: the earliest time not
      // before now is found, but when none is left the list's first item wins, not its earliest.
      {"unsorted, a later time left", TimeList("12:30;08:00;"), At(7, 0), 3600},
      {"unsorted, between", TimeList("12:30;08:00;"), At(9, 0), 3 * 3600 + 1800},
      {"unsorted, none left: first item tomorrow", TimeList("12:30;08:00;"), At(13, 0), 84600},
      {"unknown kind",
       [] {
         TSchedule s = TimeList("08:00;");
         s.FTimeTableType = 2;
         return s;
       }(),
       At(7, 0), 0},
  };
  for (const auto& c : cases) {
    std::string status = "untouched";
    EXPECT_EQ(SecondsToNextRun(c.schedule, status, c.now), c.seconds) << c.name;
    EXPECT_EQ(status, "Not started") << c.name;
  }
}

TEST(SecondsToNextRun, PeriodDoesNotDependOnNow) {
  std::string status;
  const TSchedule s = Periodic(7, kUnitSeconds);
  EXPECT_EQ(SecondsToNextRun(s, status, LocalTime{}), 7);
  EXPECT_EQ(SecondsToNextRun(s, status, MakeLocalTime(2031, 12, 31, 23, 59, 59, 999)), 7);
}

TEST(StartTimes, ValidItemsInListOrder) {
  const auto times = StartTimes(" 7:5; 23:59 ;;x;12:00;24:00;08:00:00;-1:00;1:2:;00:00;");
  const std::vector<milliseconds> expected = {hours(7) + minutes(5), hours(23) + minutes(59),
                                              hours(12), hours(0)};
  EXPECT_EQ(times, expected);
}

TEST(ScheduleIsEmpty, Table) {
  struct Case {
    const char* name;
    TSchedule schedule;
    bool empty;
  } cases[] = {
      {"periodic", Periodic(5, kUnitSeconds), false},
      {"period 0", Periodic(0, kUnitMinutes), true},
      {"period in an unknown unit", Periodic(5, 7), true},
      // A negative period never becomes due: a stall, but not a run at every tick.
      {"negative period", Periodic(-5, kUnitSeconds), false},
      {"times", TimeList("08:00;"), false},
      {"no times", TimeList(""), true},
      {"invalid times only", TimeList("25:00;x;"), true},
      {"unknown kind",
       [] {
         TSchedule s = Periodic(5, kUnitSeconds);
         s.FTimeTableType = 9;
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScheduleIsEmpty(c.schedule), c.empty) << c.name;
    if (c.empty) {
      // An empty schedule is due at once whatever the moment.
      std::string status;
      for (auto now : {At(0, 0), At(8, 0, 0, 1), At(23, 59, 59, 999)})
        EXPECT_EQ(SecondsToNextRun(c.schedule, status, now), 0) << c.name;
    }
  }
}

TEST(InitSchedule, DefaultsLeaveTheLastStartAlone) {
  TSchedule s = TimeList("08:00;");
  s.FLastStart = At(9, 0);
  s.FDayType = 3;
  s.FIsAutoStart = false;
  s.FRepeatEveryTimeHMS = kUnitHours;
  InitSchedule(s);
  EXPECT_TRUE(s.FIsAutoStart);
  EXPECT_EQ(s.FTimeTableType, kSchedulePeriodic);
  EXPECT_EQ(s.FRepeatEveryTime, 86400);
  EXPECT_EQ(s.FRepeatEveryTimeHMS, kUnitSeconds);
  EXPECT_EQ(s.FTimeList, "");
  EXPECT_EQ(s.FLastStart, At(9, 0));
  EXPECT_EQ(s.FDayType, 3);
}

TEST(FormatRegMessage, ReplacesThePlaceholder) {
  EXPECT_EQ(FormatRegMessage("value '%s' missing", "TimeList"), "value 'TimeList' missing");
  EXPECT_EQ(FormatRegMessage("no placeholder", "x"), "no placeholder");
}

// The service's timer as it uses the computation: every tick compares the moment with the last
// end of a main run plus the seconds to the next start, and a run that starts ends a little later.
// Whatever the phase of the ticks and the length of a short run, one listed time gives one run a
// day, never before that time and at most a rounded-up second and a tick after it.
TEST(SecondsToNextRun, OneListedTimeGivesOneRunADayAtOrAfterIt) {
  const TSchedule s = TimeList("01:33");
  const LocalTime listedDay1 = MakeLocalTime(2024, 3, 6, 1, 33, 0, 0);
  const LocalTime listedDay2 = listedDay1 + hours(24);
  for (const int phase : {0, 1, 300, 999}) {
    for (const int runMs : {1, 200, 999, 1500}) {
      const LocalTime serviceStart = MakeLocalTime(2024, 3, 5, 9, 0, 0, phase);
      LocalTime lastStart = serviceStart;
      LocalTime runEnds{};
      bool running = false;
      std::vector<LocalTime> starts;
      for (LocalTime tick = serviceStart + milliseconds(1000); tick < listedDay2 + hours(1);
           tick += milliseconds(1000)) {
        if (running && tick >= runEnds) {
          running = false;
          lastStart = runEnds;
        }
        std::string status;
        const LocalTime next =
            lastStart + std::chrono::seconds(SecondsToNextRun(s, status, lastStart));
        if (!running && tick >= next) {
          starts.push_back(tick);
          running = true;
          runEnds = tick + milliseconds(runMs);
        }
        if (tick < listedDay1 - hours(1) && starts.empty())
          tick = listedDay1 - minutes(1) + milliseconds(phase) - milliseconds(1000);
        else if (!running && starts.size() == 1 && tick > listedDay1 + minutes(1) &&
                 tick < listedDay2 - minutes(1))
          tick = listedDay2 - minutes(1) + milliseconds(phase) - milliseconds(1000);
      }
      const std::string what =
          "ticks at ." + std::to_string(phase) + ", runs of " + std::to_string(runMs) + " ms";
      ASSERT_EQ(starts.size(), 2u) << what;
      EXPECT_GE(starts[0], listedDay1) << what;
      EXPECT_LT(starts[0], listedDay1 + milliseconds(2001)) << what;
      EXPECT_GE(starts[1], listedDay2) << what;
      EXPECT_LT(starts[1], listedDay2 + milliseconds(2001)) << what;
    }
  }
}
