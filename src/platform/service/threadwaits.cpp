/*
 * Describes in words what each thread of this process is blocked in, using only what the kernel
 * shows under /proc. DescribeThreadWaits reads each task's syscall file and hands it to
 * DescribeCall, which picks a wording by call number. Descriptors go through DescribeFd, which
 * resolves the descriptor's link and looks a socket's inode up in a map that TcpSockets builds
 * once per report. A read that fails becomes empty text or a line saying so.
 */
#include "platform/service/threadwaits.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/number/integer.h"
#include "base/posix/file.h"

namespace zelk::svc {
namespace {

// At most this many descriptors of one poll are named.
constexpr std::size_t kMaxPolled = 16;

// An empty string stands for a file that could not be read; the callers treat it as nothing to
// report.
std::string ReadProc(const std::string& path) {
  try {
    return posix::ReadWholeFile(path);
  } catch (const posix::FileError&) {
    return {};
  }
}

// Reads hex digits after an optional "0x" up to the first other character: "0x1f" gives 31, "1538"
// gives 5432, and empty text gives 0.
std::uint64_t Hex(const std::string& text) {
  std::uint64_t value = 0;
  std::size_t at = text.rfind("0x", 0) == 0 ? 2 : 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// "0100007F:1538" of /proc/net/tcp as "127.0.0.1:5432" (the address words are the kernel's
// network-order words printed as numbers: stored back as numbers they give the bytes again).
std::string TcpAddress(const std::string& field, bool v6) {
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos) return field;
  const std::string hex = field.substr(0, colon);
  const auto port = static_cast<unsigned>(Hex(field.substr(colon + 1)));
  char text[INET6_ADDRSTRLEN] = "?";
  // Eight digits for IPv4 and 32 for IPv6; any other length leaves the field as it stands.
  if (!v6 && hex.size() == 8) {
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(Hex(hex));
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (v6 && hex.size() == 32) {
    in6_addr address{};
    for (int word = 0; word < 4; ++word) {
      // Each group of eight digits is one 32-bit word in the machine's byte order, so copying its
      // bytes rebuilds four address bytes.
      const auto value = static_cast<std::uint32_t>(Hex(hex.substr(word * 8, 8)));
      std::memcpy(address.s6_addr + word * 4, &value, 4);
    }
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return field;
}

// The sockets of the machine's TCP tables, by inode: "TCP local -> peer", with the bytes that
// wait to be sent (a peer that does not read) or read.
std::map<std::string, std::string> TcpSockets() {
  std::map<std::string, std::string> sockets;
  for (const bool v6 : {false, true}) {
    std::istringstream in(ReadProc(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The first ten columns are read in order, and a line with fewer is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      std::string text = "TCP " + TcpAddress(local, v6) + " -> " + TcpAddress(remote, v6);
      const std::size_t colon = queues.find(':');
      if (colon != std::string::npos) {
        // The queue column is "tx:rx" in hex: the bytes still waiting to be sent, and the bytes
        // received but not yet read.
        const std::uint64_t unsent = Hex(queues.substr(0, colon));
        const std::uint64_t unread = Hex(queues.substr(colon + 1));
        if (unsent > 0) text += ", " + std::to_string(unsent) + " bytes not taken by the peer";
        if (unread > 0) text += ", " + std::to_string(unread) + " bytes not read";
      }
      // The key is the inode text that DescribeFd cuts out; when an inode repeats, its first entry
      // is kept.
      sockets.emplace(inode, text);
    }
  }
  return sockets;
}

// What the descriptor fd of this process is.
std::string DescribeFd(long fd, const std::map<std::string, std::string>& tcp) {
  std::error_code ec;
  // The link in /proc/self/fd names what the descriptor refers to; a failed read means it is not
  // open now.
  const std::string target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec) return "descriptor " + std::to_string(fd) + " (closed)";
  if (target.rfind("socket:[", 0) == 0) {
    // "socket:[12345]" has eight characters before the digits and one after, which leaves "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    const auto found = tcp.find(inode);
    if (found != tcp.end()) return found->second;
    return "a local socket (descriptor " + std::to_string(fd) + ")";
  }
  if (target == "anon_inode:[eventfd]") return "an eventfd (descriptor " + std::to_string(fd) + ")";
  if (target.rfind("pipe:", 0) == 0) return "a pipe (descriptor " + std::to_string(fd) + ")";
  // Other anonymous inodes keep the bracketed kind: "anon_inode:[timerfd]" with descriptor 5 gives
  // "[timerfd] 5".
  if (target.rfind("anon_inode:", 0) == 0) return target.substr(11) + " " + std::to_string(fd);
  return target;
}

std::string Events(short events) {
  std::string text;
  if (events & POLLIN) text += "reading";
  if (events & POLLOUT) text += text.empty() ? "writing" : " and writing";
  return text.empty() ? "errors only" : text;
}

// The descriptors of a poll under way in this process, read from its memory without trusting the
// address: a thread that has just returned may have let the array go.
std::string DescribePoll(std::uint64_t address, std::uint64_t count, long long timeout,
                         const std::map<std::string, std::string>& tcp) {
  // At most kMaxPolled entries are read: a count of 20 reads 16 and ends the line with "; and 4
  // more".
  std::vector<pollfd> fds(std::min<std::uint64_t>(count, kMaxPolled));
  iovec local{fds.data(), fds.size() * sizeof(pollfd)};
  iovec remote{reinterpret_cast<void*>(address), local.iov_len};
  std::string text = "waits in poll";
  // On an address that is no longer mapped, process_vm_readv returns an error instead of faulting;
  // unless the whole range is read, no descriptors are named.
  if (!fds.empty() && ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
                          static_cast<ssize_t>(local.iov_len)) {
    text += " for";
    const char* separator = " ";
    for (const pollfd& p : fds) {
      if (p.fd < 0) continue;
      text += separator + DescribeFd(p.fd, tcp) + " (" + Events(p.events) + ")";
      separator = "; ";
    }
    if (count > fds.size()) text += "; and " + std::to_string(count - fds.size()) + " more";
  }
  text += timeout < 0 ? ", without a time limit" : ", for " + std::to_string(timeout) + " ms";
  return text;
}

// One thread's wait, from the "syscall" file of its task: the call's number and arguments.
std::string DescribeCall(const std::string& syscall, const std::map<std::string, std::string>& tcp,
                         const std::string& epollTargets) {
  // The file holds "running", or "-1" for a thread outside any call, or else the call's number
  // followed by its six arguments in hex.
  if (syscall.rfind("running", 0) == 0) return "runs";
  std::istringstream in(syscall);
  long long number = -1;
  std::string arg[6];
  in >> number;
  for (auto& a : arg) in >> a;
  if (number < 0) return "is not in a system call (it computes or is stopped)";
  const auto fdOf = [&](int i) { return static_cast<long>(Hex(arg[i])); };
  switch (number) {
#ifdef SYS_poll
    case SYS_poll:
      // A printed timeout of -1 arrives as all ones and becomes -1 again through the int cast.
      return DescribePoll(Hex(arg[0]), Hex(arg[1]), static_cast<int>(Hex(arg[2])), tcp);
#endif
    case SYS_ppoll:
      // ppoll's third argument points to a timespec; a null pointer means no limit, and any other
      // pointer is only noted, because it is not read.
      return DescribePoll(Hex(arg[0]), Hex(arg[1]), Hex(arg[2]) == 0 ? -1 : 0, tcp) +
             (Hex(arg[2]) == 0 ? "" : " (a time limit of its own)");
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_epoll_pwait:
      // DescribeThreadWaits looks up the watched descriptors beforehand and passes them in as
      // epollTargets.
      return "waits in epoll for " + epollTargets;
    case SYS_read:
    case SYS_recvfrom:
    case SYS_recvmsg:
      return "waits to read from " + DescribeFd(fdOf(0), tcp);
    case SYS_write:
    case SYS_sendto:
    case SYS_sendmsg:
      return "waits to write to " + DescribeFd(fdOf(0), tcp);
    case SYS_connect:
      return "waits to connect " + DescribeFd(fdOf(0), tcp);
    case SYS_accept:
    case SYS_accept4:
      return "waits for a connection on " + DescribeFd(fdOf(0), tcp);
    case SYS_futex:
      return "waits for another thread of the process (a lock, a condition or a join)";
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return "sleeps";
    case SYS_wait4:
    case SYS_waitid:
      return "waits for a child process";
    case SYS_fsync:
    case SYS_fdatasync:
      return "waits for " + DescribeFd(fdOf(0), tcp) + " to reach the disk";
    case SYS_flock:
    case SYS_fcntl:
      return "waits for a file lock on " + DescribeFd(fdOf(0), tcp);
    default:
      return "waits in system call " + std::to_string(number);
  }
}

// The descriptors that an epoll descriptor watches, from its fdinfo.
std::string EpollTargets(long epollFd, const std::map<std::string, std::string>& tcp) {
  // An epoll descriptor's fdinfo has one "tfd: N" line for each descriptor N it watches.
  std::istringstream in(ReadProc("/proc/self/fdinfo/" + std::to_string(epollFd)));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tfd:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long fd = -1;
    if (fields >> fd) text += (text.empty() ? "" : "; ") + DescribeFd(fd, tcp);
  }
  return text.empty() ? "nothing it names" : text;
}

}  // namespace

pid_t CurrentThreadId() {
  // getpid returns the one id that all threads share; a thread's own id comes from the gettid
  // call.
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::vector<std::string> DescribeThreadWaits(pid_t except) {
  std::vector<std::string> lines;
  try {
    const auto tcp = TcpSockets();
    std::vector<pid_t> tids;
    std::error_code ec;
    // With ec, a missing directory yields no entries instead of an exception; names that are not
    // plain numbers are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (const auto tid = TryParseInteger<pid_t>(entry.path().filename().string(),
                                                  {Blanks::None, Signs::None})) {
        if (*tid != except) tids.push_back(*tid);
      }
    }
    std::sort(tids.begin(), tids.end());
    for (const pid_t tid : tids) {
      const std::string task = "/proc/self/task/" + std::to_string(tid);
      // The file is read once, so the epoll lookup and the description both see the same moment of
      // the thread.
      const std::string syscall = ReadProc(task + "/syscall");
      std::string epoll;
      if (syscall.find(' ') != std::string::npos) {
        std::istringstream in(syscall);
        long long number = -1;
        std::string first;
        in >> number >> first;
#ifdef SYS_epoll_wait
        if (number == SYS_epoll_wait) epoll = EpollTargets(static_cast<long>(Hex(first)), tcp);
#endif
        if (number == SYS_epoll_pwait) epoll = EpollTargets(static_cast<long>(Hex(first)), tcp);
      }
      std::string name = ReadProc(task + "/comm");
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      std::string line = tid == ::getpid() ? "main thread" : "thread " + std::to_string(tid);
      if (!name.empty()) line += " (" + name + ")";
      line += ": " + (syscall.empty() ? std::string("cannot be looked at")
                                      : DescribeCall(syscall, tcp, epoll));
      lines.push_back(line);
    }
  } catch (const std::exception& e) {
    // Any exception that still escapes becomes a last line, which keeps the promise never to
    // raise.
    lines.push_back(std::string("the threads cannot be looked at: ") + e.what());
  }
  return lines;
}

}  // namespace zelk::svc
