// The export journal: file names, the exact bytes of a line, the move to a new day's file, and
// the dumps of export documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/uZelkCrypto.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// Replaces the real clock, so every journal time stamp and file date comes from the value last
// Set. The atomic lets writer threads read the time while the main thread holds the object.
class FakeClock : public Clock {
 public:
  LocalTime Now() const override { return LocalTime{std::chrono::milliseconds{ms_.load()}}; }
  void Set(LocalTime t) { ms_ = t.time_since_epoch().count(); }

 private:
  // Milliseconds since the LocalTime epoch.
  std::atomic<std::int64_t> ms_{0};
};

// A file that cannot be opened reads as an empty string, because the stream yields no characters.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own folder under /tmp and a clock set 100 ms before midnight of 5 March 2024.
// The journal's global state is cleared before and after each test.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zelk-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clock_.Set(MakeLocalTime(2024, 3, 5, 23, 59, 59, 900));
    // The journal state is global and would otherwise carry over from the previous test.
    Reset();
  }
  void TearDown() override {
    // The stream is closed before the folder that holds its file is removed.
    Reset();
    fs::remove_all(dir_);
  }
  static void Reset() {
    const MutexLock lock(JournalLock);
    JournalStream.reset();
    JournalFolder.clear();
    JournalTitle.clear();
    DumpPrefix.clear();
    JournalDate = LocalTime{};
  }
  // Opens the export journal in the given folder below the test's own folder.
  void Open(const std::string& sub = "logs") {
    // Kind 0 is the one that sets the folder from FolderOutWeb and the title "Zelk Web Out", as
    // the tests below expect.
    folders_.FolderOutWeb = (dir_ / sub).string();
    OpenJournal(0, folders_);
  }
  // The day's file is named title, an underscore and dd.mm.yyyy, with ".log" appended.
  fs::path File(const std::string& sub, const std::string& date) const {
    return dir_ / sub / ("Zelk Web Out_" + date + ".log");
  }
  // The journal's state, read and set under its lock as the journal's own functions do.
  static std::string Title() {
    const MutexLock lock(JournalLock);
    return JournalTitle;
  }
  static std::string Folder() {
    const MutexLock lock(JournalLock);
    return JournalFolder;
  }
  static std::string Prefix() {
    const MutexLock lock(JournalLock);
    return DumpPrefix;
  }
  static bool FileOpen() {
    const MutexLock lock(JournalLock);
    return JournalStream.has_value();
  }
  static void CloseFile() {
    const MutexLock lock(JournalLock);
    JournalStream.reset();
  }
  // Sets the folder and title directly, without the delimiter that OpenJournal adds, so callers
  // pass a trailing "/" where they need one.
  static void Place(const std::string& folder, const std::string& title) {
    const MutexLock lock(JournalLock);
    JournalFolder = folder;
    JournalTitle = title;
  }
  static void SetPrefix(const std::string& prefix) {
    const MutexLock lock(JournalLock);
    DumpPrefix = prefix;
  }

  fs::path dir_;
  TJournalFolders folders_;
  FakeClock clock_;
  // use_ is declared after clock_, so it is built after the clock and destroyed before it.
  ScopedClock use_{clock_};
};

}  // namespace

TEST(JournalFormat, FileName) {
  EXPECT_EQ(JournalFileName("/var/log/zelk/", "Zelk Web Out", MakeLocalTime(2024, 3, 5, 14, 7)),
            "/var/log/zelk/Zelk Web Out_05.03.2024.log");
  // Folder and title are joined as given, so empty ones leave only "_" and the date; the time of
  // day plays no part in the name.
  EXPECT_EQ(JournalFileName("", "", MakeLocalTime(2024, 12, 31)), "_31.12.2024.log");
}

TEST(JournalFormat, LineBytes) {
  // Milliseconds are padded to three digits: 45 is written as 045.
  const LocalTime at = MakeLocalTime(2024, 3, 5, 7, 8, 9, 45);
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"Zelk Request Data Daemon started...",
       "[07:08:09.045] Zelk Request Data Daemon started...\r\n"},
      {"Ошибка: ключ", "[07:08:09.045] \xCE\xF8\xE8\xE1\xEA\xE0: \xEA\xEB\xFE\xF7\r\n"},
      {"", "[07:08:09.045] \r\n"},
      // Control characters are shown, never written: one text is one line.
      {"two\nlines", "[07:08:09.045] two\\nlines\r\n"},
      {"a\r\nb\tc", "[07:08:09.045] a\\r\\nb\\tc\r\n"},
      {"bell\x07 nul\x01 esc\x1b[31m del\x7f",
       "[07:08:09.045] bell\\x07 nul\\x01 esc\\x1b[31m del\\x7f\r\n"},
      {"C:\\Out\\n.zip", "[07:08:09.045] C:\\Out\\n.zip\r\n"},  // backslashes as they are
      {"ё\nж", "[07:08:09.045] \xB8\\n\xE6\r\n"},
      {"中 and ё", "[07:08:09.045] ? and \xB8\r\n"},              // no Windows-1251 form
      {"bad \xFF\xC3 bytes", "[07:08:09.045] bad ?? bytes\r\n"},  // not UTF-8 at all
  };
  for (const auto& c : cases) EXPECT_EQ(JournalLine(at, c.text), c.bytes) << c.text;
}

TEST_F(Journal, OpenCreatesTheFoldersAndTheDaysFile) {
  Open("a/b/c");
  EXPECT_EQ(Title(), "Zelk Web Out");
  // The stored folder always gets a delimiter, as every release did.
  EXPECT_EQ(Folder(), (dir_ / "a/b/c").string() + "/");
  // Every missing level of a/b/c is made, and the day's file is created empty at opening.
  EXPECT_TRUE(fs::exists(File("a/b/c", "05.03.2024")));
  EXPECT_EQ(fs::file_size(File("a/b/c", "05.03.2024")), 0u);
  EXPECT_EQ(Prefix(), GetModuleFolder() + "Zelk Web Out_");
}

TEST_F(Journal, LinesGoToTheDaysFileAndRollOverAtMidnight) {
  Open();
  WriteJournal("Starting Zelk Request Data Daemon...", true);
  WriteJournal("detail", false);
  clock_.Set(MakeLocalTime(2024, 3, 5, 23, 59, 59, 999));
  // 23:59:59.999 still belongs to 5 March; the first line at 00:00:00.120 goes to the 6 March
  // file.
  WriteJournal("Перед полуночью", true);

  clock_.Set(MakeLocalTime(2024, 3, 6, 0, 0, 0, 120));
  WriteJournal("After midnight", true);

  EXPECT_EQ(ReadFile(File("logs", "05.03.2024")),
            "[23:59:59.900] Starting Zelk Request Data Daemon...\r\n"
            "[23:59:59.999] \xCF\xE5\xF0\xE5\xE4 \xEF\xEE\xEB\xF3\xED\xEE\xF7\xFC\xFE\r\n");
  EXPECT_EQ(ReadFile(File("logs", "06.03.2024")), "[00:00:00.120] After midnight\r\n");

  // A line that is not written opens no file, even on a new day.
  clock_.Set(MakeLocalTime(2024, 3, 7, 8, 0));
  WriteJournal("detail", false);
  EXPECT_FALSE(fs::exists(File("logs", "07.03.2024")));
}

TEST_F(Journal, OutsideTextCannotForgeALine) {
  Open();
  // A package named by a sender, and a database message of several lines, as callers quote them.
  WriteJournal("Package ZelkOCClientList_1\r\n[00:00:00.000] Package loaded.zip rejected", true);
  WriteJournal("Database Error. ERROR:  value too long\nDETAIL:  Key (id)=(1)\nHINT:  shorten",
               true);
  EXPECT_EQ(
      ReadFile(File("logs", "05.03.2024")),
      "[23:59:59.900] Package ZelkOCClientList_1\\r\\n[00:00:00.000] Package loaded.zip "
      "rejected\r\n"
      "[23:59:59.900] Database Error. ERROR:  value too long\\nDETAIL:  Key (id)=(1)\\nHINT:  "
      "shorten\r\n");
}

// Opening appends to an existing file for the day instead of truncating it.
TEST_F(Journal, AppendsToTheDaysExistingFile) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(File("logs", "05.03.2024"), std::ios::binary) << "[10:00:00.000] old\r\n";
  Open();
  WriteJournal("new", true);
  EXPECT_EQ(ReadFile(File("logs", "05.03.2024")), "[10:00:00.000] old\r\n[23:59:59.900] new\r\n");
}

TEST_F(Journal, OpenFailureNamesTheJournal) {
  std::ofstream(dir_ / "plain") << "a file, not a folder";
  folders_.FolderOutWeb = (dir_ / "plain" / "logs").string();
  try {
    OpenJournal(0, folders_);
    FAIL() << "no error";
  } catch (const EJournalError& e) {
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with that text.
    EXPECT_EQ(std::string(e.what()).rfind("Error. Creating journal file \"Zelk Web Out\": ", 0), 0u)
        << e.what();
  }
}

// An unknown kind leaves in place the folder and title set by Place, and the file is opened there.
TEST_F(Journal, UnknownKindKeepsFolderAndTitle) {
  Place((dir_ / "kept").string(), "Own");
  OpenJournal(7, folders_);
  EXPECT_EQ(Title(), "Own");
  EXPECT_TRUE(fs::exists(dir_ / "kept" / "Own_05.03.2024.log"));
}

TEST_F(Journal, ALineThatCannotBeWrittenIsLostAndTheNextOneTriesAgain) {
  Open();
  Place((dir_ / "gone").string() + "/", "Zelk Web Out");
  clock_.Set(MakeLocalTime(2024, 3, 6, 1, 0));
  // The write failure is swallowed and the stream stays closed, so the next line makes a fresh
  // attempt to open the file.
  WriteJournal("lost: the folder is missing", true);  // must not raise
  EXPECT_FALSE(FileOpen());

  fs::create_directories(dir_ / "gone");
  clock_.Set(MakeLocalTime(2024, 3, 6, 1, 5));
  WriteJournal("kept", true);
  EXPECT_EQ(ReadFile(File("gone", "06.03.2024")), "[01:05:00.000] kept\r\n");
}

// Before OpenJournal the folder and title are empty, so the file "_05.03.2024.log" is made
// relative to the current folder.
TEST_F(Journal, BeforeOpeningTheLineGoesToTheCurrentFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  WriteJournal("Error. Init Zelk Request Data Daemon. bad value", true);
  // Closing the stream writes out its bytes before the file is read back.
  CloseFile();
  fs::current_path(cwd);
  EXPECT_EQ(ReadFile(dir_ / "_05.03.2024.log"),
            "[23:59:59.900] Error. Init Zelk Request Data Daemon. bad value\r\n");
}

// Each line is the 15-character stamp "[23:59:59.900] ", one digit, 200 x's and a '\r'. getline
// drops the '\n', so every line must be 16 + 200 + 1 = 217 characters long. Lines of another
// length mean two writers' bytes were mixed.
TEST_F(Journal, LinesOfConcurrentWritersNeverMix) {
  Open();
  constexpr int kThreads = 4, kLines = 300;
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) WriteJournal(std::to_string(t) + payload, true);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(ReadFile(File("logs", "05.03.2024")));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), std::string("[23:59:59.900] 0").size() + payload.size() + 1) << line;
    EXPECT_EQ(line.back(), '\r');
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(Journal, DumpFileNameAndContent) {
  // A dump is named prefix + yyyy_mm_dd_hh.mm.ss.mmm + ".xml", and a second dump in the same
  // millisecond appends to the same file.
  SetPrefix((dir_ / "Zelk Web Out_").string());
  clock_.Set(MakeLocalTime(2024, 3, 5, 14, 7, 9, 123));
  DumpXmlFile("<RequestData>1</RequestData>");
  DumpXmlFile("<RequestData>2</RequestData>");  // the same millisecond: the same file
  const fs::path dump = dir_ / "Zelk Web Out_2024_03_05_14.07.09.123.xml";
  EXPECT_EQ(ReadFile(dump), "<RequestData>1</RequestData><RequestData>2</RequestData>");

  clock_.Set(MakeLocalTime(2024, 3, 5, 14, 7, 9, 124));
  DumpXmlFile(std::string("\xC0\0\xFF", 3));  // bytes as they stand, zero byte included
  EXPECT_EQ(ReadFile(dir_ / "Zelk Web Out_2024_03_05_14.07.09.124.xml"),
            std::string("\xC0\0\xFF", 3));

  clock_.Set(MakeLocalTime(2024, 3, 5, 14, 7, 10, 0));
  // Empty content still creates the dump file.
  DumpXmlFile("");
  EXPECT_TRUE(fs::exists(dir_ / "Zelk Web Out_2024_03_05_14.07.10.000.xml"));
}

TEST_F(Journal, DumpFailureRaises) {
  SetPrefix((dir_ / "missing" / "Zelk Web Out_").string());
  // A missing folder under the prefix makes the dump throw rather than skip the write.
  EXPECT_THROW(DumpXmlFile("<x/>"), std::system_error);
}
