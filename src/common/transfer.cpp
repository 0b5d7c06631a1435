#include "common/transfer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

namespace zelk {

namespace {

// Once a second at least: the owner's checks (GiveUp) run about that often while nothing moves.
constexpr std::chrono::milliseconds kCheckEvery{1000};

// Whether the bounds end the transfer now: Stopped, TimedOut, or Done for "not yet".
TTransferEnd Due(const TTransferBounds& Bounds, posix::Deadline Now) {
  if (Bounds.Stop && Bounds.Stop->Raised() && Now >= Bounds.Stop->GiveWayAt(Bounds.Grace))
    return TTransferEnd::Stopped;
  if (Now >= Bounds.Deadline) return TTransferEnd::TimedOut;
  return TTransferEnd::Done;
}

// The transfer's side of libcurl's progress callback, also where libcurl waits on its own.
struct TProgress {
  const TTransferBounds* bounds = nullptr;
  TTransferEnd end = TTransferEnd::Done;
  std::exception_ptr failure;

  static int OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<TProgress*>(Self);
    if (self->end != TTransferEnd::Done) return 1;
    self->end = Due(*self->bounds, posix::WaitClock::now());
    if (self->end != TTransferEnd::Done) return 1;
    if (!self->bounds->GiveUp) return 0;
    try {
      if (!self->bounds->GiveUp()) return 0;
    } catch (...) {
      self->failure = std::current_exception();
    }
    self->end = TTransferEnd::GivenUp;
    return 1;
  }
};

}  // namespace

TTransfer::TTransfer() : multi_(curl_multi_init()) {
  if (!multi_) throw std::bad_alloc();
}

TTransfer::~TTransfer() {
  curl_multi_cleanup(multi_);
}

void TTransfer::Cut() noexcept {
  if (open_ != CURL_SOCKET_BAD) ::shutdown(open_, SHUT_RDWR);
  open_ = CURL_SOCKET_BAD;
}

bool TTransfer::Goodbye(std::string_view Command, std::chrono::milliseconds Limit,
                        const TTransferBounds& Bounds) {
  if (open_ == CURL_SOCKET_BAD) return false;
  const posix::Deadline until = std::min(Bounds.Deadline, posix::DeadlineIn(Limit));
  // Whether the socket may be used again now; false when the wait ended otherwise: at the limit,
  // at the stop's grace, or when the owner's check, asked about once a second, gives up.
  const auto ready = [&](short events) {
    for (;;) {
      const posix::Deadline slice = std::min(until, posix::DeadlineIn(kCheckEvery));
      switch (posix::WaitFor(open_, events, slice, Bounds.Stop, Bounds.Grace)) {
        case posix::Waited::Ready:
          return true;
        case posix::Waited::Stopped:
          return false;
        case posix::Waited::TimedOut:
          break;
      }
      if (posix::WaitClock::now() >= until) return false;
      try {
        if (Bounds.GiveUp && Bounds.GiveUp()) return false;
      } catch (...) {
        return false;
      }
    }
  };
  bool answered = false;
  std::size_t sent = 0;
  while (sent < Command.size()) {
    const ssize_t n =
        ::send(open_, Command.data() + sent, Command.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!ready(POLLOUT)) break;
    } else {
      break;
    }
  }
  std::string reply;
  while (sent == Command.size() && !answered && ready(POLLIN)) {
    char buffer[512];
    const ssize_t n = ::recv(open_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      answered = reply.find('\n') != std::string::npos;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;  // the peer closed, or the connection failed
    }
  }
  Cut();
  return answered;
}

TTransferResult TTransfer::Run(CURL* Easy, const TTransferBounds& Bounds) {
  TProgress progress;
  progress.bounds = &Bounds;
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(Easy, CURLOPT_XFERINFOFUNCTION, &TProgress::OnProgress);
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, &progress);
  TTransferResult result;
  bool finished = false;
  open_ = CURL_SOCKET_BAD;
  // A transfer whose stop (and grace) or deadline has passed already is not begun.
  progress.end = Due(Bounds, posix::WaitClock::now());
  const bool begun =
      progress.end == TTransferEnd::Done && curl_multi_add_handle(multi_, Easy) == CURLM_OK;
  if (progress.end == TTransferEnd::Done && !begun) result.Code = CURLE_FAILED_INIT;
  if (begun) {
    while (!finished) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == Easy) {
          result.Code = message->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (performed != CURLM_OK) {
        result.Code = performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        break;
      }
      // Decided here as well as in the callback: the stop's eventfd wakes the poll, and the
      // transfer ends without waiting for libcurl to call back.
      const auto now = posix::WaitClock::now();
      if (progress.end == TTransferEnd::Done) progress.end = Due(Bounds, now);
      if (progress.end != TTransferEnd::Done) break;

      // A raised stop stays readable: from then on only the time left is waited for.
      const bool raised = Bounds.Stop && Bounds.Stop->Raised();
      const posix::Deadline end = std::min(
          {Bounds.Deadline, raised ? Bounds.Stop->GiveWayAt(Bounds.Grace) : posix::kNoDeadline,
           now + kCheckEvery});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      curl_waitfd stop{Bounds.Stop ? Bounds.Stop->Fd() : -1, CURL_WAIT_POLLIN, 0};
      const unsigned extra = Bounds.Stop && !raised ? 1 : 0;
      curl_multi_poll(multi_, extra ? &stop : nullptr, extra, static_cast<int>(left.count()),
                      nullptr);
    }
    // The connection a finished transfer leaves open (libcurl tells it only while the handle is
    // in the multi handle); none when it closed it.
    if (finished && curl_easy_getinfo(Easy, CURLINFO_ACTIVESOCKET, &open_) != CURLE_OK)
      open_ = CURL_SOCKET_BAD;
    // A transfer that did not finish is taken off its connection as cut short: libcurl closes the
    // connection without a goodbye, and without waiting.
    curl_multi_remove_handle(multi_, Easy);
  }
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 1L);
  // A transfer that finished on its own stays Done even when a bound cut its goodbye short (libcurl
  // ignores how a goodbye went).
  if (progress.end != TTransferEnd::Done &&
      (!finished || result.Code == CURLE_ABORTED_BY_CALLBACK)) {
    result.End = progress.end;
    result.Code = CURLE_ABORTED_BY_CALLBACK;
  }
  result.Failure = progress.failure;
  return result;
}

}  // namespace zelk
