/*
 * Computes the doubling wait, and decides when a repeated trouble is due another journal line.
 */
#include "common/backoff.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace zelk {

std::chrono::seconds BackoffDelay(int Failures, std::chrono::seconds Cap) {
  if (Failures <= 1) return std::chrono::seconds{0};
  if (Failures > 31) return Cap;  // 2^30 s is past any cap
  // For example, 2 failures wait 2 s and 5 wait 16 s; from 11 on, 1024 s passes a 600 s cap.
  return std::min(Cap, std::chrono::seconds{std::int64_t{1} << (Failures - 1)});
}

bool TRepeatedTrouble::Occurs(Clock::time_point Now) {
  if (times_ < INT_MAX) ++times_;
  if (lines_ > 0 && Now < due_) return false;
  if (lines_ < INT_MAX) ++lines_;
  // The wait counts lines_ + 1, so after the first line it is 2 s, then 4, 8, and so on up to 600
  // s.
  due_ = Now + BackoffDelay(lines_ + 1, std::chrono::seconds{600});
  return true;
}

std::string TRepeatedError::Line(const std::string& Text, Clock::time_point Now) {
  // A new text starts the count again at one.
  if (Text != text_) {
    text_ = Text;
    trouble_ = TRepeatedTrouble{};
  }
  if (!trouble_.Occurs(Now)) return {};
  if (trouble_.Times() == 1) return Text;
  return Text + " (the same error " + std::to_string(trouble_.Times()) + " times in a row)";
}

void TRepeatedError::Clear() {
  text_.clear();
  trouble_ = TRepeatedTrouble{};
}

}  // namespace zelk
