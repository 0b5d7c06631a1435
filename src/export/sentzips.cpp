/*
 * Keeps the per-zip state of the export folder in one file. Each public call takes the
 * process-wide FileLock, reads the whole file into a map keyed by zip name, changes it and writes
 * the whole file back, so changes never interleave. Read keeps only "sent" records of five fields
 * and "unmatched" records of two. MoveFailed changes only the entry in memory: the caller must Put
 * it to keep it. ExportZips makes the store from the journal folder, read under JournalLock.
 */
#include "export/sentzips.h"

#include <map>
#include <utility>
#include <vector>

#include "base/number/integer.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/backoff.h"
#include "common/statefile.h"
#include "platform/thread/mutex.h"

namespace zelk {

namespace {

// The runs of the service share the file: each change is read, made and written as one step. What
// it guards is the file, which the analysis cannot name: Read and Write require it instead.
Mutex FileLock;

std::map<std::string, TExportZips::Entry> Read(const std::string& Path) REQUIRES(FileLock) {
  std::map<std::string, TExportZips::Entry> entries;
  for (const TStateRecord& r : ReadStateFile(Path)) {
    TExportZips::Entry e;
    // Records of any other shape are skipped, so a damaged line loses only that zip. A count or
    // due time that does not parse reads as 0, which makes the move due at once.
    if (r.size() == 5 && r[0] == "sent") {
      e.kind = TExportZips::Entry::Sent;
      e.address = r[2];
      e.failures = TryParseInteger<int>(r[3]).value_or(0);
      e.due = TryParseInteger<std::int64_t>(r[4]).value_or(0);
    } else if (r.size() == 2 && r[0] == "unmatched") {
      e.kind = TExportZips::Entry::Unmatched;
    } else {
      continue;
    }
    e.name = r[1];
    // A later record with the same name replaces an earlier one.
    entries[e.name] = e;
  }
  return entries;
}

void Write(const std::string& Path, const std::map<std::string, TExportZips::Entry>& Entries)
    REQUIRES(FileLock) {
  std::vector<TStateRecord> records;
  for (const auto& [name, e] : Entries) {
    if (e.kind == TExportZips::Entry::Sent) {
      records.push_back(
          {"sent", name, e.address, std::to_string(e.failures), std::to_string(e.due)});
    } else {
      records.push_back({"unmatched", name});
    }
  }
  WriteStateFile(Path, records);
}

}  // namespace

TExportZips::TExportZips(std::string Path, Clock Now)
    : path_(std::move(Path)), now_(Now ? std::move(Now) : Clock(StateClockNow)) {}

std::optional<TExportZips::Entry> TExportZips::Find(const std::string& Name) const {
  const MutexLock lock(FileLock);
  const auto entries = Read(path_);
  const auto it = entries.find(Name);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void TExportZips::Put(const Entry& E) {
  const MutexLock lock(FileLock);
  auto entries = Read(path_);
  entries[E.name] = E;
  Write(path_, entries);
}

void TExportZips::Erase(const std::string& Name) {
  const MutexLock lock(FileLock);
  auto entries = Read(path_);
  // The file is written only when something was removed, so an unknown name leaves it untouched.
  if (entries.erase(Name) != 0) Write(path_, entries);
}

void TExportZips::Retain(const std::set<std::string>& Present) {
  const MutexLock lock(FileLock);
  auto entries = Read(path_);
  if (std::erase_if(entries, [&](const auto& e) { return Present.count(e.first) == 0; }) > 0)
    Write(path_, entries);
}

std::chrono::seconds TExportZips::MoveFailed(Entry& E) const {
  // The count stops at 1000 so that it cannot overflow across endless failures.
  if (E.failures < 1000) ++E.failures;
  // The first failure happened at the send: the next pass tries again, later ones wait longer.
  const std::chrono::seconds wait = BackoffDelay(E.failures, kMoveRetryCap);
  // Example: now 1000 and a wait of 60 s give due 1060.
  E.due = now_() + wait.count();
  return wait;
}

TExportZips ExportZips() {
  std::string folder;
  {
    const MutexLock lock(JournalLock);
    folder = JournalFolder;
  }
  return TExportZips(folder + "state/" + kSentZipsFile);
}

}  // namespace zelk
