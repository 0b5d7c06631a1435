/*
 * Queues requests for one service and serves them in the watch's own worker thread. Poll and
 * Control set their flags under the mutex and wake the worker. Run takes whatever is pending,
 * calls the page's functions and posts the reading back through the post box. The window's thread
 * clears the poll flag when the posted reading arrives.
 */
#include "servicewatch.h"

#include <utility>

namespace zelk {

TServiceWatch::TServiceWatch(std::string name, Calls calls, Deliver deliver)
    : name_(std::move(name)), calls_(std::move(calls)), deliver_(std::move(deliver)) {
  worker_.Start([this](std::stop_token stop) { Run(stop); });
}

TServiceWatch::~TServiceWatch() {
  worker_.Stop();
}

bool TServiceWatch::Poll() {
  // polling_ stays true until the posted reading reaches the window's thread and clears it, so a
  // second Poll before then returns false at once.
  if (polling_.exchange(true)) return false;
  {
    const MutexLock lock(mutex_);
    poll_ = true;
  }
  wake_.notify_one();
  return true;
}

bool TServiceWatch::Control(int action) {
  {
    const MutexLock lock(mutex_);
    if (controlling_) return false;
    controlling_ = true;
    control_ = action;
  }
  wake_.notify_one();
  return true;
}

void TServiceWatch::Run(std::stop_token stop) {
  while (true) {
    std::optional<int> action;
    bool poll = false;
    {
      MutexLock lock(mutex_);
      if (!worker_.Wait(wake_, lock,
                        [this]() REQUIRES(mutex_) { return control_.has_value() || poll_; }))
        return;
      // A control and a poll that are pending together are taken in one pass: the single reading
      // made after the control answers both.
      action = std::exchange(control_, std::nullopt);
      poll = std::exchange(poll_, false);
    }
    const bool delivered = action ? calls_.control(name_, *action) : true;
    if (stop.stop_requested()) return;
    // After a control the service that cannot be opened reads as running, as the page's buttons
    // have it after a click.
    TServiceReading reading{name_, false, action ? 0 : 3};
    calls_.state(reading);
    if (action) {
      reading.disabled = false;
      reading.delivered = delivered;
      reading.after_control = true;
      const MutexLock lock(mutex_);
      controlling_ = false;
    }
    box_.Post([this, reading, poll] {
      if (poll) polling_ = false;
      deliver_(reading);
    });
  }
}

}  // namespace zelk
