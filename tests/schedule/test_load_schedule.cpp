// Loading the export schedule from the registry: what is taken, and the status of every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/uScheduleFuncs.h"
#include "platform/registry/registry.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// The registry key every test writes and loads; the same text is spelled out inside the expected
// statuses of MissingKey and AHiveThatCannotBeReadIsNoAccess, so a change here must be made there
// too.
const std::string kKey = "SOFTWARE\\Zelk\\DBServer\\Web_Schedule";

// One stored value: a number, a text, or nothing.
struct Stored {
  // Store writes the number with WriteInteger and the text with WriteString, so a case can give a
  // parameter the wrong registry type; with both empty nothing is written.
  std::optional<std::int32_t> number;
  std::optional<std::string> text;
};
Stored Num(std::int32_t n) {
  return {n, std::nullopt};
}
Stored Text(std::string s) {
  return {std::nullopt, std::move(s)};
}
// Both fields empty, so Store writes nothing under that name and LoadSchedule finds the parameter
// absent.
const Stored kMissing{};

// Each test gets its own temporary folder and hive file, named to LoadSchedule through
// ZELK_REGISTRY, since LoadSchedule takes no hive argument.
class LoadScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array; a null result
    // fails the test before dir_ is set.
    char tmpl[] = "/tmp/zelk-schedule-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    hive_ = (dir_ / "HKLM.reg").string();
    // The hive file is not created here: a test that stores nothing, like MissingKey, loads from a
    // file that does not exist.
    setenv("ZELK_REGISTRY", hive_.c_str(), 1);
  }
  void TearDown() override {
    // Cleared before the folder goes, so no later test reads a hive that has been deleted.
    unsetenv("ZELK_REGISTRY");
    fs::remove_all(dir_);
  }

  // Opens the key with creation allowed and writes the four values; a failed open ends only this
  // helper, not the calling test.
  void Store(const Stored& auto_start, const Stored& type, const Stored& list, const Stored& unit) {
    reg::Registry r(reg::Access::ReadWrite, hive_);
    ASSERT_TRUE(r.OpenKey(kKey, true));
    auto put = [&](const char* name, const Stored& v) {
      if (v.number) r.WriteInteger(name, *v.number);
      if (v.text) r.WriteString(name, *v.text);
    };
    put("IsAutoStart", auto_start);
    put("ScheduleType", type);
    put("TimeList", list);
    put("RepeatEveryTimeHMS", unit);
  }

  // A record whose every field differs from what any load or default would give.
  static TSchedule Marked() {
    TSchedule s;
    s.FLastStart = MakeLocalTime(2024, 3, 5, 9, 0);
    s.FDayType = 42;
    s.FIsAutoStart = false;
    s.FTimeTableType = 7;
    s.FTimeList = "marked";
    s.FRepeatEveryTime = 1234;
    s.FRepeatEveryTimeHMS = 9;
    return s;
  }

  fs::path dir_;
  std::string hive_;
};

}  // namespace

TEST_F(LoadScheduleTest, AllFourValuesLoaded) {
  // ScheduleType 0 reads as kScheduleTimeList and a unit of 2 as kUnitHours.
  Store(Num(1), Num(0), Text("08:00;12:30;"), Num(2));
  TSchedule s = Marked();
  std::string status;
  ASSERT_TRUE(LoadSchedule(s, kKey, status));
  EXPECT_EQ(status, "Loaded.");
  EXPECT_TRUE(s.FIsAutoStart);
  EXPECT_EQ(s.FTimeTableType, kScheduleTimeList);
  EXPECT_EQ(s.FTimeList, "08:00;12:30;");
  EXPECT_EQ(s.FRepeatEveryTimeHMS, kUnitHours);
  // Never loaded: the period count, the last start and the day type.
  EXPECT_EQ(s.FRepeatEveryTime, 1234);
  EXPECT_EQ(s.FLastStart, MakeLocalTime(2024, 3, 5, 9, 0));
  EXPECT_EQ(s.FDayType, 42);
}

// Store reopens the same key each round and overwrites all four values, so no round sees the last
// one's number; only 0 turns auto start off, and -1 counts as on.
TEST_F(LoadScheduleTest, IsAutoStartIsOnForAnyNumberButZero) {
  for (std::int32_t stored : {0, 1, 2, -1}) {
    Store(Num(stored), Num(1), Text(""), Num(0));
    TSchedule s = Marked();
    std::string status;
    ASSERT_TRUE(LoadSchedule(s, kKey, status)) << status;
    EXPECT_EQ(s.FIsAutoStart, stored != 0) << stored;
  }
}

TEST_F(LoadScheduleTest, MissingKey) {
  // No Store call: the hive file is absent, the load fails with the key named, and the record
  // keeps its marked values.
  TSchedule s = Marked();
  std::string status;
  EXPECT_FALSE(LoadSchedule(s, kKey, status));
  EXPECT_EQ(
      status,
      "Ошибка: Отсуствует ключ 'SOFTWARE\\Zelk\\DBServer\\Web_Schedule' в системном реестре!");
  EXPECT_EQ(s.FTimeList, "marked");
}

// The cases follow the reading order IsAutoStart, ScheduleType, TimeList, RepeatEveryTimeHMS; the
// after-values show what was written before the stop, e.g. "TimeList missing" keeps "marked" but
// already has type 0.
TEST_F(LoadScheduleTest, FailuresStopAtTheFirstBadValue) {
  // Templates whose %s FormatRegMessage replaces with the parameter name.
  const std::string missing = "Ошибка: Отсуствует параметр '%s' в системном реестре!";
  const std::string wrong = "Неправильное значение параметра '%s'";
  struct Case {
    const char* name;
    Stored auto_start, type, list, unit;
    std::string status;
    bool auto_start_after;    // FIsAutoStart after the load
    std::uint8_t type_after;  // FTimeTableType after the load
    std::string list_after;   // FTimeList after the load
  } cases[] = {
      {"IsAutoStart missing", kMissing, Num(0), Text("08:00;"), Num(0),
       FormatRegMessage(missing, "IsAutoStart"), false, 7, "marked"},
      {"ScheduleType missing", Num(1), kMissing, Text("08:00;"), Num(0),
       FormatRegMessage(missing, "ScheduleType"), true, 7, "marked"},
      {"ScheduleType 2", Num(1), Num(2), Text("08:00;"), Num(0),
       FormatRegMessage(wrong, "ScheduleType"), true, 7, "marked"},
      {"ScheduleType -1", Num(1), Num(-1), Text("08:00;"), Num(0),
       FormatRegMessage(wrong, "ScheduleType"), true, 7, "marked"},
      {"ScheduleType stored as text", Num(1), Text("1"), Text("08:00;"), Num(0),
       FormatRegMessage(wrong, "ScheduleType"), true, 7, "marked"},
      {"TimeList missing", Num(1), Num(0), kMissing, Num(0), FormatRegMessage(missing, "TimeList"),
       true, 0, "marked"},
      {"RepeatEveryTimeHMS missing", Num(1), Num(1), Text("08:00;"), kMissing,
       FormatRegMessage(missing, "RepeatEveryTimeHMS"), true, 1, "08:00;"},
      {"RepeatEveryTimeHMS 3", Num(1), Num(1), Text("08:00;"), Num(3),
       FormatRegMessage(wrong, "RepeatEveryTimeHMS"), true, 1, "08:00;"},
  };
  for (const auto& c : cases) {
    // Removed first because Store writes only the values a case gives: a kMissing value would
    // otherwise still hold what the previous case wrote.
    fs::remove(hive_);
    Store(c.auto_start, c.type, c.list, c.unit);
    TSchedule s = Marked();
    std::string status;
    EXPECT_FALSE(LoadSchedule(s, kKey, status)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    // The fields read before the failure keep their new values.
    EXPECT_EQ(s.FIsAutoStart, c.auto_start_after) << c.name;
    EXPECT_EQ(s.FTimeTableType, c.type_after) << c.name;
    EXPECT_EQ(s.FTimeList, c.list_after) << c.name;
    // RepeatEveryTimeHMS is read last, so no failing case gets far enough to change the marked 9.
    EXPECT_EQ(s.FRepeatEveryTimeHMS, 9) << c.name;
  }
}

// A value of the wrong registry type is not a failure here (unlike ScheduleType stored as text
// above): text "1" reads as false, the number 5 as an empty list, text "2" as kUnitSeconds.
TEST_F(LoadScheduleTest, ValuesOfAnotherTypeReadAsTheirDefaults) {
  Store(Text("1"), Num(1), Num(5), Text("2"));
  TSchedule s = Marked();
  std::string status;
  ASSERT_TRUE(LoadSchedule(s, kKey, status)) << status;
  EXPECT_FALSE(s.FIsAutoStart);
  EXPECT_EQ(s.FTimeList, "");
  EXPECT_EQ(s.FRepeatEveryTimeHMS, kUnitSeconds);
}

TEST_F(LoadScheduleTest, AHiveThatCannotBeReadIsNoAccess) {
  // The file exists but cannot be parsed, which gives the no-access status rather than the
  // missing-key one.
  std::ofstream(hive_) << "this is not a registry file\n[broken\n";
  TSchedule s = Marked();
  std::string status;
  EXPECT_FALSE(LoadSchedule(s, kKey, status));
  EXPECT_EQ(status,
            "Нет достуспа к системному реестру, ключ 'SOFTWARE\\Zelk\\DBServer\\Web_Schedule'");
}

TEST_F(LoadScheduleTest, AReadOnlyHiveStillLoads) {
  Store(Num(0), Num(1), Text(""), Num(1));
  // The hive and its folder become read-only, so the load passes only if reading needs no write
  // access; the stored unit 1 reads as kUnitMinutes.
  fs::permissions(hive_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  TSchedule s = Marked();
  std::string status;
  EXPECT_TRUE(LoadSchedule(s, kKey, status)) << status;
  EXPECT_EQ(s.FRepeatEveryTimeHMS, kUnitMinutes);
  // Write access is given back so TearDown's remove_all can delete the folder.
  fs::permissions(dir_, fs::perms::owner_all);
}
