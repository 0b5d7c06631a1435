// A misbehaving SMTP peer of our own on loopback, for tests of the sender's bounds: it serves one
// connection in a thread of its own that the destructor ends and joins. Tests of any area may use
// it: #include "../support/smtp_peer.h".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "net.h"

namespace zelk::test {

// A loopback SMTP peer that serves one connection with Behaviour, in a thread of its own that the
// destructor ends and joins. Behaviour gets the connected socket and a predicate that turns true
// when the peer is to end; it must return soon after.
class SmtpPeer {
 public:
  using Behaviour = std::function<void(int socket, const std::function<bool()>& done)>;

  explicit SmtpPeer(Behaviour behaviour) {
    listener_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      const auto done = [this] { return done_.load(); };
      pollfd p{listener_, POLLIN, 0};
      while (!done() && ::poll(&p, 1, 50) <= 0) {
      }
      if (done()) return;
      const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      accepted_ = true;
      behaviour(s, done);
      ::close(s);
    });
  }
  ~SmtpPeer() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  bool accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// Reads what the client sends for a while (or until the peer is to end).
inline void Drain(int s, const std::function<bool()>& done, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  char buffer[4096];
  while (!done() && std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(s, buffer, sizeof buffer, 0) <= 0) return;
  }
}

// Reads up to the end of the client's next line (or until the peer is to end).
inline void ReadLine(int s, const std::function<bool()>& done) {
  char c = 0;
  while (!done() && c != '\n') {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(s, &c, 1, 0) <= 0) return;
  }
}

inline void Send(int s, const std::string& text) {
  ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
}

// Greets and answers EHLO, so the connection is open when Then starts.
inline SmtpPeer::Behaviour AfterHandshake(SmtpPeer::Behaviour then) {
  return [then](int s, const std::function<bool()>& done) {
    Send(s, "220 peer.test ESMTP\r\n");
    ReadLine(s, done);  // EHLO
    Send(s, "250 peer.test\r\n");
    then(s, done);
  };
}

inline void Silent(int s, const std::function<bool()>& done) {
  Drain(s, done, std::chrono::hours(24));
}

// Takes the whole mail (MAIL, RCPT, DATA and the message up to its final ".") and then holds back
// the reply that would say whether it was accepted; Held runs once the mail is in.
inline void HoldAfterData(int s, const std::function<bool()>& done,
                          const std::function<void()>& held) {
  std::string line;
  const auto next = [&] {
    line.clear();
    char c = 0;
    while (!done() && c != '\n') {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(s, &c, 1, 0) <= 0) return false;
      line += c;
    }
    return !done();
  };
  while (next()) {
    if (line.rfind("DATA", 0) == 0) {
      Send(s, "354 go on\r\n");
      while (next() && line != ".\r\n") {
      }
      if (held) held();
      Silent(s, done);
      return;
    }
    Send(s, "250 ok\r\n");
  }
}

inline void SilentAfterData(int s, const std::function<bool()>& done) {
  HoldAfterData(s, done, {});
}

// An endless multi-line reply, a line every 50 ms: faster than any low-speed bound, never done.
inline void Trickle(int s, const std::function<bool()>& done) {
  while (!done()) {
    Send(s, "250-still thinking\r\n");
    Drain(s, done, std::chrono::milliseconds(50));
  }
}

}  // namespace zelk::test
