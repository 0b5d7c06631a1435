/*
 * Keeps a ledger of export zips in a store file, one row per zip name, with its state, the run
 * that owns it, its send attempts and the retries of moving it after sending. A run reserves a
 * free name (made), then commits its section (pending) or rolls it back (dropped). For each file
 * of the export folder, Take claims it for sending, moving or dropping, and Sent, Refused,
 * MoveFailed and MoveDone record the outcome; Vanished handles rows whose file has left the
 * folder. An owner is the token of a run live in this process, so a row whose owner token is no
 * longer alive counts as abandoned. Every change runs in one transaction and surfaces store
 * failures as EZipLedgerError; Open builds the file, takes over the older text file once, and
 * prunes old finished rows.
 */
#include "export/zipledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"
#include "platform/thread/mutex.h"

namespace zelk {

namespace {

// Version 1 of the ledger. A state is one of ZipStateName's; text fields are never NULL.
const std::vector<std::string> kSchema = {
    "CREATE TABLE zips ("
    "  name TEXT PRIMARY KEY,"
    "  emitent TEXT NOT NULL DEFAULT '',"
    "  filial TEXT NOT NULL DEFAULT '',"
    "  section TEXT NOT NULL DEFAULT '',"
    "  address TEXT NOT NULL DEFAULT '',"
    "  state TEXT NOT NULL CHECK (state IN"
    "    ('made','pending','sending','sent','dropped','gone','unknown')),"
    "  owner TEXT NOT NULL DEFAULT '',"
    "  attempts INTEGER NOT NULL DEFAULT 0,"
    "  last_error TEXT NOT NULL DEFAULT '',"
    "  moved INTEGER NOT NULL DEFAULT 0,"
    "  move_failures INTEGER NOT NULL DEFAULT 0,"
    "  move_due INTEGER NOT NULL DEFAULT 0,"
    "  made_at INTEGER NOT NULL,"
    "  changed_at INTEGER NOT NULL);"
    "CREATE INDEX zips_state ON zips(state, owner);",
};

// The column order RecordOf reads by position: every SELECT that feeds RecordOf lists exactly
// these, so a new column goes here and into RecordOf together.
constexpr char kColumns[] =
    "name, emitent, filial, section, address, state, owner, attempts, last_error, moved, "
    "move_failures, move_due, made_at, changed_at";

// A failed move waits 2 s, doubling, at most an hour; the first failure is tried at the next pass.
constexpr std::int64_t kMoveRetryCap = 3600;
// A zip without a record younger than this may be one whose record is being written.
constexpr std::int64_t kUnknownAfter = 60;
// The text file of earlier versions is read up to this size.
constexpr std::size_t kMaxOldFileBytes = std::size_t{4} << 20;

// Wall-clock seconds since the epoch, the default clock of Open; made_at, changed_at and move_due
// are all in these units, so a clock passed to Open must use the same scale.
std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Maps a stored state text back to its enum by trying each value through ZipStateName; a text that
// matches none reads as Unknown.
TZipState StateOf(const std::string& Name) {
  for (TZipState s : {TZipState::Made, TZipState::Pending, TZipState::Sending, TZipState::Sent,
                      TZipState::Dropped, TZipState::Gone, TZipState::Unknown})
    if (ZipStateName(s) == Name) return s;
  return TZipState::Unknown;
}

// Builds a record by position from a row selected with kColumns; moved is true for any nonzero
// value.
TZipRecord RecordOf(const store::Statement& Row) {
  TZipRecord r;
  r.Name = Row.Text(0);
  r.Emitent = Row.Text(1);
  r.Filial = Row.Text(2);
  r.Section = Row.Text(3);
  r.Address = Row.Text(4);
  r.State = StateOf(Row.Text(5));
  r.Owner = Row.Text(6);
  r.Attempts = static_cast<int>(Row.Int(7));
  r.LastError = Row.Text(8);
  r.Moved = Row.Int(9) != 0;
  r.MoveFailures = static_cast<int>(Row.Int(10));
  r.MoveDue = Row.Int(11);
  r.MadeAt = Row.Int(12);
  r.ChangedAt = Row.Int(13);
  return r;
}

// The runs of this process that live, by token. What it guards is named.
Mutex OwnersLock;
// A function-local set, so it is built on first use whatever the order of static initialisation;
// callers hold OwnersLock.
std::set<std::string>& LiveOwners() REQUIRES(OwnersLock) {
  static std::set<std::string> owners;
  return owners;
}

// Opening (and on the first run, building) the file is one step in this process: the main and
// the urgent run may start together. What it guards is the file, which the analysis cannot name.
Mutex OpenLock;

// Runs Body in one transaction of Store, with every store failure as EZipLedgerError.
template <class F>
auto InTransaction(store::Store& Store, F Body) {
  // Commit is reached only when Body returns, so a throw from Body never commits; an
  // EZipLedgerError thrown inside Body passes through unchanged, only store errors are converted.
  try {
    store::Transaction t(Store);
    // The void branch lets mutators and value-returning queries share one wrapper; for a non-void
    // Body the result is taken before Commit, so a failing commit still throws instead of
    // returning it.
    if constexpr (std::is_void_v<decltype(Body())>) {
      Body();
      t.Commit();
    } else {
      auto result = Body();
      t.Commit();
      return result;
    }
  } catch (const store::StoreError& e) {
    throw EZipLedgerError(e.what());
  }
}

}  // namespace

// These texts are the schema's CHECK list; a value outside the enum falls through to the trailing
// return.
std::string_view ZipStateName(TZipState State) {
  switch (State) {
    case TZipState::Made:
      return "made";
    case TZipState::Pending:
      return "pending";
    case TZipState::Sending:
      return "sending";
    case TZipState::Sent:
      return "sent";
    case TZipState::Dropped:
      return "dropped";
    case TZipState::Gone:
      return "gone";
    case TZipState::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Each owner gets a token unique within the process: the process prefix is computed once and the
// counter numbers owners in construction order, giving for example "<pid>.<start>/1", then
// ".../2". Registering it makes Alive true until the destructor runs.
TZipOwner::TZipOwner() {
  // The process's start (pid and the moment) tells a run of this process from one of an earlier
  // process with the same number.
  static const std::string process =
      std::to_string(::getpid()) + "." +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Atomic, so owners constructed on different threads never get the same number.
  static std::atomic<std::uint64_t> next{0};
  token_ = process + "/" + std::to_string(++next);
  const MutexLock lock(OwnersLock);
  LiveOwners().insert(token_);
}

// Once the owner is destroyed, Take treats its rows still in made or sending as abandoned.
TZipOwner::~TZipOwner() {
  const MutexLock lock(OwnersLock);
  LiveOwners().erase(token_);
}

// True only for owners of this process still in scope; a token written by an earlier process is
// never in the set, so its rows count as abandoned.
bool TZipOwner::Alive(const std::string& Token) {
  const MutexLock lock(OwnersLock);
  return LiveOwners().count(Token) != 0;
}

// The text file of earlier versions: a line a zip, tab-separated: "sent", name, address, failed
// moves, next move; or "unmatched", name. None when there is no such file. A file that cannot be
// read, or holds a line that is neither, is not taken over: the ledger refuses to open (and is
// not even made), since what that file knew would be lost.
namespace {

// Returns nullopt only when the file does not exist; any other failure throws so that Open refuses
// the ledger. lstat makes a symbolic link count as not regular, so it is refused.
std::optional<std::vector<TZipRecord>> ReadOldFile(const std::string& Old) {
  struct stat st {};
  if (::lstat(Old.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EZipLedgerError(Old + ": cannot be taken over: " + std::strerror(errno));
  }
  // The size bound (4 MiB) limits what is read into memory before parsing.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxOldFileBytes)
    throw EZipLedgerError(Old + ": cannot be taken over: not a regular file of at most " +
                          std::to_string(kMaxOldFileBytes) + " bytes");
  std::string text;
  try {
    text = posix::ReadWholeFile(Old);
  } catch (const posix::FileError& e) {
    throw EZipLedgerError(Old + ": cannot be taken over: " + e.what());
  }
  std::vector<TZipRecord> records;
  std::size_t start = 0;
  int lineNo = 0;
  // Splits on newlines; a last line without a newline still counts, and empty lines are skipped
  // but still numbered, so lineNo in an error matches the line in the file.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    std::vector<std::string> f;
    // Splits on tabs keeping empty fields: "sent\ta\t\t0\t5" gives five fields with an empty
    // address.
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    TZipRecord r;
    const auto number = [](const std::string& s) { return TryParseInteger<std::int64_t>(s); };
    // A sent line needs a name and two integer fields, while its address may be empty; an
    // unmatched line becomes an Unknown record without address.
    if (f.size() == 5 && f[0] == "sent" && !f[1].empty() && number(f[3]) && number(f[4])) {
      r.State = TZipState::Sent;
      r.Address = f[2];
      r.MoveFailures = static_cast<int>(*number(f[3]));
      r.MoveDue = *number(f[4]);
    } else if (f.size() == 2 && f[0] == "unmatched" && !f[1].empty()) {
      r.State = TZipState::Unknown;
    } else {
      throw EZipLedgerError(Old + ": cannot be taken over: line " + std::to_string(lineNo) +
                            " is not a record of it");
    }
    // The name is the second field in both shapes.
    r.Name = f[1];
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

// Its records come in once (a record the ledger has already wins), then the file is renamed, so
// that it is never read again.
void TZipLedger::TakeOver(const std::string& Old, const std::vector<TZipRecord>& Records) {
  // All records get one timestamp and a note naming the old file as last_error; INSERT OR IGNORE
  // leaves a name the ledger already has untouched.
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store::Statement insert = store_.Prepare(
        "INSERT OR IGNORE INTO zips (name, address, state, move_failures, move_due, made_at, "
        "changed_at, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)");
    for (const TZipRecord& r : Records) {
      insert
          .Bind(r.Name, r.Address, ZipStateName(r.State), r.MoveFailures, r.MoveDue, now,
                std::string("taken over from ") + kSentZipsFile)
          .Run();
    }
  });
  // The rename comes after the commit: if it fails, the records are already in, and a later Open
  // reads the file again, where INSERT OR IGNORE skips every name already present.
  if (::rename(Old.c_str(), (Old + kTakenOverSuffix).c_str()) != 0)
    throw EZipLedgerError(Old + ": taken over, but cannot be renamed: " + std::strerror(errno));
}

// An empty Now falls back to the system clock; OpenLock serialises the whole open within the
// process, folder creation and takeover included.
TZipLedger TZipLedger::Open(const std::string& Path, Clock Now) {
  if (!Now) Now = SystemNow;
  const MutexLock lock(OpenLock);
  // The parent folder is made (mode 0700) only when Path has a slash past its first character, so
  // a bare name or a path such as "/x.db" skips it.
  if (const auto slash = Path.rfind('/'); slash != std::string::npos && slash > 0) {
    try {
      posix::MakeFolder(Path.substr(0, slash), 0700);
    } catch (const posix::FileError& e) {
      throw EZipLedgerError(Path + ": " + e.what());
    }
  }
  // The old text file is looked for beside the ledger file, or in the current folder when Path has
  // no slash.
  const auto slash = Path.rfind('/');
  const std::string old =
      (slash == std::string::npos ? std::string() : Path.substr(0, slash + 1)) + kSentZipsFile;
  // Read before the store is opened, so an old file that cannot be taken over stops Open before
  // the ledger file is created.
  const std::optional<std::vector<TZipRecord>> taken = ReadOldFile(old);
  std::optional<TZipLedger> ledger;
  try {
    ledger.emplace(TZipLedger(store::Store::Open(Path, kSchema), std::move(Now)));
  } catch (const store::StoreError& e) {
    throw EZipLedgerError(e.what());
  }
  // Prune runs after the takeover; taken-over rows have changed_at of now, so none of them is
  // deleted yet.
  if (taken) ledger->TakeOver(old, *taken);
  ledger->Prune();
  return std::move(*ledger);
}

// Deletes rows untouched for kKeepDoneDays times 86400 seconds that are finished: sent and moved,
// dropped or gone. Rows made, pending, sending, unknown, or sent but not moved stay whatever their
// age.
void TZipLedger::Prune() {
  const std::int64_t before = now_() - std::int64_t{kKeepDoneDays} * 86400;
  InTransaction(store_, [&] {
    store_
        .Prepare(
            "DELETE FROM zips WHERE changed_at < ?1 AND ((state = 'sent' AND moved = 1) OR state "
            "IN ('dropped', 'gone'))")
        .Bind(before)
        .Run();
  });
}

// nullopt when no row has this name.
std::optional<TZipRecord> TZipLedger::Find(const std::string& Name) {
  try {
    store::Statement q =
        store_.Prepare(std::string("SELECT ") + kColumns + " FROM zips WHERE name = ?1");
    q.Bind(Name);
    if (!q.Step()) return std::nullopt;
    return RecordOf(q);
  } catch (const store::StoreError& e) {
    throw EZipLedgerError(e.what());
  }
}

// Every row, ordered by name.
std::vector<TZipRecord> TZipLedger::List() {
  try {
    std::vector<TZipRecord> records;
    store::Statement q =
        store_.Prepare(std::string("SELECT ") + kColumns + " FROM zips ORDER BY name");
    while (q.Step()) records.push_back(RecordOf(q));
    return records;
  } catch (const store::StoreError& e) {
    throw EZipLedgerError(e.what());
  }
}

// Takes the first free name of Stem+Type, Stem1+Type up to Stem999+Type: free means no file of
// that name in Folder (joined directly, so Folder ends with a slash) and no row holding it. With
// "a.zip" on disk, n = 1 gives "a1.zip". The new row is made and owned by Owner.
std::string TZipLedger::Reserve(const std::string& Folder, const std::string& Stem,
                                const std::string& Type, TZipRecord Record,
                                const std::string& Owner) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    store::Statement insert = store_.Prepare(
        "INSERT OR IGNORE INTO zips (name, emitent, filial, section, address, state, owner, "
        "made_at, changed_at) VALUES (?1, ?2, ?3, ?4, ?5, 'made', ?6, ?7, ?7)");
    for (int n = 0; n < 1000; ++n) {
      const std::string name = Stem + (n == 0 ? std::string() : std::to_string(n)) + Type;
      struct stat st {};
      // A successful lstat means the file exists; any error other than ENOENT also counts as
      // taken, so a folder that cannot be read uses up all 1000 tries and ends in the error below.
      if (::lstat((Folder + name).c_str(), &st) == 0 || errno != ENOENT) continue;
      insert.Bind(name, Record.Emitent, Record.Filial, Record.Section, Record.Address, Owner, now)
          .Run();
      // Changes is zero when INSERT OR IGNORE met an existing row, so the loop tries the next
      // number.
      if (store_.Changes() > 0) return name;
    }
    // Thrown inside the transaction, it passes InTransaction unchanged and Commit is never
    // reached.
    throw EZipLedgerError(store_.path() + ": no free name for a zip " + Stem + Type);
  });
}

// Moves the row to the name under which the file was finally written, keeping its state and owner;
// if Written already has a row the primary key refuses it and this throws EZipLedgerError.
void TZipLedger::Rename(const std::string& Name, const std::string& Written) {
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store_.Prepare("UPDATE zips SET name = ?2, changed_at = ?3 WHERE name = ?1")
        .Bind(Name, Written, now)
        .Run();
  });
}

// Marks the row sent from any state, clearing owner and error; with Moved false, Take returns Move
// once move_due is reached, at once while move_due is still 0.
void TZipLedger::Sent(const std::string& Name, bool Moved) {
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store_
        .Prepare(
            "UPDATE zips SET state = 'sent', owner = '', moved = ?2, last_error = '', "
            "changed_at = ?3 WHERE name = ?1")
        .Bind(Name, Moved, now)
        .Run();
  });
}

// Changes only a row in sending: it goes back to pending with one more attempt and the error kept,
// so a later Take sends it again.
void TZipLedger::Refused(const std::string& Name, const std::string& Error) {
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store_
        .Prepare(
            "UPDATE zips SET state = 'pending', owner = '', attempts = attempts + 1, "
            "last_error = ?2, changed_at = ?3 WHERE name = ?1 AND state = 'sending'")
        .Bind(Name, Error, now)
        .Run();
  });
}

// Stores move_due as now plus the wait and returns the wait. The count stops growing at 1000.
// Failure 1 waits 0, failure n waits 2^(n-1) seconds: failure 2 waits 2, failure 3 waits 4, and
// failure 13 reaches 4096, cut to 3600. The loop stops doubling once the cap is reached, so a
// large count cannot overflow.
std::int64_t TZipLedger::MoveFailed(const std::string& Name) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    int failures = 0;
    {
      store::Statement q = store_.Prepare("SELECT move_failures FROM zips WHERE name = ?1");
      q.Bind(Name);
      // A missing row counts as zero failures; the UPDATE then matches nothing, yet the wait is
      // still returned.
      if (q.Step()) failures = static_cast<int>(q.Int(0));
    }
    if (failures < 1000) ++failures;
    // The first failure is tried again at the next pass, later ones wait longer.
    std::int64_t wait = 0;
    if (failures > 1) {
      wait = 1;
      for (int i = 1; i < failures && wait < kMoveRetryCap; ++i) wait *= 2;
      if (wait > kMoveRetryCap) wait = kMoveRetryCap;
    }
    store_
        .Prepare(
            "UPDATE zips SET move_failures = ?2, move_due = ?3, changed_at = ?4 WHERE name = ?1")
        .Bind(Name, failures, now + wait, now)
        .Run();
    return wait;
  });
}

// After this Take never returns Move for the row, and Prune may delete it once old enough.
void TZipLedger::MoveDone(const std::string& Name) {
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store_.Prepare("UPDATE zips SET moved = 1, changed_at = ?2 WHERE name = ?1")
        .Bind(Name, now)
        .Run();
  });
}

// Lists and then switches to pending every made row of Owner in one transaction, so the names
// returned are exactly the rows switched; clearing the owner lets any run's Take send them.
std::vector<std::string> TZipLedger::Commit(const std::string& Owner) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    std::vector<std::string> names;
    {
      store::Statement q =
          store_.Prepare("SELECT name FROM zips WHERE state = 'made' AND owner = ?1 ORDER BY name");
      q.Bind(Owner);
      while (q.Step()) names.push_back(q.Text(0));
    }
    store_
        .Prepare(
            "UPDATE zips SET state = 'pending', owner = '', changed_at = ?2 "
            "WHERE state = 'made' AND owner = ?1")
        .Bind(Owner, now)
        .Run();
    return names;
  });
}

// Undoes Commit for the given names, but only where still pending: a row Take has already switched
// to sending stays as it is.
void TZipLedger::Uncommit(const std::vector<std::string>& Names, const std::string& Owner) {
  const std::int64_t now = now_();
  InTransaction(store_, [&] {
    store::Statement u = store_.Prepare(
        "UPDATE zips SET state = 'made', owner = ?2, changed_at = ?3 "
        "WHERE name = ?1 AND state = 'pending'");
    for (const std::string& name : Names) u.Bind(name, Owner, now).Run();
  });
}

// Returns the made rows of Owner as they were before being marked dropped, so the caller knows
// which files to delete; Take returns Drop for any such file still present later.
std::vector<TZipRecord> TZipLedger::RollBack(const std::string& Owner) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    std::vector<TZipRecord> dropped;
    {
      store::Statement q = store_.Prepare(std::string("SELECT ") + kColumns +
                                          " FROM zips WHERE state = 'made' AND owner = ?1");
      q.Bind(Owner);
      while (q.Step()) dropped.push_back(RecordOf(q));
    }
    store_
        .Prepare(
            "UPDATE zips SET state = 'dropped', owner = '', changed_at = ?2, "
            "last_error = 'its section was rolled back' WHERE state = 'made' AND owner = ?1")
        .Bind(Owner, now)
        .Run();
    return dropped;
  });
}

// Decides in one transaction what the caller does with the file Name and claims it by setting
// state and owner. Record receives the row as it stands after the decision, and stays empty when a
// file without a row is skipped for being young.
TZipLedger::TAction TZipLedger::Take(const std::string& Name, std::int64_t AgeSeconds,
                                     const std::string& Owner, std::optional<TZipRecord>& Record) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&]() -> TAction {
    Record.reset();
    {
      store::Statement q =
          store_.Prepare(std::string("SELECT ") + kColumns + " FROM zips WHERE name = ?1");
      q.Bind(Name);
      if (q.Step()) Record = RecordOf(q);
    }
    // Updates both the row and Record, so the caller sees the new state and owner.
    const auto set = [&](TZipState State, const std::string& NewOwner) {
      store_.Prepare("UPDATE zips SET state = ?2, owner = ?3, changed_at = ?4 WHERE name = ?1")
          .Bind(Name, ZipStateName(State), NewOwner, now)
          .Run();
      Record->State = State;
      Record->Owner = NewOwner;
    };
    if (!Record) {
      // AgeSeconds comes from the caller: at 59 the file is skipped, at 60 it is recorded as
      // unknown.
      if (AgeSeconds < kUnknownAfter) return TAction::Skip;
      store_
          .Prepare(
              "INSERT INTO zips (name, state, made_at, changed_at, last_error) VALUES (?1, "
              "'unknown', ?2, ?2, 'found in the export folder without a record')")
          .Bind(Name, now)
          .Run();
      Record = TZipRecord{};
      Record->Name = Name;
      Record->State = TZipState::Unknown;
      return TAction::Unknown;
    }
    switch (Record->State) {
      case TZipState::Pending:
        set(TZipState::Sending, Owner);
        return TAction::Send;
      case TZipState::Sending:
        // A resend whose run is gone: the mail may or may not have gone; sending it again is the
        // way that loses nothing.
        if (TZipOwner::Alive(Record->Owner)) return TAction::Skip;
        set(TZipState::Sending, Owner);
        return TAction::Send;
      case TZipState::Made:
        // A live run's section may still be committed, so its file is left alone.
        if (TZipOwner::Alive(Record->Owner)) return TAction::Skip;
        // Its run ended before its section was committed: the rows are pending again.
        set(TZipState::Dropped, "");
        return TAction::Drop;
      case TZipState::Sent:
        // Sent but not moved: with move_due 100, now 99 skips and now 100 moves.
        return !Record->Moved && Record->MoveDue <= now ? TAction::Move : TAction::Skip;
      case TZipState::Dropped:
        return TAction::Drop;  // its file is still there: deleted again
      case TZipState::Gone:
        // Put back by hand without a word to the ledger: unknown until the operator says whose.
        set(TZipState::Unknown, "");
        return TAction::Unknown;
      case TZipState::Unknown:
        // Unknown rows wait for the operator's Retry or Forget.
        return TAction::Skip;
    }
    return TAction::Skip;
  });
}

// Checks rows whose file should still be in Folder; only a definite ENOENT counts as missing, so
// another lstat error keeps the row. Made and sending rows are not looked at. Missing unknown rows
// are deleted, sent rows marked moved, pending rows marked gone and returned.
std::vector<TZipRecord> TZipLedger::Vanished(const std::string& Folder) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    std::vector<TZipRecord> gone;
    {
      store::Statement q = store_.Prepare(
          std::string("SELECT ") + kColumns +
          " FROM zips WHERE state IN ('pending', 'unknown') OR (state = 'sent' AND moved = 0)");
      while (q.Step()) {
        TZipRecord r = RecordOf(q);
        struct stat st {};
        if (::lstat((Folder + r.Name).c_str(), &st) != 0 && errno == ENOENT)
          gone.push_back(std::move(r));
      }
    }
    store::Statement u = store_.Prepare(
        "UPDATE zips SET state = 'gone', changed_at = ?2, "
        "last_error = 'left the export folder unsent' WHERE name = ?1");
    std::vector<TZipRecord> pending;
    // The updates run after the select statement's scope has closed, so no row changes while it is
    // being stepped.
    for (TZipRecord& r : gone) {
      if (r.State == TZipState::Unknown) {
        store_.Prepare("DELETE FROM zips WHERE name = ?1").Bind(r.Name).Run();
        continue;
      }
      if (r.State == TZipState::Sent) {
        // Sent, and taken out of the export folder by someone: nothing is left to move.
        store_.Prepare("UPDATE zips SET moved = 1, changed_at = ?2 WHERE name = ?1")
            .Bind(r.Name, now)
            .Run();
        continue;
      }
      u.Bind(r.Name, now).Run();
      pending.push_back(std::move(r));
    }
    return pending;
  });
}

// True when a row was deleted.
bool TZipLedger::Forget(const std::string& Name) {
  return InTransaction(store_, [&] {
    store_.Prepare("DELETE FROM zips WHERE name = ?1").Bind(Name).Run();
    return store_.Changes() > 0;
  });
}

// Only gone, dropped or unknown rows go back to pending, with attempts and error reset. An empty
// Emitent keeps emitent and filial; otherwise both are replaced, Filial even when empty. A row
// without an emitent is refused unless one is given, so an unknown row found in the folder needs
// Emitent to be retried.
bool TZipLedger::Retry(const std::string& Name, const std::string& Emitent,
                       const std::string& Filial) {
  const std::int64_t now = now_();
  return InTransaction(store_, [&] {
    store_
        .Prepare(
            "UPDATE zips SET state = 'pending', owner = '', attempts = 0, last_error = '', "
            "emitent = CASE WHEN ?2 = '' THEN emitent ELSE ?2 END, "
            "filial = CASE WHEN ?2 = '' THEN filial ELSE ?3 END, changed_at = ?4 "
            "WHERE name = ?1 AND state IN ('gone', 'dropped', 'unknown') "
            "AND (emitent <> '' OR ?2 <> '')")
        .Bind(Name, Emitent, Filial, now)
        .Run();
    return store_.Changes() > 0;
  });
}

}  // namespace zelk
