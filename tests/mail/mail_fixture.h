// Shared helpers of the mail tests: the test SMTP server's whereabouts, its spool, stored messages
// read back with GMime, temporary folders and a loopback port nothing listens on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/net.h"
#include "../support/tempdir.h"

namespace mailtest {

struct SmtpServer {
  std::string host;
  int port = 0;
  int authPort = 0;
  std::string login;
  std::string password;
  std::filesystem::path spool;
  std::filesystem::path connections;
};

// From the ZELK_TEST_SMTP_* variables that scripts/servers/smtp prints; empty when one is missing.
std::optional<SmtpServer> SmtpFromEnvironment();

// An address no other test uses.
std::string UniqueAddress(const std::string& prefix);

// The messages delivered to an address (the server's Maildir "new" folder of that recipient).
std::vector<std::filesystem::path> Mailbox(const SmtpServer& server, const std::string& address);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

struct StoredAttachment {
  std::string fileName;  // decoded
  std::string bytes;     // decoded content
  std::string transferEncoding;
};

// A stored message as a mail reader sees it.
struct StoredMessage {
  std::string raw;
  std::string returnPath;  // envelope sender, as the server wrote it
  std::string envelopeTo;  // envelope recipients, as the server wrote them
  std::string from;        // address of the From header
  std::string fromName;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  bool hasBccHeader = false;
  std::string subject;  // decoded
  std::string organization;
  std::string text;  // decoded text part, in UTF-8
  std::vector<StoredAttachment> attachments;
};
StoredMessage ParseStoredMessage(const std::filesystem::path& path);

using zelk::test::ClosedLoopbackPort;
using zelk::test::TempDir;

}  // namespace mailtest
