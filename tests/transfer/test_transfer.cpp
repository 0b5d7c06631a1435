// Every libcurl transfer waits through one unit: the stop's eventfd and a deadline are polled with
// libcurl's sockets. For each kind of peer the services talk to through libcurl (SMTP, POP3, HTTP),
// a peer that turns hostile at each phase (silent, trickling, no longer reading) behind a proxy in
// front of a working peer: a stop ends the wait within its grace counted from the stop.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "../support/freezeproxy.h"
#include "../support/net.h"
#include "../support/pop3peer.h"
#include "../support/servers.h"
#include "common/transfer.h"
#include "import/pop3client.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = test::FreezeProxy::Mode;

// A trickle slower than any bound of libcurl's own could notice, faster than the graces.
constexpr auto kTrickle = 300ms;
// What the machine may add to a wait that ends at its bound.
constexpr auto kSlack = 2s;

const char* Name(TTransferEnd end) {
  switch (end) {
    case TTransferEnd::Done:
      return "Done";
    case TTransferEnd::Stopped:
      return "Stopped";
    case TTransferEnd::TimedOut:
      return "TimedOut";
    case TTransferEnd::GivenUp:
      return "GivenUp";
  }
  return "?";
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The proxy has turned and the client waits on it (for a trickle, once a byte has trickled).
void WaitUntilTurned(const test::FreezeProxy& proxy, Mode mode, bool turnedAtConnect) {
  const auto limit = Clock::now() + 30s;
  const auto ready = [&] {
    if (turnedAtConnect && mode != Mode::Trickle) return proxy.Accepted() > 0;
    return proxy.Turned() && (mode != Mode::Trickle || proxy.Trickled() > 0);
  };
  while (!ready() && Clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(ready()) << "the client never reached the phase";
}

// What a message upload reads: Message, then the end.
struct Upload {
  std::string data;
  std::size_t at = 0;
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* u = static_cast<Upload*>(self);
    const std::size_t n = std::min(size * count, u->data.size() - u->at);
    std::memcpy(buffer, u->data.data() + u->at, n);
    u->at += n;
    return n;
  }
};

TTransferBounds Bounds(posix::Deadline deadline, const posix::StopSignal* stop,
                       std::chrono::milliseconds grace = 0ms) {
  TTransferBounds bounds;
  bounds.Deadline = deadline;
  bounds.Stop = stop;
  bounds.Grace = grace;
  return bounds;
}

size_t Ignore(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One mail through libcurl to the SMTP test server, as the mail sender sends it: a connection of
// its own that says QUIT inside the transfer (where libcurl waits for the reply outside any poll of
// ours).
TEST(TransferStopTable, AnSmtpExchangeGivesWayAtEachPhase) {
  constexpr auto kGrace = 1500ms;
  const std::string marker = "zelk-stop-probe";
  struct Case {
    const char* name;
    Mode mode;
    std::string trigger;
    std::size_t bodySize;
    TTransferEnd expected;
  };
  const Case cases[] = {
      {"greeting, silent", Mode::Freeze, "", 100, TTransferEnd::Stopped},
      {"greeting, trickling", Mode::Trickle, "", 100, TTransferEnd::Stopped},
      {"EHLO, silent", Mode::Freeze, "EHLO", 100, TTransferEnd::Stopped},
      {"EHLO, trickling", Mode::Trickle, "EHLO", 100, TTransferEnd::Stopped},
      {"envelope, silent", Mode::Freeze, "MAIL FROM", 100, TTransferEnd::Stopped},
      {"message, not reading 8 MB", Mode::StopReading, marker, 8 << 20, TTransferEnd::Stopped},
      {"message's verdict, trickling", Mode::Trickle, "\r\n.\r\n", 100, TTransferEnd::Stopped},
      // The mail went before the goodbye: the transfer is done, its QUIT cut at the grace.
      {"QUIT, silent", Mode::Freeze, "QUIT", 100, TTransferEnd::Done},
  };
  ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT");
  const int smtpPort = std::stoi(test::EnvValue("ZELK_TEST_SMTP_PORT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FreezeProxy proxy("127.0.0.1", smtpPort, c.mode, c.trigger, kTrickle);
    Easy easy(curl_easy_init());
    ASSERT_TRUE(easy);
    CURL* h = easy.get();
    const std::string url = "smtp://127.0.0.1:" + std::to_string(proxy.port());
    curl_slist* recipients = curl_slist_append(nullptr, "<centre@test>");
    Upload upload{"Subject: " + marker + "\r\n\r\n" + std::string(c.bodySize, 'x') + "\r\n"};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<dravex@test>");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Upload::Read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    std::stop_source source;
    posix::StopSignal stop(source.get_token());
    TTransfer transfer;
    auto run = std::async(std::launch::async, [&] {
      return transfer.Run(h, Bounds(posix::kNoDeadline, &stop, kGrace));
    });
    WaitUntilTurned(proxy, c.mode, c.trigger.empty());
    const auto stopped = Clock::now();
    source.request_stop();
    // A goodbye that libcurl waits for itself is seen by the progress check about once a second.
    const auto bound = kGrace + 1s + kSlack;
    ASSERT_EQ(run.wait_for(bound + 30s), std::future_status::ready);
    const auto took = Clock::now() - stopped;
    const TTransferResult result = run.get();
    EXPECT_EQ(Name(result.End), Name(c.expected)) << curl_easy_strerror(result.Code);
    EXPECT_GE(took, kGrace) << "the grace was kept";
    EXPECT_LT(took, bound) << "the grace counts from the stop";
    curl_slist_free_all(recipients);
  }
}

// Without a stop the same transfer ends at its deadline, and a peer that works is not disturbed.
TEST(TransferStopTable, ADeadlineEndsASilentPeerAndAWorkingOneFinishes) {
  ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT");
  const int smtpPort = std::stoi(test::EnvValue("ZELK_TEST_SMTP_PORT"));
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "working");
    test::FreezeProxy proxy("127.0.0.1", smtpPort);
    if (silent) proxy.Freeze();
    Easy easy(curl_easy_init());
    CURL* h = easy.get();
    const std::string url = "smtp://127.0.0.1:" + std::to_string(proxy.port());
    curl_slist* recipients = curl_slist_append(nullptr, "<centre@test>");
    Upload upload{"Subject: deadline\r\n\r\nbody\r\n"};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<dravex@test>");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Upload::Read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    TTransfer transfer;
    const auto start = Clock::now();
    const TTransferResult result = transfer.Run(h, Bounds(start + 1s, nullptr));
    const auto took = Clock::now() - start;
    if (silent) {
      EXPECT_EQ(Name(result.End), Name(TTransferEnd::TimedOut));
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 1s + kSlack);
    } else {
      EXPECT_EQ(Name(result.End), Name(TTransferEnd::Done));
      EXPECT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code);
    }
    transfer.Cut();
    curl_slist_free_all(recipients);
  }
}

// The goodbye said on a connection a transfer left open: answered by a working server, and given
// up at the stop when the server never answers it.
TEST(TransferStopTable, AGoodbyeIsAnsweredOrGivesWayToTheStop) {
  ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT");
  const int smtpPort = std::stoi(test::EnvValue("ZELK_TEST_SMTP_PORT"));
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "answered");
    test::FreezeProxy proxy("127.0.0.1", smtpPort, Mode::Freeze, silent ? "QUIT" : "no such text");
    Easy easy(curl_easy_init());
    CURL* h = easy.get();
    const std::string url = "smtp://127.0.0.1:" + std::to_string(proxy.port());
    curl_slist* recipients = curl_slist_append(nullptr, "<centre@test>");
    Upload upload{"Subject: goodbye\r\n\r\nbody\r\n"};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<dravex@test>");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Upload::Read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    std::stop_source source;
    posix::StopSignal stop(source.get_token());
    TTransfer transfer;
    const TTransferBounds bounds = Bounds(posix::kNoDeadline, &stop);
    ASSERT_EQ(Name(transfer.Run(h, bounds).End), Name(TTransferEnd::Done));
    auto goodbye =
        std::async(std::launch::async, [&] { return transfer.Goodbye("QUIT\r\n", 600s, bounds); });
    if (silent) {
      WaitUntilTurned(proxy, Mode::Freeze, false);
      source.request_stop();
    }
    const auto asked = Clock::now();
    ASSERT_EQ(goodbye.wait_for(kSlack + 30s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, kSlack);
    EXPECT_EQ(goodbye.get(), !silent);
    curl_slist_free_all(recipients);
  }
}

// The owner's own check ends a transfer as given up (what it raises is kept), and a transfer whose
// stop came before it is not begun: no connection is made.
TEST(TransferStopTable, TheOwnersCheckAndAnEarlierStopEndATransfer) {
  test::SilentListener silent;
  enum class Ending { CheckSaysSo, CheckRaises, StoppedBefore };
  for (const Ending ending : {Ending::CheckSaysSo, Ending::CheckRaises, Ending::StoppedBefore}) {
    test::FreezeProxy proxy("127.0.0.1", silent.port());
    Easy easy(curl_easy_init());
    CURL* h = easy.get();
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Ignore);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    posix::StopSignal stop;
    TTransferBounds bounds = Bounds(posix::kNoDeadline, &stop);
    int asked = 0;
    if (ending == Ending::StoppedBefore) stop.Raise();
    if (ending == Ending::CheckSaysSo) bounds.GiveUp = [&] { return ++asked == 2; };
    if (ending == Ending::CheckRaises)
      bounds.GiveUp = [&]() -> bool { throw std::runtime_error("the owner's check failed"); };
    TTransfer transfer;
    const auto start = Clock::now();
    const TTransferResult result = transfer.Run(h, bounds);
    EXPECT_LT(Clock::now() - start, 2s + kSlack) << "asked about once a second";
    if (ending == Ending::StoppedBefore) {
      EXPECT_EQ(Name(result.End), Name(TTransferEnd::Stopped));
      EXPECT_EQ(proxy.Accepted(), 0) << "a stopped transfer is not begun";
    } else {
      EXPECT_EQ(Name(result.End), Name(TTransferEnd::GivenUp));
      EXPECT_EQ(result.Failure != nullptr, ending == Ending::CheckRaises);
    }
    EXPECT_EQ(result.Code, CURLE_ABORTED_BY_CALLBACK);
  }
}

// A POP3 session of the mail gateway: each command gives way to the stop at once, its QUIT (which
// removes what the session deleted) within its short wait counted from the stop.
TEST(TransferStopTable, APop3SessionGivesWayAtEachPhase) {
  enum class Phase { Connect, Retrieve, Quit };
  struct Case {
    const char* name;
    Phase phase;
    Mode mode;
    std::string trigger;
  };
  const Case cases[] = {
      {"greeting, silent", Phase::Connect, Mode::Freeze, ""},
      {"greeting, trickling", Phase::Connect, Mode::Trickle, ""},
      {"login, silent", Phase::Connect, Mode::Freeze, "PASS"},
      {"login, trickling", Phase::Connect, Mode::Trickle, "PASS"},
      {"RETR, silent", Phase::Retrieve, Mode::Freeze, "RETR"},
      {"RETR, trickling", Phase::Retrieve, Mode::Trickle, "RETR"},
      {"QUIT, silent", Phase::Quit, Mode::Freeze, "QUIT"},
  };
  const std::string message = "Subject: one\r\n\r\n" + std::string(4000, 'm') + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Pop3Peer peer({message});
    peer.Start();
    test::FreezeProxy proxy("127.0.0.1", peer.Port(), c.mode, c.trigger, kTrickle);
    std::stop_source source;
    pop3::Account account;
    account.Host = "127.0.0.1";
    account.Port = static_cast<std::uint16_t>(proxy.port());
    account.Username = "user";
    account.Password = "secret";
    auto client = std::make_unique<pop3::Client>(account, pop3::StopCheck{}, source.get_token());
    if (c.phase != Phase::Connect) {
      ASSERT_NO_THROW(client->Connect());
    }
    auto run = std::async(std::launch::async, [&]() -> std::string {
      try {
        if (c.phase == Phase::Connect) client->Connect();
        if (c.phase == Phase::Retrieve) client->Retrieve(1);
        if (c.phase == Phase::Quit) {
          client->Disconnect();
          return client->QuitAnswered() ? "QUIT answered" : "QUIT given up";
        }
      } catch (const pop3::Stopped&) {
        return "stopped";
      } catch (const std::exception& e) {
        return e.what();
      }
      return "answered";
    });
    WaitUntilTurned(proxy, c.mode, c.trigger.empty());
    const auto stopped = Clock::now();
    source.request_stop();
    const auto grace = c.phase == Phase::Quit ? std::chrono::milliseconds(pop3::kQuitWaitOnStop)
                                              : std::chrono::milliseconds(0);
    ASSERT_EQ(run.wait_for(grace + kSlack + 30s), std::future_status::ready);
    const auto took = Clock::now() - stopped;
    EXPECT_EQ(run.get(), c.phase == Phase::Quit ? "QUIT given up" : "stopped");
    EXPECT_GE(took, grace);
    EXPECT_LT(took, grace + kSlack);
    // Ending the client waits for nothing more.
    const auto ending = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - ending, kSlack);
  }
}

// A call to a centre over HTTP: a server that never answers, or that stops reading a large call,
// gives way to the stop at once.
TEST(TransferStopTable, AnHttpCallGivesWayWhenTheServerIsSilentOrStopsReading) {
  test::SilentListener backend;  // the proxy's far end; what matters is what the proxy does
  struct Case {
    const char* name;
    Mode mode;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"silent", Mode::Freeze, 1000},
      {"not reading 8 MB", Mode::StopReading, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FreezeProxy proxy("127.0.0.1", backend.port(), c.mode, "", kTrickle);
    Easy easy(curl_easy_init());
    CURL* h = easy.get();
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/call";
    const std::string body(c.bodySize, 'b');
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Ignore);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    std::stop_source source;
    posix::StopSignal stop(source.get_token());
    TTransfer transfer;
    auto run = std::async(std::launch::async,
                          [&] { return transfer.Run(h, Bounds(posix::kNoDeadline, &stop)); });
    WaitUntilTurned(proxy, c.mode, true);
    const auto stopped = Clock::now();
    source.request_stop();
    ASSERT_EQ(run.wait_for(kSlack + 30s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped, kSlack);
    EXPECT_EQ(Name(run.get().End), Name(TTransferEnd::Stopped));
  }
}

}  // namespace
}  // namespace zelk
