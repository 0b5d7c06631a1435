// Moments of the system: local wall-clock time with millisecond resolution, read through one
// replaceable clock and turned into the texts that journals, file names and package codes use.
// Only stamps that no test needs to fix read the system clock directly: the times in a mail
// session's own log, a zip entry's time, the seconds a state file records and the current year,
// which a data file's date written without a year of its own takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelk {

// A moment of local time (the clock on the wall of the machine), counted in milliseconds.
using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

// Where "now" comes from. The program uses the system clock; tests install their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() const = 0;
};

// The current local time, from the installed clock (the system clock unless a test replaced it).
LocalTime Now();

// Installs a clock for the life of this object and restores the previous one afterwards. Meant for
// tests: the clock must outlive every thread that may read it meanwhile.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// A moment of the system clock as local time, in the process's time zone.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

// The moment of a given local date and time of day (out-of-range parts carry over).
LocalTime MakeLocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0);

// The day of a moment, and its time of day (0 to 86,399,999 ms).
std::chrono::local_days DayOf(LocalTime t);
std::chrono::milliseconds TimeOfDay(LocalTime t);

std::string FormatDate(LocalTime t);       // "dd.mm.yyyy"
std::string FormatTime(LocalTime t);       // "hh:mm:ss.zzz"
std::string FormatLongTime(LocalTime t);   // "hh:mm:ss", the system's long time format
std::string FormatStamp(LocalTime t);      // "yyyymmddhhnnsszzz"
std::string FormatDumpStamp(LocalTime t);  // "yyyy_mm_dd_hh.mm.ss.zzz"

}  // namespace zelk
