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

#include "../support/filesystem.h"
#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {

using zelk::test::FileSizeLimit;
using zelk::test::RenameCounter;
namespace {

using test::ReadFile;
using test::TempDir;
using ::testing::HasSubstr;

// kMail lies under kKey and does not exist after SetUp, so its presence shows whether an update
// reached the hive.
const std::string kKey = "SOFTWARE\\Zelk\\DBServer";
const std::string kMail = "SOFTWARE\\Zelk\\DBServer\\SMTP\\Web";

class BatchTest : public ::testing::Test {
 protected:
  // Each test starts from a hive holding ShemaWeb "OLD" and IntervalWeb 5, which the checks below
  // compare against.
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
    // Deleting and writing again moves IntervalWeb to the end of its key, which is why the
    // expected text lists it after FolderInWeb.
    EXPECT_TRUE(r.DeleteValue("IntervalWeb"));
    r.WriteInteger("IntervalWeb", 9);
    ASSERT_TRUE(r.OpenKey(kMail, true));
    r.WriteBinaryData("SMTPLogin", std::string("\x01\x02", 2));
    // 25 is stored as dword:00000019, the hex form.
    r.WriteInteger("SMTPPort", 25);
  }

  TempDir dir_;
  std::string hive_ = dir_ / "HKLM.reg";
};

TEST_F(BatchTest, AnUpdateIsOneReplacementOfTheFileWithTheValuesInTheirOrder) {
  const std::string before = ReadFile(hive_);
  // Counts renames onto HKLM.reg, so each replacement of the hive file adds one.
  RenameCounter renames(dir_.string(), "HKLM.reg");
  Registry r(Access::ReadWrite, hive_);
  {
    RegistryUpdate update(r);
    WriteSettings(r);
    // Its own reads see the writes; the file does not, until the commit.
    EXPECT_EQ(r.ReadInteger("SMTPPort"), 25);
    ASSERT_TRUE(r.OpenKey(kKey, false));
    EXPECT_EQ(r.ReadString("ShemaWeb"), "NEW");
    // The writes so far exist only in the object; the file is still byte for byte what it was.
    EXPECT_EQ(ReadFile(hive_), before);
    EXPECT_EQ(renames.Count(), 0);
    update.Commit();
  }
  // All writes over both keys cost one rename, at the commit.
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
  // A plain write outside an update replaces the file by itself, so the count goes from 1 to 2.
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

  // BeginUpdate and CancelUpdate do by hand what RegistryUpdate does by scope.
  r.BeginUpdate();
  r.WriteString("ShemaWeb", "DROPPED");
  r.CancelUpdate();
  EXPECT_EQ(r.ReadString("ShemaWeb"), "OLD");
  EXPECT_EQ(ReadFile(hive_), before);

  // One update at a time, and only with write access.
  r.BeginUpdate();
  EXPECT_THROW(r.BeginUpdate(), RegistryError);
  r.CancelUpdate();
  // After a cancel no update is open, so there is nothing to commit.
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
    // Written and saved by a second object while the first one's update is still open.
    other.WriteInteger("CurrentLanguageId", 9);
  }
  // Per the checks below, the commit keeps the other object's value and the untouched IntervalWeb
  // 5 rather than overwriting them with an older snapshot.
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
    // The hive may grow no larger than it is now, and the settings make it larger, so writing the
    // new file fails; the limit is lifted at the end of this scope.
    const FileSizeLimit full(before.size());
    EXPECT_THROW(r.CommitUpdate(), RegistryError);
  }
  EXPECT_EQ(ReadFile(hive_), before);
  // A failed commit still ends the update, so a new one can be started.
  EXPECT_FALSE(r.Updating());
  // Nothing of it stays behind: neither in the object nor as a temporary file.
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.ReadString("ShemaWeb"), "OLD");
  EXPECT_FALSE(r.KeyExists(kMail));
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
  }
  // Any temporary file left by the failed write would raise the count above 2.
  EXPECT_EQ(files, 2);  // the hive and its lock file
}

}  // namespace
}  // namespace zelk::reg
