/*
 * Gives the mail intake tests a private mailbox on a POP3 test server, hand-built MIME messages
 * and a gateway that records its log. ServerFromEnvironment reads the server settings from the
 * environment. A Mailbox built from them makes a Maildir for a fresh user, owned by the "mail"
 * user. Deliver writes numbered files into that Maildir, and Files and Messages read them back in
 * number order. GatewayRig keeps a gateway, its import folder and every log line it reports;
 * UseMailbox points that gateway at one Mailbox.
 */
#include "pop3_fixture.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pop3test {

namespace {

// An unset variable and an empty one both give "", so callers only test for empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Returns one 64-bit draw in hex, seeded from random_device, so two test processes with the same
// pid still get different user names.
std::string RandomSuffix() {
  std::random_device device;
  std::mt19937_64 random(device());
  std::ostringstream text;
  text << std::hex << random();
  return text.str();
}

// Messages are named "<number>.P<pid>.zelktest" in new/ and keep that prefix in cur/; Dovecot
// numbers new messages in the order of that number.
long DeliveryNumber(const fs::path& file) {
  // strtol stops at the first non-digit, so "1700000001.P42.zelktest" gives 1700000001 whatever
  // follows the number; a name without leading digits gives 0.
  return std::strtol(file.filename().string().c_str(), nullptr, 10);
}

// Throws when the system has no "mail" user or when chown fails.
void ChownToMail(const fs::path& path) {
  const passwd* mail = getpwnam("mail");
  if (mail == nullptr) throw std::runtime_error("no user mail");
  if (chown(path.c_str(), mail->pw_uid, mail->pw_gid) != 0)
    throw std::runtime_error("cannot chown " + path.string());
}

}  // namespace

std::optional<Pop3Server> ServerFromEnvironment() {
  const std::string port = Env("ZELK_TEST_POP3_PORT");
  if (port.empty()) return std::nullopt;
  Pop3Server server;
  server.host = Env("ZELK_TEST_POP3_HOST");
  if (server.host.empty()) server.host = "127.0.0.1";
  server.port = std::stoi(port);
  server.mailRoot = Env("ZELK_TEST_POP3_MAILROOT");
  server.password = Env("ZELK_TEST_POP3_PASS");
  if (server.mailRoot.empty() || server.password.empty()) return std::nullopt;
  return server;
}

// The user name is "t<pid>-<hex>", and the Maildir is created under the server's mail root with
// that name.
Mailbox::Mailbox(const Pop3Server& server)
    : user_("t" + std::to_string(getpid()) + "-" + RandomSuffix()),
      password_(server.password),
      folder_(server.mailRoot / user_) {
  // The empty entry stands for the user's folder itself, so it is created and chowned before its
  // three subfolders.
  for (const char* sub : {"", "new", "cur", "tmp"}) {
    const fs::path dir = sub[0] != '\0' ? folder_ / sub : folder_;
    fs::create_directories(dir);
    ChownToMail(dir);
  }
}

// The counter is raised first, so the first message is numbered 1700000001 and the second
// 1700000002. The file is written in tmp/ and then renamed into new/, so new/ never holds a
// half-written file.
void Mailbox::Deliver(const std::string& message) {
  ++delivered_;
  const std::string name =
      std::to_string(1700000000 + delivered_) + ".P" + std::to_string(getpid()) + ".zelktest";
  WriteFile(folder_ / "tmp" / name, message);
  fs::rename(folder_ / "tmp" / name, folder_ / "new" / name);
}

// directory_iterator throws if new/ or cur/ is missing. std::sort is not stable, so files with
// equal numbers come in no fixed order.
std::vector<fs::path> Mailbox::Files() const {
  std::vector<fs::path> files;
  for (const char* sub : {"new", "cur"}) {
    for (const auto& entry : fs::directory_iterator(folder_ / sub)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return DeliveryNumber(a) < DeliveryNumber(b);
  });
  return files;
}

std::vector<std::string> Mailbox::Messages() const {
  std::vector<std::string> messages;
  for (const auto& file : Files()) messages.push_back(ReadFile(file));
  return messages;
}

// The body holds a line with a lone dot and a line that starts with two dots. POP3 must byte-stuff
// both in transfer and unstuff them on receipt.
std::string BuildMessage(const std::string& rawSubject, const std::vector<Attachment>& attachments,
                         const std::string& from) {
  const std::string boundary = "=_zelk_test_boundary";
  std::string m;
  m += "From: " + from + "\n";
  m += "To: intake@web.example\n";
  m += "Subject: " + rawSubject + "\n";
  m += "Date: Tue, 31 Dec 2024 10:00:00 +0300\n";
  m += "MIME-Version: 1.0\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
  m += "--" + boundary + "\n";
  m += "Content-Type: text/plain; charset=us-ascii\n\n";
  m += "Packages of the centre.\n.\n..leading dots\n";
  for (const auto& attachment : attachments) {
    std::string quoted;
    for (char c : attachment.fileName) {
      // Backslash-escapes quotes and backslashes so that the name fits inside the quoted header
      // parameter.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    m += "--" + boundary + "\n";
    m += "Content-Type: application/octet-stream; name=\"" + quoted + "\"\n";
    m += "Content-Transfer-Encoding: base64\n";
    m += "Content-Disposition: attachment; filename=\"" + quoted + "\"\n\n";
    char* base64 = g_base64_encode(reinterpret_cast<const guchar*>(attachment.bytes.data()),
                                   attachment.bytes.size());
    const std::string encoded(base64);
    g_free(base64);
    // Splits the base64 text into lines of 76 characters, the MIME limit for encoded lines.
    for (std::size_t i = 0; i < encoded.size(); i += 76) m += encoded.substr(i, 76) + "\n";
  }
  m += "--" + boundary + "--\n";
  return m;
}

// Throws only when the file cannot be opened. The stream is binary, so the bytes come back
// unchanged.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The stream is tested after writing, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  // A missing folder gives an empty list rather than an exception.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// dir is declared before importFolder, and importFolder before gateway, so each initializer can
// use the member before it. The gateway gets the folder with a trailing slash.
GatewayRig::GatewayRig()
    : importFolder(dir.path() / "Import"), gateway(importFolder.string() + "/") {
  // The handler captures this, so a copy of the rig would still log into the original one.
  gateway.OnLog = [this](const std::string& text, bool always) {
    log.push_back({text, always});
    if (onLine) onLine(text);
  };
  gateway.MailSubject = "ZelkOCData";
}

void GatewayRig::UseMailbox(const Pop3Server& server, const Mailbox& mailbox) {
  gateway.Host = server.host;
  // The port is narrowed to 16 bits without a range check.
  gateway.Port = static_cast<std::uint16_t>(server.port);
  gateway.Username = mailbox.User();
  gateway.Password = mailbox.Password();
}

std::vector<std::string> GatewayRig::Texts() const {
  std::vector<std::string> texts;
  for (const auto& line : log) texts.push_back(line.text);
  return texts;
}

// Compares whole lines exactly; the always flag plays no part.
bool GatewayRig::Logged(const std::string& text) const {
  return std::any_of(log.begin(), log.end(), [&](const LogLine& l) { return l.text == text; });
}

// Seed "a" has size 1, so byte i is (7·i + 1) & 0xff: 1, 8, 15, and so on. Seeds of equal length
// differ only in the seed itself.
std::string PackageBytes(const std::string& seed) {
  std::string bytes = "PK\x03\x04" + seed;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 7 + seed.size()) & 0xff);
  return bytes;
}

}  // namespace pop3test
