/*
 * Implements the test helpers. TempHive wraps a hive file in the test folder in a read-write
 * registry. The clock and the two recorders keep their state under a mutex, and the recorders hand
 * back copies. RecordingSink wraps an EventRecord as an evlog::EventSink and shares ownership of
 * it, so the test keeps reading what the code under test writes. The file functions read and write
 * whole files in binary mode.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelk::test {

TempHive::TempHive(const TempDir& dir)
    : path_(dir / "HKLM.reg"), env_("ZELK_REGISTRY", dir / "HKLM.reg") {}

std::unique_ptr<reg::Registry> TempHive::Open(std::string_view key) const {
  auto registry = std::make_unique<reg::Registry>(reg::Access::ReadWrite, path_);
  // A key that cannot be opened throws instead of returning a registry with no key open.
  if (!registry->OpenKey(std::string(key), true)) throw std::runtime_error("cannot open key");
  return registry;
}

LocalTime FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::Set(LocalTime at) {
  std::lock_guard lock(mutex_);
  now_ = at;
}

void FakeClock::Advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

void EventRecord::Add(EventEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<EventEntry> EventRecord::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

namespace {

class Sink : public evlog::EventSink {
 public:
  explicit Sink(std::shared_ptr<EventRecord> record) : record_(std::move(record)) {}
  void Write(const std::string& source, evlog::EntryType type, int event_id, int category,
             const std::string& text) override {
    record_->Add({source, type, event_id, category, text});
  }

 private:
  std::shared_ptr<EventRecord> record_;
};

}  // namespace

std::unique_ptr<evlog::EventSink> RecordingSink(std::shared_ptr<EventRecord> record) {
  return std::make_unique<Sink>(std::move(record));
}

void LineRecord::Add(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> LineRecord::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LineRecord::Contains(std::string_view part) const {
  std::lock_guard lock(mutex_);
  for (const std::string& line : lines_) {
    // An empty part matches any line, so the result is true whenever at least one line was added.
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so a file that would not open and a short write
  // both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace zelk::test
