// Misbehaving SMTP peers of our own on loopback: SmtpPeer, for tests of the sender's bounds, serves
// one connection in a thread of its own that the destructor ends and joins; SmtpSink serves many
// and keeps the mails it accepted. Tests of any area may use them:
// #include "../support/smtp_peer.h".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace zelk::test {

// An SMTP server of our own on loopback for tests that need more than the test server does: it
// serves any number of connections at once (a thread each, all joined by the destructor) and
// keeps every mail whose data it accepted, in the order it accepted them. What it does can be
// changed at any moment: refuse every recipient, hold the verdict on each mail for a while
// (overlapping senders meet), or never answer QUIT. A recipient whose address begins with
// "reject" is always refused, as by the test server.
class SmtpSink {
 public:
  struct Mail {
    std::vector<std::string> to;
    std::string data;  // the message as it came, dot-stuffing undone
  };

  std::atomic<bool> refuseAll{false};   // 554 for every recipient
  std::atomic<int> verdictDelayMs{0};   // before the reply to a mail's data
  std::atomic<bool> silentQuit{false};  // QUIT gets no answer

  SmtpSink() {
    listener_ = ListenOnLoopback(64, port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SmtpSink() {
    done_ = true;
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    ::close(listener_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  std::vector<Mail> Accepted() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

 private:
  void Accept() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      sessions_.emplace_back([this, s] {
        Serve(s);
        ::close(s);
      });
    }
  }

  void Serve(int s) {
    const auto done = [this] { return done_.load(); };
    std::string pending;
    const auto next = [&](std::string& line) {
      for (;;) {
        if (const auto end = pending.find("\r\n"); end != std::string::npos) {
          line = pending.substr(0, end);
          pending.erase(0, end + 2);
          return true;
        }
        if (done()) return false;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
    };
    const auto upper = [](std::string t) {
      for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return t;
    };
    Send(s, "220 sink.test ESMTP\r\n");
    Mail mail;
    std::string line;
    while (next(line)) {
      const std::string verb = upper(line.substr(0, 4));
      if (verb == "EHLO" || verb == "HELO") {
        Send(s, "250 sink.test\r\n");
      } else if (verb == "MAIL") {
        mail = Mail{};
        Send(s, "250 2.1.0 ok\r\n");
      } else if (verb == "RCPT") {
        const auto open = line.find('<');
        const auto close = line.find('>', open);
        const std::string address = open == std::string::npos || close == std::string::npos
                                        ? std::string()
                                        : line.substr(open + 1, close - open - 1);
        if (refuseAll) {
          Send(s, "554 5.7.1 <" + address + ">: Relay access denied\r\n");
        } else if (upper(address).rfind("REJECT", 0) == 0) {
          Send(s, "550 5.1.1 <" + address + ">: Recipient address rejected\r\n");
        } else {
          mail.to.push_back(address);
          Send(s, "250 2.1.5 ok\r\n");
        }
      } else if (verb == "DATA") {
        if (mail.to.empty()) {
          Send(s, "554 5.5.1 no valid recipients\r\n");
          continue;
        }
        Send(s, "354 go on\r\n");
        bool whole = false;
        while (next(line)) {
          if (line == ".") {
            whole = true;
            break;
          }
          mail.data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        if (!whole) return;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(verdictDelayMs.load());
        while (!done() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          accepted_.push_back(mail);
        }
        Send(s, "250 2.0.0 queued\r\n");
        mail = Mail{};
      } else if (verb == "QUIT") {
        if (silentQuit) {
          Silent(s, done);
          return;
        }
        Send(s, "221 2.0.0 bye\r\n");
        return;
      } else if (verb == "RSET" || verb == "NOOP") {
        Send(s, "250 2.0.0 ok\r\n");
      } else {
        Send(s, "502 5.5.2 not implemented\r\n");
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // the acceptor's own until the destructor joins them
  mutable std::mutex mutex_;
  std::vector<Mail> accepted_;
};

}  // namespace zelk::test
