// The event log of the services: entries with a type and an event number under a source name.
// Entries go to syslog(3) with the source as ident. When the environment variable ZELK_EVENTLOG
// names a file, they are appended there instead, one line each, so that an administrator without
// a syslog daemon, and the tests, can read them.
#pragma once

#include <memory>
#include <string>

#include "platform/thread/mutex.h"

namespace zelk::evlog {

enum class EntryType { Error = 1, Warning = 2, Information = 4 };

// Where entries end up.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Write(const std::string& source, EntryType type, int eventId, int category,
                     const std::string& text) = 0;
};

// syslog(3), or the file named by ZELK_EVENTLOG when set.
std::unique_ptr<EventSink> DefaultSink();

// An event-log writer for one source.
class EventLogger {
 public:
  explicit EventLogger(std::string source, std::unique_ptr<EventSink> sink = DefaultSink());
  void LogMessage(const std::string& text, EntryType type, int category, int eventId)
      EXCLUDES(mutex_);
  const std::string& Source() const { return source_; }

 private:
  std::string source_;
  Mutex mutex_;
  // Set once when made; what it writes to is written one entry at a time.
  std::unique_ptr<EventSink> sink_ PT_GUARDED_BY(mutex_);
};

const char* EntryTypeName(EntryType type);  // "error", "warning", "information"

}  // namespace zelk::evlog
