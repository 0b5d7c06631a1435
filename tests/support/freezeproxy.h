// A loopback TCP proxy of the test's own that can freeze the connections it carries: once frozen
// it forwards nothing more in either direction but keeps every socket open, so both ends' TCP
// stacks go on answering (keepalives see a live peer) while no byte of the conversation arrives.
// That is a hung middlebox or server as a client meets it. Tests of any area may use it:
//
//   #include "../support/freezeproxy.h"
//   zelk::test::FreezeProxy proxy("127.0.0.1", 5432);
//   ... connect to 127.0.0.1:proxy.port() ...
//   proxy.Freeze();
//
// It serves in a thread of its own that the destructor ends and joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  FreezeProxy(std::string host, int port) : host_(std::move(host)), target_(port) {
    listener_ = ListenOnLoopback(16, port_);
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

 private:
  int Connect() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(target_));
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return s;
    if (s >= 0) ::close(s);
    return -1;
  }

  // Moves what one end has sent to the other; false when that end closed.
  static bool Forward(int from, int to) {
    char buffer[16384];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void Serve() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::size_t> owner{0};
      // While frozen the connections are not read: their data stays in the kernel's buffers.
      for (std::size_t p = 0; p < pairs_.size() && !frozen_; ++p) {
        if (pairs_[p].closed) continue;
        fds.push_back({pairs_[p].client, POLLIN, 0});
        fds.push_back({pairs_[p].server, POLLIN, 0});
        owner.push_back(p);
        owner.push_back(p);
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted_;
          const int server = Connect();
          if (server < 0) {
            ::close(client);
          } else {
            pairs_.push_back({client, server, false});
          }
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Pair& pair = pairs_[owner[i]];
        if (!fds[i].revents || frozen_ || pair.closed) continue;
        const bool fromClient = fds[i].fd == pair.client;
        if (!Forward(fds[i].fd, fromClient ? pair.server : pair.client)) {
          // One end closed: so does the other, as a TCP proxy does.
          ::shutdown(pair.client, SHUT_RDWR);
          ::shutdown(pair.server, SHUT_RDWR);
          pair.closed = true;
        }
      }
    }
  }

  std::string host_;
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  struct Pair {
    int client;
    int server;
    bool closed;
  };
  std::vector<Pair> pairs_;  // only in the proxy's thread
  std::thread thread_;
};

}  // namespace zelk::test
