// The one back-off of the services: how long something that keeps failing (a package, a move of
// a zip) waits before its next try.
#pragma once

#include <chrono>

namespace zelk {

// The wait after Failures failures in a row (at least 1): none after the first (it is tried at
// the next pass), then 2 s, doubling, at most Cap.
std::chrono::seconds BackoffDelay(int Failures, std::chrono::seconds Cap);

}  // namespace zelk
