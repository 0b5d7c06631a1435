// The control calls and state readings of one service of the services page, run in a worker of
// the service's own: a service whose process hangs answers its control socket only when the
// service layer's wait for each call (2 s) runs out, and neither the window nor the other
// service's buttons may wait for that. At most one call runs and one waits: a click while a
// control of the service runs or waits is dropped, so that clicks on a hung service do not pile
// up, and a reading is not asked again while one is under way. Each call ends with a reading of
// the service's state, delivered to the thread that made the watch by a queued call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>

#include "platform/thread/mutex.h"
#include "platform/thread/post.h"
#include "platform/thread/worker.h"

namespace zelk {

// The state of one service as the page shows it.
struct TServiceReading {
  std::string name;
  bool disabled;    // the service or the manager could not be opened with the rights to control it
  int state;        // 0 running, 1 paused, 2 stopped, 4 stopping, 3 leave the buttons as they are
  int current = 0;  // the state the service reported (1 to 7, as zelk-sc query has it); 0: none
  bool answering = true;  // false: the service did not answer within the service layer's wait
  // After a control: false when the service did not take it within the service layer's wait (it
  // is then never carried out, the request being dropped when the service reads it late).
  bool delivered = true;
  bool after_control = false;  // the reading that ends a control
};

class TServiceWatch {
 public:
  // The two calls of the page, run in the watch's worker.
  struct Calls {
    // Action 0 start, 1 pause, 2 stop; false when the service did not take the request in time.
    std::function<bool(const std::string& name, int action)> control;
    // The reading of the service's state (name set): disabled when the service cannot be opened,
    // not answering when its status did not come in time, the state untouched when it cannot be
    // read otherwise.
    std::function<void(TServiceReading& reading)> state;
  };
  using Deliver = std::function<void(const TServiceReading&)>;

  // deliver runs in the thread that made the watch (the window's), never after the watch is gone:
  // a reading that has not been delivered by then is dropped.
  TServiceWatch(std::string name, Calls calls, Deliver deliver);
  // Leaves after the call that runs, if any (within the service layer's wait); a waiting one is
  // dropped.
  ~TServiceWatch();
  TServiceWatch(const TServiceWatch&) = delete;
  TServiceWatch& operator=(const TServiceWatch&) = delete;

  const std::string& Name() const { return name_; }
  // Reads the state; false (nothing asked) while an earlier reading has not been delivered, so
  // that a slow service never piles the readings up.
  bool Poll() EXCLUDES(mutex_);
  // Sends the service a control, then reads its state; false (dropped) while another control of
  // this service runs or waits.
  bool Control(int action) EXCLUDES(mutex_);
  // Whether a poll is under way.
  bool Polling() const { return polling_.load(); }

 private:
  void Run(std::stop_token stop) EXCLUDES(mutex_);

  std::string name_;
  Calls calls_;
  Deliver deliver_;
  std::atomic<bool> polling_{false};
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<int> control_ GUARDED_BY(mutex_);  // the control that waits
  bool controlling_ GUARDED_BY(mutex_) = false;    // a control waits or runs
  bool poll_ GUARDED_BY(mutex_) = false;           // a reading waits
  PostBox box_;                                    // the readings on their way to the window
  Worker worker_;                                  // last: stopped and joined first
};

}  // namespace zelk
