// The one way a program here waits on a socket: the descriptor, the stop and a deadline are polled
// together, so that no peer (silent, trickling one byte at a time, or no longer reading what it is
// sent) can hold a thread past its deadline, nor a stop past its grace.
//
// A StopSignal is a stop that poll can see: an eventfd that becomes readable, and stays readable,
// once the stop is raised, whether by Raise or by the std::stop_token it follows. It remembers the
// moment of the stop, and every wait's grace is counted from that moment: bytes that keep coming
// after it never extend it. A library that runs its own poll (libcurl's curl_multi_poll) takes
// Fd() as one more descriptor to watch, and GiveWayAt as its time-out once the stop is raised.
//
//   posix::StopSignal stop(worker.Token());
//   const auto deadline = posix::DeadlineIn(std::chrono::seconds(15));
//   switch (posix::WaitFor(fd, POLLIN, deadline, stop, std::chrono::seconds(3))) {
//     case posix::Waited::Ready: ...      // read what is there (or the error that is)
//     case posix::Waited::TimedOut: ...   // the peer did not answer within its bound
//     case posix::Waited::Stopped: ...    // the stop came and its grace has passed
//   }
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

namespace zelk::posix {

using WaitClock = std::chrono::steady_clock;
using Deadline = WaitClock::time_point;

// No deadline: only the stop (or the peer) ends the wait.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Now plus limit, without overflowing for a limit as long as the clock's range.
Deadline DeadlineIn(std::chrono::milliseconds limit);

class StopSignal {
 public:
  // Raises: std::system_error when no eventfd can be had (the process is out of descriptors).
  StopSignal();
  // Follows token from the start (see Follow).
  explicit StopSignal(std::stop_token token);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal when token's stop is asked, at once when it was asked before; a default
  // token follows nothing. Replaces the token followed before and lowers the signal first, so that
  // one signal can serve the successive users of a pooled object. Its owner's thread, never while
  // a wait on it runs.
  void Follow(std::stop_token token);

  // Any thread, any number of times; the first one counts. Safe in a signal handler.
  void Raise() noexcept;
  bool Raised() const noexcept;
  // When the stop was raised; empty while it was not.
  std::optional<Deadline> RaisedAt() const noexcept;
  // The moment a wait with this grace gives way: the stop plus grace, or kNoDeadline while the stop
  // is not raised.
  Deadline GiveWayAt(std::chrono::milliseconds grace) const noexcept;

  // Readable once raised, until Follow lowers it; never read or written by anyone else.
  int Fd() const noexcept { return fd_; }

 private:
  struct Raiser {
    StopSignal* signal;
    void operator()() const noexcept { signal->Raise(); }
  };

  void Lower() noexcept;

  int fd_ = -1;
  std::atomic<WaitClock::rep> raisedAt_{0};  // 0 while not raised
  std::optional<std::stop_callback<Raiser>> link_;
};

enum class Waited {
  Ready,     // fd has one of events, or an error or hang-up that the next read or write reports
  TimedOut,  // the deadline passed first
  Stopped,   // the stop was raised and its grace passed first
};

// Waits until fd is ready for events (POLLIN, POLLOUT or both), the deadline passes, or the stop
// is raised and grace has passed since. Once that grace has passed the answer is Stopped, even
// when fd is ready: a peer that keeps sending never holds a stop. A stop that is not raised yet
// wakes the wait at once when it comes. Interrupted system calls are resumed with the time left.
// stop may be null: the deadline alone bounds the wait. A negative fd is Ready (the caller's next
// call on it reports the fault).
Waited WaitFor(int fd, short events, Deadline deadline, const StopSignal* stop,
               std::chrono::milliseconds grace = std::chrono::milliseconds(0));
inline Waited WaitFor(int fd, short events, Deadline deadline, const StopSignal& stop,
                      std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  return WaitFor(fd, events, deadline, &stop, grace);
}

}  // namespace zelk::posix
