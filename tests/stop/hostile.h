// A loopback TCP proxy between a service and a real server that turns hostile at a chosen phase
// of the conversation: from the moment the client has sent a given text (a command, a statement,
// a request line; or at once for the server's greeting) it behaves as a peer that
//   - Silent: takes what the client sends and answers nothing, keeping the connection open;
//   - Trickle: passes the server's answer on one byte every two seconds, however long it is;
//   - NotReading: reads nothing more from the client (its send buffer fills) and answers nothing.
// Connections before the turn are relayed whole, so the service reaches the phase as with the real
// server. Its receive buffer is small, so that a client sending a large value meets a peer that
// does not read within a few kilobytes. It serves in a thread of its own that the destructor ends
// and joins.
//
//   HostileProxy proxy("127.0.0.1", smtpPort, "QUIT\r\n", HostileProxy::Mode::Silent);
//   ... the service talks to 127.0.0.1:proxy.port() ...
//   WaitUntil([&] { return proxy.Turned(); });  // the service waits for the QUIT's answer now
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../support/net.h"

namespace zelk::test {

class HostileProxy {
 public:
  enum class Mode { Silent, Trickle, NotReading };
  static constexpr char kThen = '\x1f';

  // Trigger: the text whose arrival from the client turns the proxy, in any letter case (empty: at
  // the connection, so the server's greeting is already what the proxy withholds). Texts joined by
  // kThen must arrive in that order ("clientlist_confirm_update" kThen "commit": the commit of
  // that call's transaction).
  HostileProxy(std::string host, int port, std::string trigger, Mode mode)
      : host_(std::move(host)), target_(port), trigger_(Lower(std::move(trigger))), mode_(mode) {
    listener_ = ListenOnLoopback(16, port_);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileProxy() {
    done_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      ::close(pair.client);
      if (pair.server >= 0) ::close(pair.server);
    }
    ::close(listener_);
  }
  HostileProxy(const HostileProxy&) = delete;
  HostileProxy& operator=(const HostileProxy&) = delete;

  int port() const { return port_; }
  // The trigger has arrived: the client now waits on a hostile peer.
  bool Turned() const { return turned_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTrickleEvery = std::chrono::seconds(2);

  static std::string Lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  struct Pair {
    int client = -1;
    int server = -1;
    bool hostile = false;
    bool closed = false;
    std::string seen;      // the client's bytes so far, while the trigger is looked for
    std::size_t part = 0;  // where the part of the trigger looked for begins
    std::string pending;   // the server's bytes that the trickle still owes the client
    Clock::time_point next{};
  };

  int Connect() const { return ConnectTo(host_, target_); }

  void Turn(Pair& pair) {
    pair.hostile = true;
    pair.next = Clock::now() + kTrickleEvery;
    turned_ = true;
  }

  // Whether the next part of the trigger has arrived, and with it the whole trigger.
  bool Found(Pair& pair) const {
    for (;;) {
      const std::size_t end = trigger_.find(kThen, pair.part);
      const std::string part = trigger_.substr(
          pair.part, end == std::string::npos ? std::string::npos : end - pair.part);
      const std::size_t at = pair.seen.find(part);
      if (at == std::string::npos) return false;
      if (end == std::string::npos) return true;
      pair.seen.erase(0, at + part.size());
      pair.part = end + 1;
    }
  }

  // What the client sent; false when it closed.
  bool FromClient(Pair& pair) {
    char buffer[16384];
    const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    if (pair.hostile) {
      // Silent and trickling peers take what they are sent; the server hears it only when it is
      // a trickle's (its answer is then what trickles).
      return mode_ != Mode::Trickle || SendAll(pair.server, buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      pair.seen += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (Found(pair)) {
      Turn(pair);
      if (mode_ == Mode::Trickle) return SendAll(pair.server, buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (pair.seen.size() > 2 * trigger_.size() + 65536)
      pair.seen.erase(0, pair.seen.size() - trigger_.size());  // keeps what may begin a part
    return SendAll(pair.server, buffer, static_cast<std::size_t>(n));
  }

  // What the server sent; false when it closed.
  bool FromServer(Pair& pair) {
    char buffer[16384];
    const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    if (pair.hostile) {
      if (mode_ == Mode::Trickle) pair.pending.append(buffer, static_cast<std::size_t>(n));
      return true;  // silent: dropped
    }
    return SendAll(pair.client, buffer, static_cast<std::size_t>(n));
  }

  void Serve() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::size_t> owner{0};
      auto wake = Clock::now() + std::chrono::milliseconds(50);
      for (std::size_t p = 0; p < pairs_.size(); ++p) {
        Pair& pair = pairs_[p];
        if (pair.closed) continue;
        if (!pair.hostile || mode_ != Mode::NotReading) {
          fds.push_back({pair.client, POLLIN, 0});
          owner.push_back(p);
        }
        if (pair.server >= 0) {
          fds.push_back({pair.server, POLLIN, 0});
          owner.push_back(p);
        }
        if (pair.hostile && mode_ == Mode::Trickle && pair.next < wake) wake = pair.next;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left.count())));
      if (fds[0].revents & POLLIN) Accept();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Pair& pair = pairs_[owner[i]];
        if (!fds[i].revents || pair.closed) continue;
        const bool ok = fds[i].fd == pair.client ? FromClient(pair) : FromServer(pair);
        if (!ok) {
          ::shutdown(pair.client, SHUT_RDWR);
          if (pair.server >= 0) ::shutdown(pair.server, SHUT_RDWR);
          pair.closed = true;
        }
      }
      const auto now = Clock::now();
      for (Pair& pair : pairs_) {
        if (pair.closed || !pair.hostile || mode_ != Mode::Trickle || now < pair.next) continue;
        pair.next = now + kTrickleEvery;
        if (pair.pending.empty()) continue;
        (void)::send(pair.client, pair.pending.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        pair.pending.erase(0, 1);
      }
    }
  }

  void Accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    Pair pair;
    pair.client = client;
    pair.server = Connect();
    if (pair.server < 0) {
      ::close(client);
      return;
    }
    // A trickle of the greeting needs its first byte owed at once.
    if (trigger_.empty()) Turn(pair);
    pairs_.push_back(std::move(pair));
  }

  std::string host_;
  int target_;
  std::string trigger_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> turned_{false};
  std::vector<Pair> pairs_;  // only in the proxy's thread
  std::thread thread_;
};

}  // namespace zelk::test
