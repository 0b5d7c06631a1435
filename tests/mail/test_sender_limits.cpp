// The bounds of the sender's waits against misbehaving SMTP peers of our own on loopback: one that
// accepts and never answers, one that stalls after the greeting, one that trickles an endless
// reply, and a stop asked while the sender waits. Each ends with one line that names the server
// and the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "../support/smtp_peer.h"
#include "common/uDM_ByEmail.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::AfterHandshake;
using test::Silent;
using test::SilentAfterData;
using test::SmtpPeer;
using test::Trickle;

struct Outcome {
  bool raised = false;
  int kind = -1;
  std::string limit;
  std::chrono::steady_clock::duration took{};
};

Outcome SendTo(const SmtpPeer& peer, const std::function<void(TSMTPConnectInfo&)>& bounds,
               std::function<bool()> stop = {}) {
  TSMTPConnectInfo connect;
  connect.Host = "127.0.0.1";
  connect.Port = peer.port();
  bounds(connect);
  TEMailMessageComInfo from;
  from.FromAddress = "dravex@web.test";
  TEMailMessageToInfo to;
  to.ToList = "centre@centre.test";
  to.Subject = "ZelkWebData";
  TDM_ByEmail mail(&connect, &from, &to);
  mail.StopRequested = std::move(stop);
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)mail.MailSend();
  } catch (const EByEmailError& e) {
    out.raised = true;
    out.kind = e.Kind();
    out.limit = e.Limit();
  }
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

TEST(SenderLimits, EachWaitEndsAtItsBoundWithALineNamingServerAndLimit) {
  struct Case {
    const char* what;
    SmtpPeer::Behaviour peer;
    std::function<void(TSMTPConnectInfo&)> bounds;
    int kind;           // -1: either, the phase depends on when the window closes
    std::string limit;  // after "SMTP server 127.0.0.1:<port>: "
  } cases[] = {
      {"accepts and never answers", Silent, [](TSMTPConnectInfo& c) { c.ConnectTimeout = 1s; }, 1,
       "no answer within the connect limit of 1 s"},
      {"stalls after the handshake", AfterHandshake(Silent),
       [](TSMTPConnectInfo& c) { c.LowSpeedTime = 1s; }, -1,
       "less than 10 bytes a second for 1 s (low-speed limit)"},
      {"takes the mail and holds back its verdict", AfterHandshake(SilentAfterData),
       [](TSMTPConnectInfo& c) { c.FinalReplyTime = 1s; }, 3,
       "no reply to the mail's data within 1 s (final-reply limit)"},
      {"trickles an endless reply", AfterHandshake(Trickle),
       [](TSMTPConnectInfo& c) { c.MailTimeBase = 2s; }, 3,
       "mail not sent within the limit of 2 s for the whole exchange"},
  };
  for (auto& c : cases) {
    SmtpPeer peer(c.peer);
    const Outcome out = SendTo(peer, c.bounds);
    ASSERT_TRUE(out.raised) << c.what;
    if (c.kind >= 0) {
      EXPECT_EQ(out.kind, c.kind) << c.what;
    }
    EXPECT_EQ(out.limit, "SMTP server 127.0.0.1:" + std::to_string(peer.port()) + ": " + c.limit)
        << c.what;
    // Generous: the bounds are a second or two; the defaults would be minutes.
    EXPECT_LT(out.took, 30s) << c.what;
  }
}

// A stop asked while the sender waits ends the exchange at once: before and after the handshake,
// and after the mail's data while the server holds back its reply (libcurl's QUIT on the way out
// must not wait for that server either).
TEST(SenderLimits, StopEndsAWaitingSend) {
  enum { Connecting, Handshaken, DataSent };
  for (const int when : {Connecting, Handshaken, DataSent}) {
    std::atomic<bool> waiting{false};
    const SmtpPeer::Behaviour silent = [&waiting, when](int s, const std::function<bool()>& done) {
      if (when == DataSent) {
        test::HoldAfterData(s, done, [&waiting] { waiting = true; });
        return;
      }
      waiting = true;
      Silent(s, done);
    };
    const bool handshake = when != Connecting;
    SmtpPeer peer(handshake ? AfterHandshake(silent) : silent);
    const Outcome out = SendTo(
        peer, [](TSMTPConnectInfo&) {}, [&waiting] { return waiting.load(); });
    ASSERT_TRUE(out.raised) << handshake;
    EXPECT_EQ(out.limit, "SMTP server 127.0.0.1:" + std::to_string(peer.port()) +
                             ": sending abandoned, the service is stopping");
    EXPECT_LT(out.took, 30s) << "well before the default bounds of a minute and more";
  }
}

// The verdict on a mail is in before its goodbye: a server that never answers QUIT gets a short
// grace, not the bounds of a reply. A mail it accepted counts as sent, so that it is never sent
// again; one it refused fails with its reply.
TEST(SenderLimits, AServerThatNeverSaysGoodbyeCannotChangeTheVerdict) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    test::SmtpSink sink;
    sink.silentQuit = true;
    sink.refuseAll = refuse;
    TSMTPConnectInfo connect;
    connect.Host = "127.0.0.1";
    connect.Port = sink.port();
    TEMailMessageComInfo from;
    from.FromAddress = "dravex@web.test";
    TEMailMessageToInfo to;
    to.ToList = "centre@centre.test";
    to.Subject = "ZelkWebData";
    TDM_ByEmail mail(&connect, &from, &to);
    const auto start = std::chrono::steady_clock::now();
    if (refuse) {
      try {
        (void)mail.MailSend();
        ADD_FAILURE() << "a refused mail was sent";
      } catch (const EByEmailError& e) {
        EXPECT_EQ(e.Kind(), 3);
        EXPECT_NE(std::string(e.what()).find("554 5.7.1 <centre@centre.test>"), std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_TRUE(mail.MailSend());
    }
    EXPECT_EQ(sink.Accepted().size(), refuse ? 0u : 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, connect.FinalReplyTime)
        << "the goodbye is not waited for as long as a reply";
    EXPECT_FALSE(mail.IsConnected());
  }
}

}  // namespace
}  // namespace zelk
