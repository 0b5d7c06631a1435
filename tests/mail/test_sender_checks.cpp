// The sender's checks before and while connecting; no SMTP server needed.
#include <gtest/gtest.h>

#include "common/uDM_ByEmail.h"
#include "mail_fixture.h"

using namespace zelk;

namespace {

// A valid record of each kind the sender needs. Each test changes only the fields it exercises.
struct Records {
  TSMTPConnectInfo smtp{"127.0.0.1", 25, false, "", "", ""};
  TEMailMessageComInfo from{"", "sender@example.test", "", "", false};
  TEMailMessageToInfo message{"to@example.test", "", "", "subject", "", {}};
};

// Runs MailSend and returns the error it must raise.
EByEmailError SendFailure(TDM_ByEmail& sender) {
  // Returns the caught error by value. If MailSend returns normally, the test is marked failed and
  // an error of kind -1 is returned so the caller can go on.
  try {
    (void)sender.MailSend();
  } catch (const EByEmailError& e) {
    return e;
  }
  ADD_FAILURE() << "MailSend did not raise EByEmailError";
  return EByEmailError("", -1, 0);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Passes a null pointer for one record at a time. Each of the three cases must throw
// std::invalid_argument with the same message.
TEST(MailSender, AllThreeRecordsAreRequired) {
  Records r;
  const char* text =
      "uDM_ByEmail.TDM_ByEmail.Create: ASMTPConnectInfo=nil or AMsgComInfo=nil or AMsgToInfo=nil!";
  for (int missing = 0; missing < 3; ++missing) {
    try {
      TDM_ByEmail sender(missing == 0 ? nullptr : &r.smtp, missing == 1 ? nullptr : &r.from,
                         missing == 2 ? nullptr : &r.message);
      ADD_FAILURE() << "record " << missing << " missing and no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// The constructor lower-cases FromAddress in the caller's own record, Cyrillic letters included,
// and leaves an empty address empty.
TEST(MailSender, SenderAddressIsLowerCasedInTheCallersRecord) {
  for (const auto& [given, expected] :
       {std::pair{"Sender.Name@Example.TEST", "sender.name@example.test"},
        std::pair{"ОТДЕЛ@Пример.РФ", "отдел@пример.рф"}, std::pair{"", ""}}) {
    Records r;
    r.from.FromAddress = given;
    TDM_ByEmail sender(&r.smtp, &r.from, &r.message);
    EXPECT_EQ(r.from.FromAddress, expected);
  }
}

// Login and password are checked only when authentication is on. The detail joins every missing
// item: the server and user texts end in CRLF, and the password text does not.
TEST(MailSender, ConnectionSettingsAreCheckedBeforeConnecting) {
  const std::string head = "Ошибка <параметры соединения с SMTP-сервером>: ";
  struct Case {
    std::string host;
    bool auth;
    std::string login, password;
    std::string detail;
  } cases[] = {
      {"", true, "", "", "Не задан сервер SMTP\r\nНе задан пользователь\r\nНе задан пароль"},
      {"", false, "", "", "Не задан сервер SMTP\r\n"},
      {"", false, "user", "secret", "Не задан сервер SMTP\r\n"},
      {"mail.example.test", true, "", "secret", "Не задан пользователь\r\n"},
      {"mail.example.test", true, "user", "", "Не задан пароль"},
  };
  for (const auto& c : cases) {
    Records r;
    r.smtp = {c.host, 25, c.auth, c.login, c.password, ""};
    TDM_ByEmail sender(&r.smtp, &r.from, &r.message);
    const EByEmailError e = SendFailure(sender);
    // Kind 0 with no reply code marks a settings error raised before any server was reached.
    EXPECT_EQ(e.Kind(), 0);
    EXPECT_EQ(e.ReplyCode(), 0);
    EXPECT_EQ(std::string(e.what()), head + c.detail) << c.host << '/' << c.login;
    // No attempt to connect: the transcript holds the error and nothing else.
    ASSERT_EQ(sender.Log().size(), 1u);
    EXPECT_TRUE(StartsWith(sender.Log()[0], "\r\n<"));
    EXPECT_TRUE(EndsWith(sender.Log()[0], "> " + head + c.detail));
    // PartCount stays -1 because no message was built.
    EXPECT_EQ(sender.PartCount(), -1);
  }
}

// Without authentication an empty login and password pass, and blanks count as a host: both
// reach the connection step, which fails on a port nothing listens on (kind 1, not 0).
TEST(MailSender, WhatPassesTheSettingsCheck) {
  const int port = mailtest::ClosedLoopbackPort();
  for (const std::string host : {"127.0.0.1", " "}) {
    Records r;
    r.smtp = {host, port, false, "", "", ""};
    TDM_ByEmail sender(&r.smtp, &r.from, &r.message);
    EXPECT_EQ(SendFailure(sender).Kind(), 1) << '[' << host << ']';
  }
}

TEST(MailSender, RefusedConnectionIsKind1) {
  const int port = mailtest::ClosedLoopbackPort();
  Records r;
  r.smtp.Port = port;
  r.message.AttachFiles = "/nonexistent/never-looked-at.zip";
  bool notified = false;
  TDM_ByEmail sender(&r.smtp, &r.from, &r.message);
  sender.OnFileNotFound = [&](TDM_ByEmail&, const std::string&) { notified = true; };
  const EByEmailError e = SendFailure(sender);
  const std::string message = e.what();
  EXPECT_EQ(e.Kind(), 1);
  EXPECT_EQ(e.ReplyCode(), 0);
  EXPECT_EQ(sender.ReplyCode(), 0);
  // The connection layer's reason is quoted inside the message. The size check proves the quotes
  // are not empty.
  EXPECT_TRUE(StartsWith(message, "Ошибка <SMTP-сервер>: При попытке соединения: \"")) << message;
  EXPECT_TRUE(EndsWith(message, "\"")) << message;
  EXPECT_GT(message.size(),
            std::string("Ошибка <SMTP-сервер>: При попытке соединения: \"\"").size());
  EXPECT_FALSE(notified) << "no message is built when the connection fails";
  EXPECT_EQ(sender.PartCount(), -1);
  EXPECT_FALSE(sender.IsConnected());

  const auto& log = sender.Log();
  ASSERT_GE(log.size(), 3u);
  // The transcript opens with CRLF, a rule of 45 asterisks and the resolving line, followed by the
  // connecting line with host and port.
  EXPECT_EQ(log.front(), "\r\n" + std::string(45, '*') + "\r\nResolving hostname 127.0.0.1.");
  EXPECT_EQ(log[1], "Connecting to 127.0.0.1:" + std::to_string(port) + ".");
  // The transcript's error entry carries the time stamp; the exception's message does not.
  EXPECT_TRUE(StartsWith(log.back(), "\r\n<"));
  EXPECT_TRUE(EndsWith(log.back(), "> " + message));
  for (const auto& entry : log) {
    // The connected text, with its Latin c, never appears because the connection was refused.
    EXPECT_EQ(entry.find("SMTP-cоединение установлено"), std::string::npos);
  }
}

// Each host here is non-empty, so it passes the settings check. Port 0, a port above 65535 and a
// host containing slashes all fail only at the connection step, so the kind is 1.
TEST(MailSender, UnusablePortOrHostIsKind1) {
  for (const auto& [host, port] : {std::pair{"127.0.0.1", 0}, std::pair{"127.0.0.1", 70000},
                                   std::pair{"mail/../x@evil", 25}}) {
    Records r;
    r.smtp.Host = host;
    r.smtp.Port = port;
    TDM_ByEmail sender(&r.smtp, &r.from, &r.message);
    const EByEmailError e = SendFailure(sender);
    EXPECT_EQ(e.Kind(), 1) << host << ':' << port << ' ' << e.what();
  }
}
