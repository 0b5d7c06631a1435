/*
 * Builds, reads and formats local wall-clock moments at millisecond resolution. Now consults a
 * globally installed Clock and falls back to the system clock converted through localtime_r.
 * ScopedClock swaps that global pointer and restores the previous one, so nested scopes unwind in
 * reverse order. The formatters split a moment into calendar and time-of-day parts with Split,
 * then print them with snprintf.
 */
#include "common/timefmt.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace zelk {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;

// Null: the system clock.
std::atomic<const Clock*> g_clock{nullptr};

// Signedness and widths match the %d, %u and %ld conversions the formatters use.
struct Parts {
  int year;
  unsigned month, day;
  long hour, minute, second, millisecond;
};

Parts Split(LocalTime t) {
  // floor rather than truncation keeps moments before the epoch on the right day. For example, -1
  // ms splits into the previous day at 23:59:59.999.
  const auto day = floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<milliseconds> hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count()),
          static_cast<long>(hms.subseconds().count())};
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  // Flooring keeps the millisecond remainder in 0..999. For example, -1 ms gives secs = -1 and ms
  // - secs = 999.
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const auto secs = floor<std::chrono::seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two offsets.
  return MakeLocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, static_cast<int>((ms - secs).count()));
}

LocalTime Now() {
  // A null pointer means no test clock is installed.
  if (const Clock* clock = g_clock.load(std::memory_order_acquire)) return clock->Now();
  return ToLocalTime(std::chrono::system_clock::now());
}

// exchange hands back whatever was installed before, so an inner scope restores the outer clock
// when it ends.
ScopedClock::ScopedClock(const Clock& clock) : previous_(g_clock.exchange(&clock)) {}

ScopedClock::~ScopedClock() {
  g_clock.store(previous_);
}

LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  // Month and day are normalised through the calendar so that, like the parts of the day, they may
  // run over (day 32 is the first of the next month).
  const std::chrono::year_month ym =
      std::chrono::year{year} / std::chrono::January + std::chrono::months{month - 1};
  // Starting from the first of the month and adding days lets any day count carry over, including
  // zero or negative ones. Month 13 becomes January of the next year, and month 0 becomes the
  // previous December.
  const std::chrono::local_days first{ym / 1};
  return LocalTime{first.time_since_epoch()} + days{day - 1} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second} + milliseconds{millisecond};
}

std::chrono::local_days DayOf(LocalTime t) {
  return floor<days>(t);
}

milliseconds TimeOfDay(LocalTime t) {
  // Because floor is used, the result stays within 0 to 86,399,999 ms even before the epoch.
  return t - floor<days>(t);
}

std::string FormatDate(LocalTime t) {
  const Parts p = Split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", p.day, p.month, p.year);
  return buf;
}

std::string FormatTime(LocalTime t) {
  const Parts p = Split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", p.hour, p.minute, p.second,
                p.millisecond);
  return buf;
}

std::string FormatLongTime(LocalTime t) {
  const Parts p = Split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", p.hour, p.minute, p.second);
  return buf;
}

std::string FormatStamp(LocalTime t) {
  const Parts p = Split(t);
  char buf[48];
  // This gives fixed-width digits only, so for four-digit years these stamps sort chronologically
  // as text.
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02ld%02ld%02ld%03ld", p.year, p.month, p.day, p.hour,
                p.minute, p.second, p.millisecond);
  return buf;
}

std::string FormatDumpStamp(LocalTime t) {
  const Parts p = Split(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d_%02u_%02u_%02ld.%02ld.%02ld.%03ld", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

}  // namespace zelk
