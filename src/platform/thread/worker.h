// The one way a program here owns a thread: a Worker starts it, can ask it to stop, and joins it
// before it goes, so no thread outlives the object that made it and none is left running at a
// program's end.
//
// The body gets the worker's stop token. A stop may be asked for before the start; the body then
// starts with its token already set. The waits of the body go through Wait and WaitFor, which end
// as soon as a stop is asked, so that a stop is never held up by a wait of its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>

namespace zelk {

class Worker {
 public:
  using Body = std::function<void(std::stop_token)>;

  Worker() = default;
  // RequestStop and Join.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread on run. Once only: false, and nothing happens, when it was started before.
  // run must not raise (as with any thread, an exception that leaves it ends the program).
  bool Start(Body run);

  // Asks the body to end: its token says so and its waits end. Any thread, any time; the thread
  // goes on until its body returns.
  void RequestStop() noexcept;
  bool StopRequested() const noexcept;
  std::stop_token Token() const noexcept;

  bool Started() const noexcept;
  // Started and its body has not returned yet.
  bool Running() const noexcept;
  // Started and its body has returned (the thread may not be joined yet).
  bool Finished() const noexcept;

  // Waits until the body has returned; at once when never started or already joined. Called by
  // the owner, never from the worker's own thread.
  void Join();
  // RequestStop and Join.
  void Stop();

  // Waits on changed (with lock held) until ready holds or a stop is asked; the value of ready
  // then. For waits on the owner (a pause that only the owner ends); a wait on a peer is WaitFor.
  template <class Lock, class Predicate>
  bool Wait(std::condition_variable_any& changed, Lock& lock, Predicate ready) const {
    return changed.wait(lock, Token(), std::move(ready));
  }
  // Wait, bounded by limit.
  template <class Lock, class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable_any& changed, Lock& lock,
               std::chrono::duration<Rep, Period> limit, Predicate ready) const {
    return changed.wait_for(lock, Token(), limit, std::move(ready));
  }

 private:
  std::stop_source stop_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace zelk
