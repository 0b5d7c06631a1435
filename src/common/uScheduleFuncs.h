// Loading the export schedule from the registry and computing when its next main run is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"
#include "common/uScheduleConst.h"
#include "platform/registry/registry.h"

namespace zelk {

// The registry class on which schedules are read; the Safe* readers below make it forgiving.
class TSafeRegistry : public reg::Registry {
 public:
  using reg::Registry::Registry;
};

// The value Name of the key that Reg has open, or Default when it does not exist or cannot be
// read as that type. SafeReadBool is true for any stored number other than 0.
std::int32_t SafeReadInteger(const TSafeRegistry& Reg, const std::string& Name,
                             std::int32_t Default);
bool SafeReadBool(const TSafeRegistry& Reg, const std::string& Name, bool Default);
std::string SafeReadString(const TSafeRegistry& Reg, const std::string& Name,
                           const std::string& Default);

// Fmt with its "%s" replaced by Name.
std::string FormatRegMessage(std::string_view Fmt, std::string_view Name);

// The defaults: auto start, periodic, period 86400 seconds, no start times. FLastStart and
// FDayType are left as they are.
void InitSchedule(TSchedule& S);

// Reads IsAutoStart, ScheduleType, TimeList and RepeatEveryTimeHMS from Key (below
// HKEY_LOCAL_MACHINE of the hive that ZELK_REGISTRY names). True when all four were read and valid;
// otherwise Status tells the first missing key, missing value or value out of range, and the fields
// read before it keep their new values (callers then take InitSchedule). Raises nothing.
[[nodiscard]] bool LoadSchedule(TSchedule& S, const std::string& Key, std::string& Status);
// The same from Reg, which a start shares with its other readings (the key it had open is closed).
[[nodiscard]] bool LoadSchedule(TSchedule& S, const std::string& Key, std::string& Status,
                                TSafeRegistry& Reg);

// Value in Unit (kUnitSeconds, kUnitMinutes, kUnitHours) as seconds, wrapping on 32 bits like the
// stored counts always have; 0 for any other unit.
std::int32_t IntervalToSeconds(std::int32_t Value, std::uint8_t Unit);

// The valid start times of a time list, as times of day in list order. Items are separated by ";"
// and blanks; an item is valid when it reads as "h:m" (hours 0 to 23, minutes 0 to 59, one or two
// digits each).
std::vector<std::chrono::milliseconds> StartTimes(std::string_view TimeList);

// Whole seconds from ANow to the next start: the period for a periodic schedule; for a list of
// start times, until the earliest listed time not earlier than ANow's time of day, else the first
// listed time tomorrow, rounded up so that ANow plus the result is never before that time; 0 when
// the list holds no valid time or the type is unknown. Status is always kScheduleNotStarted.
std::int32_t SecondsToNextRun(const TSchedule& S, std::string& Status, LocalTime ANow);

// True when SecondsToNextRun gives 0 at every moment, so a main run would become due at once after
// every run: a list without a valid start time, a period of 0 or in an unknown unit, or an unknown
// type. The service journals this once when it starts.
bool ScheduleIsEmpty(const TSchedule& S);

}  // namespace zelk
