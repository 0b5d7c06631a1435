// A small POP3 server of the test's own on a loopback port, for the mailbox behaviours that a
// well-kept server does not show: no UIDL, DELE refused, RETR answered a few bytes a second or
// without end, a greeting that never comes, the connection dropped after RETR, a QUIT never
// answered (with or without the deletions carried out), unique ids given again to new messages,
// no TOP.
// Tests of any area may use it:
//
//   #include "../support/pop3peer.h"
//   zelk::test::Pop3Peer peer({message1, message2});
//   peer.behaviour.uidl = false;
//   peer.Start();
//   ... connect to 127.0.0.1:peer.Port(), any user and password ...
//   EXPECT_EQ(peer.Messages().size(), 0u);
//
// It serves one session at a time in a thread of its own, which it joins when destroyed. The
// mailbox lasts across sessions: DELE marks a message, QUIT removes the marked ones, a session that
// ends otherwise removes nothing (RFC 1939). Every wait of the peer yields to its end within a
// tenth of a second.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

class Pop3Peer {
 public:
  struct Behaviour {
    bool greet = true;           // false: accepts and never says a word
    bool uidl = true;            // false: "-ERR" to every UIDL
    bool top = true;             // false: "-ERR" to every TOP (RFC 1939 makes it optional)
    std::set<std::string> mute;  // commands (verbs) that get no answer: the peer falls silent
    std::set<int> refuseDele;    // message numbers (of the session) whose DELE gets "-ERR"
    std::set<std::string> refuseDeleOf;  // messages (by content) whose DELE gets "-ERR"
    // RETR of a message whose content is `trickled`: "+OK", then `trickleBytes` bytes every
    // `trickleEvery`, without end.
    std::string trickled;
    std::size_t trickleBytes = 1;
    std::chrono::milliseconds trickleEvery{200};
    bool dropAfterRetr = false;  // the connection is closed right after each RETR answer
    // QUIT gets no answer (the peer holds the connection until the client gives up); when
    // silentQuitCommits, the marked messages are removed all the same.
    bool silentQuit = false;
    bool silentQuitCommits = false;
  };

  explicit Pop3Peer(std::vector<std::string> messages = {}) : messages_(std::move(messages)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listen_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Pop3Peer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  Pop3Peer(const Pop3Peer&) = delete;
  Pop3Peer& operator=(const Pop3Peer&) = delete;

  // Set before Start; SetBehaviour changes it for the sessions that begin afterwards.
  Behaviour behaviour;
  void SetBehaviour(const Behaviour& b) {
    std::lock_guard lock(mutex_);
    behaviour = b;
  }

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  int Port() const { return port_; }

  // The messages left in the mailbox.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Replaces the mailbox, as deliveries and expunges by others do between sessions.
  void SetMessages(std::vector<std::string> messages) {
    std::lock_guard lock(mutex_);
    messages_ = std::move(messages);
  }
  // The unique id of a message (by content) given by the test: a server may give the id of a
  // message that has gone to a new one (RFC 1939). Others get a checksum of their content.
  void SetId(const std::string& message, const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_[message] = id;
  }
  // Every command received, in order ("RETR 1", "QUIT"; USER and PASS without their arguments).
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int Count(const std::string& command) const {
    int n = 0;
    for (const std::string& c : Commands()) n += c == command ? 1 : 0;
    return n;
  }
  int Sessions() const { return sessions_; }
  // True while a session is connected.
  bool InSession() const { return in_session_; }

 private:
  // Waits until fd is readable (or writable); false when the peer is to end.
  bool WaitFor(int fd, short events) const {
    while (!done_) {
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, 100);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool Send(int fd, const std::string& text) const {
    std::size_t sent = 0;
    while (sent < text.size()) {
      if (!WaitFor(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One command line, without its line end; false when the client is gone.
  bool ReadLine(int fd, std::string& buffer, std::string& line) const {
    for (;;) {
      const std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      if (!WaitFor(fd, POLLIN)) return false;
      char chunk[1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static std::string Stuffed(const std::string& message) {
    std::string out;
    std::size_t start = 0;
    while (start < message.size()) {
      std::size_t end = message.find('\n', start);
      std::string line =
          message.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '.') out += '.';
      out += line + "\r\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out + ".\r\n";
  }

  void Serve() {
    while (!done_) {
      if (!WaitFor(listen_, POLLIN)) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++sessions_;
      in_session_ = true;
      Session(fd);
      ::close(fd);
      in_session_ = false;
    }
  }

  void Session(int fd) {
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      b = behaviour;
    }
    if (!b.greet) {
      WaitFor(fd, 0);  // holds the connection until the peer ends
      return;
    }
    if (!Send(fd, "+OK test peer ready\r\n")) return;
    std::set<int> marked;
    std::string buffer, line;
    while (ReadLine(fd, buffer, line)) {
      const std::string verb = line.substr(0, line.find(' '));
      const int number = line.size() > verb.size() ? std::atoi(line.c_str() + verb.size() + 1) : 0;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(verb == "USER" || verb == "PASS" ? verb : line);
      }
      if (b.mute.count(verb) != 0) {
        WaitFor(fd, 0);  // silent until the peer ends
        return;
      }
      const std::vector<std::string> box = Messages();
      const bool valid =
          number >= 1 && number <= static_cast<int>(box.size()) && marked.count(number) == 0;
      std::string answer;
      if (verb == "CAPA") {
        answer = "+OK\r\nUSER\r\n" + std::string(b.uidl ? "UIDL\r\n" : "") + ".\r\n";
      } else if (verb == "USER" || verb == "PASS" || verb == "NOOP" || verb == "RSET") {
        answer = "+OK\r\n";
      } else if (verb == "STAT") {
        std::size_t octets = 0;
        for (const auto& m : box) octets += m.size();
        answer = "+OK " + std::to_string(box.size()) + " " + std::to_string(octets) + "\r\n";
      } else if (verb == "LIST" && number == 0) {
        answer = "+OK\r\n";
        for (std::size_t i = 0; i < box.size(); ++i) {
          if (marked.count(static_cast<int>(i + 1)) == 0)
            answer += std::to_string(i + 1) + " " + std::to_string(box[i].size()) + "\r\n";
        }
        answer += ".\r\n";
      } else if (verb == "UIDL" && !b.uidl) {
        answer = "-ERR command not supported\r\n";
      } else if (verb == "UIDL" && number == 0) {
        answer = "+OK\r\n";
        for (std::size_t i = 0; i < box.size(); ++i) {
          if (marked.count(static_cast<int>(i + 1)) == 0)
            answer += std::to_string(i + 1) + " " + IdOf(box[i]) + "\r\n";
        }
        answer += ".\r\n";
      } else if (verb == "UIDL") {
        answer = valid ? "+OK " + std::to_string(number) + " " + IdOf(box[number - 1]) + "\r\n"
                       : "-ERR no such message\r\n";
      } else if (verb == "TOP") {
        // The header block and the empty line after it; no lines of the body are asked for here.
        if (!b.top || !valid) {
          answer =
              "-ERR " + std::string(b.top ? "no such message" : "command not supported") + "\r\n";
        } else {
          const std::string& m = box[number - 1];
          std::size_t end = m.find("\n\n");
          std::size_t crlf = m.find("\r\n\r\n");
          std::string head = m;
          if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
            head = m.substr(0, crlf + 4);
          } else if (end != std::string::npos) {
            head = m.substr(0, end + 2);
          }
          answer = "+OK\r\n" + Stuffed(head);
        }
      } else if (verb == "RETR" && valid && box[number - 1] == b.trickled) {
        if (!Send(fd, "+OK\r\n")) return;
        const std::string piece(b.trickleBytes, 'x');
        while (!done_) {
          if (!Send(fd, piece)) return;  // the client hung up
          const auto until = std::chrono::steady_clock::now() + b.trickleEvery;
          while (!done_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // A client that hangs up shows as readable (end of file): the trickle ends.
            if (::poll(&p, 1, 20) > 0) {
              char c;
              if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
            }
          }
        }
        return;
      } else if (verb == "RETR") {
        answer = valid ? "+OK\r\n" + Stuffed(box[number - 1]) : "-ERR no such message\r\n";
        if (valid && b.dropAfterRetr) {
          Send(fd, answer);
          return;
        }
      } else if (verb == "DELE") {
        if (!valid) {
          answer = "-ERR no such message\r\n";
        } else if (b.refuseDele.count(number) != 0 || b.refuseDeleOf.count(box[number - 1]) != 0) {
          answer = "-ERR permission denied\r\n";
        } else {
          marked.insert(number);
          answer = "+OK\r\n";
        }
      } else if (verb == "QUIT") {
        if (!b.silentQuit || b.silentQuitCommits) {
          std::lock_guard lock(mutex_);
          std::vector<std::string> left;
          for (std::size_t i = 0; i < messages_.size(); ++i) {
            if (marked.count(static_cast<int>(i + 1)) == 0) left.push_back(messages_[i]);
          }
          messages_ = std::move(left);
        }
        if (b.silentQuit) {
          // No answer: held until the client gives up and hangs up.
          char c;
          while (WaitFor(fd, POLLIN) && ::recv(fd, &c, 1, 0) > 0) {
          }
          return;
        }
        answer = "+OK bye\r\n";
      } else {
        answer = "-ERR unknown command\r\n";
      }
      if (!Send(fd, answer) || verb == "QUIT") return;
    }
  }

  // A unique id of a message: the one the test gave, or a checksum of its content, as servers
  // derive one.
  std::string IdOf(const std::string& message) const {
    std::lock_guard lock(mutex_);
    const auto given = ids_.find(message);
    if (given != ids_.end()) return given->second;
    return "id" + std::to_string(std::hash<std::string>{}(message));
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> sessions_{0};
  std::atomic<bool> in_session_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> ids_;
};

}  // namespace zelk::test
