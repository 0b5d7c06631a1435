// The file layer under the journals, the registry, the mail intake and the service database, and
// the daily file of both services' journals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../support/fileerror.h"
#include "../support/tempdir.h"
#include "base/posix/file.h"
#include "common/dailylog.h"

using namespace zelk;
using test::ExpectStep;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FileLayer : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
};

}  // namespace

TEST_F(FileLayer, AppendFileAppendsAfterOtherWriters) {
  posix::AppendFile first(Path("log"));
  posix::AppendFile second(Path("log"));
  first.Write("one\r\n");
  second.Write("two\r\n");
  first.Write(std::string(1 << 20, 'x'));  // larger than one write may take
  first.Write("");
  EXPECT_EQ(ReadFile(Path("log")), "one\r\ntwo\r\n" + std::string(1 << 20, 'x'));
  // Made with the one file mode, whatever the process's mask lets through beyond it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(Path("log")), posix::kFileMode & ~mask);
  ExpectStep([&] { posix::AppendFile file(Path("missing/log")); }, posix::Step::Open, ENOENT);
}

TEST_F(FileLayer, ReplaceFileReplacesInOneStepAndLeavesNoTemporaryFile) {
  std::ofstream(Path("hive"), std::ios::binary) << "old and longer content";
  ::chmod(Path("hive").c_str(), 0600);
  // A reader that holds the old file keeps reading the old content: the file was replaced, not
  // rewritten.
  std::ifstream reader(Path("hive"), std::ios::binary);
  posix::ReplaceFile(Path("hive"), "new", 0640);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old and longer content");
  EXPECT_EQ(ReadFile(Path("hive")), "new");
  EXPECT_EQ(ModeOf(Path("hive")), 0640u);  // the given mode, not the mask's
  posix::ReplaceFile(Path("fresh"), "");
  EXPECT_EQ(ModeOf(Path("fresh")), posix::kFileMode);

  // A folder stands at the target: nothing is replaced and no temporary file stays.
  fs::create_directory(Path("folder"));
  ExpectStep([&] { posix::ReplaceFile(Path("folder"), "x"); }, posix::Step::Rename, EISDIR);
  ExpectStep([&] { posix::ReplaceFile(Path("missing/file"), "x"); }, posix::Step::CreateTemp,
             ENOENT);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "fresh", "hive"}));
}

TEST_F(FileLayer, CommitNewRefusesAnExistingFile) {
  {
    posix::TempFile temp(Path("entry."));
    temp.Write("first");
    temp.CommitNew(Path("entry"));
  }
  {
    posix::TempFile temp(Path("entry."));
    temp.Write("second");
    ExpectStep([&] { temp.CommitNew(Path("entry")); }, posix::Step::Rename, EEXIST);
  }
  EXPECT_EQ(ReadFile(Path("entry")), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(FileLayer, ReadWholeFileReadsEveryByteAndOnlyFromAFile) {
  // More than one read takes, with NUL bytes and no final line break.
  std::string bytes(200'000, 'a');
  bytes[0] = '\0';
  bytes[65'536] = '\0';
  bytes.back() = 'z';
  std::ofstream(Path("data"), std::ios::binary) << bytes;
  EXPECT_EQ(posix::ReadWholeFile(Path("data")), bytes);
  std::ofstream(Path("empty"), std::ios::binary).flush();
  EXPECT_EQ(posix::ReadWholeFile(Path("empty")), "");

  ExpectStep([&] { posix::ReadWholeFile(Path("missing")); }, posix::Step::Open, ENOENT);
  fs::create_directory(Path("folder"));
  ExpectStep([&] { posix::ReadWholeFile(Path("folder")); }, posix::Step::Open, EISDIR);
  ExpectStep([&] { posix::ReadWholeFile("/dev/null"); }, posix::Step::Open, EINVAL);
  // A read that fails is a Read failure, not an end of file.
  const posix::UniqueFd folder(::open(Path("folder").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[16];
  ExpectStep([&] { posix::ReadSome(folder.Get(), buffer, sizeof buffer, Path("folder")); },
             posix::Step::Read, EISDIR);
}

// Every file opened by name is a regular file: a FIFO (whose open would wait for its other end), a
// device or a folder is refused at once, whichever way it is opened, with a line that says why.
TEST_F(FileLayer, EveryOpenByNameRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  struct Target {
    std::string path;
    int code;
  } targets[] = {{Path("fifo"), EINVAL}, {"/dev/null", EINVAL}, {Path("folder"), EISDIR}};
  struct Way {
    const char* what;
    std::function<void(const std::string&)> open;
  } ways[] = {
      {"OpenForReading", [](const std::string& p) { (void)posix::OpenForReading(p); }},
      {"ReadWholeFile", [](const std::string& p) { (void)posix::ReadWholeFile(p); }},
      {"AppendFile", [](const std::string& p) { posix::AppendFile file(p); }},
      {"DailyLog",
       [](const std::string& p) {
         DailyLog log([p](LocalTime) { return p; });
         log.Open(Now());
       }},
  };
  for (const Way& way : ways) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(way.what) + " " + target.path);
      try {
        way.open(target.path);
        ADD_FAILURE() << "opened";
      } catch (const posix::FileError& e) {
        EXPECT_EQ(e.step(), posix::Step::Open);
        EXPECT_EQ(e.code().value(), target.code);
        EXPECT_NE(
            std::string(e.what()).find("\"" + target.path + "\", which is not a regular file"),
            std::string::npos)
            << e.what();
      }
    }
  }
}

TEST_F(FileLayer, WriteAllReportsTheFailure) {
  posix::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ExpectStep([&] { posix::WriteAll(fd.Get(), "lost", "/dev/full"); }, posix::Step::Write, ENOSPC);
}

TEST_F(FileLayer, DailyLogMovesToTheNextDaysFileAtItsFirstLine) {
  std::vector<std::string> asked;
  DailyLog log([&](LocalTime day) {
    asked.push_back(FormatDate(day));
    return Path("log_" + FormatDate(day));
  });
  log.Append(MakeLocalTime(2024, 12, 31, 23, 59, 59, 999), "a");  // no file yet: opens one
  log.Append(MakeLocalTime(2024, 12, 31, 0, 0), "b");             // same day, earlier time
  log.Append(MakeLocalTime(2025, 1, 1, 0, 0), "c");
  EXPECT_EQ(asked, (std::vector<std::string>{"31.12.2024", "01.01.2025"}));
  EXPECT_EQ(ReadFile(Path("log_31.12.2024")), "ab");
  EXPECT_EQ(ReadFile(Path("log_01.01.2025")), "c");
  EXPECT_EQ(DayOf(log.Date()), DayOf(MakeLocalTime(2025, 1, 1)));

  // A day whose file cannot be opened leaves no file open; the next line tries again.
  fs::create_directory(Path("log_02.01.2025"));
  EXPECT_THROW(log.Append(MakeLocalTime(2025, 1, 2, 8, 0), "d"), posix::FileError);
  EXPECT_FALSE(log.Stream().has_value());
  fs::remove(Path("log_02.01.2025"));
  log.Append(MakeLocalTime(2025, 1, 2, 8, 1), "e");
  EXPECT_EQ(ReadFile(Path("log_02.01.2025")), "e");
  EXPECT_EQ(ReadFile(Path("log_01.01.2025")), "c");
}

// A reader that must not be led astray by whoever writes the folder takes a file up to its limit
// and refuses a longer one as a failed read.
TEST_F(FileLayer, ReadRegularFileTakesAFileUpToTheLimitOnly) {
  const std::size_t limit = 10'000;
  struct Case {
    std::size_t size;
    bool read;
  } cases[] = {{0, true}, {limit - 1, true}, {limit, true}, {limit + 1, false}, {1 << 24, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes(c.size, 'e');
    std::ofstream(Path("entry"), std::ios::binary | std::ios::trunc) << bytes;
    try {
      uid_t owner = 12345;
      EXPECT_EQ(posix::ReadRegularFile(Path("entry"), {limit, false}, &owner), bytes);
      EXPECT_TRUE(c.read);
      EXPECT_EQ(owner, ::geteuid());
    } catch (const posix::FileError& e) {
      EXPECT_FALSE(c.read) << e.what();
      EXPECT_EQ(e.step(), posix::Step::Read);
      EXPECT_EQ(e.code().value(), EFBIG);
      EXPECT_EQ(e.path(), Path("entry"));
    }
  }
}
