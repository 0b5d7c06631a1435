// The durable store: a new file is built whole, a committed change survives reopening, a change
// that is not committed is gone, and whatever lies in the store's place that is not a whole store
// of ours is refused without being touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "base/posix/file.h"
#include "base/store/store.h"

namespace {

using ::testing::HasSubstr;
using zelk::store::Statement;
using zelk::store::Store;
using zelk::store::StoreError;
using zelk::store::Transaction;

const std::vector<std::string> kSchema = {
    "CREATE TABLE mail(id INTEGER PRIMARY KEY, uid TEXT NOT NULL, state TEXT NOT NULL)",
    "ALTER TABLE mail ADD COLUMN digest TEXT",
};

std::int64_t Count(Store& store) {
  Statement count = store.Prepare("SELECT count(*) FROM mail");
  EXPECT_TRUE(count.Step());
  return count.Int(0);
}

void Insert(Store& store, const std::string& uid) {
  store.Prepare("INSERT INTO mail(uid, state) VALUES(?1, ?2)").Bind(uid, "saved").Run();
}

std::string ReadBytes(const std::string& path) {
  return zelk::posix::ReadWholeFile(path);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  zelk::posix::ReplaceFile(path, bytes, 0600);
}

TEST(StoreTest, ANewStoreIsBuiltWholeAndKeepsWhatWasCommitted) {
  zelk::test::TempDir dir("zelk-store");
  const std::string path = dir / "ledger.db";
  // A build cut short by a crash leaves its file beside the store's place: it is not the store.
  WriteBytes(path + ".new", "half");
  {
    Store store = Store::Open(path, {kSchema[0]});
    EXPECT_TRUE(store.Created());
    Insert(store, "U1");
    {
      Transaction t(store);
      Insert(store, "U2");
      // goes without Commit: rolled back
    }
    Transaction t(store);
    Insert(store, "U3");
    t.Commit();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // Reopened by a program that knows one more step: only that step runs, the rows stay.
  Store store = Store::Open(path, kSchema);
  EXPECT_FALSE(store.Created());
  EXPECT_EQ(Count(store), 2);
  store.Prepare("UPDATE mail SET digest = ?1 WHERE uid = ?2")
      .Bind(std::optional<std::string>("d1"), "U3")
      .Run();
  EXPECT_EQ(store.Changes(), 1);
  Statement read = store.Prepare("SELECT uid, digest FROM mail ORDER BY id");
  std::vector<std::string> seen;
  while (read.Step()) seen.push_back(read.Text(0) + "=" + (read.IsNull(1) ? "null" : read.Text(1)));
  EXPECT_EQ(seen, (std::vector<std::string>{"U1=null", "U3=d1"}));
}

TEST(StoreTest, WhatIsNoWholeStoreOfOursIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"emptied", [](const std::string& p) { WriteBytes(p, ""); }, "holds no records"},
      {"garbage", [](const std::string& p) { WriteBytes(p, std::string(5000, 'x')); },
       "not a database"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"written by a newer program",
       [](const std::string& p) {
         Store store = Store::Open(p, kSchema);
         store.Exec("PRAGMA user_version=7");
       },
       "newer"},
      {"damaged inside",
       [](const std::string& p) {
         {
           Store store = Store::Open(p, kSchema);
           store.Exec("CREATE INDEX mail_uid ON mail(uid)");
           Transaction t(store);
           for (int i = 0; i < 2000; ++i) Insert(store, "U" + std::to_string(i));
           t.Commit();
           store.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
         }
         std::string bytes = ReadBytes(p);
         ASSERT_GT(bytes.size(), 5u * 4096);
         // Scribble over the middle of the file, where the table and its index lie.
         for (std::size_t i = 2 * 4096 + 100; i < 4 * 4096; i += 7)
           bytes[i] = static_cast<char>(i * 31);
         WriteBytes(p, bytes);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::test::TempDir dir("zelk-store");
    const std::string path = dir / "ledger.db";
    c.make(path);
    std::string before;
    if (std::filesystem::is_regular_file(path)) before = ReadBytes(path);
    try {
      Store store = Store::Open(path, kSchema);
      // Damage the check cannot see in the file's structure shows when the rows are read.
      Count(store);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(ReadBytes(path), before) << "the refused file was changed";
    }
  }
}

}  // namespace
