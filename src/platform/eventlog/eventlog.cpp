#include "platform/eventlog/eventlog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/codepage/visible.h"
#include "base/posix/file.h"

namespace zelk::evlog {
namespace {

class SyslogSink : public EventSink {
 public:
  void Write(const std::string& source, EntryType type, int eventId, int /*category*/,
             const std::string& text) override {
    // openlog keeps the ident pointer: it must live as long as the log is open.
    ident_ = source;
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    const int priority = type == EntryType::Error     ? LOG_ERR
                         : type == EntryType::Warning ? LOG_WARNING
                                                      : LOG_INFO;
    syslog(priority, "[%d] %s", eventId, text.c_str());
    closelog();
  }

 private:
  std::string ident_;
};

class FileSink : public EventSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  void Write(const std::string& source, EntryType type, int eventId, int category,
             const std::string& text) override {
    // One write of the whole line at the file's end: entries of several processes never mix.
    // An entry that cannot be written is lost, as with syslog.
    try {
      posix::AppendFile(path_).Write(source + '\t' + EntryTypeName(type) + '\t' +
                                     std::to_string(eventId) + '\t' + std::to_string(category) +
                                     '\t' + text + '\n');
    } catch (const posix::FileError&) {
    }
  }

 private:
  std::string path_;
};

}  // namespace

const char* EntryTypeName(EntryType type) {
  switch (type) {
    case EntryType::Error:
      return "error";
    case EntryType::Warning:
      return "warning";
    case EntryType::Information:
      return "information";
  }
  return "information";
}

std::unique_ptr<EventSink> DefaultSink() {
  const char* file = std::getenv("ZELK_EVENTLOG");
  if (file && *file) return std::make_unique<FileSink>(file);
  return std::make_unique<SyslogSink>();
}

EventLogger::EventLogger(std::string source, std::unique_ptr<EventSink> sink)
    : source_(std::move(source)), sink_(std::move(sink)) {}

void EventLogger::LogMessage(const std::string& text, EntryType type, int category, int eventId) {
  const MutexLock lock(mutex_);
  // One entry is one line in every sink, whatever outside text the entry quotes.
  if (sink_) sink_->Write(source_, type, eventId, category, cp::VisibleControls(text));
}

}  // namespace zelk::evlog
