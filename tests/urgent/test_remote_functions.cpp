// The remote-function layer without servers: the call's wire form, reading answers, signatures,
// addresses; and how an emitent's module takes its settings and answers that confirm nothing.
#include <gtest/gtest.h>

#include "export/remotefn.h"
#include "export/udmHttpClient.h"
#include "urgent_fixture.h"

namespace zelk::test {
namespace {

using rtc::DecodeResult;
using rtc::EncodeCall;
using rtc::ERtcError;
using rtc::TRtcArray;
using rtc::TRtcDataSet;

// The two rows show how an integer's size picks its tag: 7 fits in 32 bits and is written as int,
// while 5'000'000'000 is above 2147483647 and is written as i8.
TEST(RemoteFunctions, WireFormIsOneStructParameterHoldingAnArrayOfRows) {
  TRtcDataSet data;
  data.Append();
  data.SetInteger("RequestID", 7);
  data.SetText("CardNumber", "7800");
  data.Append();
  data.SetInteger("RequestID", 5'000'000'000);
  // An empty text still gets an explicit pair of string tags rather than being left out.
  data.SetText("CardNumber", "");
  EXPECT_EQ(EncodeCall("ReceiveLostCardRequest", "data", data),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<methodCall><methodName>ReceiveLostCardRequest</methodName><params><param><value>"
            "<struct><member><name>data</name><value><array><data>"
            "<value><struct>"
            "<member><name>RequestID</name><value><int>7</int></value></member>"
            "<member><name>CardNumber</name><value><string>7800</string></value></member>"
            "</struct></value>"
            "<value><struct>"
            "<member><name>RequestID</name><value><i8>5000000000</i8></value></member>"
            "<member><name>CardNumber</name><value><string></string></value></member>"
            "</struct></value>"
            "</data></array></value></member></struct></value></param></params></methodCall>\n");

  // A set with no rows still yields the array, with its data element self-closed.
  TRtcDataSet empty;
  EXPECT_NE(EncodeCall("ReceiveChangeHolderRequest", "data", empty).find("<array><data/></array>"),
            std::string::npos);
}

TEST(RemoteFunctions, TextsAreEscapedAndKeptAsUtf8) {
  TRtcDataSet data;
  data.Append();
  // The text mixes markup characters, a CR LF pair, non-ASCII letters, a control byte and a byte
  // that is not valid UTF-8. The expected output escapes &, <, > and the quote as entities and CR
  // as a character reference, keeps LF raw and the letters unchanged, and puts one '?' in place of
  // each of the two bad bytes.
  data.SetText("Comment",
               "a&b <c> \"d\"\r\nУтеряна\x01\xFF"
               "end");
  const std::string xml = EncodeCall("F", "data", data);
  EXPECT_NE(xml.find("<string>a&amp;b &lt;c&gt; &quot;d&quot;&#13;\nУтеряна??end</string>"),
            std::string::npos)
      << xml;
}

TEST(RemoteFunctions, AnswersAreReadAsArrays) {
  struct Case {
    const char* body;
    std::vector<std::string> texts;
    std::vector<std::optional<std::int64_t>> values;
  };
  // Each element keeps its raw text, spaces included. Integer is filled whenever that text reads
  // as a number, whatever the tag: " 4 " gives 4, an untyped 7 and the string "6" give numbers,
  // and "x" gives none.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>"
       "<value><int>3</int></value><value><i4> 4 </i4></value><value><i8>5000000000</i8></value>"
       "<value><string>6</string></value><value>7</value><value><string>x</string></value>"
       "</data></array></value></param></params></methodResponse>",
       {"3", " 4 ", "5000000000", "6", "7", "x"},
       {3, 4, 5'000'000'000, 6, 7, std::nullopt}},
      {"<methodResponse><params><param><value><array><data/></array></value></param></params>"
       "</methodResponse>",
       {},
       {}},
      {"<methodResponse>\n <params>\n  <param>\n   <value>\n    <array>\n     <data>\n"
       "      <value><int>-1</int></value>\n     </data>\n    </array>\n   </value>\n  </param>\n"
       " </params>\n</methodResponse>",
       {"-1"},
       {-1}},
  };
  // The third case shows that whitespace between the elements of the answer does not count as
  // content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const TRtcArray a = DecodeResult(c.body);
    ASSERT_EQ(a.size(), c.texts.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Text, c.texts[i]);
      EXPECT_EQ(a[i].Integer, c.values[i]);
    }
  }
}

// Each case expects an ERtcError. A fault becomes its string and code, an empty or non-XML body is
// "not XML", a scalar result and a data element whose int is not wrapped in value are both "not an
// array", and a root other than methodResponse is refused.
TEST(RemoteFunctions, WhatIsNoArrayIsAnError) {
  struct Case {
    const char* body;
    const char* message;  // the beginning of the error's text
  };
  const Case cases[] = {
      {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>2</int>"
       "</value></member><member><name>faultString</name><value><string>Busy</string></value>"
       "</member></struct></value></fault></methodResponse>",
       "Remote function failed: Busy (code 2)"},
      {"", "The answer is not XML"},
      {"0", "The answer is not XML"},
      {"<methodResponse><params><param><value><int>5</int></value></param></params>"
       "</methodResponse>",
       "The result of the remote function is not an array"},
      {"<methodCall/>", "The answer is not a remote function result"},
      {"<methodResponse><params><param><value><array><data><int>5</int></data></array></value>"
       "</param></params></methodResponse>",
       "The result of the remote function is not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      DecodeResult(c.body);
      ADD_FAILURE() << "no error";
    } catch (const ERtcError& e) {
      // Comparing with rfind at position 0 checks only that the message begins with the expected
      // text, so anything appended after it is allowed.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// The document declares an external entity and uses it inside the string. The entity is left
// unresolved, and the element's text comes out empty.
TEST(RemoteFunctions, AnswerReadsNoExternalEntities) {
  // An answer cannot make the client read a local file into its result.
  const std::string body =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<methodResponse><params><param><value><array><data><value><string>&x;</string></value>"
      "</data></array></value></param></params></methodResponse>";
  const TRtcArray a = DecodeResult(body);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Text, "");
}

TEST(RemoteFunctions, SignatureIsHmacSha256InHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(rtc::Signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Keys that differ only in their last character must give different signatures.
  EXPECT_NE(rtc::Signature("GLIDORAFUMEK", "body"), rtc::Signature("GLIDORAFUMEL", "body"));
  // A SHA-256 digest is 32 bytes, so its hex form is always 64 characters long, here even for
  // empty input.
  EXPECT_EQ(rtc::Signature("", "").size(), 64u);
}

// A good address is trimmed, its scheme lowercased while the host keeps its case, and a trailing
// slash dropped. Port 0 or an empty port leaves the port out, and IPv6 hosts are bracketed whether
// or not they came with brackets.
TEST(RemoteFunctions, AddressesOfTheDatabaseAreCheckedBeforeTheyReachTheUrl) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1|8085", "http://127.0.0.1:8085/zelk_receiver"},
      {"centre.test|0", "http://centre.test/zelk_receiver"},
      {" https://Centre-1.test/ |443", "https://Centre-1.test:443/zelk_receiver"},
      {"HTTP://centre.test|", "http://centre.test/zelk_receiver"},
      {"::1|9000", "http://[::1]:9000/zelk_receiver"},
      {"[fe80::1]|9000", "http://[fe80::1]:9000/zelk_receiver"},
  };
  for (const auto& [given, url] : good) {
    const std::string g = given;
    const auto bar = g.find('|');
    EXPECT_EQ(rtc::BuildUrl(g.substr(0, bar), g.substr(bar + 1), "/zelk_receiver"), url) << g;
  }
  // A host with a space, a path, a user part, another scheme or its own port is refused, and so is
  // a port outside 0..65535 or one with trailing characters.
  const std::pair<const char*, const char*> bad[] = {
      {"", "80"},
      {"centre test", "80"},
      {"centre.test/x", "80"},
      {"user@centre", "80"},
      {"ftp://centre", "80"},
      {"127.0.0.1:80", "80"},
      {"centre", "70000"},
      {"centre", "-1"},
      {"centre", "80x"},
  };
  for (const auto& [host, port] : bad) {
    EXPECT_THROW(rtc::BuildUrl(host, port, "/zelk_receiver"), ERtcError) << host << " " << port;
  }
}

// The module of one emitent, configured with a session that is never connected.
class ModuleSettings : public JournalTest {
 protected:
  // Port 1 on loopback keeps any connection attempt from reaching a database, and none of the
  // checks here connects.
  void SetUp() override {
    JournalTest::SetUp();
    session_.Server = "host=127.0.0.1 port=1 dbname=web";
    session_.Username = "U";
    session_.Password = "P";
  }
  // The reconfiguration line is counted as text, including the two spaces that follow the prefix.
  int Changes() const {
    return CountLines("[20, 1]  Connection params changed. Setting new params.");
  }
  void Configure(const THttpClientParams& p) {
    module_.ConfigureClient(session_, call_, p, "[20, 1] ");
  }

  db::TOraSession session_;
  TUrgentCallSettings call_{"ZELK", "GLIDORAFUMEK", /*WebExtendedLogs=*/true};
  TdmHttpClient module_;
};

// On the first call the module makes its own session, a copy of the given one with the call's
// schema and AutoCommit off. Both stored procedure names are built from the schema, each keeping
// the case shown.
TEST_F(ModuleSettings, FirstConfigurationMakesTheSessionAndSettingsOnce) {
  THttpClientParams p;
  p.Server = "127.0.0.1";
  p.Port = 8085;
  Configure(p);
  EXPECT_EQ(Changes(), 1);
  EXPECT_EQ(module_.httpClient.ServerAddr, "127.0.0.1");
  EXPECT_EQ(module_.httpClient.ServerPort, "8085");
  EXPECT_FALSE(module_.httpClient.UseProxy);
  EXPECT_TRUE(module_.httpClient.AutoConnect);
  EXPECT_EQ(module_.cmClient.ModuleFileName, "/zelk_receiver");
  ASSERT_TRUE(module_.OwnSession);
  db::TOraSession* own = module_.OwnSession.get();
  EXPECT_NE(own, &session_);
  EXPECT_EQ(own->Server, session_.Server);
  EXPECT_EQ(own->Username, "U");
  EXPECT_EQ(own->Schema, "ZELK");
  EXPECT_FALSE(own->AutoCommit);
  EXPECT_FALSE(own->Connected());
  EXPECT_EQ(module_.ospConfirmLostCardRequest.StoredProcName(),
            "ZELK.zelk_exp_utils.set_confirm_lost_card");
  EXPECT_EQ(module_.ospConfirmChangeHolderRequest.StoredProcName(),
            "ZELK.ZELK_EXP_UTILS.SET_CONFIRM_CHANGE_HOLDER");
  EXPECT_EQ(module_.LogPrefix(), "[20, 1] ");

  // The same values again: nothing changes. Another session and schema: the module keeps its own.
  Configure(p);
  db::TOraSession other;
  module_.ConfigureClient(other, TUrgentCallSettings{"OTHER", "GLIDORAFUMEK", true}, p, "[20, 1] ");
  EXPECT_EQ(Changes(), 1);
  EXPECT_EQ(module_.OwnSession.get(), own);
  EXPECT_EQ(module_.SchemaName, "ZELK");
  EXPECT_EQ(module_.ospConfirmLostCardRequest.StoredProcName(),
            "ZELK.zelk_exp_utils.set_confirm_lost_card");

  // Changing the centre's port counts as a change: 1 becomes 2.
  p.Port = 8086;
  Configure(p);
  EXPECT_EQ(Changes(), 2);
  EXPECT_EQ(module_.httpClient.ServerPort, "8086");
}

TEST_F(ModuleSettings, ProxySettingsFollowTheirComparisonRules) {
  THttpClientParams p;
  p.Server = "centre.test";
  p.Port = 80;
  p.UseProxy = true;
  p.ProxyServer = "proxy.test";
  p.ProxyPort = 3128;
  p.UseProxyAuth = true;
  p.ProxyUser = "pu";
  p.ProxyPassword = "pp";
  Configure(p);
  // The proxy's host and port are joined with a colon into one address.
  EXPECT_EQ(module_.httpClient.ProxyAddr, "proxy.test:3128");
  EXPECT_EQ(module_.httpClient.ProxyUserName, "pu");
  EXPECT_EQ(module_.httpClient.ProxyPassword, "pp");
  Configure(p);
  EXPECT_EQ(Changes(), 1);

  // The proxy's address is not compared: a new port alone does not reach the client.
  p.ProxyPort = 3129;
  Configure(p);
  EXPECT_EQ(Changes(), 1);
  EXPECT_EQ(module_.httpClient.ProxyAddr, "proxy.test:3128");
  // Together with another change it does.
  p.ProxyPassword = "pp2";
  // The password change triggers a reconfiguration, which also applies the new proxy port: 3128
  // becomes 3129.
  Configure(p);
  EXPECT_EQ(Changes(), 2);
  EXPECT_EQ(module_.httpClient.ProxyAddr, "proxy.test:3129");

  // Authentication off while the client still holds a user: reconfigured on every run.
  p.UseProxyAuth = false;
  // The client's user is never cleared, so it never matches the settings, and each call counts
  // again: 2 becomes 3, then 4.
  Configure(p);
  Configure(p);
  EXPECT_EQ(Changes(), 4);
  EXPECT_EQ(module_.httpClient.ProxyUserName, "pu");

  // The proxy off in both: the proxy values no longer matter.
  p.UseProxy = false;
  // Turning the proxy off counts once (4 to 5). After that, the changed proxy server is not
  // compared, and the count stays at 5.
  Configure(p);
  p.ProxyServer = "elsewhere";
  Configure(p);
  EXPECT_EQ(Changes(), 5);
  EXPECT_FALSE(module_.httpClient.UseProxy);
}

// An empty result list logs "No results". A list whose first entry is -1 logs "Error on server",
// even with 5 after it. Neither path opens the module's own session.
TEST_F(ModuleSettings, AnswersThatConfirmNothingTouchNoDatabase) {
  THttpClientParams p;
  p.Server = "127.0.0.1";
  p.Port = 1;
  Configure(p);
  TRtcDataSet sent;
  sent.Append();
  sent.SetInteger("RequestID", 5);
  module_.resLostCardRequestsReturn(sent, {});
  module_.resLostCardRequestsReturn(sent, {{"-1", -1}, {"5", 5}});
  module_.resChangeHolderRequestReturn(sent, {});
  module_.resChangeHolderRequestReturn(sent, {{"-1", -1}});
  EXPECT_EQ(Journal(), (std::vector<std::string>{
                           "[20, 1]  Connection params changed. Setting new params.",
                           "[20, 1] Lost card request.  No results of requests to confirm",
                           "[20, 1] Lost card request.  Cannot confirm requests. Error on server.",
                           "[20, 1] Change holder request. No results of requests to confirm",
                           "[20, 1] Change holder request.  Cannot confirm requests. Error on "
                           "server.",
                       }));
  EXPECT_FALSE(module_.OwnSession->Connected());
}

// With extended logs off, both the reconfiguration line and the empty-answer line are left out.
// The failure to connect is still logged, naming server and port.
TEST_F(ModuleSettings, DetailLinesNeedExtendedLogs) {
  call_.WebExtendedLogs = false;
  THttpClientParams p;
  p.Server = "127.0.0.1";
  p.Port = 1;
  Configure(p);
  module_.resLostCardRequestsReturn({}, {});
  module_.httpClientConnectFail();
  EXPECT_EQ(Journal(), (std::vector<std::string>{"[20, 1]  Error! Cannot connect to 127.0.0.1:1. "
                                                 "Check connection settings."}));
}

}  // namespace
}  // namespace zelk::test
