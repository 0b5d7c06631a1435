// Batched updates of the registry: many writes over several keys become one replacement of the
// hive file, seen whole or not at all.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::ReadFile;
using test::TempDir;
using ::testing::HasSubstr;

const std::string kKey = "SOFTWARE\\Zelk\\DBServer";
const std::string kMail = "SOFTWARE\\Zelk\\DBServer\\SMTP\\Web";

// Counts the files renamed into a folder onto one name while it lives.
class RenameCounter {
 public:
  RenameCounter(const std::string& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify");
  }
  ~RenameCounter() { ::close(fd_); }
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  int Count() {
    alignas(inotify_event) char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

// Files of this process may grow to `bytes` at most while it lives: a write beyond fails as on a
// full file system (EFBIG), also for root, whom folder rights do not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry seed(Access::ReadWrite, hive_);
    ASSERT_TRUE(seed.OpenKey(kKey, true));
    seed.WriteString("ShemaWeb", "OLD");
    seed.WriteInteger("IntervalWeb", 5);
  }

  // Writes over two keys, one of them new, in one update.
  static void WriteSettings(Registry& r) {
    ASSERT_TRUE(r.OpenKey(kKey, true));
    r.WriteString("ShemaWeb", "NEW");
    r.WriteInteger("IntervalWeb", 7);
    r.WriteInteger("TimeOutCountWeb", 3);
    r.WriteString("FolderInWeb", "/in");
    EXPECT_TRUE(r.DeleteValue("IntervalWeb"));
    r.WriteInteger("IntervalWeb", 9);
    ASSERT_TRUE(r.OpenKey(kMail, true));
    r.WriteBinaryData("SMTPLogin", std::string("\x01\x02", 2));
    r.WriteInteger("SMTPPort", 25);
  }

  TempDir dir_;
  std::string hive_ = dir_ / "HKLM.reg";
};

TEST_F(BatchTest, AnUpdateIsOneReplacementOfTheFileWithTheValuesInTheirOrder) {
  const std::string before = ReadFile(hive_);
  RenameCounter renames(dir_.string(), "HKLM.reg");
  Registry r(Access::ReadWrite, hive_);
  {
    RegistryUpdate update(r);
    WriteSettings(r);
    // Its own reads see the writes; the file does not, until the commit.
    EXPECT_EQ(r.ReadInteger("SMTPPort"), 25);
    ASSERT_TRUE(r.OpenKey(kKey, false));
    EXPECT_EQ(r.ReadString("ShemaWeb"), "NEW");
    EXPECT_EQ(ReadFile(hive_), before);
    EXPECT_EQ(renames.Count(), 0);
    update.Commit();
  }
  EXPECT_EQ(renames.Count(), 1);
  EXPECT_FALSE(r.Updating());

  const std::string text = ReadFile(hive_);
  EXPECT_THAT(text, HasSubstr("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer]\n"
                              "\"ShemaWeb\"=\"NEW\"\n"
                              "\"TimeOutCountWeb\"=dword:00000003\n"
                              "\"FolderInWeb\"=\"/in\"\n"
                              "\"IntervalWeb\"=dword:00000009\n"));
  EXPECT_THAT(text, HasSubstr("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelk\\DBServer\\SMTP\\Web]\n"
                              "\"SMTPLogin\"=hex:01,02\n"
                              "\"SMTPPort\"=dword:00000019\n"));
  // Writes after the commit are single writes again.
  ASSERT_TRUE(r.OpenKey(kKey, false));
  r.WriteInteger("IntervalWeb", 1);
  EXPECT_EQ(renames.Count(), 2);
}

TEST_F(BatchTest, ADroppedUpdateWritesNothing) {
  const std::string before = ReadFile(hive_);
  Registry r(Access::ReadWrite, hive_);
  {
    RegistryUpdate update(r);
    WriteSettings(r);
  }  // no commit
  EXPECT_EQ(ReadFile(hive_), before);
  EXPECT_FALSE(r.KeyExists(kMail));
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString("ShemaWeb"), "OLD");

  r.BeginUpdate();
  r.WriteString("ShemaWeb", "DROPPED");
  r.CancelUpdate();
  EXPECT_EQ(r.ReadString("ShemaWeb"), "OLD");
  EXPECT_EQ(ReadFile(hive_), before);

  // One update at a time, and only with write access.
  r.BeginUpdate();
  EXPECT_THROW(r.BeginUpdate(), RegistryError);
  r.CancelUpdate();
  EXPECT_THROW(r.CommitUpdate(), RegistryError);
  Registry reader(Access::Read, hive_);
  EXPECT_THROW(reader.BeginUpdate(), RegistryError);
}

TEST_F(BatchTest, WritesOfOthersDuringTheUpdateAreKept) {
  Registry r(Access::ReadWrite, hive_);
  RegistryUpdate update(r);
  ASSERT_TRUE(r.OpenKey(kKey, true));
  r.WriteString("ShemaWeb", "NEW");
  {
    Registry other(Access::ReadWrite, hive_);
    ASSERT_TRUE(other.OpenKey(kKey, false));
    other.WriteInteger("CurrentLanguageId", 9);
  }
  update.Commit();
  Registry reader(Access::Read, hive_);
  ASSERT_TRUE(reader.OpenKey(kKey, false));
  EXPECT_EQ(reader.ReadString("ShemaWeb"), "NEW");
  EXPECT_EQ(reader.ReadInteger("CurrentLanguageId"), 9);
  EXPECT_EQ(reader.ReadInteger("IntervalWeb"), 5);
}

TEST_F(BatchTest, AWriteThatFailsLeavesTheOldFileWhole) {
  const std::string before = ReadFile(hive_);
  Registry r(Access::ReadWrite, hive_);
  r.BeginUpdate();
  WriteSettings(r);
  {
    const FileSizeLimit full(before.size());
    EXPECT_THROW(r.CommitUpdate(), RegistryError);
  }
  EXPECT_EQ(ReadFile(hive_), before);
  EXPECT_FALSE(r.Updating());
  // Nothing of it stays behind: neither in the object nor as a temporary file.
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString("ShemaWeb"), "OLD");
  EXPECT_FALSE(r.KeyExists(kMail));
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
  }
  EXPECT_EQ(files, 2);  // the hive and its lock file
}

}  // namespace
}  // namespace zelk::reg
