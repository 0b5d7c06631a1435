// The service control calls of the services page, run in a thread of their own: a service whose
// process hangs answers its control socket only when the service layer's wait runs out, and the
// window must not wait for that. Calls run one at a time in the order they were asked for; each
// ends with a reading of the service's state, delivered to the receiver's thread by a queued call.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk {

// The state of one service as the page shows it.
struct TServiceReading {
  std::string name;
  bool disabled;  // the service or the manager could not be opened with the rights to control it
  int state;      // 0 running, 1 paused, 2 stopped, 3 leave the buttons as they are
};

class TServiceWatch {
 public:
  // The two calls of the page, run in the watch's thread.
  struct Calls {
    // Action 0 start, 1 pause, 2 stop.
    std::function<void(const std::string& name, int action)> control;
    // False when the service cannot be opened; state untouched when its status cannot be read.
    std::function<bool(const std::string& name, int& state)> state;
  };
  using Deliver = std::function<void(const std::vector<TServiceReading>&)>;

  // deliver runs in receiver's thread. The receiver owns the watch: what is delivered after the
  // watch is gone would reach a receiver that is going too, and is dropped with its events.
  TServiceWatch(QObject* receiver, Calls calls, Deliver deliver);
  // Leaves after the call that runs, if any; the calls still queued are dropped.
  ~TServiceWatch();
  TServiceWatch(const TServiceWatch&) = delete;
  TServiceWatch& operator=(const TServiceWatch&) = delete;

  // Reads the states of the services, in order; false (nothing asked) while an earlier reading
  // has not been delivered, so that a slow service never piles the readings up.
  bool Poll(std::vector<std::string> names);
  // Sends the service a control, then reads its state (a service that cannot be opened reads as
  // running, as the page's buttons have it after a click).
  void Control(std::string name, int action);
  // Whether a poll is under way.
  bool Polling() const { return polling_.load(); }

 private:
  void Post(std::function<void()> call);
  void Run();

  QObject* receiver_;
  Calls calls_;
  Deliver deliver_;
  std::atomic<bool> polling_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  std::thread thread_;                       // last: starts once the rest is made
};

}  // namespace zelk
