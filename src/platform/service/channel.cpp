/*
 * Carries service control requests and status replies as short text messages over a Unix SEQPACKET
 * socket, one message per packet. On the service side, Listener binds and listens on the socket
 * path, Accept takes one client together with its uid, and ReceiveMessage and SendMessage move
 * single messages. On the client side, Exchange connects, checks that the server runs under the
 * expected account, sends one encoded request and waits for one reply. The Encode/Decode pairs
 * define the text: "QUERY" or "CONTROL <code> [BY <deadline>]" as requests, and "STATUS <state>
 * <accepted> <pid>" or "ERROR <code>" as replies.
 */
#include "platform/service/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "base/posix/wait.h"

namespace zelk::svc {
namespace {

// recv on a SEQPACKET socket discards whatever part of a packet does not fit the buffer, so a
// longer message arrives cut off at this size.
constexpr std::size_t kMaxMessage = 256;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so the path may be one byte shorter than the
  // field.
  if (path.size() >= sizeof(addr.sun_path)) {
    throw ServiceError(ErrorCode::SystemError, "the control socket path is too long (at most " +
                                                   std::to_string(sizeof(addr.sun_path) - 1) +
                                                   " bytes): " + path);
  }
  // Copies the terminating zero too, which the length check above left room for.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool ValidState(unsigned long n) {
  // Decoded replies are accepted only when their state falls in 1..7.
  return n >= 1 && n <= 7;
}

}  // namespace

std::int64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Monotonic time is not moved by changes to the wall clock, so deadlines compared against it
  // stay consistent.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool Expired(const Request& request, std::int64_t now) {
  // A request without a deadline never expires, and a deadline equal to now has not yet passed.
  return request.deadline && now > *request.deadline;
}

std::string EncodeRequest(const Request& request) {
  // A query carries no control code and no deadline; a control with deadline 5000 encodes as
  // "CONTROL <code> BY 5000".
  if (!request.is_control) return "QUERY";
  std::string text = "CONTROL " + std::to_string(static_cast<unsigned>(request.control));
  if (request.deadline) text += " BY " + std::to_string(*request.deadline);
  return text;
}

std::optional<Request> DecodeRequest(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  // Any text after QUERY is ignored.
  if (verb == "QUERY") return Request{};
  if (verb != "CONTROL") return std::nullopt;
  unsigned code = 0;
  // Only control codes 1 to 4 are accepted; any other code, or a missing one, rejects the whole
  // message.
  if (!(in >> code) || code < 1 || code > 4) return std::nullopt;
  Request request{true, static_cast<Control>(code), std::nullopt};
  std::string by;
  // A bare "CONTROL <code>" has no deadline; any other token in that place must be "BY" followed
  // by a non-negative number.
  if (!(in >> by)) return request;  // a control without a deadline
  std::int64_t deadline = 0;
  if (by != "BY" || !(in >> deadline) || deadline < 0) return std::nullopt;
  std::string rest;
  // A further token after the deadline makes the whole message invalid.
  if (in >> rest) return std::nullopt;
  request.deadline = deadline;
  return request;
}

std::string EncodeReply(const Reply& reply) {
  if (!reply.ok) return "ERROR " + std::to_string(static_cast<int>(reply.error));
  return "STATUS " + std::to_string(static_cast<unsigned>(reply.status.current_state)) + " " +
         std::to_string(reply.status.controls_accepted) + " " +
         std::to_string(reply.status.process_id);
}

std::optional<Reply> DecodeReply(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  Reply reply;
  if (verb == "ERROR") {
    int code = 0;
    // The error code is taken as it stands, without a range check.
    if (!(in >> code)) return std::nullopt;
    reply.ok = false;
    reply.error = static_cast<ErrorCode>(code);
    return reply;
  }
  if (verb != "STATUS") return std::nullopt;
  unsigned long state = 0, accepted = 0;
  int pid = 0;
  // The pid is not checked, but an out-of-range state rejects the whole reply.
  if (!(in >> state >> accepted >> pid) || !ValidState(state)) return std::nullopt;
  reply.status.current_state = static_cast<State>(state);
  reply.status.controls_accepted = static_cast<std::uint32_t>(accepted);
  reply.status.process_id = pid;
  return reply;
}

Listener::Listener(std::string path) : path_(std::move(path)) {
  const sockaddr_un addr = AddressOf(path_);
  // SEQPACKET keeps message boundaries, so each recv returns exactly one sent message.
  fd_.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd_.Valid()) ThrowSystemError("socket", errno);
  // bind fails on an existing path, so any file already there is removed first; only a missing
  // file is an acceptable outcome.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) ThrowSystemError("remove " + path_, errno);
  if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ThrowSystemError("bind " + path_, errno);
  }
  // Reachable by the service's account and its group (operators who may read the status); the
  // requests themselves are checked against the caller's credentials.
  if (::chmod(path_.c_str(), 0660) != 0 || ::listen(fd_.Get(), SOMAXCONN) != 0) {
    // errno is saved because the unlink below may overwrite it.
    const int err = errno;
    ::unlink(path_.c_str());
    ThrowSystemError("listen " + path_, err);
  }
}

Listener::~Listener() {
  ::unlink(path_.c_str());
  fd_.Reset();
}

std::optional<Peer> Accept(const Listener& listener) {
  Peer peer;
  peer.fd.Reset(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer.fd.Valid()) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED gives the uid of the connecting process, which the caller uses to check its
  // requests.
  if (::getsockopt(peer.fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  peer.uid = cred.uid;
  return peer;
}

std::optional<std::string> ReceiveMessage(int fd, std::chrono::milliseconds timeout) {
  // A zero timeout takes what is there already (the dispatcher has polled for it).
  if (timeout.count() > 0 &&
      posix::WaitFor(fd, POLLIN, posix::DeadlineIn(timeout), nullptr) != posix::Waited::Ready)
    return std::nullopt;
  char buffer[kMaxMessage];
  // MSG_DONTWAIT keeps a zero-timeout call from blocking; 0 bytes means the peer closed the
  // connection.
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void SendMessage(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

ExchangeOutcome Exchange(const std::string& path, unsigned accountUid, const std::string& request,
                         std::string& reply, std::chrono::milliseconds timeout) {
  const sockaddr_un addr = AddressOf(path);
  // With SOCK_NONBLOCK, a connect to a listener whose backlog is full fails with EAGAIN instead of
  // blocking, and that becomes NoAnswer.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) ThrowSystemError("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED:
        return ExchangeOutcome::NoListener;
      case EAGAIN:
        return ExchangeOutcome::NoAnswer;
      case EACCES:
      case EPERM:
        throw ServiceError(ErrorCode::AccessDenied);
      default:
        ThrowSystemError("connect " + path, errno);
    }
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ThrowSystemError("peer of " + path, errno);
  }
  // The request goes only to a server running as the service's account or root, not to a process
  // of another user bound at the same path.
  if (cred.uid != accountUid && cred.uid != 0) {
    throw ServiceError(ErrorCode::SystemError,
                       "the control socket " + path + " is served by user " +
                           std::to_string(cred.uid) + ", not by the service's account");
  }
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    // EAGAIN means the send buffer is full; any other failure means the listener is gone.
    return errno == EAGAIN ? ExchangeOutcome::NoAnswer : ExchangeOutcome::NoListener;
  }
  // Waits up to the timeout for the reply; a zero timeout takes only a reply that has already
  // arrived.
  auto answer = ReceiveMessage(fd.Get(), timeout);
  if (!answer) return ExchangeOutcome::NoAnswer;
  reply = std::move(*answer);
  return ExchangeOutcome::Answered;
}

}  // namespace zelk::svc
