// The control channel between a service process and its clients (internal to the service layer):
// a Unix sequenced-packet socket in the service database, one request and one reply per
// connection, each a short line of text.
//   request:  "QUERY" | "CONTROL <n>" | "CONTROL <n> BY <deadline>"
//   reply:    "STATUS <state> <controls accepted> <pid>" | "ERROR <code>"
// A control carries the moment after which its sender no longer waits for it (milliseconds of
// the machine's monotonic clock, which every process reads alike): a service that was stopped or
// busy while its sender gave up finds the request in its socket later, and must not carry out
// what the sender has already reported as not done. A control without it (an older client) is
// carried out whenever it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/service/fd.h"
#include "platform/service/status.h"

namespace zelk::svc {

struct Request {
  bool is_control = false;
  Control control = Control::Interrogate;
  std::optional<std::int64_t> deadline{};  // a control's: MonotonicMs() after which it is dropped
};

// Now, on the clock of a request's deadline.
std::int64_t MonotonicMs();
// Whether the request's sender has given up on it by now.
bool Expired(const Request& request, std::int64_t now = MonotonicMs());

struct Reply {
  bool ok = true;
  ServiceStatus status;
  ErrorCode error = ErrorCode::SystemError;
};

std::string EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(const std::string& text);
std::string EncodeReply(const Reply& reply);
std::optional<Reply> DecodeReply(const std::string& text);

// The listening end. Replaces a socket file left at the path (the caller holds the instance lock,
// so no live service owns it), is reachable by the process's user and group only (mode 0660; what
// a caller may do is checked per request from its credentials), and removes its file when
// destroyed.
class Listener {
 public:
  explicit Listener(std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Fd() const { return fd_.Get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// One accepted connection on the service side.
struct Peer {
  UniqueFd fd;
  unsigned uid = 0;
};
std::optional<Peer> Accept(const Listener& listener);
// One message, waited for at most timeout (through the one socket wait); with a zero timeout only
// what is there already.
std::optional<std::string> ReceiveMessage(int fd, std::chrono::milliseconds timeout);
void SendMessage(int fd, const std::string& text);  // errors ignored: the peer may have gone

enum class ExchangeOutcome {
  Answered,
  NoListener,  // no socket, or nobody accepts on it (a dead service's leftover)
  NoAnswer,    // connected, but no reply within the time allowed
};
// Client side: connect, send, wait for the reply. The request goes only to a process of the
// service's account or of root: the socket lies in a folder the account may change, so a socket
// of someone else found there raises ServiceError before anything is sent to it.
ExchangeOutcome Exchange(const std::string& path, unsigned accountUid, const std::string& request,
                         std::string& reply, std::chrono::milliseconds timeout);

}  // namespace zelk::svc
