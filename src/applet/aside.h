// Work that may wait (for the settings file's lock, say) done beside the window: in a worker of its
// own, while the window's thread goes on with its events, so that the window keeps answering.
#pragma once

#include <functional>

namespace zelk {

// Runs job in a worker and returns when it has ended, the window's events handled meanwhile;
// raises again what job raised. The caller keeps the window from starting the same work twice
// while it waits. job must not touch the window.
void RunAside(const std::function<void()>& job);

}  // namespace zelk
