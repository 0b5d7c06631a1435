// The export's ledger of package zips: one SQLite file in the journal folder's "state" folder
// (kExportLedgerFile), the one place that says what became of each zip the runs made. Every zip is
// recorded when it is made, with the emitent, branch and section it holds and the address it was
// made for; its state then moves only inside transactions of the store, which take the write lock
// first (BEGIN IMMEDIATE), so that overlapping runs never both mail one zip:
//
//   made ──(section committed)──> pending ──(claimed by a resend)──> sending ──> sent
//     │                              ^                                  │
//     │                              └────────(mail refused)────────────┘
//     ├──(mail accepted)──> sent      (moved into "Back", or its move tried again later)
//     └──(section rolled back, or the run that made it is gone)──> dropped (the zip is deleted)
//
// A made zip belongs to the database transaction of its section: it is mailed for the first time
// by the run that made it, and it may be resent only once its section is committed, since a
// section that is rolled back makes its rows into a new package later. A zip found in the export
// folder with no record is "unknown": said once and left; a pending one whose file left the folder
// is "gone". Records of zips that are done are kept for kKeepDoneDays, for the operator.
//
// The ledger takes over once what the text file of earlier versions (kSentZipsFile) remembered and
// leaves that file renamed (kTakenOverSuffix). A ledger that cannot be opened, read or checked is
// never reset: Open raises, and nothing is mailed until it is mended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/store.h"

namespace zelk {

inline constexpr char kExportLedgerFile[] = "dravex.db";
inline constexpr char kSentZipsFile[] = "dravex-zips.txt";
inline constexpr char kTakenOverSuffix[] = ".taken-over";
inline constexpr int kKeepDoneDays = 90;

// The ledger cannot be opened, read, checked or written; the text names the file and the cause.
class EZipLedgerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TZipState { Made, Pending, Sending, Sent, Dropped, Gone, Unknown };

// The state's name as the ledger stores it ("made", "pending", ...).
std::string_view ZipStateName(TZipState State);

struct TZipRecord {
  std::string Name;     // the zip's file name in the export folder
  std::string Emitent;  // emitent_num_owner
  std::string Filial;   // filial_num_owner
  std::string Section;  // the sections of its document ("ClientList,TRNs")
  std::string Address;  // the address it was made for
  TZipState State = TZipState::Made;
  std::string Owner;  // the run that holds it (made, sending)
  int Attempts = 0;   // resends refused so far
  std::string LastError;
  bool Moved = false;    // sent and in "Back"
  int MoveFailures = 0;  // sent, failed moves in a row
  std::int64_t MoveDue = 0;
  std::int64_t MadeAt = 0;  // seconds since the epoch
  std::int64_t ChangedAt = 0;
};

// A run's name in the ledger while it lives: the zips it holds (made, sending) carry it. A zip held
// by a run that is gone (ended, or of an earlier process) is taken back by the next resend pass.
class TZipOwner {
 public:
  TZipOwner();
  ~TZipOwner();
  TZipOwner(const TZipOwner&) = delete;
  TZipOwner& operator=(const TZipOwner&) = delete;
  const std::string& Token() const { return token_; }
  static bool Alive(const std::string& Token);

 private:
  std::string token_;
};

class TZipLedger {
 public:
  // Seconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  // What the resend pass is to do with one zip of the export folder (Take).
  enum class TAction {
    Send,     // claimed for the caller (sending): mail it, then Sent or Refused
    Move,     // sent before, its move into "Back" is due
    Drop,     // made by a run that is gone before its section was committed: delete it
    Unknown,  // no record: say so (once)
    Skip,     // nothing to do now
  };

  // Opens the ledger file Path (made when missing, with its folder), checks it and takes over the
  // text file of earlier versions beside it. Raises EZipLedgerError.
  static TZipLedger Open(const std::string& Path, Clock Now = {});
  const std::string& path() const { return store_.path(); }

  // Every method raises EZipLedgerError when the ledger cannot be read or written.

  std::optional<TZipRecord> Find(const std::string& Name);
  // Every record, by name.
  std::vector<TZipRecord> List();

  // Takes the name of a new zip for Owner, before the zip is written, so that no two runs ever
  // write one name: Stem + Type, or Stem + 1 + Type, Stem + 2 + Type... the first that neither the
  // ledger knows nor Folder (ending in "/") holds. Record (whose name and state are set here) is
  // recorded as made. Returns the name.
  std::string Reserve(const std::string& Folder, const std::string& Stem, const std::string& Type,
                      TZipRecord Record, const std::string& Owner);
  // The zip of Name was written under another name (one that came to be taken on the disk).
  void Rename(const std::string& Name, const std::string& Written);
  // The server accepted the mail of Name (made or sending); Moved: it is in "Back" already.
  void Sent(const std::string& Name, bool Moved);
  // A resend of Name (sending) was refused: pending again, with the reason.
  void Refused(const std::string& Name, const std::string& Error);
  // The move of a sent zip failed once more: counts it and returns the wait before the next try.
  std::int64_t MoveFailed(const std::string& Name);
  void MoveDone(const std::string& Name);

  // The section of Owner was committed: its made zips become pending. Returns their names.
  std::vector<std::string> Commit(const std::string& Owner);
  // Its commit failed after Commit: those zips are made again (so that RollBack drops them).
  void Uncommit(const std::vector<std::string>& Names, const std::string& Owner);
  // The section of Owner was rolled back: its made zips are dropped. Returns them (the caller
  // deletes the files and says so).
  std::vector<TZipRecord> RollBack(const std::string& Owner);

  // Decides, in one transaction, what becomes of Name, found in the export folder AgeSeconds after
  // its last change; Record: its record after the decision (none for Skip without one).
  TAction Take(const std::string& Name, std::int64_t AgeSeconds, const std::string& Owner,
               std::optional<TZipRecord>& Record);
  // Pending zips whose files are no longer in Folder (ending in "/") become gone; returns them.
  std::vector<TZipRecord> Vanished(const std::string& Folder);

  std::int64_t Now() const { return now_(); }

  // For the operator's tool: forgets Name; true when there was a record.
  bool Forget(const std::string& Name);
  // Makes a gone, dropped or unknown zip pending again for Emitent/Filial (unknown: with them and
  // Section); true when done.
  bool Retry(const std::string& Name, const std::string& Emitent, const std::string& Filial);

 private:
  TZipLedger(store::Store Store, Clock Now) : store_(std::move(Store)), now_(std::move(Now)) {}
  void TakeOver(const std::string& Old, const std::vector<TZipRecord>& Records);
  void Prune();

  store::Store store_;
  Clock now_;
};

}  // namespace zelk
