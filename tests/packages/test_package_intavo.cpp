// The intavo program itself, killed (SIGKILL) again and again while it takes package mails from a
// mailbox that gives the ids of deleted mails to new ones: at a part written, a part placed, a
// mail deleted, a package begun. After a last start that runs to the end, the mailbox is empty,
// no part of a save is left, and every package mailed is loaded once, or lies in "Back" with its
// reason, as the intake ledger records it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/env.h"
#include "../support/pgtest.h"
#include "../support/pop3peer.h"
#include "base/codepage/codepage.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkExport_Constants.h"
#include "import/ledger.h"
#include "package_fixture.h"
#include "platform/registry/registry.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Starts intavo with its output into Output. posix_spawn, not fork: the test's POP3 peer serves
// from a thread of its own, whose locks a forked child would carry.
pid_t SpawnIntavo(const fs::path& Output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = std::string(ZELK_BIN_DIR) + "/intavo";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start intavo");
  return pid;
}

std::string Journal(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) text += cp::Cp1251ToUtf8(ReadFile(it->path()));
  }
  return text;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

template <class F>
bool WaitUntil(F Condition, std::chrono::seconds Deadline) {
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(PackageIntavo, KilledAgainAndAgainLosesNothingAndLoadsNothingTwice) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  const TempDir dir;
  const ScopedEnv registry("ZELK_REGISTRY", dir.path() / "HKLM.reg");
  const ScopedEnv scm("ZELK_SCM_DIR", dir.path() / "scm");
  const ScopedEnv events("ZELK_EVENTLOG", dir.path() / "events.log");
  const fs::path logs = dir.path() / "Logs";
  const fs::path import = dir.path() / "Import";
  for (const char* folder : {"Sharing", "Import"}) fs::create_directories(dir.path() / folder);

  // Five mails of one to three packages each; the ids of deleted mails go to new ones.
  std::vector<std::string> zips;
  std::vector<std::string> mails;
  for (int m = 0; m < 5; ++m) {
    std::string mail = "From: Centre <c@oc.example>\nSubject: ZelkOCData\nMessage-ID: <kill-" +
                       std::to_string(m) +
                       "@oc.example>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
                       "boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nPackages.\n";
    for (int p = 0; p < 1 + m % 3; ++p) {
      const int n = static_cast<int>(zips.size());
      const std::string name =
          PackageName(1 + n % 2, 1, "202401011200" + std::to_string(10 + n) + "000", "00000");
      const fs::path zip = dir.path() / ("p" + std::to_string(n) + ".zip");
      // An order file that names no data file: the package loads without touching the database.
      ZipBuffer("<?xml version=\"1.0\"?><Order><!-- package " + std::to_string(n) + " --></Order>",
                "XmlOrderList.xml", zip.string(), PackagePassword("ZelkOCData"));
      zips.push_back(ReadFile(zip));
      mail +=
          "--b\nContent-Type: application/zip; name=\"" + name +
          "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"" +
          name + "\"\n\n" + Base64(zips.back()) + "\n";
    }
    mails.push_back(mail + "--b--\n");
  }
  Pop3Peer peer(mails);
  for (std::size_t m = 0; m < mails.size(); ++m)
    peer.SetId(mails[m], "id-" + std::to_string(m % 2));
  peer.Start();

  {
    reg::Registry hive(reg::Access::ReadWrite, (dir.path() / "HKLM.reg").string());
    ASSERT_TRUE(hive.OpenKey(std::string(DBServerKey), true));
    hive.WriteString("ServerNameWeb", db.ServerName());
    hive.WriteString("FolderSharing", (dir.path() / "Sharing").string());
    hive.WriteString("FolderWebImport", import.string());
    hive.WriteString("FolderWebInSrvc", logs.string());
    hive.WriteInteger("Pop3Enable", 1);
    hive.WriteInteger("WebExtendedLogs", 1);
    hive.WriteInteger("IntervalWebInSrvc", 1);
    hive.CloseKey();
    ASSERT_TRUE(hive.OpenKey(std::string(POP3WebKey), true));
    hive.WriteString("POP3Server", "127.0.0.1");
    hive.WriteInteger("POP3Port", peer.Port());
    hive.WriteString("POP3Login", "centre");
    hive.WriteString("POP3Pass", "secret");
    hive.CloseKey();
  }

  // Every start but the last is killed at the next of these lines.
  const std::vector<std::string> killAt = {
      "    File written: ",   "    File placed: ",         "    File written: ",
      "Repeated remove UIN:", "Processing of the packet ", "    File placed: "};
  std::vector<std::string> killed;
  for (const std::string& line : killAt) {
    if (peer.Messages().empty() && line.rfind("    File", 0) == 0) continue;
    const int before = Occurrences(Journal(logs), line);
    const pid_t pid = SpawnIntavo(dir.path() / "out.txt");
    const bool seen = WaitUntil([&] { return Occurrences(Journal(logs), line) > before; }, 20s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    killed.push_back(line + (seen ? "" : " (not reached)"));
  }

  // The last start runs until the mailbox is empty and no package waits.
  const pid_t pid = SpawnIntavo(dir.path() / "out.txt");
  const auto settled = [&] {
    if (!peer.Messages().empty()) return false;
    for (const fs::path& folder : {import, import / "Temp"}) {
      for (const std::string& name : Names(folder))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") return false;
    }
    return true;
  };
  const bool done = WaitUntil(settled, 60s);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string journal = Journal(logs);
  ASSERT_TRUE(done) << journal;

  std::map<std::string, int> loaded;
  std::map<std::string, std::string> reasons;
  {
    const auto ledger = TIntakeLedger::Open((logs / "state").string() + "/");
    for (const TPackageRecord& r : ledger->Packages(10000)) {
      if (r.State == "loaded") ++loaded[r.Digest];
      if (r.State == "back") reasons[r.Digest] = r.Reason;
    }
  }
  std::map<std::string, int> inBack;
  for (const std::string& name : Names(import / "Back")) ++inBack[ReadFile(import / "Back" / name)];
  for (std::size_t n = 0; n < zips.size(); ++n) {
    const std::string digest = DigestOf(zips[n]);
    EXPECT_LE(loaded[digest], 1) << "package " << n << " loaded twice";
    EXPECT_GE(inBack[zips[n]], 1) << "package " << n << " is lost";
    if (loaded[digest] == 0) {
      EXPECT_FALSE(reasons[digest].empty()) << "package " << n << " in Back without its reason";
    }
  }
  for (const std::string& folder : {std::string(), std::string("Back")}) {
    for (const std::string& name : Names(import / folder))
      EXPECT_NE(name.rfind(kPartTempPrefix, 0), 0u) << "a part of a save left: " << name;
  }
  int loads = 0;
  for (const auto& entry : loaded) loads += entry.second;
  std::cout << zips.size() << " packages in " << mails.size() << " mails, " << loads
            << " loaded; killed at:";
  for (const std::string& k : killed) std::cout << " \"" << k << "\"";
  std::cout << "\n";
  if (HasFailure()) {
    std::cout << journal;
  }
}

}  // namespace
}  // namespace zelk::test
