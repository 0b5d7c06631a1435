// Shared helpers of the import service's tests: a temp folder and registry hive per test, a clock
// the test sets, an event sink that records, and polling with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../support/env.h"
#include "../support/process.h"
#include "../support/tempdir.h"
#include "common/timefmt.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace zelk::test {

// A registry hive in the test's folder, named in ZELK_REGISTRY while the object lives.
class TempHive {
 public:
  explicit TempHive(const TempDir& dir);
  const std::string& path() const { return path_; }
  // A registry object on this hive with the key open (created when missing).
  std::unique_ptr<reg::Registry> Open(std::string_view key) const;

 private:
  std::string path_;
  ScopedEnv env_;
};

// A clock that stands where the test puts it; any thread may read it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(LocalTime at) : now_(at) {}
  LocalTime Now() const override;
  void Set(LocalTime at);
  void Advance(std::chrono::milliseconds by);

 private:
  mutable std::mutex mutex_;
  LocalTime now_;
};

struct EventEntry {
  std::string source;
  evlog::EntryType type;
  int event_id;
  int category;
  std::string text;
};

// Shared by the test and the sink it hands over.
class EventRecord {
 public:
  void Add(EventEntry entry);
  std::vector<EventEntry> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EventEntry> entries_;
};

std::unique_ptr<evlog::EventSink> RecordingSink(std::shared_ptr<EventRecord> record);

// Log lines collected from any thread.
class LineRecord {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
bool Exists(const std::string& path);

}  // namespace zelk::test
