// The remote call that hands documents to a centre, against a real zelk-centre process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "../support/net.h"
#include "../support/servers.h"
#include "centre_process.h"
#include "export/ZelkExportIn_TLB.h"

namespace zelk {
namespace {

using test::CentreProcess;

std::string Document(const std::string& section, std::size_t padding) {
  return "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?><RequestData><" + section + ">" +
         std::string("\xCF\xF0\xE8\xE2\xE5\xF2\0", 7) + std::string(padding, 'x') + "</" + section +
         "></RequestData>";
}

std::string ThisComputer() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string s = name;
  return s.substr(0, s.find('.'));
}

std::string Case(std::string s, int (*f)(int)) {
  for (auto& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

// The error text of a call that must raise.
std::string CallError(IZelkExportIn& remote, const std::string& data) {
  try {
    const auto result = remote.RequestData(data);
    ADD_FAILURE() << "the call returned " << result;
  } catch (const ERemoteCallError& e) {
    return e.what();
  }
  return {};
}

TEST(RemoteCall, OneEmitentsDocumentsShareOneConnectionAndResultsComeBack) {
  // The first document is accepted, the second refused with 5, the third gets the default 7.
  CentreProcess centre({"--result", "7"});
  centre.SetAnswers("0\n5\n");
  const std::vector<std::string> docs = {Document("ClientList", 10), Document("TRNs", 2'000'000),
                                         Document("DRReqs", 0)};
  auto remote = CoZelkExportIn_::CreateRemote(centre.address());
  std::vector<std::int32_t> results;
  for (const auto& d : docs) results.push_back(remote->RequestData(d));
  EXPECT_EQ(results, (std::vector<std::int32_t>{0, 5, 7}));

  EXPECT_EQ(centre.Stat("documents"), 3);
  EXPECT_EQ(centre.Stat("document_connections"), 1);
  const auto stored = centre.StoredDocuments();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].first, "000001_ClientList.xml");
  EXPECT_EQ(stored[1].first, "000002_TRNs.xml");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[i].second, docs[i]) << i;

  // The next emitent's remote object opens a connection of its own.
  auto next = CoZelkExportIn_::CreateRemote(centre.address());
  EXPECT_EQ(next->RequestData(Document("LostCardReqs", 0)), 7);
  EXPECT_EQ(centre.Stat("document_connections"), 2);
}

TEST(RemoteCall, FailedCallsRaiseAndTheObjectStaysUsable) {
  // A kept-alive connection that dies without an answer is tried once more on a fresh one (the
  // server may simply have closed it while idle); a fresh one that dies is a failed call.
  CentreProcess centre;
  centre.SetAnswers("status 500\nclose\nclose\ndelay 10000 0\n3\n");
  TRemoteCallOptions quick;
  quick.Timeout = std::chrono::milliseconds(500);
  auto remote = CoZelkExportIn_::CreateRemote(centre.address(), quick);
  const std::string doc = Document("DDReqs", 100);
  const std::string url = "http://" + centre.address() + "/RequestData";

  const std::string status = CallError(*remote, doc);
  EXPECT_NE(status.find(url + " failed"), std::string::npos) << status;
  EXPECT_NE(status.find("HTTP 500"), std::string::npos) << status;
  const std::string dropped = CallError(*remote, doc);
  EXPECT_NE(dropped.find(url + " failed"), std::string::npos) << dropped;
  const auto start = std::chrono::steady_clock::now();
  const std::string timeout = CallError(*remote, doc);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(timeout.find("timed out"), std::string::npos) << timeout;
  EXPECT_EQ(remote->RequestData(doc), 3);
  EXPECT_EQ(centre.Stat("documents"), 5);
}

TEST(RemoteCall, UnreachableHostRaises) {
  const std::string host = "127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
  auto remote = CoZelkExportIn_::CreateRemote(host);
  const std::string refused = CallError(*remote, Document("TRNs", 0));
  EXPECT_NE(refused.find("http://" + host + "/RequestData failed"), std::string::npos) << refused;

  TRemoteCallOptions quick;
  quick.ConnectTimeout = std::chrono::milliseconds(2000);
  auto unknown = CoZelkExportIn_::CreateRemote("no-such-centre.invalid", quick);
  EXPECT_NE(CallError(*unknown, Document("TRNs", 0)), "");
}

TEST(RemoteCall, HostNameRules) {
  const std::string me = ThisComputer();
  struct Case_ {
    std::string given, host;
    int port;
  };
  const Case_ cases[] = {
      {"", "127.0.0.1", 8135},
      {"  ", "127.0.0.1", 8135},
      {Case(me, ::toupper), "127.0.0.1", 8135},
      {Case(me, ::tolower) + ":9000", "127.0.0.1", 9000},
      {" centre-01.example.org ", "centre-01.example.org", 8135},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {":8200", "127.0.0.1", 8200},
      {"[::1]:9000", "::1", 9000},
      {"[fe80::1]", "fe80::1", 8135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.given + "\"");
    const TRemoteAddress a = ParseRemoteHost(c.given);
    EXPECT_EQ(a.Host, c.host);
    EXPECT_EQ(a.Port, c.port);
  }
  // The host comes from the database: nothing but a host and a port may reach the URL.
  for (const std::string bad :
       {"host/evil", "user@host", "host:", "host:0", "host:70000", "host:12ab", "host:+80", "[::1",
        "[::1]x", "a b", "h:1:2", "host?x=1", "[::1]/x"}) {
    EXPECT_THROW(ParseRemoteHost(bad), ERemoteCallError) << bad;
  }

  // This computer's name in another letter case reaches the centre on loopback.
  CentreProcess centre({"--result", "11"});
  auto remote =
      CoZelkExportIn_::CreateRemote(Case(me, ::toupper) + ":" + std::to_string(centre.port()));
  EXPECT_EQ(remote->RequestData(Document("POSPrices", 0)), 11);
}

TEST(RemoteCall, SharedTestCentreTakesADocument) {
  ZELK_REQUIRE_SERVER("centre", "ZELK_TEST_CENTRE_PORT", "ZELK_TEST_CENTRE_STORE");
  const char* port = zelk::test::EnvValue("ZELK_TEST_CENTRE_PORT");
  const char* store = zelk::test::EnvValue("ZELK_TEST_CENTRE_STORE");
  // Other tests use the same centre at the same time: find ours by its contents.
  const std::string doc = Document("ConfDDReqs", 0) + std::to_string(::getpid());
  auto remote = CoZelkExportIn_::CreateRemote(std::string("127.0.0.1:") + port);
  EXPECT_EQ(remote->RequestData(doc), 0);
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(store)) {
    found = found || (e.is_regular_file() && CentreProcess::ReadAll(e.path().string()) == doc);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zelk
