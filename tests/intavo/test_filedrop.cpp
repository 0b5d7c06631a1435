#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "fixture.h"
#include "holder.h"
#include "import/filedrop.h"
#include "platform/thread/worker.h"

namespace zelk {
namespace {

using test::FileHolder;
using test::Hold;
using test::ReadFile;
using test::WriteFile;

TEST(FindFilesTest, MatchesTheMaskWithoutRegardToCaseAndSortsByName) {
  test::TempDir dir;
  for (const char* name :
       {"ZelkOCClientList_b.zip", "ZelkOCClientList_a.zip", "zelkocclientlist_c.ZIP",
        "ZelkOCClientList_.zip", "ZelkOCClientList_d.zip.part", "XZelkOCClientList_e.zip",
        "ZelkOCClientList_f.zi", ".ZelkOCClientList_g.zip.part"}) {
    WriteFile(dir / name, "");
  }
  std::filesystem::create_directory(dir / "ZelkOCClientList_dir.zip");

  EXPECT_EQ(FindFiles(dir.string() + "/", "ZelkOCClientList_*.zip"),
            (std::vector<std::string>{"ZelkOCClientList_.zip", "ZelkOCClientList_a.zip",
                                      "ZelkOCClientList_b.zip", "ZelkOCClientList_dir.zip",
                                      "zelkocclientlist_c.ZIP"}));
  EXPECT_EQ(FindFiles(dir.string(), "*_?.zip").size(), 4u);  // a, b, c and e
  EXPECT_TRUE(FindFiles(dir / "missing", "*").empty());
}

class ExclusiveTest : public ::testing::Test {
 protected:
  ExclusiveTest() { WriteFile(file_, "PK\3\4 whole zip"); }
  test::TempDir dir_;
  std::string file_ = dir_ / "ZelkOCClientList_1.zip";
};

TEST_F(ExclusiveTest, AClosedFileIsFinished) {
  EXPECT_TRUE(CanOpenExclusive(file_));
}

TEST_F(ExclusiveTest, WhatOtherProcessesDoWithTheFile) {
  const struct {
    Hold how;
    bool finished;
    const char* what;
  } cases[] = {
      {Hold::Write, false, "open for writing"},
      {Hold::ReadWrite, false, "open for reading and writing"},
      {Hold::FlockRead, false, "locked with flock"},
      {Hold::FcntlReadLock, false, "locked with a record lock"},
      {Hold::Read, true, "only read"},
  };
  for (const auto& c : cases) {
    FileHolder holder(file_, c.how);
    EXPECT_EQ(CanOpenExclusive(file_), c.finished) << c.what;
    holder.Release();
    EXPECT_TRUE(CanOpenExclusive(file_)) << c.what << ", after it let go";
  }
}

TEST_F(ExclusiveTest, AnotherNameOfTheSameFileCounts) {
  const std::string other = dir_ / "other-name";
  ASSERT_EQ(::link(file_.c_str(), other.c_str()), 0);
  FileHolder holder(other, Hold::Write);
  EXPECT_FALSE(CanOpenExclusive(file_));
}

TEST_F(ExclusiveTest, ThisProcessWritingCountsToo) {
  const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(CanOpenExclusive(file_));
  close(fd);
  EXPECT_TRUE(CanOpenExclusive(file_));
}

TEST_F(ExclusiveTest, OnlyRegularFilesThatExist) {
  std::filesystem::create_directory(dir_ / "ZelkOCClientList_dir.zip");
  EXPECT_FALSE(CanOpenExclusive(dir_ / "ZelkOCClientList_dir.zip"));
  EXPECT_FALSE(CanOpenExclusive(dir_ / "missing.zip"));
}

TEST(MoveFileTest, ReplacesAFileOfTheSameName) {
  test::TempDir dir;
  WriteFile(dir / "a.zip", "new");
  WriteFile(dir / "b.zip", "old");
  EXPECT_EQ(MoveFileReplacing(dir / "a.zip", dir / "b.zip"), 0);
  EXPECT_EQ(ReadFile(dir / "b.zip"), "new");
  EXPECT_FALSE(test::Exists(dir / "a.zip"));
  EXPECT_EQ(MoveFileReplacing(dir / "a.zip", dir / "c.zip"), ENOENT);
}

// Whether both folders exist and lie on file systems of their own, so that a move between them
// has to copy.
bool OnAnotherFileSystem(const std::string& one, const std::string& other) {
  struct stat a {
  }, b{};
  return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

TEST(MoveFileTest, AcrossFileSystemsThroughATemporaryName) {
  test::TempDir dir;
  const std::string shm = "/dev/shm";
  if (!OnAnotherFileSystem(dir.path(), shm)) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temp folder";
  }
  const std::string from = shm + "/intavo-move-" + std::to_string(getpid()) + ".zip";
  std::string content(300000, 'z');
  WriteFile(from, content);
  WriteFile(dir / "ZelkOCClientList_1.zip", "old");
  EXPECT_EQ(MoveFileReplacing(from, dir / "ZelkOCClientList_1.zip"), 0);
  EXPECT_EQ(ReadFile(dir / "ZelkOCClientList_1.zip"), content);
  EXPECT_FALSE(test::Exists(from));
  std::vector<std::string> left;  // no temporary copy stays behind
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ZelkOCClientList_1.zip"});

  // A destination folder that does not exist: nothing moves, the source stays.
  WriteFile(from, "x");
  EXPECT_EQ(MoveFileReplacing(from, dir / "missing/ZelkOCClientList_1.zip"), ENOENT);
  EXPECT_TRUE(test::Exists(from));
  std::filesystem::remove(from);
}

// A FIFO dropped under a package's name, where the move has to copy it, is refused at once: its
// open would otherwise wait for a writer that never comes, and the service's thread with it.
TEST(MoveFileTest, AFifoDroppedUnderThePackageNameIsRefusedWithoutWaiting) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string shm = "/dev/shm";
  if (!OnAnotherFileSystem(dir.path(), shm)) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temp folder";
  }
  const std::string from = shm + "/intavo-fifo-" + std::to_string(getpid()) + ".zip";
  ASSERT_EQ(::mkfifo(from.c_str(), 0600), 0);
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "MoveFileReplacing" : "MoveFileNew");
    // The move runs beside the test, so that one that waits fails the test instead of hanging it:
    // the FIFO's other end is then opened, which lets the move go on.
    std::promise<int> moved;
    std::future<int> result = moved.get_future();
    Worker mover;
    ASSERT_TRUE(mover.Start([&](std::stop_token) {
      const std::string to = dir / "ZelkOCClientList_1.zip";
      moved.set_value(replace ? MoveFileReplacing(from, to) : MoveFileNew(from, to));
    }));
    const bool returned = result.wait_for(60s) == std::future_status::ready;
    if (!returned) {
      const int writer = ::open(from.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    mover.Join();
    EXPECT_TRUE(returned) << "the move waited for the FIFO's other end";
    EXPECT_EQ(result.get(), EINVAL);
    // Nothing moved: the FIFO stays where it was dropped, and no copy or part of one is made.
    struct stat st {};
    EXPECT_TRUE(::lstat(from.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  std::filesystem::remove(from);
}

// The watch of the sharing folder, judged file by file on a clock that the test turns.
class DropWatchTest : public ::testing::Test {
 protected:
  static constexpr auto kQuiet = std::chrono::seconds(30);
  std::chrono::steady_clock::time_point now_{};
  test::TempDir dir_;
  std::string folder_ = dir_.string() + "/";
  std::string zip_ = "ZelkOCClientList_1.zip";
  std::vector<std::string> lines_;
  TDropWatch watch_{"sharing", folder_, kQuiet, [this] { return now_; }};

  bool Finished(const std::string& name) {
    watch_.Update([this](const std::string& msg, bool) { lines_.push_back(msg); });
    return watch_.Finished(name);
  }
};

// Whatever another process does with the zip after the watch began, opened or locked, holds it
// back, however long it is quiet; once it lets go the zip waits the quiet period from then.
TEST_F(DropWatchTest, AnOpenOrALockHoldsTheZipBackUntilItEnds) {
  WriteFile(folder_ + zip_, "PK\3\4 whole zip");
  {
    // Locked since before the watch began, which therefore saw no open: the lock tells.
    FileHolder locker(folder_ + zip_, Hold::FlockRead);
    EXPECT_FALSE(Finished(zip_)) << "found when the watch began";
    now_ += kQuiet;
    EXPECT_FALSE(Finished(zip_)) << "locked";
  }
  ASSERT_TRUE(Finished(zip_));
  // A close after an open for writing counts as a change, whether anything was written or not.
  const struct {
    Hold how;
    bool writes;
    const char* what;
  } cases[] = {
      {Hold::Write, true, "open for writing"},
      {Hold::ReadWrite, true, "open for reading and writing"},
      {Hold::Read, false, "open for reading"},
      {Hold::FlockRead, false, "locked with flock"},
      {Hold::FcntlReadLock, false, "locked with a record lock"},
  };
  for (const auto& c : cases) {
    FileHolder holder(folder_ + zip_, c.how);
    now_ += 5 * kQuiet;
    EXPECT_FALSE(Finished(zip_)) << c.what;
    holder.Release();
    EXPECT_EQ(Finished(zip_), !c.writes) << c.what << ", just let go";
    now_ += kQuiet;
    EXPECT_TRUE(Finished(zip_)) << c.what << ", a quiet period after it let go";
  }
  EXPECT_TRUE(lines_.empty());
}

// A zip held open for long without a change is said once, and still not taken; a zip renamed over
// it is a file of its own.
TEST_F(DropWatchTest, AZipHeldOpenLongIsJournaledOnceAndAZipRenamedOverItStartsAfresh) {
  EXPECT_FALSE(Finished(zip_));  // the watch begins
  FileHolder holder(folder_ + zip_, Hold::Write);
  EXPECT_FALSE(Finished(zip_));
  now_ += TDropWatch::kLongOpen - std::chrono::seconds(1);
  EXPECT_FALSE(Finished(zip_));
  EXPECT_TRUE(lines_.empty());
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(Finished(zip_));
  now_ += 10 * TDropWatch::kLongOpen;
  EXPECT_FALSE(Finished(zip_));
  EXPECT_EQ(lines_, std::vector<std::string>{folder_ + zip_ +
                                             " has been open for 10 minutes without a change; it "
                                             "is taken once every process has closed it (a "
                                             "restart of the service forgets the opens it has "
                                             "seen)"});

  test::TempDir outside;
  WriteFile(outside / zip_, "PK\3\4 whole");
  std::filesystem::rename(outside / zip_, folder_ + zip_);
  EXPECT_FALSE(Finished(zip_)) << "just renamed over the open one";
  now_ += kQuiet;
  EXPECT_TRUE(Finished(zip_)) << "the open one is no longer under the name";
}

// A writer that renames its file to the zip's name while it still has it open is still waited
// for; a folder removed and made anew is watched anew, and what is in it waits the quiet period.
TEST_F(DropWatchTest, ARenameKeepsTheOpenAndANewFolderStartsAfresh) {
  EXPECT_FALSE(Finished(zip_));  // the watch begins
  {
    FileHolder writer(folder_ + zip_ + ".part", Hold::Write);
    std::filesystem::rename(folder_ + zip_ + ".part", folder_ + zip_);
    EXPECT_FALSE(Finished(zip_)) << "just renamed";
    now_ += 10 * kQuiet;
    EXPECT_FALSE(Finished(zip_)) << "renamed while open";
  }
  EXPECT_FALSE(Finished(zip_)) << "just closed";
  now_ += kQuiet;
  EXPECT_TRUE(Finished(zip_));

  std::filesystem::remove_all(dir_.path());
  EXPECT_FALSE(Finished(zip_));
  std::filesystem::create_directory(dir_.path());
  WriteFile(folder_ + zip_, "PK");
  EXPECT_FALSE(Finished(zip_)) << "found in the folder made anew";
  {
    FileHolder writer(folder_ + zip_, Hold::Write);
    now_ += 10 * kQuiet;
    EXPECT_FALSE(Finished(zip_)) << "the new folder's watch sees the writer";
  }
  EXPECT_FALSE(Finished(zip_)) << "just closed";
  now_ += kQuiet;
  EXPECT_TRUE(Finished(zip_));
  const std::string folder = "Folder sharing " + folder_;
  EXPECT_THAT(lines_, ::testing::ElementsAre(
                          ::testing::StartsWith("Error: " + folder + " cannot be watched ("),
                          folder + " is watched again"));
}

// A drop ends the service's pause between two passes at once; the pass then judges the file.
TEST(FolderChangesTest, AnArrivalEndsTheWaitAtOnce) {
  using namespace std::chrono_literals;
  const std::stop_source never;
  const struct {
    const char* what;
    std::function<void(const std::string& folder, const std::string& beside)> arrive;
  } cases[] = {
      {"renamed into the folder",
       [](const std::string& folder, const std::string& beside) {
         WriteFile(beside + "/ZelkOCClientList_1.zip", "PK");
         std::filesystem::rename(beside + "/ZelkOCClientList_1.zip",
                                 folder + "/ZelkOCClientList_1.zip");
       }},
      {"written in place and closed",
       [](const std::string& folder, const std::string&) {
         WriteFile(folder + "/ZelkOCClientList_2.zip", "PK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::filesystem::create_directory(dir / "watched");
    TFolderChanges changes;
    changes.Watch(dir / "watched");
    EXPECT_FALSE(changes.Wait(10ms, never.get_token())) << "nothing arrived yet";
    c.arrive(dir / "watched", dir.string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(changes.Wait(60s, never.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(changes.Wait(10ms, never.get_token())) << "the events were read";
  }
}

TEST(FolderChangesTest, AFolderMadeAnewIsWatchedAgainAndAStopEndsTheWait) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string folder = dir / "watched";
  std::filesystem::create_directory(folder);
  TFolderChanges changes;
  changes.Watch(folder);
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  changes.Wait(10ms, std::stop_token());  // the old watch's end
  changes.Watch(folder);
  WriteFile(folder + "/ZelkOCClientList_1.zip", "PK");
  EXPECT_TRUE(changes.Wait(60s, std::stop_token()));

  // A folder that cannot be watched: the wait lasts its limit, as the scan before it did.
  TFolderChanges missing;
  missing.Watch(dir / "missing");
  EXPECT_FALSE(missing.Wait(10ms, std::stop_token()));

  // A stop asked before or during the wait ends it without a change.
  std::stop_source stopped;
  stopped.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(changes.Wait(60s, stopped.get_token()));
  Worker stopper;
  std::stop_source later;
  ASSERT_TRUE(stopper.Start([&](std::stop_token) { later.request_stop(); }));
  EXPECT_FALSE(changes.Wait(60s, later.get_token()));
  stopper.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace zelk
