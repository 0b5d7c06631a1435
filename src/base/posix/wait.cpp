#include "base/posix/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelk::posix {

Deadline DeadlineIn(std::chrono::milliseconds limit) {
  const auto now = WaitClock::now();
  if (limit.count() <= 0) return now;
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now))
    return kNoDeadline;
  return now + limit;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::StopSignal(std::stop_token token) : StopSignal() {
  Follow(std::move(token));
}

StopSignal::~StopSignal() {
  link_.reset();  // waits for a Raise that runs in another thread now
  ::close(fd_);
}

void StopSignal::Follow(std::stop_token token) {
  link_.reset();
  Lower();
  // Runs Raise at once when the stop was asked already.
  if (token.stop_possible()) link_.emplace(std::move(token), Raiser{this});
}

void StopSignal::Raise() noexcept {
  // The first stop's moment counts: graces are counted from it.
  const WaitClock::rep now =
      std::max<WaitClock::rep>(1, WaitClock::now().time_since_epoch().count());
  WaitClock::rep none = 0;
  if (!raisedAt_.compare_exchange_strong(none, now)) return;
  const std::uint64_t one = 1;
  // Cannot fail short of a counter at its limit, which one write a stop never reaches.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void StopSignal::Lower() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);  // EAGAIN when not raised
  raisedAt_ = 0;
}

bool StopSignal::Raised() const noexcept {
  return raisedAt_.load() != 0;
}

std::optional<Deadline> StopSignal::RaisedAt() const noexcept {
  const WaitClock::rep at = raisedAt_.load();
  if (at == 0) return std::nullopt;
  return Deadline(WaitClock::duration(at));
}

Deadline StopSignal::GiveWayAt(std::chrono::milliseconds grace) const noexcept {
  const std::optional<Deadline> at = RaisedAt();
  if (!at) return kNoDeadline;
  if (grace.count() <= 0) return *at;
  if (grace >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - *at))
    return kNoDeadline;
  return *at + grace;
}

Waited WaitFor(int fd, short events, Deadline deadline, const StopSignal* stop,
               std::chrono::milliseconds grace) {
  for (;;) {
    const bool raised = stop && stop->Raised();
    const Deadline giveWay = raised ? stop->GiveWayAt(grace) : kNoDeadline;
    const Deadline end = std::min(deadline, giveWay);
    const auto now = WaitClock::now();
    // Decided before fd is looked at: a peer that always has a byte ready never holds a stop.
    if (raised && now >= giveWay) return Waited::Stopped;
    if (now >= deadline) return Waited::TimedOut;
    if (fd < 0) return Waited::Ready;

    // A raised signal stays readable: from then on only the time left is waited for.
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    const nfds_t count = stop && !raised ? 2 : 1;
    timespec left{};
    const timespec* timeout = nullptr;
    if (end != kNoDeadline) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &left;
    }
    const int n = ::ppoll(fds, count, timeout, nullptr);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure of poll itself (no memory) leaves it to the caller's next call on fd,
    // which makes progress or reports; the deadline and the stop still end the caller's loop.
    if (n < 0 || fds[0].revents != 0) return Waited::Ready;
    // The time ran out or the stop came: the top of the loop says which.
  }
}

}  // namespace zelk::posix
