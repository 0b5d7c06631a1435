// Shared helpers of the mail intake tests: a mailbox of the test's own on the POP3 test server
// (scripts/servers/pop3), messages built as text, an import folder and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/servers.h"
#include "../support/tempdir.h"
#include "import/uPop3Gateway.h"

namespace pop3test {

namespace fs = std::filesystem;

struct Pop3Server {
  std::string host;
  int port = 0;
  std::string password;  // of every user
  fs::path mailRoot;     // a user's Maildir is mailRoot/<user>
};

// From the ZELK_TEST_POP3_* variables; empty when the server was not started.
std::optional<Pop3Server> ServerFromEnvironment();

// Ends the test when the POP3 test server is missing: a failure under ZELK_TEST_SERVERS, a skip
// otherwise (../support/servers.h).
#define POP3_REQUIRE_SERVER(server)                           \
  if (!(server))                                              \
  ZELK_SERVER_MISSING() << ::zelk::test::MissingServerReason( \
      "pop3", {"ZELK_TEST_POP3_PORT", "ZELK_TEST_POP3_MAILROOT", "ZELK_TEST_POP3_PASS"})

// A user of its own (any name logs in with the server's password) with an empty Maildir, owned
// by the mail user that Dovecot runs as.
class Mailbox {
 public:
  explicit Mailbox(const Pop3Server& server);

  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const fs::path& Folder() const { return folder_; }

  // Delivers a message as a mail server does (tmp/, then renamed into new/). Messages are
  // numbered by the server in delivery order.
  void Deliver(const std::string& message);
  // The messages in the mailbox (new/ and cur/), in delivery order, as raw text.
  std::vector<std::string> Messages() const;
  // The files of the messages, in delivery order.
  std::vector<fs::path> Files() const;

 private:
  std::string user_;
  std::string password_;
  fs::path folder_;
  int delivered_ = 0;
};

// A message built as text: headers as given (the subject as it stands, encoded words included),
// a text body, and each attachment in base64 with the file name as given.
struct Attachment {
  std::string fileName;  // written into the headers as it stands (quoted)
  std::string bytes;
};
std::string BuildMessage(const std::string& rawSubject, const std::vector<Attachment>& attachments,
                         const std::string& from = "Centre 7 <centre7@oc.example>");

using ::zelk::test::TempDir;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
// The names of the entries of a folder, sorted.
std::vector<std::string> Entries(const fs::path& folder);

struct LogLine {
  std::string text;
  bool always;
};

// A gateway for a mailbox with an import folder of its own and a captured log.
struct GatewayRig {
  TempDir dir;
  fs::path importFolder;
  std::vector<LogLine> log;
  std::function<void(const std::string&)> onLine;  // called after each log line is captured
  zelk::TPop3Gateway gateway;

  GatewayRig();
  void UseMailbox(const Pop3Server& server, const Mailbox& mailbox);
  std::vector<std::string> Texts() const;
  bool Logged(const std::string& text) const;
};

// Some bytes that stand for a package zip.
std::string PackageBytes(const std::string& seed);

}  // namespace pop3test
