/*
 * Tests the service's daily journal file and its event-log fallback. Each LogTest builds a
 * TIntavoLog on a temporary program folder, with a fake clock fixed at 31.12.2024 14:05:09.042 and
 * a unit whose sink records event-log entries, so file names, stamps and entries can be compared
 * exactly. The tests cover where the file goes, how lines are stamped, encoded and escaped, the
 * switch to a new day's file, and lines that the file cannot take going to the event log.
 * WritesFail simulates a full disk for the span of a test, and two more tests check event-log
 * numbering and the hiding of passwords in the server setting.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/codepage/codepage.h"
#include "fixture.h"
#include "import/uIntavoMain.h"
#include "import/uParamsStorage.h"

namespace zelk {
namespace {

using evlog::EntryType;
using test::Exists;
using test::ReadFile;

// While it lives every write to a file fails, as on a full disk: the file size limit is 0 (and its
// signal ignored, so the write fails with EFBIG). The journal is a regular file, as it must be.
class WritesFail {
 public:
  // Saves the current limits first, so that the destructor can put them back exactly.
  WritesFail() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ is ignored before the limit is lowered; by default that signal ends the process on
    // the first write past the limit, whereas ignored it turns into a plain EFBIG failure of the
    // write.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 0; the hard limit stays, so that the destructor can raise the
    // soft limit again.
    const rlimit none{0, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Restores in reverse order: the limit first, so that no write can raise SIGXFSZ once the old
  // handler is back.
  ~WritesFail() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }
  // Not copyable, since each copy's destructor would restore the limits and the handler once more.
  WritesFail(const WritesFail&) = delete;
  WritesFail& operator=(const WritesFail&) = delete;

 private:
  // The limits in force before this object, put back by the destructor.
  rlimit old_{};
  // The SIGXFSZ handler in force before this object.
  sighandler_t previous_ = SIG_DFL;
};

class LogTest : public ::testing::Test {
 protected:
  // The program folder must exist, because an empty folder setting writes there and one test
  // checks that it stays empty.
  LogTest() { std::filesystem::create_directories(program_); }

  // The settings of a log with FolderWebInSrvc = Folder and WebExtendedLogs = Extended.
  static TParamsStorage LogSettings(const std::string& Folder, bool Extended) {
    // Every other setting keeps its default.
    TParamsStorage settings;
    settings.FolderWebInSrvc = Folder;
    settings.WebExtendedLogs = Extended;
    return settings;
  }

  std::string FileOf(const std::string& folder, LocalTime day) const {
    return TIntavoLog::LogFileName(folder, day);
  }

  test::TempDir dir_;
  std::string program_ = dir_ / "bin/";
  // Shared, so that both the sink and the test read the same entries, including those recorded
  // after a unit has ended.
  std::shared_ptr<test::EventRecord> events_ = std::make_shared<test::EventRecord>();
  // Declared after events_, which its sink uses. Building it records the Init entry, which is why
  // an untouched log still has one entry.
  TIntavoUnit unit_{test::RecordingSink(events_)};
  // Fixes the file name at "_31.12.2024" and each stamp at "[14:05:09.042]".
  test::FakeClock clock_{MakeLocalTime(2024, 12, 31, 14, 5, 9, 42)};
  // Declared after clock_, so it is built after that clock and torn down before it.
  ScopedClock scoped_clock_{clock_};
};

TEST_F(LogTest, EmptyFolderSettingWritesInTheProgramFolder) {
  TIntavoLog log(program_);
  log.OpenLog();
  // An empty message still makes a line: the stamp, one space and CR LF.
  log.WriteLog("", true);
  log.WriteLog("Utility started", true);
  const std::string file = program_ + "Zelk Web In Srvc_31.12.2024.log";
  EXPECT_EQ(ReadFile(file), "[14:05:09.042] \r\n[14:05:09.042] Utility started\r\n");
}

TEST_F(LogTest, FolderSettingIsCreatedWithItsParentsAndNamesTheFile) {
  TIntavoLog log(program_);
  // Neither "Logs" nor "Import" exists yet, so OpenLog has to make the whole path.
  log.UseSettings(LogSettings(dir_ / "Logs/Import", false));
  log.OpenLog();
  log.WriteLog("Текст – с тире", true);
  const std::string file = dir_ / "Logs/Import/Zelk Web In Srvc_31.12.2024.log";
  ASSERT_TRUE(Exists(file));
  // Windows-1251 bytes; the dash has a Windows-1251 form, a character without one becomes "?".
  EXPECT_EQ(ReadFile(file), "[14:05:09.042] " + cp::Utf8ToCp1251("Текст – с тире") + "\r\n");
  log.WriteLog("日本", true);
  // Each of the two characters has no Windows-1251 form and becomes one "?".
  EXPECT_NE(ReadFile(file).find("] ??\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(program_ + "Zelk Web In Srvc_31.12.2024.log"));
}

TEST_F(LogTest, AnExistingFileOfTheDayIsAppendedTo) {
  // The day's file already exists, so it must be appended to and not cut to nothing.
  test::WriteFile(program_ + "Zelk Web In Srvc_31.12.2024.log", "old line\r\n");
  TIntavoLog log(program_);
  log.OpenLog();
  log.WriteLog("new line", true);
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log"),
            "old line\r\n[14:05:09.042] new line\r\n");
}

TEST_F(LogTest, DetailLinesOnlyWithExtendedLogs) {
  TIntavoLog log(program_);
  log.OpenLog();
  // A line with false as its second argument is dropped while extended logs are off; the later
  // UseSettings changes this on a log that is already open.
  log.WriteLog("detail 1", false);
  log.UseSettings(LogSettings("", true));
  log.WriteLog("detail 2", false);
  log.LogError("broken");
  const std::string text = ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log");
  EXPECT_EQ(text.find("detail 1"), std::string::npos);
  EXPECT_NE(text.find("] detail 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("] Error: broken\r\n"), std::string::npos);
}

TEST_F(LogTest, NothingIsWrittenBeforeTheLogIsOpen) {
  TIntavoLog log(program_);
  // Before OpenLog a line goes neither to a file nor to the event log.
  log.WriteLog("too early", true);
  EXPECT_TRUE(std::filesystem::is_empty(program_));
  EXPECT_TRUE(events_->Entries().size() == 1);  // only the Init entry
}

TEST_F(LogTest, TheFirstLineOfANewDayOpensThatDaysFile) {
  // 100 ms before midnight. The next line, stamped 00:00:00.100, is the first of 1.1.2025 and must
  // open that day's file.
  clock_.Set(MakeLocalTime(2024, 12, 31, 23, 59, 59, 900));
  TIntavoLog log(program_);
  log.OpenLog();
  log.WriteLog("before midnight", true);
  clock_.Set(MakeLocalTime(2025, 1, 1, 0, 0, 0, 100));
  log.WriteLog("after midnight", true);
  log.WriteLog("later", true);
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log"),
            "[23:59:59.900] before midnight\r\n");
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_01.01.2025.log"),
            "[00:00:00.100] after midnight\r\n[00:00:00.100] later\r\n");
  // LogDate follows the switch to the new day.
  EXPECT_EQ(DayOf(log.LogDate()), DayOf(MakeLocalTime(2025, 1, 1)));
}

TEST_F(LogTest, ALineThatCannotBeWrittenGoesToTheEventLog) {
  // Lives for the whole test, so OpenLog succeeds (creating an empty file writes no bytes) but
  // every line fails with EFBIG.
  const WritesFail full;
  TIntavoLog log(program_);
  log.OpenLog();
  log.WriteLog("lost line", true);
  log.WriteLog("another", true);

  const auto entries = events_->Entries();
  // The Init entry plus one entry per lost line.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "Utility \"Zelk Web In Srvc\" Init...");
  for (int i : {1, 2}) {
    EXPECT_EQ(entries[i].source, "Zelk Web In Srvc");
    EXPECT_EQ(entries[i].type, EntryType::Information);
    // The number that follows the Init entry's, not increased by these entries.
    EXPECT_EQ(entries[i].event_id, entries[0].event_id + 1);
  }
  EXPECT_EQ(entries[1].text, "[14:05:09.042] lost line");
  EXPECT_EQ(entries[2].text, "[14:05:09.042] another");
}

TEST_F(LogTest, OutsideTextCannotForgeALineInTheLogOrTheEventLog) {
  // Holds a line feed that could start a forged line, and a BEL control character; both must
  // appear escaped, as in shown.
  const std::string name = "ZelkOCClientList_1.zip\n[00:00:00.000] Package done\x07";
  const std::string shown = "ZelkOCClientList_1.zip\\n[00:00:00.000] Package done\\x07";
  TIntavoLog log(program_);
  log.OpenLog();
  log.WriteLog("Package " + name, true);
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log"),
            "[14:05:09.042] Package " + shown + "\r\n");

  // The same text when the file cannot take it: one event-log entry, shown the same way.
  std::filesystem::remove(program_ + "Zelk Web In Srvc_31.12.2024.log");
  // Made after the removal, so OpenLog creates a new empty file and only the line's write fails.
  const WritesFail failing;
  TIntavoLog full(program_);
  full.OpenLog();
  full.WriteLog("Package " + name, true);
  // The Init entry and a single entry: the text was not split at its line feed.
  ASSERT_EQ(events_->Entries().size(), 2u);
  EXPECT_EQ(events_->Entries()[1].text, "[14:05:09.042] Package " + shown);
}

TEST_F(LogTest, AZipNamedWithALineBreakForgesNoLine) {
  // From outside: a sender drops a package whose name holds a line break and a forged time stamp.
  const std::string sharing = dir_ / "Sharing/";
  const std::string import = dir_ / "Import/";
  std::filesystem::create_directories(sharing);
  std::filesystem::create_directories(import);
  // The CR LF inside the file name is what has to be escaped when the name is logged.
  const std::string name = "ZelkOCClientList_1\r\n[00:00:00.000] Utility finished.zip";
  test::WriteFile(sharing + name, "zip");
  TIntavoLog log(program_);
  log.OpenLog();
  TCheckerSharingFolder checker;
  checker.SharingFolder = sharing;
  checker.ImportFolder = import;
  checker.QuietPeriod = std::chrono::milliseconds(0);  // taken at the first pass
  // Sends the checker's messages through the same log, so that its line about the move is escaped
  // like any other.
  checker.OnLog = [&](const std::string& msg, bool always) { log.WriteLog(msg, always); };
  checker.MoveReadyFiles();

  ASSERT_TRUE(Exists(import + name));
  const std::string shown = "ZelkOCClientList_1\\r\\n[00:00:00.000] Utility finished.zip";
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log"),
            "[14:05:09.042] " + sharing + shown + " moved to folder " + import + shown + "\r\n");
}

TEST_F(LogTest, AFailedRollOverFallsBackAndIsRetriedAtTheNextLine) {
  TIntavoLog log(program_);
  log.OpenLog();
  // The new day's file cannot be opened: a folder has its name.
  const std::string next = program_ + "Zelk Web In Srvc_01.01.2025.log";
  // A folder under the new day's file name makes opening that file fail.
  std::filesystem::create_directory(next);
  clock_.Set(MakeLocalTime(2025, 1, 1, 0, 0, 1));
  log.WriteLog("first of the day", true);
  // The Init entry plus the line that went to the event log.
  ASSERT_EQ(events_->Entries().size(), 2u);
  EXPECT_EQ(events_->Entries()[1].text, "[00:00:01.000] first of the day");

  // Once the obstacle is gone the log goes on in the day's file.
  std::filesystem::remove(next);
  // The next line tries to open the day's file again, succeeds, and adds nothing to the event log.
  log.WriteLog("second of the day", true);
  EXPECT_EQ(ReadFile(next), "[00:00:01.000] second of the day\r\n");
  EXPECT_EQ(events_->Entries().size(), 2u);
  // The old file saw nothing of the new day.
  EXPECT_EQ(ReadFile(program_ + "Zelk Web In Srvc_31.12.2024.log"), "");
}

TEST_F(LogTest, OpenLogFailureNamesTheCause) {
  // A plain file where a folder is needed, so "plain/Logs" cannot be created.
  test::WriteFile(dir_ / "plain", "");
  TIntavoLog log(program_);
  log.UseSettings(LogSettings(dir_ / "plain/Logs", false));  // below a file: cannot be made
  try {
    log.OpenLog();
    FAIL() << "OpenLog did not raise";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Error. Creating journal file. ", 0), 0u) << e.what();
  }
  // After the failed OpenLog the log is still closed, so the line is dropped and the event log
  // gets nothing.
  log.WriteLog("nowhere", true);  // not open: dropped
  EXPECT_EQ(events_->Entries().size(), 1u);
}

// With base the Init entry's number, the table works out as follows: the first error raises the
// number to base+1; the information line shows base+2, the next number, without taking it; the
// second error then takes base+2; UnInit shows base+3.
TEST(EventLogTest, InitUnInitAndNumberedErrors) {
  auto events = std::make_shared<test::EventRecord>();
  {
    TIntavoUnit unit(test::RecordingSink(events));
    WriteEventLog("first error");
    WriteEventLogInfo("a line");
    WriteEventLog("second error");
  }
  // The unit was destroyed at the end of the block, so there is no sink to write to.
  WriteEventLog("after the end");  // no event log any more: nothing

  const auto entries = events->Entries();
  ASSERT_EQ(entries.size(), 5u);
  const struct {
    EntryType type;
    int id;
    const char* text;
  } expected[] = {
      {EntryType::Information, 0, "Utility \"Zelk Web In Srvc\" Init..."},
      {EntryType::Error, 1, "first error"},
      {EntryType::Information, 2, "a line"},
      {EntryType::Error, 2, "second error"},
      {EntryType::Information, 3, "Utility \"Zelk Web In Srvc\" UnInit..."},
  };
  // The number is process-wide: 1 in a process of its own, later when other tests ran before.
  const int base = entries[0].event_id;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, "Zelk Web In Srvc");
    EXPECT_EQ(entries[i].type, expected[i].type) << i;
    EXPECT_EQ(entries[i].event_id, base + expected[i].id) << i;
    EXPECT_EQ(entries[i].category, 0);
    EXPECT_EQ(entries[i].text, expected[i].text) << i;
  }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Password values are masked in key=value settings, whether quoted (with escaped quotes and
// backslashes) or with spaces around "=", and also in URLs, both in the user part and in the
// query. Settings without a password come back as they were.
TEST(ServerForLogTest, PasswordsInTheServerSettingAreNotShown) {
  const struct {
    const char* server;
    const char* shown;
  } cases[] = {
      {"host=127.0.0.1 port=5432 dbname=web", "host=127.0.0.1 port=5432 dbname=web"},
      {"host=db password=s3cret dbname=web", "host=db password=*** dbname=web"},
      {"host=db password = 'it\\'s \\\\ x' dbname=web", "host=db password = *** dbname=web"},
      {"password='a b'", "password=***"},
      {"webdb", "webdb"},  // a service name
      {"postgresql://user:s3cret@db:5432/web", "postgresql://user:***@db:5432/web"},
      {"postgres://user@db/web?password=s3cret&sslmode=require",
       "postgres://user@db/web?password=***&sslmode=require"},
      {"postgresql://db/web", "postgresql://db/web"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerForLog(c.server), c.shown) << c.server;
}

}  // namespace
}  // namespace zelk
