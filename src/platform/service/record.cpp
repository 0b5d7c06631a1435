#include "platform/service/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <sstream>

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/fd.h"

namespace zelk::svc {
namespace {

constexpr std::size_t kMaxRecord = 1024;

std::optional<EndRecord> Parse(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  EndRecord record;
  if (verb == "RUNNING") {
    record.running = true;
    if (!(in >> record.pid)) return std::nullopt;
    return record;
  }
  if (verb != "ENDED" || !(in >> record.code)) return std::nullopt;
  std::getline(in, record.reason);
  if (!record.reason.empty() && record.reason.front() == ' ') record.reason.erase(0, 1);
  return record;
}

// The service's account may put anything in place of the record: only a regular file is opened,
// without waiting and without following a link, and only its first bytes are read.
UniqueFd OpenRecord(const std::string& path) {
  try {
    return posix::OpenRegular(path, O_RDONLY | O_NOFOLLOW);
  } catch (const posix::FileError&) {
    return UniqueFd();
  }
}

std::string ReadAll(int fd, const std::string& path) {
  std::string text(kMaxRecord, '\0');
  try {
    text.resize(posix::ReadSome(fd, text.data(), text.size(), path));
  } catch (const posix::FileError&) {
    text.clear();
  }
  return text;
}

}  // namespace

std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
    if (line.size() >= kMaxRecord / 2) break;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::optional<EndRecord> ReadEndRecord(const std::string& path) {
  const UniqueFd fd = OpenRecord(path);
  if (!fd.Valid()) return std::nullopt;
  return Parse(ReadAll(fd.Get(), path));
}

void WriteEndRecord(const std::string& path, const EndRecord& record) {
  const std::string text =
      record.running ? "RUNNING " + std::to_string(record.pid) + "\n"
                     : "ENDED " + std::to_string(record.code) + " " + OneLine(record.reason) + "\n";
  try {
    posix::TempFile temp(path + ".");
    temp.Write(text);
    temp.Commit(path, 0644);
  } catch (const posix::FileError& e) {
    ThrowSystemError("write " + path, e.code().value());
  }
}

std::uint32_t SettleLastEnd(const ServicePaths& paths, const ServiceEntry& entry) {
  const UniqueFd fd = OpenRecord(paths.state);
  if (!fd.Valid()) return 0;
  auto record = Parse(ReadAll(fd.Get(), paths.state));
  if (!record) return 0;
  if (!record->running) return record->code;
  // Another client may be settling the same end: the first to hold the lock does it, the others
  // find the file replaced and read the outcome.
  // Without waiting: a record that someone holds locked is being settled, or kept locked on
  // purpose; either way this caller only reports the crash.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    return static_cast<std::uint32_t>(ErrorCode::ProcessAborted);
  }
  struct stat held {
  }, now{};
  const bool same = ::fstat(fd.Get(), &held) == 0 && ::stat(paths.state.c_str(), &now) == 0 &&
                    held.st_ino == now.st_ino && held.st_dev == now.st_dev;
  if (!same) {
    const auto settled = ReadEndRecord(paths.state);
    return settled && !settled->running ? settled->code : 0;
  }
  if (LockHolder(paths.lock) != 0) return 0;  // a new process has just taken over
  EndRecord crashed;
  crashed.code = static_cast<std::uint32_t>(ErrorCode::ProcessAborted);
  crashed.reason = ErrorText(ErrorCode::ProcessAborted);
  try {
    WriteEndRecord(paths.state, crashed);
  } catch (const ServiceError&) {
    return crashed.code;  // a caller that may not write (another user) only reads the outcome
  }
  try {
    evlog::EventLogger log(entry.name);
    log.LogMessage("The " + entry.display_name + " service terminated unexpectedly (process " +
                       std::to_string(record->pid) + ").",
                   evlog::EntryType::Error, 0, 0);
  } catch (...) {
    // The event log is a courtesy; the record above already says what happened.
  }
  return crashed.code;
}

}  // namespace zelk::svc
