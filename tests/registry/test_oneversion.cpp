// Reading every key from one version of the hive, and a bounded wait for the hive's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::ReadFile;
using test::TempDir;

const std::string kA = "SOFTWARE\\Zelk\\A";
const std::string kB = "SOFTWARE\\Zelk\\B";

void Write(const std::string& hive, const std::string& key, const std::string& value) {
  Registry r(Access::ReadWrite, hive);
  ASSERT_TRUE(r.OpenKey(key, true));
  r.WriteString("V", value);
}

TEST(RegistryOneVersion, KeysReadAfterwardsComeFromTheVersionReadFirst) {
  TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  Write(hive, kA, "old");
  Write(hive, kB, "old");
  Registry reader(Access::ReadWrite, hive);
  reader.ReadOneVersion();
  Write(hive, kA, "new");
  Write(hive, kB, "new");
  Write(hive, "SOFTWARE\\Zelk\\C", "new");
  ASSERT_TRUE(reader.OpenKeyReadOnly(kA));
  EXPECT_EQ(reader.ReadString("V"), "old");
  ASSERT_TRUE(reader.OpenKey(kB, false));
  EXPECT_EQ(reader.ReadString("V"), "old");
  EXPECT_FALSE(reader.KeyExists("SOFTWARE\\Zelk\\C"));

  // Its own writes reach the file, keep the others' changes there and are seen by its reads.
  reader.WriteString("Own", "mine");
  EXPECT_EQ(reader.ReadString("Own"), "mine");
  EXPECT_EQ(reader.ReadString("V"), "old");
  ASSERT_TRUE(reader.OpenKey("SOFTWARE\\Zelk\\D", true));  // created in the file and the version
  EXPECT_TRUE(reader.KeyExists("SOFTWARE\\Zelk\\D"));
  Registry now(Access::Read, hive);
  ASSERT_TRUE(now.OpenKey(kB, false));
  EXPECT_EQ(now.ReadString("V"), "new");
  EXPECT_EQ(now.ReadString("Own"), "mine");
  EXPECT_TRUE(now.KeyExists("SOFTWARE\\Zelk\\C"));
  EXPECT_TRUE(now.KeyExists("SOFTWARE\\Zelk\\D"));
}

// While another process holds the lock, a write with a lock wait gives up after it with
// RegistryBusy, an open that would create a key too, and the file stays as it was.
TEST(RegistryLockWait, AWriteGivesUpAfterItsWaitAndChangesNothing) {
  TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  Write(hive, kA, "old");
  const std::string before = ReadFile(hive);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((hive + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    char byte = 1;
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::close(release[1]);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kWait{300};
  struct Case {
    const char* what;
    void (*write)(Registry&);
  } cases[] = {
      {"a value", [](Registry& r) { r.WriteString("V", "new"); }},
      {"a new key", [](Registry& r) { (void)r.OpenKey("SOFTWARE\\Zelk\\New", true); }},
      {"an update",
       [](Registry& r) {
         RegistryUpdate update(r);
         r.WriteString("V", "new");
         update.Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r(Access::ReadWrite, hive);
    r.SetLockWait(kWait);
    ASSERT_TRUE(r.OpenKey(kA, false));
    const auto begin = Clock::now();
    EXPECT_THROW(c.write(r), RegistryBusy);
    const auto waited = Clock::now() - begin;
    EXPECT_GE(waited, kWait);
    // Well short of the default wait of 10 s, which it would be without its own.
    EXPECT_LT(waited, kWait + std::chrono::seconds(5));
    EXPECT_EQ(ReadFile(hive), before);
  }
  ::close(release[1]);
  ::waitpid(holder, nullptr, 0);
  Registry free(Access::ReadWrite, hive);
  free.SetLockWait(kWait);
  ASSERT_TRUE(free.OpenKey(kA, false));
  EXPECT_NO_THROW(free.WriteString("V", "new"));
}

}  // namespace
}  // namespace zelk::reg
