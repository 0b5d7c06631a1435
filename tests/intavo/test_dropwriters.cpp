// Packages dropped into the sharing folder by writers of other local accounts, which the service
// cannot look into: each is taken whole, and only once its writer has closed it and it has stayed
// unchanged for the quiet period, whether the move is a rename or a copy to another file system.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "import/filedrop.h"
#include "import/uIntavoMain.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;

// ---- Writers of another account.

// A local account made for the test and removed after it (only root can); the writers run as it.
class ThrowawayAccount {
 public:
  ThrowawayAccount() : name_("zelkdrop" + std::to_string(::getpid())) {
    const auto made = test::RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home",
                                        "--shell", "/usr/sbin/nologin", name_});
    if (made.status != 0) throw std::runtime_error("useradd " + name_ + ": " + made.err);
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) throw std::runtime_error("no account " + name_ + " after useradd");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~ThrowawayAccount() { test::RunProgram({"/usr/sbin/userdel", name_}); }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Who the writer is: nobody (this test's own account) or the throwaway one.
struct Identity {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// In a forked child: becomes the writer's account. Only async-signal-safe calls.
void BecomeWriter(const Identity& who) {
  if (!who.other) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) _exit(90);
}

// Another process, of the writer's account, that writes the file when told: a piece at a time
// (opened, written, closed), or opened once and held. Each call returns once the process has done
// it.
class PieceWriter {
 public:
  PieceWriter(const std::string& path, const Identity& who) {
    int orders[2], done[2];
    if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(orders[1]);
      ::close(done[0]);
      BecomeWriter(who);
      Child(path.c_str(), orders[0], done[1]);
    }
    ::close(orders[0]);
    ::close(done[1]);
    orders_ = orders[1];
    done_ = done[0];
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~PieceWriter() {
    ::close(orders_);
    ::close(done_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void Append(std::string_view bytes) { Order('a', bytes); }  // open, write, close
  void Open() { Order('o', {}); }                             // open for writing and hold
  void Write(std::string_view bytes) { Order('w', bytes); }   // through the held descriptor
  void Close() { Order('c', {}); }

 private:
  static constexpr std::size_t kMaxPiece = 4096;

  [[noreturn]] static void Child(const char* path, int orders, int done) {
    static char piece[kMaxPiece];
    int held = -1;
    for (;;) {
      char head[5];
      if (!ReadAll(orders, head, sizeof head)) _exit(0);
      std::uint32_t size;
      std::memcpy(&size, head + 1, sizeof size);
      if (size > kMaxPiece || !ReadAll(orders, piece, size)) _exit(91);
      bool ok = true;
      switch (head[0]) {
        case 'a': {
          const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          ok = fd >= 0 && ::write(fd, piece, size) == static_cast<ssize_t>(size);
          ok = ::close(fd) == 0 && ok;
          break;
        }
        case 'o':
          held = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          ok = held >= 0;
          break;
        case 'w':
          ok = ::write(held, piece, size) == static_cast<ssize_t>(size);
          break;
        case 'c':
          ok = ::close(held) == 0;
          held = -1;
          break;
      }
      const char answer = ok ? 'k' : 'e';
      if (::write(done, &answer, 1) != 1) _exit(92);
    }
  }

  static bool ReadAll(int fd, char* to, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::read(fd, to, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void Order(char op, std::string_view bytes) {
    std::string order(1, op);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    order.append(reinterpret_cast<const char*>(&size), sizeof size);
    order.append(bytes);
    ASSERT_EQ(::write(orders_, order.data(), order.size()), static_cast<ssize_t>(order.size()));
    char answer = 0;
    ASSERT_TRUE(ReadAll(done_, &answer, 1));
    ASSERT_EQ(answer, 'k') << "the writer failed at '" << op << "'";
  }

  pid_t pid_ = -1;
  int orders_ = -1;
  int done_ = -1;
};

// `cp` From To as the writer's account, beside the test; Wait returns its exit status.
class CopyRun {
 public:
  CopyRun(const std::string& from, const std::string& to, const Identity& who) {
    pid_ = ::fork();
    if (pid_ == 0) {
      BecomeWriter(who);
      const char* argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~CopyRun() { Wait(); }
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;

  // The exit status once the copy has ended, nothing while it runs.
  std::optional<int> Ended() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }
  int Wait() {
    while (!status_) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) status_ = status;
      if (got < 0 && errno != EINTR) status_ = -1;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- Where the folders lie.

// Whether both folders lie on file systems of their own, so that a move between them has to copy.
bool OnAnotherFileSystem(const std::string& one, const std::string& other) {
  struct stat a {
  }, b{};
  return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// The sharing folder of a case: beside the import folder, or on a file system of its own (a tmpfs
// that the test mounts as root, else a folder of /dev/shm when that is another file system).
class SharingPlace {
 public:
  SharingPlace(const test::TempDir& dir, bool across) {
    if (!across) {
      path_ = dir / "Sharing";
      std::filesystem::create_directory(path_);
      return;
    }
    const std::string mount = dir / "mnt";
    std::filesystem::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m") == 0) {
      mounted_ = mount;
      path_ = mount + "/Sharing";
      std::filesystem::create_directory(path_);
    } else if (OnAnotherFileSystem(dir.string(), "/dev/shm")) {
      path_ = "/dev/shm/zelk-sharing-" + std::to_string(::getpid());
      std::filesystem::create_directory(path_);
      removed_ = path_;
    }
  }
  ~SharingPlace() {
    std::error_code ignored;
    if (!removed_.empty()) std::filesystem::remove_all(removed_, ignored);
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  SharingPlace(const SharingPlace&) = delete;
  SharingPlace& operator=(const SharingPlace&) = delete;

  // Empty when no second file system can be had.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string mounted_;
  std::string removed_;
};

// The writer is of another account when the test runs as root, which alone can make one; of this
// test's own account otherwise (a process of its own all the same).
struct Case {
  const char* what;
  bool across;
};

const Case kCases[] = {
    {"one file system", false},
    {"across file systems", true},
};

// The folders of one case, the writer's identity, and the folder thread that judges the drops.
class DropCase {
 public:
  explicit DropCase(const Case& c) {
    if (::geteuid() == 0) {
      account_.emplace();
      who_ = {true, account_->uid(), account_->gid()};
    } else {
      std::cout << "[   NOTE   ] the writer is of this test's own account: another needs root\n";
    }
    // The account must reach the folders: the test's folder is its owner's only.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    sharing_place_.emplace(dir_, c.across);
    if (sharing_place_->path().empty()) {
      skipped_ = "needs a second file system (a tmpfs mounted as root, or /dev/shm)";
      return;
    }
    sharing_ = sharing_place_->path() + "/";
    if (who_.other && ::chown(sharing_.c_str(), who_.uid, who_.gid) != 0)
      throw std::runtime_error("chown " + sharing_);
    std::filesystem::create_directory(import_);
    checker_.SharingFolder = sharing_;
    checker_.ImportFolder = import_;
    checker_.OnLog = [this](const std::string& msg, bool) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(msg);
      if (msg.find(" moved to folder ") != std::string::npos) moved_at_.push_back(Now());
    };
  }

  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

  const std::string& Skipped() const { return skipped_; }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::chrono::steady_clock::time_point> MovedAt() {
    const std::lock_guard lock(mutex_);
    return moved_at_;
  }
  // What lies in a folder, by name.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_{"zelk-drop"};
  std::optional<ThrowawayAccount> account_;
  Identity who_;
  std::optional<SharingPlace> sharing_place_;
  std::string sharing_;
  std::string import_ = dir_ / "Import/";
  TCheckerSharingFolder checker_;

 private:
  std::string skipped_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> moved_at_;
};

const std::string kZip = "ZelkOCClientList_0000101_abcde20240101120000000.zip";

// A writer that delivers the zip in goes, closing it in between and pausing for almost the quiet
// period, and then keeps it open without writing for far longer: the zip stays until it has been
// closed and left alone for the quiet period, and then arrives whole. The passes run by hand on a
// clock that the test turns.
TEST(DropWritersTest, PiecesWithPausesAreTakenWholeOnlyAQuietPeriodAfterTheLastClose) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DropCase drop(c);
    if (!drop.Skipped().empty()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << drop.Skipped() << "\n";
      continue;
    }
    constexpr auto kQuiet = 30s;
    std::chrono::steady_clock::time_point now{};
    drop.checker_.QuietPeriod = kQuiet;
    drop.checker_.RetryClock = [&] { return now; };
    const std::string dropped = drop.sharing_ + kZip;
    const std::string arrived = drop.import_ + kZip;
    const auto waits = [&](const char* when) {
      drop.checker_.MoveReadyFiles();
      EXPECT_TRUE(Exists(dropped)) << when;
      EXPECT_FALSE(Exists(arrived)) << when;
    };

    drop.checker_.MoveReadyFiles();  // the watch begins
    PieceWriter writer(dropped, drop.who_);
    writer.Append("PK\3\4 first half");
    waits("just closed after the first half");
    now += kQuiet - 1ms;
    waits("a pause shorter than the quiet period");
    writer.Append(" second half");
    waits("just closed after the second half");
    now += kQuiet - 1ms;
    waits("the quiet period counts from the last close");
    writer.Open();
    writer.Write(" third part");
    waits("open, just written");
    now += 10 * kQuiet;
    waits("held open without writing, long past the quiet period");
    writer.Close();
    waits("just closed after the third part");
    now += kQuiet;
    drop.checker_.MoveReadyFiles();
    EXPECT_EQ(ReadFile(arrived), "PK\3\4 first half second half third part");
    EXPECT_TRUE(DropCase::Names(drop.sharing_).empty());
    EXPECT_EQ(DropCase::Names(drop.import_), std::vector<std::string>{kZip});
    EXPECT_EQ(drop.Lines(), std::vector<std::string>{dropped + " moved to folder " + arrived});
  }
}

// A plain `cp` of a 40 MB package by the running folder thread's watch: nothing arrives while the
// copy runs, and what arrives, a quiet period after the copy, is the whole package.
TEST(DropWritersTest, ACopyOfFortyMegabytesArrivesWholeAQuietPeriodAfterTheCopyEnded) {
  constexpr auto kQuiet = 500ms;
  test::TempDir source_dir("zelk-drop-source");
  std::filesystem::permissions(source_dir.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
  const std::string source = source_dir / "package.zip";
  {
    std::string bytes(40u << 20, '\0');
    std::uint32_t x = 2463534242u;  // xorshift: bytes that no block of the copy repeats
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x);
    }
    WriteFile(source, bytes);
    ::chmod(source.c_str(), 0644);
  }
  const std::string whole = ReadFile(source);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DropCase drop(c);
    if (!drop.Skipped().empty()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << drop.Skipped() << "\n";
      continue;
    }
    drop.checker_.QuietPeriod = kQuiet;
    drop.checker_.PassInterval = 100ms;
    const std::string dropped = drop.sharing_ + kZip;
    const std::string arrived = drop.import_ + kZip;
    // The watch stands once a first drop went through.
    drop.checker_.Start();
    WriteFile(drop.sharing_ + "ZelkOCClientList_marker.zip", "marker");
    ASSERT_TRUE(
        WaitUntil([&] { return Exists(drop.import_ + "ZelkOCClientList_marker.zip"); }, 30s));

    const auto started = DropCase::Now();
    CopyRun copy(source, dropped, drop.who_);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const bool ended = copy.Ended().has_value();
          EXPECT_FALSE(!ended && Exists(arrived)) << "taken while the copy still ran";
          return ended;
        },
        60s));
    EXPECT_EQ(copy.Wait(), 0);
    ASSERT_TRUE(WaitUntil([&] { return drop.MovedAt().size() == 2; }, 60s));
    EXPECT_GE(drop.MovedAt()[1] - started, kQuiet);
    drop.checker_.Terminate();
    drop.checker_.WaitFor();
    EXPECT_TRUE(ReadFile(arrived) == whole) << "the package arrived cut or changed";
    EXPECT_TRUE(DropCase::Names(drop.sharing_).empty());
    EXPECT_EQ(DropCase::Names(drop.import_),
              (std::vector<std::string>{kZip, "ZelkOCClientList_marker.zip"}));
  }
}

// A move across file systems while the file is still being appended to: the copy is dropped, the
// original stays for a later try, and once its writer is done the move takes all of it.
TEST(DropWritersTest, ACopyAcrossFileSystemsKeepsTheOriginalWhenItChangedMeanwhile) {
  DropCase drop(kCases[1]);
  if (!drop.Skipped().empty()) GTEST_SKIP() << drop.Skipped();
  const std::string from = drop.sharing_ + kZip;
  const std::string to = drop.import_ + kZip;
  WriteFile(from, std::string(40u << 20, 'z'));

  // The writer appends until it is told to stop, from before the move until after it.
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(stop[1]);
    const int fd = ::open(from.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) _exit(2);
    pollfd told{stop[0], POLLIN, 0};
    while (::poll(&told, 1, 0) == 0) {
      if (::write(fd, "appended", 8) != 8) _exit(3);
    }
    ::close(fd);
    _exit(0);
  }
  ::close(stop[0]);
  // The writer has begun once the file grows.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(from) > (40u << 20); }, 30s));
  EXPECT_EQ(MoveFileNew(from, to), EAGAIN);
  EXPECT_TRUE(Exists(from));
  EXPECT_TRUE(DropCase::Names(drop.import_).empty()) << "the copy or a part of it stayed";

  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_EQ(status, 0);
  const std::string whole = ReadFile(from);
  EXPECT_EQ(MoveFileNew(from, to), 0);
  EXPECT_FALSE(Exists(from));
  EXPECT_TRUE(ReadFile(to) == whole);
}

}  // namespace
}  // namespace zelk
