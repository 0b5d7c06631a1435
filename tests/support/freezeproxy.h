// A loopback TCP proxy of the test's own between a client and a real server, which turns hostile
// when told to (Freeze) or at a chosen phase of the conversation: once the client has sent a given
// text (a user name in a login, a statement, a value). Turned, a connection behaves as a peer that
//   - Freeze: forwards nothing more in either direction but keeps every socket open, so both
//     ends' TCP stacks go on answering (keepalives see a live peer) while no byte of the
//     conversation arrives: a hung middlebox or server as a client meets it;
//   - Trickle: passes the client's bytes on whole, and the server's on one byte every trickle
//     interval (2 s unless told), however long the answer is: a peer that is never quite silent;
//   - StopReading: reads nothing more from the client, whose send buffer fills, and passes the
//     server's bytes on: a peer that no longer takes what it is sent.
// Connections before the turn are relayed whole, so the client reaches the phase as with the real
// server. A proxy that stops reading has small receive buffers, so that a client sending a large
// value meets a peer that does not read within a few kilobytes. Tests of any area may use it:
//
//   #include "../support/freezeproxy.h"
//   zelk::test::FreezeProxy proxy("127.0.0.1", 5432);
//   ... connect to 127.0.0.1:proxy.port() ...
//   proxy.Freeze();
//
//   zelk::test::FreezeProxy mid("127.0.0.1", 5432, FreezeProxy::Mode::Trickle, "pg_sleep");
//   ... the client sends a statement naming pg_sleep; its answer trickles ...
//   WaitUntil([&] { return mid.Turned(); });
//
// It serves in a thread of its own that the destructor ends and joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"

namespace zelk::test {

class FreezeProxy {
 public:
  enum class Mode { Freeze, Trickle, StopReading };
  using Clock = std::chrono::steady_clock;

  // Relays whole until Freeze.
  FreezeProxy(std::string host, int port)
      : FreezeProxy(std::move(host), port, Mode::Freeze, "", std::chrono::seconds(2)) {
    atConnect_ = false;
  }
  // Turns each connection to mode once its client has sent trigger (empty: at the connection, so
  // that the server's first words, or the client's, are what the proxy withholds). A trigger is
  // looked for in the client's bytes as they come, in any letter case.
  FreezeProxy(std::string host, int port, Mode mode, std::string trigger,
              Clock::duration trickleEvery = std::chrono::seconds(2))
      : host_(std::move(host)),
        target_(port),
        mode_(mode),
        trigger_(Lower(std::move(trigger))),
        atConnect_(trigger_.empty()),
        trickleEvery_(trickleEvery) {
    listener_ = ListenOnLoopback(16, port_);
    if (mode == Mode::StopReading) {
      const int small = 4096;  // the accepted connections have it too
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FreezeProxy() {
    done_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    ::close(listener_);
  }
  FreezeProxy(const FreezeProxy&) = delete;
  FreezeProxy& operator=(const FreezeProxy&) = delete;

  int port() const { return port_; }
  // From now on nothing is forwarded; new connections are still accepted and then frozen too.
  void Freeze() { frozen_ = true; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }
  // A connection has turned (or Freeze was called): its client now meets the hostile peer.
  bool Turned() const { return turned_ || frozen_; }
  // Bytes of the server's answers that trickled through after the turn.
  int Trickled() const { return trickled_; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool closed = false;
    bool hostile = false;
    std::string seen;     // the client's bytes so far, while the trigger is looked for
    std::string pending;  // the server's bytes that the trickle still owes the client
    Clock::time_point next{};
  };

  static std::string Lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  int Connect() const { return ConnectTo(host_, target_); }

  bool Frozen(const Pair& pair) const { return frozen_ || (pair.hostile && mode_ == Mode::Freeze); }

  void Turn(Pair& pair) {
    pair.hostile = true;
    pair.next = Clock::now() + trickleEvery_;
    turned_ = true;
  }

  // What the client sent; false when it closed.
  bool FromClient(Pair& pair) {
    char buffer[16384];
    const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    const auto size = static_cast<std::size_t>(n);
    if (!pair.hostile && !trigger_.empty()) {
      for (std::size_t i = 0; i < size; ++i) {
        const char c = buffer[i];
        pair.seen += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (pair.seen.find(trigger_) != std::string::npos) {
        Turn(pair);
        // Silent from here: what carried the trigger never reaches the server.
        if (mode_ == Mode::Freeze) return true;
      } else if (pair.seen.size() > 2 * trigger_.size() + 65536) {
        pair.seen.erase(0, pair.seen.size() - trigger_.size());
      }
    }
    return SendAll(pair.server, buffer, size);
  }

  // What the server sent; false when it closed.
  bool FromServer(Pair& pair) {
    char buffer[16384];
    const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    if (pair.hostile && mode_ == Mode::Trickle) {
      pair.pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return SendAll(pair.client, buffer, static_cast<std::size_t>(n));
  }

  void Serve() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::size_t> owner{0};
      auto wake = Clock::now() + std::chrono::milliseconds(50);
      // While frozen the connections are not read: their data stays in the kernel's buffers.
      for (std::size_t p = 0; p < pairs_.size(); ++p) {
        const Pair& pair = pairs_[p];
        if (pair.closed || Frozen(pair)) continue;
        if (!pair.hostile || mode_ != Mode::StopReading) {
          fds.push_back({pair.client, POLLIN, 0});
          owner.push_back(p);
        }
        fds.push_back({pair.server, POLLIN, 0});
        owner.push_back(p);
        if (pair.hostile && mode_ == Mode::Trickle) wake = std::min(wake, pair.next);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      const int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left.count())));
      if (ready > 0 && (fds[0].revents & POLLIN)) Accept();
      for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        Pair& pair = pairs_[owner[i]];
        if (!fds[i].revents || pair.closed || Frozen(pair)) continue;
        const bool ok = fds[i].fd == pair.client ? FromClient(pair) : FromServer(pair);
        if (!ok) {
          // One end closed: so does the other, as a TCP proxy does.
          ::shutdown(pair.client, SHUT_RDWR);
          ::shutdown(pair.server, SHUT_RDWR);
          pair.closed = true;
        }
      }
      const auto now = Clock::now();
      for (Pair& pair : pairs_) {
        if (pair.closed || !pair.hostile || mode_ != Mode::Trickle || now < pair.next) continue;
        pair.next = now + trickleEvery_;
        if (pair.pending.empty() || frozen_) continue;
        if (::send(pair.client, pair.pending.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          pair.pending.erase(0, 1);
          ++trickled_;
        }
      }
    }
  }

  void Accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ++accepted_;
    Pair pair;
    pair.client = client;
    pair.server = Connect();
    if (pair.server < 0) {
      ::close(client);
      return;
    }
    if (atConnect_) Turn(pair);
    pairs_.push_back(std::move(pair));
  }

  std::string host_;
  int target_;
  Mode mode_;
  std::string trigger_;
  bool atConnect_;
  Clock::duration trickleEvery_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> turned_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> trickled_{0};
  std::vector<Pair> pairs_;  // only in the proxy's thread
  std::thread thread_;
};

}  // namespace zelk::test
