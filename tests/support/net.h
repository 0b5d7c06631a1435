// Loopback peers for tests of refused and unanswered connections. Tests of any area may use them:
// #include "../support/net.h", then zelk::test::ClosedLoopbackPort() or zelk::test::SilentListener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelk::test {

// A loopback port on which nothing listens: a connection to it is refused. The port stays bound
// (never listened on) until the process ends: a port only free a moment ago could meanwhile be
// handed to a listener of another test program, which ctest runs at the same time.
inline int ClosedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    throw std::runtime_error("bind failed");
  }
  return ntohs(address.sin_port);  // s is kept open on purpose: it holds the port
}

// A socket listening on a free loopback port (with backlog), closed on exec; port is set to the
// port. Raises std::runtime_error when it cannot be made.
inline int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A connected TCP socket to host:port (an IPv4 address), closed on exec; -1 when it cannot connect.
inline int ConnectTo(const std::string& host, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// Sends all of data to the socket; false when the peer is gone.
inline bool SendAll(int to, const char* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t m = ::send(to, data + sent, size - sent, MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += static_cast<std::size_t>(m);
  }
  return true;
}

// A peer that takes every connection and never answers: a loopback socket that listens and never
// accepts. The kernel completes the connections (up to the backlog), so a client connects, sends
// what it has to say and waits for an answer that never comes.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(64, port_)) {}
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;  // before fd_, which sets it
  int fd_;
};

}  // namespace zelk::test
