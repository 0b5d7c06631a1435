#include "common/uScheduleFuncs.h"

#include <exception>
#include <optional>

#include "base/number/integer.h"

namespace zelk {
namespace {

using std::chrono::milliseconds;

// One item of a time list as a time of day: "h:m" with one or two digits each.
std::optional<milliseconds> ParseStartTime(std::string_view item) {
  const auto colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> int {
    if (digits.size() > 2) return -1;
    return TryParseInteger<int>(digits, {Blanks::None, Signs::None}).value_or(-1);
  };
  const int hours = number(item.substr(0, colon));
  const int minutes = number(item.substr(colon + 1));
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  return std::chrono::hours{hours} + std::chrono::minutes{minutes};
}

// Blanks and control characters separate items as ";" does.
bool IsSeparator(char c) {
  return c == ';' || static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

std::int32_t SafeReadInteger(const TSafeRegistry& Reg, const std::string& Name,
                             std::int32_t Default) {
  try {
    if (Reg.GetDataType(Name) == reg::ValueType::DWord) return Reg.ReadInteger(Name);
  } catch (const std::exception&) {
  }
  return Default;
}

bool SafeReadBool(const TSafeRegistry& Reg, const std::string& Name, bool Default) {
  try {
    if (Reg.GetDataType(Name) == reg::ValueType::DWord) return Reg.ReadInteger(Name) != 0;
  } catch (const std::exception&) {
  }
  return Default;
}

std::string SafeReadString(const TSafeRegistry& Reg, const std::string& Name,
                           const std::string& Default) {
  try {
    const auto type = Reg.GetDataType(Name);
    if (type == reg::ValueType::Sz || type == reg::ValueType::ExpandSz) return Reg.ReadString(Name);
  } catch (const std::exception&) {
  }
  return Default;
}

std::string FormatRegMessage(std::string_view Fmt, std::string_view Name) {
  std::string out(Fmt);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, Name);
  return out;
}

void InitSchedule(TSchedule& S) {
  S.FIsAutoStart = true;
  S.FTimeTableType = kSchedulePeriodic;
  S.FRepeatEveryTime = 86400;
  S.FRepeatEveryTimeHMS = kUnitSeconds;
  S.FTimeList.clear();
}

bool LoadSchedule(TSchedule& S, const std::string& Key, std::string& Status) {
  try {
    // The schedule is only read here, so read access is enough: a user who may not change the
    // registry still sees the stored schedule.
    TSafeRegistry reg(reg::Access::Read);
    return LoadSchedule(S, Key, Status, reg);
  } catch (const std::exception&) {
    Status = FormatRegMessage(kScheduleNoAccess, Key);
    return false;
  }
}

bool LoadSchedule(TSchedule& S, const std::string& Key, std::string& Status, TSafeRegistry& reg) {
  Status = kScheduleNotLoaded;
  try {
    reg.CloseKey();
    if (!reg.KeyExists(Key)) {
      Status = FormatRegMessage(kScheduleKeyMissing, Key);
      return false;
    }
    if (!reg.OpenKeyReadOnly(Key)) {
      Status = FormatRegMessage(kScheduleNoAccess, Key);
      return false;
    }
    auto missing = [&](const char* name) {
      if (reg.ValueExists(name)) return false;
      Status = FormatRegMessage(kScheduleValueMissing, name);
      return true;
    };
    auto wrong = [&](const char* name) {
      Status = FormatRegMessage(kScheduleValueWrong, name);
      return false;
    };

    if (missing(kIsAutoStartValue)) return false;
    S.FIsAutoStart = SafeReadBool(reg, kIsAutoStartValue, false);

    if (missing(kScheduleTypeValue)) return false;
    const std::int32_t type = SafeReadInteger(reg, kScheduleTypeValue, -1);
    if (type < 0 || type > 1) return wrong(kScheduleTypeValue);
    S.FTimeTableType = static_cast<std::uint8_t>(type);

    if (missing(kTimeListValue)) return false;
    S.FTimeList = SafeReadString(reg, kTimeListValue, "");

    if (missing(kRepeatEveryTimeHMSValue)) return false;
    const std::int32_t unit = SafeReadInteger(reg, kRepeatEveryTimeHMSValue, 0);
    if (unit < 0 || unit > 2) return wrong(kRepeatEveryTimeHMSValue);
    S.FRepeatEveryTimeHMS = static_cast<std::uint8_t>(unit);

    reg.CloseKey();
    Status = kScheduleLoaded;
    return true;
  } catch (const std::exception&) {
    // A hive that cannot be read counts as a key that cannot be opened.
    Status = FormatRegMessage(kScheduleNoAccess, Key);
    return false;
  }
}

std::int32_t IntervalToSeconds(std::int32_t Value, std::uint8_t Unit) {
  std::int64_t factor = 0;
  switch (Unit) {
    case kUnitSeconds:
      factor = 1;
      break;
    case kUnitMinutes:
      factor = 60;
      break;
    case kUnitHours:
      factor = 3600;
      break;
    default:
      return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value * factor));
}

std::vector<milliseconds> StartTimes(std::string_view TimeList) {
  // A zero character ends the list, as it ends a stored string.
  TimeList = TimeList.substr(0, TimeList.find('\0'));
  std::vector<milliseconds> times;
  std::size_t i = 0;
  while (i < TimeList.size()) {
    while (i < TimeList.size() && IsSeparator(TimeList[i])) ++i;
    const std::size_t start = i;
    while (i < TimeList.size() && !IsSeparator(TimeList[i])) ++i;
    if (i > start)
      if (auto t = ParseStartTime(TimeList.substr(start, i - start))) times.push_back(*t);
  }
  return times;
}

std::int32_t SecondsToNextRun(const TSchedule& S, std::string& Status, LocalTime ANow) {
  Status = kScheduleNotStarted;
  if (S.FTimeTableType == kSchedulePeriodic)
    return IntervalToSeconds(S.FRepeatEveryTime, S.FRepeatEveryTimeHMS);
  if (S.FTimeTableType != kScheduleTimeList) return 0;

  const auto times = StartTimes(S.FTimeList);
  if (times.empty()) return 0;
  const milliseconds now = TimeOfDay(ANow);
  // The walk from the last item to the first, in exactly this form, decides which time wins in a
  // list that is not sorted; for a sorted list it picks the earliest time not before now.
  milliseconds best = times.front();
  for (auto it = times.rbegin(); it != times.rend(); ++it) {
    if (*it < now) continue;
    if (now >= best) best = *it;
    if (best >= *it) best = *it;
  }
  const int day = now > best ? 1 : 0;
  const LocalTime next = LocalTime{DayOf(ANow)} + std::chrono::days{day} + best;
  // Rounded up: a start counted in whole seconds from ANow never falls before the listed time.
  // Dropping the fraction would make the service start a run up to a second early, and a run that
  // ended before the listed time would then be followed by a second one at it.
  const auto span = next >= ANow ? next - ANow : ANow - next;
  return static_cast<std::int32_t>(std::chrono::ceil<std::chrono::seconds>(span).count());
}

bool ScheduleIsEmpty(const TSchedule& S) {
  switch (S.FTimeTableType) {
    case kSchedulePeriodic:
      return IntervalToSeconds(S.FRepeatEveryTime, S.FRepeatEveryTimeHMS) == 0;
    case kScheduleTimeList:
      return StartTimes(S.FTimeList).empty();
    default:
      return true;
  }
}

}  // namespace zelk
