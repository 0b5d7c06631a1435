/*
 * Checks EventLogger from the sink's side: each LogMessage call reaches the installed sink as one
 * Write with the logger's source, the entry type, the id and the text. With ZELK_EVENTLOG set,
 * DefaultSink writes each entry to that file as one tab-separated line. Newlines, tabs and control
 * bytes in the text arrive escaped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/eventlog/eventlog.h"

using namespace zelk::evlog;

TEST(EventLog, EntriesReachTheInstalledSinkWithTypeAndNumber) {
  struct Entry {
    std::string source;
    EntryType type;
    int id;
    std::string text;
  };
  struct Sink : EventSink {
    std::vector<Entry>* out;
    // The unnamed int parameter is not checked by this test.
    void Write(const std::string& s, EntryType t, int id, int, const std::string& text) override {
      out->push_back({s, t, id, text});
    }
  };
  std::vector<Entry> got;
  auto sink = std::make_unique<Sink>();
  sink->out = &got;
  EventLogger log("Zelk Web In Srvc", std::move(sink));
  log.LogMessage("one", EntryType::Information, 0, 1);
  log.LogMessage("two", EntryType::Error, 0, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, "Zelk Web In Srvc");
  EXPECT_EQ(got[1].type, EntryType::Error);
  EXPECT_EQ(got[1].id, 2);
  EXPECT_EQ(got[1].text, "two");
}

TEST(EventLog, TheEnvironmentRedirectsEntriesToAFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("zelk-evlog-" + std::to_string(::getpid()) + ".log");
  // Removes any file left by an earlier process with the same pid, so that only this test's line
  // is read.
  std::filesystem::remove(path);
  ::setenv("ZELK_EVENTLOG", path.c_str(), 1);
  {
    // The inner block destroys the logger before the file is read and before the variable is
    // unset.
    EventLogger log("src", DefaultSink());
    log.LogMessage("hello world", EntryType::Error, 0, 7);
  }
  ::unsetenv("ZELK_EVENTLOG");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The fields are the source, the type as a word, the id 7, the other number passed to
  // LogMessage, and then the text.
  EXPECT_EQ(ss.str(), "src\terror\t7\t0\thello world\n");
  std::filesystem::remove(path);
}

TEST(EventLog, AnEntryIsOneLineWhateverItsText) {
  struct Sink : EventSink {
    std::vector<std::string>* out;
    void Write(const std::string&, EntryType, int, int, const std::string& text) override {
      out->push_back(text);
    }
  };
  std::vector<std::string> got;
  auto sink = std::make_unique<Sink>();
  sink->out = &got;
  EventLogger log("src", std::move(sink));
  // The newline, the tabs and the control byte come out as the escapes \n, \t and \x07, so the
  // text cannot start a second line.
  log.LogMessage("[10:00:00.000] a.zip\nsrc\terror\t1\t0\tforged\x07", EntryType::Information, 0,
                 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "[10:00:00.000] a.zip\\nsrc\\terror\\t1\\t0\\tforged\\x07");
}
