// The one back-off of the services: how long something that keeps failing (a package, a move of
// a zip) waits before its next try; and trouble that comes back unchanged (a database that is
// down, a setting that is missing, a query that keeps failing), journaled the first time and then
// at such growing intervals with the number of times it came back, so that it shows without
// flooding the journal (the import's priority queries, the export's runs).
#pragma once

#include <chrono>
#include <string>

namespace zelk {

// The wait after Failures failures in a row (at least 1): none after the first (it is tried at
// the next pass), then 2 s, doubling, at most Cap.
std::chrono::seconds BackoffDelay(int Failures, std::chrono::seconds Cap);

// One kind of trouble, met again and again: its lines come at the waits of BackoffDelay, up to
// 10 minutes apart.
class TRepeatedTrouble {
 public:
  using Clock = std::chrono::steady_clock;

  // It happened once more, at Now: true when a line is due (the first time, or once the wait
  // since the last line is over).
  [[nodiscard]] bool Occurs(Clock::time_point Now);
  // Times in a row so far, the one just counted included.
  int Times() const { return times_; }

 private:
  int times_ = 0;
  int lines_ = 0;
  Clock::time_point due_{};
};

// The same for trouble known by its text: a different text starts the count again.
class TRepeatedError {
 public:
  using Clock = TRepeatedTrouble::Clock;

  // The line to journal for Text at Now: Text itself the first time, Text with the count once the
  // wait is over ("Text (the same error N times in a row)"); empty while the wait lasts.
  std::string Line(const std::string& Text, Clock::time_point Now);
  // The trouble is over: the next error is journaled at once.
  void Clear();

 private:
  std::string text_;
  TRepeatedTrouble trouble_;
};

}  // namespace zelk
