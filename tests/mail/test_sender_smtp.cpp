// The sender against the real test SMTP server (scripts/servers/smtp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "../support/servers.h"
#include "common/commalist.h"
#include "common/uDM_ByEmail.h"
#include "mail_fixture.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// Plain substring test that the transcript and header checks below rely on.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Index of the first transcript entry containing the text, -1 when none does.
int EntryIndex(const std::vector<std::string>& log, const std::string& text) {
  // Scans in log order, so a text that occurs in several entries yields its earliest position; the
  // order checks below depend on that.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (Contains(log[i], text)) return static_cast<int>(i);
  }
  return -1;
}

// Builds a deterministic, non-text payload in which each byte is (i * 131 + seed) mod 256. For
// example, seed 7 gives 7, 138 and then 13 (269 & 0xFF) for i = 0, 1, 2. Different seeds let each
// attachment be told apart byte for byte after the round trip.
std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  }
  return bytes;
}

// Fixture that finds the test SMTP server from the environment. It prepares a plain connection
// record, a sender record and a message record for each test, which the tests change before
// building TDM_ByEmail on pointers to them.
class SmtpSender : public ::testing::Test {
 protected:
  void SetUp() override {
    // When no server is configured, the macro reports the reason together with every environment
    // variable the server needs.
    auto found = mailtest::SmtpFromEnvironment();
    if (!found) {
      ZELK_SERVER_MISSING() << zelk::test::MissingServerReason(
          "smtp", {"ZELK_TEST_SMTP_HOST", "ZELK_TEST_SMTP_PORT", "ZELK_TEST_SMTP_AUTH_PORT",
                   "ZELK_TEST_SMTP_LOGIN", "ZELK_TEST_SMTP_PASSWORD", "ZELK_TEST_SMTP_SPOOL",
                   "ZELK_TEST_SMTP_CONNECTIONS"});
    }
    server = *found;
    // Unauthenticated connection to the plain port, with the login and password left empty; the
    // authentication tests overwrite these fields.
    smtp = {server.host, server.port, false, "", "", ""};
    // The sender address is written in mixed case, and the tests expect it lowercased in the
    // stored message and in the return path.
    from = {"", "Export.Service@Example.TEST", "", "", false};
    // Every test starts with its own unique recipient, so a mailbox count of one can only come
    // from that test, plus a non-ASCII subject that forces encoded headers.
    message = {mailtest::UniqueAddress("to"), "", "", "Пакет", "", {}};
  }

  // Runs MailSend and returns the error it must raise.
  EByEmailError SendFailure(TDM_ByEmail& sender) {
    // Returns the thrown error by value, so the caller can check its kind, reply code and text
    // after the sender has finished cleaning up.
    try {
      (void)sender.MailSend();
    } catch (const EByEmailError& e) {
      return e;
    }
    // A send that succeeds is itself the failure. The placeholder error only lets the caller
    // continue, and its own expectations will then fail as well.
    ADD_FAILURE() << "MailSend did not raise EByEmailError";
    return EByEmailError("", -1, 0);
  }

  // The one message the address received.
  mailtest::StoredMessage Received(const std::string& address) {
    // The server stores one file per delivered message, so exactly one file is required. Zero or
    // duplicates are reported, and an empty message is returned so later expectations fail instead
    // of crashing.
    const auto files = mailtest::Mailbox(server, address);
    if (files.size() != 1) {
      ADD_FAILURE() << address << " received " << files.size() << " messages, expected 1";
      return {};
    }
    return mailtest::ParseStoredMessage(files.front());
  }

  mailtest::SmtpServer server;
  TSMTPConnectInfo smtp;
  TEMailMessageComInfo from;
  TEMailMessageToInfo message;
  mailtest::TempDir dir;
};

}  // namespace

// Round trip of a full message: two To recipients and one Bcc, two attachments (one with a
// Cyrillic name and blanks), and non-ASCII subject, sender name and organization. It then checks
// the stored message, the envelope and the order of the transcript.
TEST_F(SmtpSender, MailWithTwoAttachmentsArrivesWhole) {
  const auto zip = dir.path() / "ZelkWebExport_0001201_1.zip";
  const auto report = dir.path() / "Отчёт за май.bin";
  // 70000 bytes encode to 93336 base64 characters, far more than one line or one read buffer, so
  // the line splitting and chunked reading are both exercised.
  const std::string zipBytes = Bytes(70000, 7);  // several base64 lines and read chunks
  const std::string reportBytes = Bytes(513, 99);
  mailtest::WriteFile(zip, zipBytes);
  mailtest::WriteFile(report, reportBytes);

  const std::string to1 = mailtest::UniqueAddress("first");
  const std::string to2 = mailtest::UniqueAddress("second");
  const std::string bcc = mailtest::UniqueAddress("hidden");
  message.ToList = to1 + " " + to2;  // blanks separate like commas
  message.BccList = bcc;
  // The second path is quoted because it contains blanks; the quotes are removed when the comma
  // list is split.
  message.AttachFiles = zip.string() + ",\"" + report.string() + "\"";
  message.Subject = "Пакет данных №1";
  message.Body = "first,\"second line\"";
  from.FromName = "Сервис выгрузки";
  from.Organization = "Зелк";

  TDM_ByEmail sender(&smtp, &from, &message);
  ASSERT_TRUE(sender.MailSend());

  // A successful send leaves the reply code at 0.
  EXPECT_EQ(sender.ReplyCode(), 0);
  EXPECT_EQ(sender.PartCount(), 2);
  // Only the base names are reported, in the order they were listed, joined the same way
  // JoinCommaList joins them.
  EXPECT_EQ(sender.AttachmentFiles(),
            JoinCommaList({"ZelkWebExport_0001201_1.zip", "Отчёт за май.bin"}));
  EXPECT_EQ(sender.AddresList(), to1 + ", " + to2);
  EXPECT_EQ(sender.BcCopyList(), bcc);
  EXPECT_FALSE(sender.IsConnected());

  const auto m = Received(to1);
  // The return path carries the lowercased sender address in angle brackets.
  EXPECT_EQ(m.returnPath, "<export.service@example.test>");
  // The envelope holds all three addresses, including the Bcc one, while the To header holds only
  // two.
  EXPECT_EQ(m.envelopeTo, to1 + ", " + to2 + ", " + bcc);
  EXPECT_EQ(m.from, "export.service@example.test");
  EXPECT_EQ(m.fromName, "Сервис выгрузки");
  EXPECT_EQ(m.organization, "Зелк");
  EXPECT_EQ(m.to, (std::vector<std::string>{to1, to2}));
  EXPECT_TRUE(m.cc.empty());
  // Bcc recipients are envelope recipients only.
  EXPECT_TRUE(m.bcc.empty());
  EXPECT_FALSE(m.hasBccHeader);
  // Everything after the X-Envelope-To line, which itself names the Bcc address; that address must
  // appear nowhere in the rest of the message.
  const std::string headersAfterEnvelope =
      m.raw.substr(m.raw.find("\r\n", m.raw.find("X-Envelope-To")));
  EXPECT_FALSE(Contains(headersAfterEnvelope, bcc));
  EXPECT_EQ(mailtest::Mailbox(server, bcc).size(), 1u);
  EXPECT_EQ(mailtest::Mailbox(server, to2).size(), 1u);

  EXPECT_EQ(m.subject, "Пакет данных №1");
  // An empty character set in the sender record means Windows-1251 in the encoded words.
  EXPECT_TRUE(Contains(m.raw, "Subject: =?Windows-1251?")) << "default character set";
  EXPECT_EQ(m.text, "first\r\nsecond line\r\n");

  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].fileName, "ZelkWebExport_0001201_1.zip");
  EXPECT_EQ(m.attachments[0].bytes, zipBytes);
  EXPECT_EQ(m.attachments[1].fileName, "Отчёт за май.bin");
  EXPECT_EQ(m.attachments[1].bytes, reportBytes);
  for (const auto& a : m.attachments) {
    EXPECT_EQ(a.transferEncoding, "base64");
  }
  // Attachment names outside ASCII are written as base64 encoded words inside the filename
  // parameter.
  EXPECT_TRUE(Contains(m.raw, "filename=\"=?Windows-1251?b?"));

  // Transcript: the statuses in their order, the transfer with its recipients and files.
  const auto& log = sender.Log();
  // Each status is located by its first entry; -1 marks one that is missing, which then breaks the
  // chain check below.
  const int resolving = EntryIndex(log, "Resolving hostname " + server.host + ".");
  const int connecting = EntryIndex(log, "Connecting to ");
  const int connected = EntryIndex(log, "SMTP-cоединение установлено");
  const int begin = EntryIndex(log, "Обработка данных...");
  const int end = EntryIndex(log, "Обработка данных завершена");
  const int disconnecting = EntryIndex(log, "Disconnecting from ");
  const int disconnected = EntryIndex(log, "Отсоединение осуществлено");
  EXPECT_EQ(resolving, 0);
  // The statuses must come strictly in this order: connect, transfer begin and end, then
  // disconnect. The stream message prints every index so a failure shows which step is out of
  // place.
  EXPECT_TRUE(0 < connecting && connecting < connected && connected < begin && begin < end &&
              end < disconnecting && disconnecting < disconnected)
      << resolving << ' ' << connecting << ' ' << connected << ' ' << begin << ' ' << end << ' '
      << disconnecting << ' ' << disconnected;
  // The disconnection status must be the very last transcript entry.
  EXPECT_EQ(disconnected, static_cast<int>(log.size()) - 1);
  ASSERT_GE(begin, 0);
  // The transfer entry names only the To recipients, never the Bcc one, followed by the same
  // attachment list that AttachmentFiles reports.
  EXPECT_TRUE(Contains(log[begin], "\r\nОтправка сообщения по адресам: " + to1 + ", " + to2 +
                                       "\r\nприкрепленные файлы: " + sender.AttachmentFiles()))
      << log[begin];
}

// A listed file that does not exist is reported through the handler and the log, and left out of
// the message, which is still sent with the remaining file.
TEST_F(SmtpSender, MissingAttachmentIsLeftOutAndTheMailStillGoes) {
  const auto present = dir.path() / "present.zip";
  const auto missing = dir.path() / "missing file.zip";
  mailtest::WriteFile(present, "zip bytes");
  // The missing path contains a blank and is quoted, so the handler must receive it whole and
  // unquoted.
  message.AttachFiles = "\"" + missing.string() + "\" " + present.string();

  std::vector<std::string> notFound;
  TDM_ByEmail sender(&smtp, &from, &message);
  // The handler gets the sender itself and the path exactly as it was listed.
  sender.OnFileNotFound = [&](TDM_ByEmail& s, const std::string& name) {
    EXPECT_EQ(&s, &sender);
    notFound.push_back(name);
  };
  ASSERT_TRUE(sender.MailSend());

  EXPECT_EQ(notFound, std::vector<std::string>{missing.string()});
  EXPECT_NE(EntryIndex(sender.Log(), "Ошибка: Неверный файл: <" + missing.string() + ">"), -1);
  // PartCount counts only the attachments actually added.
  EXPECT_EQ(sender.PartCount(), 1);
  EXPECT_EQ(sender.AttachmentFiles(), "present.zip");
  const auto m = Received(message.ToList);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].fileName, "present.zip");
  EXPECT_EQ(m.attachments[0].bytes, "zip bytes");
}

// AttachPaths entries are used verbatim and are attached before the files from the AttachFiles
// comma list.
TEST_F(SmtpSender, ListedPathsAreTakenAsTheyAreBeforeTheCommaList) {
  // Blanks, commas and double quotes in a listed path are part of it: nothing is split or unquoted.
  const auto odd = dir.path() / "a \"b\",c.zip";
  const auto plain = dir.path() / "plain.zip";
  mailtest::WriteFile(odd, "odd bytes");
  mailtest::WriteFile(plain, "plain bytes");
  // This path contains a blank, quotes and a comma; splitting it as a comma list would produce
  // names that do not exist.
  message.AttachPaths = {odd.string()};
  message.AttachFiles = plain.string();
  TDM_ByEmail sender(&smtp, &from, &message);
  ASSERT_TRUE(sender.MailSend());
  EXPECT_EQ(sender.PartCount(), 2);
  const auto m = Received(message.ToList);
  ASSERT_EQ(m.attachments.size(), 2u);
  // The odd path comes first, which shows that AttachPaths come before the AttachFiles list.
  EXPECT_EQ(m.attachments[0].fileName, odd.filename().string());
  EXPECT_EQ(m.attachments[0].bytes, "odd bytes");
  EXPECT_EQ(m.attachments[1].fileName, "plain.zip");
}

// The MailSend overload that takes paths and an address uses only those, across repeated sends on
// one sender object.
TEST_F(SmtpSender, TheZipAndTheAddressGivenToASendAreTheOnlyOnesItUses) {
  // Each send of one sender goes to its own address with its own zip; the record's recipients and
  // paths take no part, and the record is left as it was.
  const auto stale = dir.path() / "stale.zip";
  mailtest::WriteFile(stale, "stale bytes");
  message.AttachPaths = {stale.string()};
  // A copy taken before any send, so the record can afterwards be shown unchanged.
  const TEMailMessageToInfo before = message;
  TDM_ByEmail sender(&smtp, &from, &message);
  const std::string centres[] = {mailtest::UniqueAddress("centre1"),
                                 mailtest::UniqueAddress("centre2")};
  for (int i = 0; i < 2; ++i) {
    const auto zip = dir.path() / ("ZelkWebExport_000120" + std::to_string(i) + "_1.zip");
    mailtest::WriteFile(zip, "zip " + std::to_string(i));
    // Each send gets its own zip and its own address, so mail from the first loop pass cannot be
    // counted in the second.
    ASSERT_TRUE(sender.MailSend({zip.string()}, centres[i])) << i;
    EXPECT_EQ(sender.PartCount(), 1) << i;
    const auto m = Received(centres[i]);
    ASSERT_EQ(m.attachments.size(), 1u) << i;
    EXPECT_EQ(m.attachments[0].fileName, zip.filename().string()) << i;
    EXPECT_EQ(m.attachments[0].bytes, "zip " + std::to_string(i)) << i;
  }
  // The record's own recipient received nothing, and its stale attachment was never sent.
  EXPECT_TRUE(mailtest::Mailbox(server, before.ToList).empty());
  EXPECT_EQ(message.ToList, before.ToList);
  EXPECT_EQ(message.AttachPaths, before.AttachPaths);
}

// When every listed file is missing, the mail still goes without attachments, with PartCount 0 and
// a log line naming none.
TEST_F(SmtpSender, OnlyMissingAttachmentsGiveAMailWithoutParts) {
  message.AttachFiles = (dir.path() / "gone.zip").string();
  TDM_ByEmail sender(&smtp, &from, &message);  // no handler assigned: the line is still written
  ASSERT_TRUE(sender.MailSend());
  EXPECT_EQ(sender.PartCount(), 0);
  EXPECT_NE(EntryIndex(sender.Log(), "\r\nприкрепленные файлы: Нет"), -1);
  EXPECT_TRUE(Received(message.ToList).attachments.empty());
}

// The server refuses one recipient with 550. The whole send fails, and the refusal is reported
// with the server's reply code.
TEST_F(SmtpSender, RefusedRecipientIsKind3WithTheReplyCode) {
  const std::string good = mailtest::UniqueAddress("accepted");
  message.ToList = good + "," + mailtest::UniqueAddress("reject");
  TDM_ByEmail sender(&smtp, &from, &message);
  const EByEmailError e = SendFailure(sender);
  const std::string text = e.what();

  EXPECT_EQ(e.Kind(), 3);
  EXPECT_EQ(e.ReplyCode(), 550);
  EXPECT_EQ(sender.ReplyCode(), 550);
  // Comparing rfind at position 0 with 0 is a starts-with test; the server's reply text follows
  // inside the quotes.
  EXPECT_EQ(text.rfind("Ошибка <эл.сообщение>: При передаче сообщения: \"550 ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '"');
  // The connection is closed even though the send failed.
  EXPECT_FALSE(sender.IsConnected());
  // All or nothing: the accepted recipient gets nothing either.
  EXPECT_TRUE(mailtest::Mailbox(server, good).empty());
}

// The connection is opened before the message is built: a sender address of blanks is found
// only on an open connection, which is then closed again.
TEST_F(SmtpSender, EmptySenderIsKind2OnAnOpenConnectionThatIsClosedAgain) {
  // A sender address of blanks only counts as empty.
  from.FromAddress = "   ";
  // A nonexistent attachment that must never be looked at, because the send fails before the
  // attachments are read.
  message.AttachFiles = "/nonexistent/not-looked-at.zip";
  bool notified = false;
  TDM_ByEmail sender(&smtp, &from, &message);
  sender.OnFileNotFound = [&](TDM_ByEmail&, const std::string&) { notified = true; };
  const EByEmailError e = SendFailure(sender);

  EXPECT_EQ(e.Kind(), 2);
  EXPECT_STREQ(e.what(), "Ошибка <параметры эл.сообщения>: Адрес отправителя не задан");
  // PartCount stays at -1 when the message was never built, unlike 0 for a message built without
  // parts.
  EXPECT_EQ(sender.PartCount(), -1);
  EXPECT_FALSE(notified);
  EXPECT_FALSE(sender.IsConnected());

  const auto& log = sender.Log();
  const int connected = EntryIndex(log, "SMTP-cоединение установлено");
  const int error =
      EntryIndex(log, "> Ошибка <параметры эл.сообщения>: Адрес отправителя не задан");
  const int disconnecting = EntryIndex(log, "Disconnecting from ");
  const int disconnected = EntryIndex(log, "Отсоединение осуществлено");
  // The error is logged between connecting and disconnecting, which shows the connection was open
  // when the check failed.
  EXPECT_TRUE(0 <= connected && connected < error && error < disconnecting &&
              disconnecting < disconnected)
      << connected << ' ' << error << ' ' << disconnecting << ' ' << disconnected;
  // The error entry starts with CRLF and "<", the form in which errors are written to the
  // transcript.
  EXPECT_EQ(log[error].rfind("\r\n<", 0), 0u);

  // The server saw this connection open and then closed.
  ASSERT_GE(disconnecting, 0);
  std::smatch local;
  // The disconnect entry names the client's local address, which identifies this test's connection
  // in the server's connection log.
  ASSERT_TRUE(std::regex_search(log[disconnecting], local, std::regex(R"(local address (\S+)\))")))
      << log[disconnecting];
  const std::string client = local[1];
  // The server may record the close after the client has returned, so its connection log is polled
  // every 20 ms for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string connections;
  while (true) {
    connections = mailtest::ReadFile(server.connections);
    if (Contains(connections, "closed " + client + "\n") ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both lines must appear, ending with a newline so that one address cannot match as a prefix of
  // another.
  EXPECT_TRUE(Contains(connections, "open " + client + "\n"));
  EXPECT_TRUE(Contains(connections, "closed " + client + "\n"));
  EXPECT_TRUE(mailtest::Mailbox(server, message.ToList).empty());
}

// Sends through the authenticating port with the right login, and checks that the password never
// shows in any transcript entry.
TEST_F(SmtpSender, LoginOnTheAuthenticatingServer) {
  smtp.Port = server.authPort;
  smtp.UseAuthentication = true;
  smtp.Login = server.login;
  smtp.Password = server.password;
  TDM_ByEmail sender(&smtp, &from, &message);
  ASSERT_TRUE(sender.MailSend());
  EXPECT_EQ(Received(message.ToList).from, "export.service@example.test");
  for (const auto& entry : sender.Log()) {
    EXPECT_FALSE(Contains(entry, server.password)) << entry;
  }
}

// The login failures use distinct passwords so that each one can be searched for in the error text
// and in the log.
TEST_F(SmtpSender, LoginFailuresAreKind3AndNeverShowThePassword) {
  struct Case {
    bool auth;
    std::string password;
    int code;
  } cases[] = {
      {true, "Wrong-Secret-Password-1", 535},   // refused login
      {false, "Wrong-Secret-Password-2", 530},  // no login where one is required
  };
  for (const auto& c : cases) {
    // Both cases use the authenticating port: the first logs in with a wrong password (535), the
    // second does not log in at all (530).
    smtp = {server.host, server.authPort, c.auth, server.login, c.password, ""};
    message.ToList = mailtest::UniqueAddress("auth");
    TDM_ByEmail sender(&smtp, &from, &message);
    const EByEmailError e = SendFailure(sender);
    EXPECT_EQ(e.Kind(), 3);
    EXPECT_EQ(e.ReplyCode(), c.code);
    EXPECT_EQ(sender.ReplyCode(), c.code);
    EXPECT_FALSE(Contains(e.what(), c.password));
    for (const auto& entry : sender.Log()) {
      EXPECT_FALSE(Contains(entry, c.password)) << entry;
    }
    EXPECT_TRUE(mailtest::Mailbox(server, message.ToList).empty());
  }
}

// Recipient lists are checked before anything is sent. An empty list, a list of blanks, or an
// address containing a line break each fail with kind 3 and a fixed detail text.
TEST_F(SmtpSender, RecipientsAreCheckedWhenSending) {
  struct Case {
    std::string to, bcc;
    std::string detail;
  } cases[] = {
      {"", "", "Не задан адрес назначения"},
      {" ", "\t", "Не задан адрес назначения"},
      // A line break inside a quoted address would end the SMTP command early.
      {"\"a@example.test\r\nRSET\"", "", "Неверные адреса назначения"},
      {mailtest::UniqueAddress("ok"), "\"b@example.test\nDATA\"", "Неверные адреса назначения"},
  };
  for (const auto& c : cases) {
    message.ToList = c.to;
    message.BccList = c.bcc;
    TDM_ByEmail sender(&smtp, &from, &message);
    const EByEmailError e = SendFailure(sender);
    EXPECT_EQ(e.Kind(), 3);
    EXPECT_EQ(std::string(e.what()),
              "Ошибка <эл.сообщение>: При передаче сообщения: \"" + c.detail + "\"");
    // The detail text starts with no digits, so no reply code is parsed from it and ReplyCode
    // reports -1.
    EXPECT_EQ(sender.ReplyCode(), -1);  // the text does not start with a reply code
    EXPECT_FALSE(sender.IsConnected());
  }
}

// A sender address containing a line break fails with kind 2 before the address can reach the
// server, so neither address receives anything.
TEST_F(SmtpSender, SenderAddressWithALineBreakIsRefused) {
  from.FromAddress = "a@example.test\r\nRCPT TO:<victim@example.test>";
  TDM_ByEmail sender(&smtp, &from, &message);
  const EByEmailError e = SendFailure(sender);
  EXPECT_EQ(e.Kind(), 2);
  EXPECT_TRUE(mailtest::Mailbox(server, "victim@example.test").empty());
  EXPECT_TRUE(mailtest::Mailbox(server, message.ToList).empty());
}

// Non-ASCII headers and attachment names use the record's character set. An empty one gives
// Windows-1251, and a name the library does not know gives UTF-8; in every case the decoded text
// stays the same.
TEST_F(SmtpSender, HeadersOutsideAsciiUseTheRecordsCharacterSet) {
  struct Case {
    std::string charset;
    std::string label;  // as written in the encoded words
  } cases[] = {
      // clang-format off
      {"", "Windows-1251"},
      {"KOI8-R", "KOI8-R"},
      {"utf-8", "UTF-8"},            // the library writes this one name in capitals
      {"no-such-charset", "UTF-8"},
      {"x?q?evil", "UTF-8"},         // not a charset name: never written into a header
      // clang-format on
  };
  const auto file = dir.path() / "Выгрузка.zip";
  mailtest::WriteFile(file, "PK");
  for (const auto& c : cases) {
    from.CharSet = c.charset;
    from.FromName = "Выгрузка";
    message.ToList = mailtest::UniqueAddress("charset");
    message.Subject = "Тема письма: выгрузка данных";
    message.Body = "\"Строка тела\"";
    message.AttachFiles = file.string();
    TDM_ByEmail sender(&smtp, &from, &message);
    ASSERT_TRUE(sender.MailSend()) << c.charset;
    const auto m = Received(message.ToList);
    EXPECT_EQ(m.subject, message.Subject) << c.charset;
    EXPECT_EQ(m.fromName, "Выгрузка") << c.charset;
    EXPECT_EQ(m.text, "Строка тела\r\n") << c.charset;
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].fileName, "Выгрузка.zip") << c.charset;
    // Only the label inside the encoded words differs between the cases.
    EXPECT_TRUE(Contains(m.raw, "Subject: =?" + c.label + "?")) << c.charset << '\n' << m.raw;
    EXPECT_TRUE(Contains(m.raw, "filename=\"=?" + c.label + "?")) << c.charset;
  }
}

// A line break in the subject is kept inside the encoded subject, so no Bcc header and no extra
// recipient appear.
TEST_F(SmtpSender, LineBreaksInTheSubjectCannotAddHeaders) {
  const std::string victim = mailtest::UniqueAddress("victim");
  message.Subject = "Пакет\r\nBcc: " + victim;
  TDM_ByEmail sender(&smtp, &from, &message);
  ASSERT_TRUE(sender.MailSend());
  const auto m = Received(message.ToList);
  EXPECT_FALSE(m.hasBccHeader);
  EXPECT_TRUE(m.bcc.empty());
  EXPECT_TRUE(mailtest::Mailbox(server, victim).empty());
}

// One sender can send twice. Because it reads the message record through its pointer, the changed
// recipient is used by the second send.
TEST_F(SmtpSender, ASenderCanSendAgain) {
  TDM_ByEmail sender(&smtp, &from, &message);
  ASSERT_TRUE(sender.MailSend());
  message.ToList = mailtest::UniqueAddress("again");
  ASSERT_TRUE(sender.MailSend());
  EXPECT_EQ(mailtest::Mailbox(server, message.ToList).size(), 1u);
}
