// The intavo program with mail intake on, against a mailbox that trickles its answer to RETR: a
// SIGTERM ends the program well within the service manager's wait, the check given up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/env.h"
#include "../support/pgtest.h"
#include "../support/pop3peer.h"
#include "../support/process.h"
#include "base/codepage/codepage.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"
#include "pop3_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls Condition until it holds or Deadline has passed.
template <class F>
bool WaitUntil(F Condition, std::chrono::seconds Deadline) {
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program started in the background, its output into a file; killed and reaped at the end of
// the scope if it is still running.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const fs::path& output) {
    pid_ = zelk::test::SpawnWithOutputFile(argv, output.string());
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig) const { kill(pid_, sig); }
  // True once the program has ended (reaped).
  bool Exited() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

std::string Journal(const fs::path& folder) {
  std::string text;
  if (!fs::exists(folder)) return text;
  for (const auto& entry : fs::directory_iterator(folder))
    text += zelk::cp::Cp1251ToUtf8(pop3test::ReadFile(entry.path()));
  return text;
}

TEST(Pop3Service, SigtermEndsIntavoWhileAMailboxTricklesRetr) {
  zelk::test::PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  const pop3test::TempDir dir;
  const zelk::test::ScopedEnv registry("ZELK_REGISTRY", dir.path() / "HKLM.reg");
  const zelk::test::ScopedEnv scm("ZELK_SCM_DIR", dir.path() / "scm");
  const zelk::test::ScopedEnv events("ZELK_EVENTLOG", dir.path() / "events.log");
  const fs::path logs = dir.path() / "Logs";
  for (const char* folder : {"Sharing", "Import"}) fs::create_directories(dir.path() / folder);

  const std::string endless =
      pop3test::BuildMessage("ZelkOCData", {{"ZelkOCClientList_1.zip", "z"}});
  zelk::test::Pop3Peer peer({endless});
  peer.behaviour.trickled = endless;
  peer.Start();

  {
    zelk::reg::Registry hive(zelk::reg::Access::ReadWrite, (dir.path() / "HKLM.reg").string());
    ASSERT_TRUE(hive.OpenKey(std::string(zelk::DBServerKey), true));
    hive.WriteString("ServerNameWeb", db.ServerName());
    hive.WriteString("FolderSharing", (dir.path() / "Sharing").string());
    hive.WriteString("FolderWebImport", (dir.path() / "Import").string());
    hive.WriteString("FolderWebInSrvc", logs.string());
    hive.WriteInteger("Pop3Enable", 1);
    hive.CloseKey();
    ASSERT_TRUE(hive.OpenKey(std::string(zelk::POP3WebKey), true));
    hive.WriteString("POP3Server", "127.0.0.1");
    hive.WriteInteger("POP3Port", peer.Port());
    hive.WriteString("POP3Login", "centre");  // clear text, as hand editing leaves it
    hive.WriteString("POP3Pass", "secret");
    hive.CloseKey();
  }

  Program intavo({std::string(ZELK_BIN_DIR) + "/intavo"}, dir.path() / "out.txt");
  ASSERT_TRUE(WaitUntil([&] { return peer.Count("RETR 1") > 0; }, 60s))
      << pop3test::ReadFile(dir.path() / "out.txt") << Journal(logs);
  // The trickle goes on: a minute of it would pass the low-speed limit only then.
  intavo.Signal(SIGTERM);
  const bool ended = WaitUntil([&] { return intavo.Exited(); }, 30s);
  ASSERT_TRUE(ended) << Journal(logs);
  EXPECT_TRUE(WIFEXITED(intavo.Status()) && WEXITSTATUS(intavo.Status()) == 0) << intavo.Status();
  const std::string journal = Journal(logs);
  EXPECT_NE(journal.find("POP3: mail check stopped (POP3 server 127.0.0.1:" +
                         std::to_string(peer.Port()) + ": RETR 1 given up for the stop)"),
            std::string::npos)
      << journal;
  // The stop line comes before the program's last line.
  EXPECT_LT(journal.find("POP3: mail check stopped"),
            journal.find("Utility \"Zelk Web In Srvc\" finished..."));
  EXPECT_EQ(peer.Messages(), std::vector<std::string>{endless});
}

}  // namespace
