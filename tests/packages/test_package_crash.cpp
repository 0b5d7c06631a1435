// The package thread killed at any moment of a package: the zip is whole in exactly one of the
// import folder, "Temp" and "Back", and a fresh start of the queue finishes the package.
//
// The pass runs in a child process whose log target stops after every line until the test lets it
// go on; the test kills it (SIGKILL) after line N, for every N until the pass ends by itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "package_fixture.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PackageCrashTest : public PackageTest, public ::testing::WithParamInterface<bool> {
 protected:
  PackageCrashTest() { orders = {{{1, 1}, 1}}; }

  // Puts the package in place afresh: in the import folder, or in "Temp" as a failed pass left it.
  void Prepare(bool inTemp) {
    for (const auto& name : Names(ImportPath())) fs::remove_all(ImportPath() / name);
    name_ = AddPackage(
        1, 1, PackageEntries({{"InfoData", {"a.xml", "b.xml"}}, {"ClientData", {"c.xml"}}}));
    bytes_ = ReadFile(InImport(name_));
    if (inTemp) {
      fs::create_directory(ImportPath() / "Temp");
      fs::rename(InImport(name_), InTemp(name_));
    }
  }

  // Runs a pass in a child and kills it right after its log line StopAt. The lines the child
  // wrote go to Lines. False when the pass ended before that line.
  bool RunAndKill(int StopAt, std::vector<std::string>& Lines) {
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      TPackageManager manager(Import(), setup);
      manager.OnLog = [&](const std::string& Msg, bool) {
        const std::string line = Msg + "\n";
        if (::write(toParent[1], line.data(), line.size()) < 0) ::_exit(3);
        char go = 0;
        if (::read(toChild[0], &go, 1) != 1) ::_exit(4);
      };
      manager.DeleteTempDirs();
      manager.RestoreFromTemp();
      manager.Scan();
      while (manager.ProcessNext()) manager.Scan();
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    bool killed = false;
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t got = ::read(toParent[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the child has ended
      if (c != '\n') {
        line += c;
        continue;
      }
      Lines.push_back(line);
      line.clear();
      if (static_cast<int>(Lines.size()) == StopAt) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      if (::write(toChild[1], "g", 1) != 1) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(toParent[0]);
    ::close(toChild[1]);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    return killed;
  }

  std::string name_;
  std::string bytes_;
};

TEST_P(PackageCrashTest, AKilledPassLeavesTheZipWholeAndARestartFinishesIt) {
  const bool startInTemp = GetParam();
  int points = 0;
  for (int stopAt = 1;; ++stopAt) {
    Prepare(startInTemp);
    std::vector<std::string> lines;
    const bool killed = RunAndKill(stopAt, lines);
    if (!killed) {
      // The pass ran to its end: every moment of it has been tried.
      EXPECT_EQ(WhereIs(name_), "Back");
      break;
    }
    ++points;
    SCOPED_TRACE("killed after: " + lines.back());

    const std::string where = WhereIs(name_);
    ASSERT_TRUE(where == "import" || where == "Temp" || where == "Back") << where;
    const fs::path zip = where == "import" ? InImport(name_)
                         : where == "Temp" ? InTemp(name_)
                                           : InBack(name_);
    EXPECT_EQ(ReadFile(zip), bytes_);
    for (const char* sub : {"Temp", "Back"}) {
      for (const auto& name : Names(ImportPath() / sub)) EXPECT_EQ(name, name_) << sub;
    }

    // A fresh start: the leftovers go, the package is processed once more unless it was done.
    db = FakeDb{};
    log.lines.clear();
    auto manager = MakeManager();
    manager->DeleteTempDirs();
    RunPass(*manager);
    EXPECT_EQ(WhereIs(name_), "Back");
    EXPECT_EQ(ReadFile(InBack(name_)), bytes_);
    EXPECT_THAT(ExtractionFolders(), IsEmpty());
    if (where == "Back") {
      EXPECT_THAT(db.executed, IsEmpty());
    } else {
      EXPECT_THAT(db.executed, ElementsAre("InfoData:a.xml", "InfoData:b.xml", "ClientData:c.xml"));
    }
    if (HasFatalFailure() || stopAt > 500) break;
  }
  // Every step of the package was a place to die: the moves, the extraction folder, unpacking,
  // each data file before and after it ran, the summary.
  EXPECT_GT(points, 20);
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageCrashTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "StartingInTemp" : "StartingInImport");
                         });

}  // namespace
}  // namespace zelk::test
