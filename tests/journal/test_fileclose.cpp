// A file put in place by the file layer is whole on disk only when its close succeeds: a network
// file system reports a write that failed late (NFS, on a full or lost server) at close. Such a
// close fails the commit and leaves the target as it was.
//
// A local file system never fails a close, so this program carries its own close(): the C
// library's, which reports EIO once for a file of the folder a test names, as a delayed write
// error does, after the descriptor is closed. It is this program's alone, so no other test meets
// it; the sanitizers' runtimes, found next, see every close as before.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/posix/file.h"

namespace {

// The folder whose next file closed fails (with its trailing slash), set before failNext.
char failIn[4096];
std::atomic<bool> failNext{false};
std::atomic<int> failed{0};

bool IsInFailFolder(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return std::strncmp(path, failIn, std::strlen(failIn)) == 0;
}

}  // namespace

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  const bool fail = failNext.load(std::memory_order_acquire) && IsInFailFolder(fd) &&
                    failNext.exchange(false, std::memory_order_acq_rel);
  const int result = next(fd);
  if (!fail || result != 0) return result;
  failed.fetch_add(1, std::memory_order_relaxed);
  errno = EIO;
  return -1;
}

namespace {

using namespace zelk;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

TEST(FileClose, AFailedCloseFailsTheCommitAndLeavesTheTargetAsItWas) {
  struct Case {
    const char* what;
    const char* before;  // the target's content, nullptr: no target yet
    std::function<void(const std::string& target)> put;
  } cases[] = {
      {"replacing a file", "old content",
       [](const std::string& target) { posix::ReplaceFile(target, "new content"); }},
      {"a file that must be new", nullptr,
       [](const std::string& target) {
         posix::TempFile temp(target + ".");
         temp.Write("new content");
         temp.CommitNew(target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string target = (dir.path() / "hive").string();
    if (c.before) std::ofstream(target, std::ios::binary) << c.before;
    const std::string folder = fs::canonical(dir.path()).string() + "/";
    std::strncpy(failIn, folder.c_str(), sizeof failIn - 1);
    failed = 0;
    failNext.store(true, std::memory_order_release);
    try {
      c.put(target);
      ADD_FAILURE() << "the commit succeeded";
    } catch (const posix::FileError& e) {
      EXPECT_EQ(e.step(), posix::Step::Close) << e.what();
      EXPECT_EQ(e.code().value(), EIO) << e.what();
      EXPECT_EQ(fs::path(e.path()).parent_path(), dir.path()) << e.what();
    }
    failNext = false;
    EXPECT_EQ(failed.load(), 1) << "the close was not reached";
    if (c.before) {
      EXPECT_EQ(ReadFile(target), c.before);
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"hive"}) << "a temporary file stayed";
    } else {
      EXPECT_TRUE(Names(dir.path()).empty()) << "the target or a temporary file appeared";
    }
    // Once the file system is well again the file goes in place.
    c.put(target);
    EXPECT_EQ(ReadFile(target), "new content");
  }
}

}  // namespace
