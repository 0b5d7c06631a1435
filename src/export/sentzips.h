// What the resend pass must know of the zips in the export folder beyond a run, kept across runs
// and restarts in a small file of the journal folder's "state" folder (kSentZipsFile):
// - a zip that was mailed but could not be moved into "Back": it is never mailed again; only its
//   move is tried again, at the waits of BackoffDelay (up to kMoveRetryCap), with one journal line
//   per failure;
// - a zip whose name matches no emitent (or more than one): journaled once, left, never sent.
// A zip that has left the export folder is forgotten. The file is read and replaced whole under a
// lock of the process at each change, so overlapping runs never lose each other's entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace zelk {

inline constexpr char kSentZipsFile[] = "dravex-zips.txt";

class TExportZips {
 public:
  static constexpr std::chrono::seconds kMoveRetryCap{3600};
  // Seconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  struct Entry {
    enum EKind { Sent, Unmatched } kind = Sent;
    std::string name;      // the zip's file name in the export folder
    std::string address;   // where it was mailed (Sent)
    int failures = 0;      // failed moves in a row (Sent)
    std::int64_t due = 0;  // the next move not before (Sent)
  };

  // Path: the state file.
  explicit TExportZips(std::string Path, Clock Now = {});

  // Each raises std::runtime_error when the file cannot be read or written.
  std::optional<Entry> Find(const std::string& Name) const;
  void Put(const Entry& E);
  void Erase(const std::string& Name);
  // Forgets every zip that is not among Present.
  void Retain(const std::set<std::string>& Present);

  std::int64_t Now() const { return now_(); }
  // Entry E's move failed once more: counts it and sets its next try; returns the wait.
  std::chrono::seconds MoveFailed(Entry& E) const;

 private:
  std::string path_;
  Clock now_;
};

// The service's own: the file in the folder "state" of the journal folder.
TExportZips ExportZips();

}  // namespace zelk
