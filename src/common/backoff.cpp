#include "common/backoff.h"

#include <algorithm>
#include <cstdint>

namespace zelk {

std::chrono::seconds BackoffDelay(int Failures, std::chrono::seconds Cap) {
  if (Failures <= 1) return std::chrono::seconds{0};
  if (Failures > 31) return Cap;  // 2^30 s is past any cap
  return std::min(Cap, std::chrono::seconds{std::int64_t{1} << (Failures - 1)});
}

}  // namespace zelk
