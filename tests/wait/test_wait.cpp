// The one wait on a socket: the descriptor, the stop and the deadline polled together. A stop ends
// a wait within its grace counted from the stop, however the peer behaves: silent, always ready
// with one more byte, or no longer reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/posix/wait.h"

namespace zelk::posix {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What the machine may add to a wait that should end at once, or at its bound.
constexpr auto kSlack = 2s;

const char* Name(Waited w) {
  switch (w) {
    case Waited::Ready:
      return "Ready";
    case Waited::TimedOut:
      return "TimedOut";
    case Waited::Stopped:
      return "Stopped";
  }
  return "?";
}

// Both ends of a connected stream socket pair, closed with the fixture.
struct Pair {
  int near = -1;  // the end that waits
  int far = -1;   // the peer
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
      throw std::runtime_error("socketpair failed");
    near = fds[0];
    far = fds[1];
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  void PeerSends() const { ASSERT_EQ(::send(far, "x", 1, MSG_NOSIGNAL), 1); }
  void PeerCloses() {
    ::close(far);
    far = -1;
  }
  // Fills what the peer would read until nothing more goes in: a peer that stopped reading.
  void PeerStopsReading() const {
    const std::string block(65536, 'x');
    while (::send(near, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
  }
};

enum class Peer { Silent, HasSent, Closed, NotReading, Reading };
enum class Stop { None, BeforeNoGrace, BeforeLongGrace };

struct Case {
  const char* name;
  Peer peer;
  short events;
  Stop stop;
  milliseconds deadline;  // from the start of the wait
  Waited expected;
};

// Every answer of one wait, and how long it may take: never more than its deadline or its grace
// (plus what the machine adds), and a time-out never before its deadline.
TEST(WaitForTest, EachPeerBehaviourGivesItsAnswerWithinItsBound) {
  const Case cases[] = {
      {"data waiting", Peer::HasSent, POLLIN, Stop::None, 60s, Waited::Ready},
      {"peer silent until the deadline", Peer::Silent, POLLIN, Stop::None, 100ms, Waited::TimedOut},
      {"peer hung up", Peer::Closed, POLLIN, Stop::None, 60s, Waited::Ready},
      {"room to send", Peer::Reading, POLLOUT, Stop::None, 60s, Waited::Ready},
      {"peer stopped reading, until the deadline", Peer::NotReading, POLLOUT, Stop::None, 100ms,
       Waited::TimedOut},
      {"stop before, no grace, silent peer", Peer::Silent, POLLIN, Stop::BeforeNoGrace, 60s,
       Waited::Stopped},
      {"stop before, no grace, data waiting", Peer::HasSent, POLLIN, Stop::BeforeNoGrace, 60s,
       Waited::Stopped},
      {"stop before, no grace, peer not reading", Peer::NotReading, POLLOUT, Stop::BeforeNoGrace,
       60s, Waited::Stopped},
      {"stop before, within its grace, data waiting", Peer::HasSent, POLLIN, Stop::BeforeLongGrace,
       60s, Waited::Ready},
      {"stop before, deadline before the grace ends", Peer::Silent, POLLIN, Stop::BeforeLongGrace,
       100ms, Waited::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    if (c.peer == Peer::HasSent) pair.PeerSends();
    if (c.peer == Peer::Closed) pair.PeerCloses();
    if (c.peer == Peer::NotReading) pair.PeerStopsReading();
    StopSignal stop;
    if (c.stop != Stop::None) stop.Raise();
    const milliseconds grace = c.stop == Stop::BeforeLongGrace ? 60s : 0s;

    const auto start = WaitClock::now();
    const Waited got = WaitFor(pair.near, c.events, start + c.deadline, stop, grace);
    const auto took = WaitClock::now() - start;
    EXPECT_EQ(Name(got), Name(c.expected));
    if (c.expected == Waited::TimedOut) {
      EXPECT_GE(took, c.deadline);
    }
    EXPECT_LT(took, (c.expected == Waited::TimedOut ? c.deadline : 0s) + kSlack);
  }
}

// Whether thread tid of this process sleeps in the kernel, as one blocked in poll does.
bool Sleeping(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
}

// A stop that comes while the wait sleeps wakes it at once, from whichever side it comes: the
// token the signal follows, or Raise itself.
TEST(WaitForTest, AStopDuringTheWaitEndsItAtOnce) {
  for (const bool byToken : {true, false}) {
    SCOPED_TRACE(byToken ? "by the token" : "by Raise");
    Pair pair;
    std::stop_source source;
    StopSignal stop(source.get_token());
    std::atomic<long> tid{0};
    Waited got = Waited::Ready;
    WaitClock::time_point ended;
    std::thread waiter([&] {
      tid = static_cast<long>(::syscall(SYS_gettid));
      // Far enough never to end it unless the stop does not reach the wait.
      got = WaitFor(pair.near, POLLIN, DeadlineIn(20s), stop);
      ended = WaitClock::now();
    });
    // The stop comes once the waiter sleeps in its poll.
    const auto limit = WaitClock::now() + 30s;
    while ((tid == 0 || !Sleeping(tid)) && WaitClock::now() < limit) std::this_thread::yield();
    if (byToken)
      source.request_stop();
    else
      stop.Raise();
    waiter.join();
    EXPECT_EQ(Name(got), Name(Waited::Stopped));
    ASSERT_TRUE(stop.RaisedAt());
    EXPECT_LT(ended - *stop.RaisedAt(), kSlack);
  }
}

// A peer that always has one more byte ready: within the grace each wait is answered, after it
// the wait gives way. The grace is counted from the stop, never from the last byte, so a trickle
// cannot stretch it. The same holds for a peer that keeps taking what is sent.
TEST(WaitForTest, TheGraceCountsFromTheStopNotFromTheLastByte) {
  constexpr milliseconds kGrace = 300ms;
  for (const short events : {short{POLLIN}, short{POLLOUT}}) {
    SCOPED_TRACE(events == POLLIN ? "peer trickles" : "peer reads");
    Pair pair;
    StopSignal stop;
    int answeredBefore = 0, answeredAfter = 0;
    Waited got = Waited::Ready;
    char byte;
    // Bounded by a deadline of its own, so that a grace that never ends fails instead of hanging.
    const Deadline giveUp = DeadlineIn(20s);
    for (;;) {
      if (answeredBefore == 100) stop.Raise();
      if (events == POLLIN) pair.PeerSends();
      got = WaitFor(pair.near, events, giveUp, stop, kGrace);
      if (got != Waited::Ready) break;
      if (events == POLLIN) {
        ASSERT_EQ(::recv(pair.near, &byte, 1, 0), 1);
      }
      (stop.Raised() ? answeredAfter : answeredBefore) += 1;
    }
    const auto ended = WaitClock::now();
    EXPECT_EQ(Name(got), Name(Waited::Stopped));
    EXPECT_GT(answeredAfter, 0);  // the grace let the work go on
    ASSERT_TRUE(stop.RaisedAt());
    EXPECT_GE(ended - *stop.RaisedAt(), kGrace);
    EXPECT_LT(ended - *stop.RaisedAt(), kGrace + kSlack);
  }
}

// One signal serves successive users: following a new token lowers it, and a token stopped
// already raises it at once. Its descriptor is what another poll (libcurl's) watches.
TEST(StopSignalTest, FollowingANewTokenLowersTheSignalAndAStoppedOneRaisesIt) {
  auto readable = [](const StopSignal& s) {
    pollfd p{s.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  std::stop_source first;
  first.request_stop();
  StopSignal stop(first.get_token());
  EXPECT_TRUE(stop.Raised());
  EXPECT_TRUE(readable(stop));
  EXPECT_EQ(stop.GiveWayAt(250ms), *stop.RaisedAt() + 250ms);

  std::stop_source second;
  stop.Follow(second.get_token());
  EXPECT_FALSE(stop.Raised());
  EXPECT_FALSE(readable(stop));
  EXPECT_EQ(stop.GiveWayAt(250ms), kNoDeadline);
  Pair pair;
  EXPECT_EQ(Name(WaitFor(pair.near, POLLIN, DeadlineIn(50ms), stop)), Name(Waited::TimedOut));

  second.request_stop();
  EXPECT_TRUE(stop.Raised());
  EXPECT_TRUE(readable(stop));
  const auto at = stop.RaisedAt();
  stop.Raise();  // the first stop's moment stays
  EXPECT_EQ(stop.RaisedAt(), at);

  stop.Follow({});  // follows nothing
  EXPECT_FALSE(stop.Raised());
  EXPECT_EQ(Name(WaitFor(pair.near, POLLIN, DeadlineIn(50ms), nullptr)), Name(Waited::TimedOut));
}

}  // namespace
}  // namespace zelk::posix
