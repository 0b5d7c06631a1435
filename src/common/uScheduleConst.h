// The export schedule as the service keeps it and the applet edits it, with the names of its
// registry values under the schedule key.
#pragma once

#include <cstdint>
#include <string>

#include "common/timefmt.h"

namespace zelk {

// Kinds of schedule (FTimeTableType).
inline constexpr std::uint8_t kScheduleTimeList = 0;  // start at the listed times of the day
inline constexpr std::uint8_t kSchedulePeriodic = 1;  // start a period after the last run ended

// Units of a period (FRepeatEveryTimeHMS, UrgentRepeatTimeHMS).
inline constexpr std::uint8_t kUnitSeconds = 0;
inline constexpr std::uint8_t kUnitMinutes = 1;
inline constexpr std::uint8_t kUnitHours = 2;

// Registry values of the schedule key.
inline constexpr const char* kIsAutoStartValue = "IsAutoStart";
inline constexpr const char* kScheduleTypeValue = "ScheduleType";
inline constexpr const char* kTimeListValue = "TimeList";
inline constexpr const char* kRepeatEveryTimeHMSValue = "RepeatEveryTimeHMS";

// Status texts of LoadSchedule; "%s" stands for the key or value name.
extern const char* const kScheduleNotLoaded;     // "Not loaded."
extern const char* const kScheduleLoaded;        // "Loaded."
extern const char* const kScheduleKeyMissing;    // the key does not exist
extern const char* const kScheduleNoAccess;      // the key cannot be opened
extern const char* const kScheduleValueMissing;  // a value does not exist
extern const char* const kScheduleValueWrong;    // a value is out of range
// The one status SecondsToNextRun gives.
extern const char* const kScheduleNotStarted;  // "Not started"

struct TSchedule {
  // When the last main run ended, or when the service started; kept by the service, never stored.
  LocalTime FLastStart{};
  std::int32_t FDayType = 0;  // kept for the record's shape; nothing reads or writes it
  bool FIsAutoStart = false;  // start a main run when the service starts, whatever the schedule
  std::uint8_t FTimeTableType = 0;  // kScheduleTimeList or kSchedulePeriodic
  std::string FTimeList;            // start times "hh:mm", separated by ";"
  // The period count in FRepeatEveryTimeHMS units; not stored with the schedule but taken from
  // the IntervalWeb setting by its users.
  std::int32_t FRepeatEveryTime = 0;
  std::uint8_t FRepeatEveryTimeHMS = 0;  // kUnitSeconds, kUnitMinutes or kUnitHours
};

}  // namespace zelk
