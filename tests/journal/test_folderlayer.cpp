// The folder unit of the file layer, and its one open of a device: what the services' journals,
// the registry, the service database, the package intake and the applet make, open and remove
// through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "../support/fileerror.h"
#include "../support/tempdir.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"

using namespace zelk;
using test::ExpectStep;
namespace fs = std::filesystem;

namespace {

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class FolderLayer : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string Path(const std::string& name) const { return dir_ / name; }
};

}  // namespace

TEST_F(FolderLayer, MakeFoldersMakesTheMissingLevelsAndSaysWhetherItMadeTheLast) {
  EXPECT_TRUE(posix::MakeFolders(Path("a/b//c/")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, posix::kFolderMode & ~Umask());  // as mkdir(1) makes them
  EXPECT_FALSE(posix::MakeFolders(Path("a/b/c")));
  EXPECT_FALSE(posix::MakeFolders(Path("a")));
  EXPECT_TRUE(posix::MakeFolders(Path("a/d")));

  // A file where a folder should be: the folder that could not be made is named.
  posix::ReplaceFile(Path("file"), "");
  EXPECT_EQ(ExpectStep([&] { posix::MakeFolders(Path("file")); }, posix::Step::MakeFolder, EEXIST),
            Path("file"));
  EXPECT_EQ(
      ExpectStep([&] { posix::MakeFolders(Path("file/x/y")); }, posix::Step::MakeFolder, ENOTDIR),
      Path("file/x/y"));
}

TEST_F(FolderLayer, MakeFolderMakesOneLevelOnly) {
  EXPECT_TRUE(posix::MakeFolder(Path("one")));
  EXPECT_FALSE(posix::MakeFolder(Path("one/")));
  ExpectStep([&] { posix::MakeFolder(Path("missing/two")); }, posix::Step::MakeFolder, ENOENT);
  EXPECT_FALSE(fs::exists(Path("missing")));
  posix::ReplaceFile(Path("file"), "");
  ExpectStep([&] { posix::MakeFolder(Path("file")); }, posix::Step::MakeFolder, EEXIST);
}

// The tree goes, links and all, and nothing a link points to: neither a folder outside the tree
// nor the folder a link given as the tree itself names.
TEST_F(FolderLayer, RemoveTreeRemovesLinksWithoutFollowingThem) {
  posix::MakeFolders(Path("outside/kept"));
  posix::ReplaceFile(Path("outside/kept/file"), "kept");
  posix::MakeFolders(Path("tree/a/b/c"));
  posix::ReplaceFile(Path("tree/file"), "x");
  posix::ReplaceFile(Path("tree/a/b/c/file"), "x");
  ASSERT_EQ(::mkfifo(Path("tree/a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(Path("outside"), Path("tree/a/to-outside"));
  fs::create_symlink(Path("outside/kept/file"), Path("tree/a/b/to-file"));
  fs::create_symlink(Path("gone"), Path("tree/dangling"));

  EXPECT_TRUE(posix::RemoveTree(Path("tree/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
  EXPECT_EQ(posix::ReadWholeFile(Path("outside/kept/file")), "kept");
  EXPECT_FALSE(posix::RemoveTree(Path("tree")));

  fs::create_directory_symlink(Path("outside"), Path("link"));
  EXPECT_TRUE(posix::RemoveTree(Path("link/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("link"))));
  EXPECT_EQ(posix::ReadWholeFile(Path("outside/kept/file")), "kept");

  posix::ReplaceFile(Path("file"), "");
  ExpectStep([&] { posix::RemoveTree(Path("file/x")); }, posix::Step::Remove, ENOTDIR);
  EXPECT_TRUE(posix::RemoveTree(Path("file")));  // a file alone
  EXPECT_FALSE(fs::exists(Path("file")));
}

// What cannot go is named; what went before it stays gone. Only an account that a folder's mode
// binds can see this (root removes whatever it likes).
TEST_F(FolderLayer, RemoveTreeNamesTheEntryThatCannotGo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is bound by no folder's mode";
  posix::MakeFolders(Path("tree/locked"));
  posix::ReplaceFile(Path("tree/locked/file"), "x");
  ASSERT_EQ(::chmod(Path("tree/locked").c_str(), 0500), 0);
  EXPECT_EQ(ExpectStep([&] { posix::RemoveTree(Path("tree")); }, posix::Step::Remove, EACCES),
            Path("tree/locked/file"));
  ::chmod(Path("tree/locked").c_str(), 0700);
}

// Below an open folder: only a regular file, or with O_DIRECTORY a folder, never through a link at
// the end and never waiting for a FIFO's other end.
TEST_F(FolderLayer, TryOpenAtOpensOnlyWhatWasAskedFor) {
  posix::ReplaceFile(Path("file"), "content");
  posix::MakeFolder(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("file"), Path("link-to-file"));
  fs::create_directory_symlink(Path("folder"), Path("link-to-folder"));
  const posix::UniqueFd folder = posix::OpenFolder(dir_.string());

  const struct {
    const char* name;
    int flags;
    int code;  // 0: opens
  } cases[] = {
      {"file", O_RDONLY, 0},
      {"file", O_WRONLY | O_APPEND, 0},
      {"new", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"folder", O_RDONLY | O_DIRECTORY, 0},
      {"missing", O_RDONLY, ENOENT},
      {"link-to-file", O_RDONLY, ELOOP},
      {"link-to-folder", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"fifo", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY, EINVAL},
      {"fifo", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"folder", O_RDONLY, EISDIR},
      {"file", O_RDONLY | O_DIRECTORY, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with flags " + std::to_string(c.flags));
    errno = 0;
    const posix::UniqueFd fd = posix::TryOpenAt(folder.Get(), c.name, c.flags, 0600);
    EXPECT_EQ(fd.Valid() ? 0 : errno, c.code);
    if (fd) {
      // What opened is an ordinary descriptor again: reads and writes wait as they always do.
      EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_TRUE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~Umask());
}

TEST_F(FolderLayer, OpenFolderAndOpenDeviceOpenOnlyTheirKind) {
  posix::ReplaceFile(Path("file"), "");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(posix::OpenFolder(dir_.string()));
  ExpectStep([&] { posix::OpenFolder(Path("file")); }, posix::Step::Open, ENOTDIR);
  ExpectStep([&] { posix::OpenFolder(Path("missing")); }, posix::Step::Open, ENOENT);

  const posix::UniqueFd null = posix::OpenDevice("/dev/null", O_RDWR);
  EXPECT_EQ(::write(null.Get(), "x", 1), 1);
  EXPECT_EQ(::fcntl(null.Get(), F_GETFL) & O_NONBLOCK, 0);
  // A file or a FIFO put in a device's place is refused, the FIFO without waiting for a writer.
  ExpectStep([&] { posix::OpenDevice(Path("file"), O_RDWR); }, posix::Step::Open, EINVAL);
  ExpectStep([&] { posix::OpenDevice(Path("fifo"), O_RDONLY); }, posix::Step::Open, EINVAL);
  ExpectStep([&] { posix::OpenDevice(Path("missing"), O_RDWR); }, posix::Step::Open, ENOENT);
}
