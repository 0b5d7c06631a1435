// The mail intake against mailboxes that misbehave, each a small POP3 server of the test's own on
// loopback: a server without UIDL, one that refuses DELE, one that answers RETR a few bytes a
// second or without end, one that never greets, and a stop while a RETR trickles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/pop3peer.h"
#include "import/uPop3Gateway.h"
#include "pop3_fixture.h"

namespace {

using namespace std::chrono_literals;
using pop3test::BuildMessage;
using pop3test::Entries;
using pop3test::GatewayRig;
using pop3test::ReadFile;
using zelk::test::Pop3Peer;

// Polls Condition until it holds or Deadline has passed.
template <class F>
bool WaitUntil(F Condition, std::chrono::seconds Deadline = 30s) {
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Package(int n) {
  return BuildMessage("ZelkOCData", {{"ZelkOCClientList_" + std::to_string(n) + ".zip",
                                      "zip " + std::to_string(n)}});
}

class Pop3Peers : public ::testing::Test {
 protected:
  void Use(const Pop3Peer& peer) {
    rig_.gateway.Host = "127.0.0.1";
    rig_.gateway.Port = static_cast<std::uint16_t>(peer.Port());
    rig_.gateway.Username = "centre";
    rig_.gateway.Password = "secret";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : rig_.log) std::cout << "  log: " << line.text << "\n";
  }
  std::size_t CountLogged(const std::string& part) const {
    const auto texts = rig_.Texts();
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) {
      return t.find(part) != std::string::npos;
    }));
  }
  std::string Imported(int n) const {
    return ReadFile(rig_.importFolder / ("ZelkOCClientList_" + std::to_string(n) + ".zip"));
  }

  GatewayRig rig_;
};

TEST_F(Pop3Peers, WithoutUidlEveryMessageIsTakenByNumberInOneCheck) {
  const std::string other = BuildMessage("Other", {});
  Pop3Peer peer({Package(1), other, Package(2), Package(3)});
  peer.behaviour.uidl = false;
  peer.Start();
  Use(peer);

  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(peer.Messages(), std::vector<std::string>{other});
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Imported(n), "zip " + std::to_string(n));
  EXPECT_TRUE(rig_.Logged("Total received 3."));
  EXPECT_EQ(CountLogged("the server gives no unique ids"), 1u);
  // Retrieved and deleted by number, never asked for a unique id of one message.
  const auto commands = peer.Commands();
  for (const char* c : {"RETR 1", "DELE 1", "RETR 2", "RETR 3", "DELE 3", "RETR 4", "DELE 4"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("UIDL ", 0) == 0; }),
            0);

  // A package mailed later arrives at the next check; the server's lack is not told again.
  std::filesystem::remove_all(rig_.importFolder);
  rig_.log.clear();
  Pop3Peer later({other, Package(4)});
  later.behaviour.uidl = false;
  later.Start();
  Use(later);
  EXPECT_TRUE(rig_.gateway.Receive());
  EXPECT_EQ(Entries(rig_.importFolder), std::vector<std::string>{"ZelkOCClientList_4.zip"});
  EXPECT_EQ(CountLogged("the server gives no unique ids"), 0u);
}

// A message saved whose deletion the server refuses is not saved again while the server keeps
// it, with or without unique ids; the messages after it are taken all the same.
TEST_F(Pop3Peers, RefusedDeletionSavesOnce) {
  for (const bool uidl : {true, false}) {
    SCOPED_TRACE(uidl ? "with UIDL" : "without UIDL");
    GatewayRig rig;
    const std::string refused = Package(1);
    Pop3Peer peer({refused, Package(2)});
    peer.behaviour.uidl = uidl;
    peer.behaviour.refuseDeleOf = {refused};
    peer.Start();
    rig.gateway.Host = "127.0.0.1";
    rig.gateway.Port = static_cast<std::uint16_t>(peer.Port());
    rig.gateway.Username = "centre";
    rig.gateway.Password = "secret";
    auto logged = [&](const std::string& part) {
      return std::count_if(rig.log.begin(), rig.log.end(), [&](const pop3test::LogLine& l) {
        return l.text.find(part) != std::string::npos;
      });
    };

    // Without unique ids the refusal ends the session that numbers the messages: the next one
    // waits for the next check.
    const std::vector<std::string> firstCheck =
        uidl ? std::vector<std::string>{"ZelkOCClientList_1.zip", "ZelkOCClientList_2.zip"}
             : std::vector<std::string>{"ZelkOCClientList_1.zip"};
    EXPECT_TRUE(rig.gateway.Receive());
    EXPECT_EQ(Entries(rig.importFolder), firstCheck);
    EXPECT_EQ(logged("the server did not delete letter # 1"), 1);
    std::filesystem::remove_all(rig.importFolder);  // the queue takes the packages away

    // The next checks take what waits, and do not bring the saved one back.
    for (int check = 0; check < 2; ++check) {
      (void)rig.gateway.Receive();
      if (!uidl && check == 0) {
        EXPECT_EQ(Entries(rig.importFolder), std::vector<std::string>{"ZelkOCClientList_2.zip"});
        std::filesystem::remove_all(rig.importFolder);
      }
      EXPECT_TRUE(Entries(rig.importFolder).empty());
    }
    EXPECT_EQ(logged("the server did not delete letter # 1"), 1);
    EXPECT_EQ(logged("Error: POP3: the server did not delete"), 1);
    EXPECT_EQ(peer.Messages(), std::vector<std::string>{refused});

    if (uidl) {
      // Once the server deletes again, the remembered message leaves without being saved again.
      Pop3Peer::Behaviour b = peer.behaviour;
      b.refuseDeleOf.clear();
      peer.SetBehaviour(b);
      (void)rig.gateway.Receive();
      EXPECT_TRUE(peer.Messages().empty());
      EXPECT_TRUE(Entries(rig.importFolder).empty());
      EXPECT_EQ(logged("Repeated remove UIN:"), 1);
    }
    if (HasFailure()) {
      for (const auto& c : peer.Commands()) std::cout << "  peer: " << c << "\n";
      for (const auto& line : rig.log) std::cout << "  log: " << line.text << "\n";
    }
  }
}

// A session deletes as many letters as it has to: DELE marks one letter, and every letter whose
// deletion is due is marked in the session that ends with QUIT, not only the first of them.
TEST_F(Pop3Peers, EveryDeletionDueInASessionIsSent) {
  // The session that deleted two letters is lost (the third letter trickles and is cut off): its
  // deletions are lost with it, and both are deleted again in one new session.
  {
    SCOPED_TRACE("a lost session's deletions");
    GatewayRig rig;
    const std::string endless = BuildMessage("ZelkOCData", {{"ZelkOCClientList_9.zip", "z"}});
    Pop3Peer peer({Package(1), Package(2), endless});
    peer.behaviour.trickled = endless;
    peer.Start();
    rig.gateway.Host = "127.0.0.1";
    rig.gateway.Port = static_cast<std::uint16_t>(peer.Port());
    rig.gateway.Username = "centre";
    rig.gateway.Password = "secret";
    rig.gateway.Bounds.LowSpeedTime = 1s;
    EXPECT_TRUE(rig.gateway.Receive());
    EXPECT_EQ(peer.Messages(), std::vector<std::string>{endless});
    EXPECT_EQ(Entries(rig.importFolder),
              (std::vector<std::string>{"ZelkOCClientList_1.zip", "ZelkOCClientList_2.zip"}));
    if (HasFailure()) {
      for (const auto& c : peer.Commands()) std::cout << "  peer: " << c << "\n";
      for (const auto& line : rig.log) std::cout << "  log: " << line.text << "\n";
    }
  }
  // Two letters saved before whose deletion the server refused, and a new one: once the server
  // deletes again, one session takes the new letter and deletes all three.
  {
    SCOPED_TRACE("deletions refused before");
    GatewayRig rig;
    Pop3Peer peer({Package(1), Package(2)});
    peer.behaviour.refuseDeleOf = {Package(1), Package(2)};
    peer.Start();
    rig.gateway.Host = "127.0.0.1";
    rig.gateway.Port = static_cast<std::uint16_t>(peer.Port());
    rig.gateway.Username = "centre";
    rig.gateway.Password = "secret";
    EXPECT_TRUE(rig.gateway.Receive());
    EXPECT_EQ(peer.Messages().size(), 2u);
    std::filesystem::remove_all(rig.importFolder);  // the queue takes the packages away

    peer.SetMessages({Package(1), Package(2), Package(3)});
    peer.SetBehaviour(Pop3Peer::Behaviour{});
    const int sessions = peer.Sessions();
    EXPECT_TRUE(rig.gateway.Receive());
    EXPECT_EQ(peer.Sessions(), sessions + 1);
    EXPECT_TRUE(peer.Messages().empty());
    EXPECT_EQ(Entries(rig.importFolder), std::vector<std::string>{"ZelkOCClientList_3.zip"});
    if (HasFailure()) {
      for (const auto& c : peer.Commands()) std::cout << "  peer: " << c << "\n";
      for (const auto& line : rig.log) std::cout << "  log: " << line.text << "\n";
    }
  }
}

// RETR answered slower than the low-speed limit, without end at a good speed, or beyond the size
// limit: the wait ends at its bound with one line that names the server and the limit; the
// message stays, and the next one is taken in the same check.
TEST_F(Pop3Peers, EveryRetrievalIsBounded) {
  struct Case {
    const char* what;
    std::size_t bytes;
    std::chrono::milliseconds every;
    std::string line;  // after "Error: POP3 server 127.0.0.1:<port>: "
  };
  const std::vector<Case> cases = {
      {"trickle", 1, 200ms, "RETR 1 slower than 1024 bytes a second for 2 s, cut off"},
      {"endless", 2048, 20ms, "RETR 1 not done within 4 s, cut off"},
      {"huge", 65536, 1ms, "answer to RETR 1 larger than 1 MB, cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig_.log.clear();
    std::filesystem::remove_all(rig_.importFolder);
    const std::string endless = BuildMessage("ZelkOCData", {{"ZelkOCClientList_9.zip", "z"}});
    // A message of its own in each case: one saved before is known and not saved again.
    Pop3Peer peer({endless, BuildMessage("ZelkOCData", {{"ZelkOCClientList_2.zip",
                                                         std::string("zip 2 ") + c.what}})});
    peer.behaviour.trickled = endless;
    peer.behaviour.trickleBytes = c.bytes;
    peer.behaviour.trickleEvery = c.every;
    peer.Start();
    Use(peer);
    rig_.gateway.Bounds.LowSpeedTime = 2s;
    rig_.gateway.Bounds.Message = 4s;
    rig_.gateway.Bounds.MaxMessageBytes = 1 << 20;

    EXPECT_TRUE(rig_.gateway.Receive());
    const std::string peerName = "POP3 server 127.0.0.1:" + std::to_string(peer.Port()) + ": ";
    EXPECT_TRUE(rig_.Logged("Error: " + peerName + c.line + "email #1"));
    EXPECT_EQ(Entries(rig_.importFolder), std::vector<std::string>{"ZelkOCClientList_2.zip"});
    EXPECT_EQ(peer.Messages(), std::vector<std::string>{endless});
  }
}

// A server that falls silent, before its greeting or after a command, is cut off at the limit of
// that wait, and the check ends.
TEST_F(Pop3Peers, ASilentServerIsCutOffAtTheLimitOfTheWait) {
  struct Case {
    const char* what;
    bool greet;
    std::set<std::string> mute;
    std::string reason;  // after "POP3 server 127.0.0.1:<port>: "
  };
  const std::vector<Case> cases = {
      {"no greeting", false, {}, "no connection and login within 2 s"},
      {"no answer", true, {"STAT"}, "no answer to STAT within 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig_.log.clear();
    Pop3Peer peer({Package(1)});
    peer.behaviour.greet = c.greet;
    peer.behaviour.mute = c.mute;
    peer.Start();
    Use(peer);
    rig_.gateway.Bounds.Connect = 2s;
    rig_.gateway.Bounds.Response = 3s;
    EXPECT_FALSE(rig_.gateway.Receive());
    const std::string reason =
        "POP3 server 127.0.0.1:" + std::to_string(peer.Port()) + ": " + c.reason;
    EXPECT_TRUE(rig_.Logged("Error: ERROR on MailRead (" + reason + ")"));
    EXPECT_EQ(peer.Messages().size(), 1u);
  }
}

// A stop while the server trickles its answer to RETR ends the check at once, with the default
// bounds (which would hold it for a minute): the session is abandoned, so the message deleted
// before it stays on the server, and the line says so.
TEST_F(Pop3Peers, AStopEndsACheckWhileRetrTrickles) {
  std::atomic<bool> stop{false};
  rig_.gateway.Stopped = [&] { return stop.load(); };
  // The server trickles the message, or falls silent before the first line of its answer.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "trickle");
    rig_.log.clear();
    stop = false;
    const std::string endless = BuildMessage("ZelkOCData", {{"ZelkOCClientList_9.zip", "z"}});
    // A first message of its own in each case: one saved before is known and not saved again.
    const std::string first =
        silent ? BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "zip 1 again"}})
               : Package(1);
    Pop3Peer peer({first, endless, Package(3)});
    peer.behaviour.trickled = endless;
    if (silent) peer.behaviour.mute = {"RETR"};
    peer.Start();
    Use(peer);

    std::atomic<bool> done{false};
    bool result = true;
    std::thread check([&] {
      result = rig_.gateway.Receive();
      done = true;
    });
    const bool waiting = WaitUntil([&] { return peer.Count(silent ? "RETR 1" : "RETR 2") == 1; });
    stop = true;
    const bool ended = WaitUntil([&] { return done.load(); }, 10s);
    check.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(result);
    EXPECT_EQ(peer.Count("RETR 3"), 0);
    EXPECT_EQ(peer.Count("QUIT"), 0);
    EXPECT_EQ(peer.Messages().size(), 3u);
    if (silent) continue;
    EXPECT_EQ(Imported(1), "zip 1");
    EXPECT_TRUE(rig_.Logged(
        "POP3: mail check stopped (POP3 server 127.0.0.1:" + std::to_string(peer.Port()) +
        ": RETR 2 given up for the stop); 1 letters saved stay on the server and are only "
        "deleted at a later check"));
  }

  // A stop between two messages ends the session normally: what was deleted is gone.
  Pop3Peer calm({Package(4), Package(5)});
  calm.Start();
  Use(calm);
  rig_.log.clear();
  stop = false;
  rig_.onLine = [&](const std::string& text) {
    if (text == "    POP3: Letter was deleted from server. Attachment saved.") stop = true;
  };
  (void)rig_.gateway.Receive();
  rig_.onLine = nullptr;
  EXPECT_EQ(calm.Messages(), std::vector<std::string>{Package(5)});
  EXPECT_TRUE(rig_.Logged(
      "POP3: mail check stopped at letter # 2; the other letters wait for the next check"));

  // The same stop with a server that never answers QUIT: the QUIT gives way within seconds, not
  // the response limit, and the letter it would have removed stays on the server.
  Pop3Peer mute({Package(6), Package(7)});
  mute.behaviour.mute = {"QUIT"};
  mute.Start();
  Use(mute);
  rig_.log.clear();
  stop = false;
  rig_.onLine = [&](const std::string& text) {
    if (text == "    POP3: Letter was deleted from server. Attachment saved.") stop = true;
  };
  const auto asked = std::chrono::steady_clock::now();
  (void)rig_.gateway.Receive();
  rig_.onLine = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the QUIT held the stop";
  EXPECT_EQ(mute.Count("QUIT"), 1);
  EXPECT_EQ(mute.Messages().size(), 2u);
}

}  // namespace
