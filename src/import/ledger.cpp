/*
 * Keeps the intake's record in a store file: mails fetched from the mailbox with their state and
 * planned files, the newest package of each emitent and filial, and packages loading, loaded or
 * sent back. Open makes or opens the ledger in the state folder and, once, takes over the
 * tab-separated files of an earlier version in the same transaction that marks the takeover done;
 * OpenPrivate builds one under a temporary name that the destructor removes. Each change runs in a
 * transaction of its own. TLedgerHolder hands out the ledger, reopening it when its file was
 * replaced, refusing to remake one that vanished, and running RecoverCutSaves on each fresh
 * opening.
 */
#include "import/ledger.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"
#include "base/store/store.h"
#include "common/timefmt.h"
#include "import/packageroad.h"

namespace zelk {

namespace {

// Each step takes user_version i to i + 1; a step once shipped is never changed.
const std::vector<std::string>& Schema() {
  // In mails a row goes from 'fetching' to 'saved' to 'deleted'; newest holds one row per emitent
  // and filial by its primary key; in packages, waiting holds a zip's name until NoteMoved clears
  // it; meta holds the takeover mark.
  static const std::vector<std::string> schema = {
      R"sql(
CREATE TABLE mails(
  id INTEGER PRIMARY KEY,
  uid TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  headers TEXT NOT NULL DEFAULT '',
  digest TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('fetching', 'saved', 'deleted')),
  parts TEXT NOT NULL DEFAULT '',
  fetched INTEGER NOT NULL,
  seen INTEGER NOT NULL,
  changed INTEGER NOT NULL
);
CREATE INDEX mails_by_uid ON mails(uid, state);
CREATE INDEX mails_by_digest ON mails(digest, state);
CREATE TABLE newest(
  emitent INTEGER NOT NULL,
  filial INTEGER NOT NULL,
  stamp TEXT NOT NULL,
  name TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (emitent, filial)
);
CREATE TABLE packages(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  digest TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('loading', 'loaded', 'back')),
  waiting TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX packages_by_digest ON packages(digest, state);
CREATE INDEX packages_by_waiting ON packages(waiting);
CREATE TABLE meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
  };
  return schema;
}

// The meta key whose row means the earlier files were taken over; its value is the second it
// happened.
constexpr char kTakenOverKey[] = "taken over";

// Wall-clock seconds since the epoch, used when no clock was injected.
std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The parts as one text: a line each, its fields separated by tabs (no name holds either).
std::string JoinParts(const std::vector<TMailPart>& Parts) {
  std::string text;
  for (const TMailPart& p : Parts) text += p.Temp + '\t' + p.Path + '\t' + p.Digest + '\n';
  return text;
}

// Reverses JoinParts: "t\tp\td\n" gives one part {t, p, d}. A line with fewer than two tabs is
// skipped, and everything after the second tab, tabs included, becomes the digest.
std::vector<TMailPart> SplitParts(const std::string& Text) {
  std::vector<TMailPart> parts;
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    const std::string line = Text.substr(start, end - start);
    start = end + 1;
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    parts.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return parts;
}

// The order that MailOf reads by index; the list and MailOf must change together.
constexpr char kMailColumns[] = "id, uid, size, headers, digest, state, parts, fetched, seen";

TMailRecord MailOf(const store::Statement& s) {
  TMailRecord r;
  r.Id = s.Int(0);
  r.UniqueId = s.Text(1);
  r.Size = static_cast<std::uint64_t>(s.Int(2));
  r.Headers = s.Text(3);
  r.Digest = s.Text(4);
  r.State = s.Text(5);
  r.Parts = SplitParts(s.Text(6));
  r.Fetched = s.Int(7);
  r.Seen = s.Int(8);
  return r;
}

// The order that PackageOf reads by index; the list and PackageOf must change together.
constexpr char kPackageColumns[] = "id, name, digest, state, waiting, size, mtime, reason, at";

TPackageRecord PackageOf(const store::Statement& s) {
  TPackageRecord r;
  r.Id = s.Int(0);
  r.Name = s.Text(1);
  r.Digest = s.Text(2);
  r.State = s.Text(3);
  r.Waiting = s.Text(4);
  r.Size = static_cast<std::uint64_t>(s.Int(5));
  r.Mtime = s.Int(6);
  r.Reason = s.Text(7);
  r.At = s.Int(8);
  return r;
}

// Takes ownership of Sum: reads its hex digest, then frees it, so Sum must not be used afterwards.
std::string Hex(GChecksum* sum) {
  std::string digest(g_checksum_get_string(sum));
  g_checksum_free(sum);
  return digest;
}

// A record of the text files of an earlier version: one a line, its fields separated by tabs.
using TEarlierRecord = std::vector<std::string>;

// Those files were never larger: a larger one is no such file.
constexpr std::size_t kMaxEarlierBytes = std::size_t{4} << 20;

// The records of the earlier file Path; none when it does not exist. Raises std::runtime_error
// when it exists but cannot be read whole, or is larger than kMaxEarlierBytes.
std::vector<TEarlierRecord> ReadEarlierFile(const std::string& Path) {
  // Only a missing file counts as absent; any other lstat failure falls through to the read, which
  // reports it.
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::string text;
  try {
    text = posix::ReadRegularFile(Path, {kMaxEarlierBytes, true});
  } catch (const posix::FileError& e) {
    // An EFBIG error from the bounded read becomes a message naming the limit; any other failure
    // keeps its own text.
    throw std::runtime_error(e.code().value() == EFBIG
                                 ? Path + " is larger than " + std::to_string(kMaxEarlierBytes) +
                                       " bytes"
                                 : std::string(e.what()));
  }
  std::vector<TEarlierRecord> records;
  std::size_t start = 0;
  // Splits lines at '\n' and fields at tabs: "a\tb\n\nc" gives {a, b} and {c}, the empty line
  // dropped. A last line without '\n' still counts.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TEarlierRecord record;
    std::size_t field = start;
    for (;;) {
      const std::size_t tab = text.find('\t', field);
      // A tab beyond this line's end belongs to a later line, so the rest of this line is its last
      // field.
      if (tab == std::string::npos || tab > end) {
        record.push_back(text.substr(field, end - field));
        break;
      }
      record.push_back(text.substr(field, tab - field));
      field = tab + 1;
    }
    if (!(record.size() == 1 && record[0].empty())) records.push_back(std::move(record));
    start = end + 1;
  }
  return records;
}

// A record of an earlier version's file of saved mails, or of loaded packages; raises naming the
// file and the line when it is none.
struct EarlierMail {
  std::string uid;
  std::string digest;
  std::uint64_t size = 0;
  std::int64_t saved = 0;
  std::int64_t seen = 0;
};

// Accepts "uidl <uid> <size>" or "sha256 <digest>" as the first of three fields, then the saved
// and seen seconds. E.g. "uidl abc 1234" gives uid "abc" and size 1234; a digest key gets size 0.
EarlierMail ReadEarlierMail(const TEarlierRecord& r, const std::string& File, std::size_t Line) {
  EarlierMail m;
  const auto saved = r.size() == 3 ? TryParseInteger<std::int64_t>(r[1]) : std::nullopt;
  const auto seen = r.size() == 3 ? TryParseInteger<std::int64_t>(r[2]) : std::nullopt;
  const std::string key = r.empty() ? std::string() : r[0];
  const std::size_t blank = key.rfind(' ');
  std::optional<std::uint64_t> size;
  // blank > 4 asks for a space after the prefix's own at index 4: "uidl abc", without a size,
  // takes neither branch and is rejected below.
  if (key.rfind("uidl ", 0) == 0 && blank > 4) {
    m.uid = key.substr(5, blank - 5);
    size = TryParseInteger<std::uint64_t>(key.substr(blank + 1));
  } else if (key.rfind("sha256 ", 0) == 0) {
    m.digest = key.substr(7);
    size = 0;
  }
  if (!saved || !seen || !size || (m.uid.empty() && m.digest.empty())) {
    throw std::runtime_error(File + ": line " + std::to_string(Line) +
                             " is no record of a saved mail; the file is not taken over");
  }
  m.size = *size;
  m.saved = *saved;
  m.seen = *seen;
  return m;
}

// Either a "newest" record (kind, emitent, filial, stamp, name) or a "waiting" record (kind, name,
// size, mtime); ReadEarlierPackage fills the fields of its kind.
struct EarlierPackage {
  bool newest = false;  // else a loaded zip waiting for its move
  std::int32_t emitent = 0;
  std::int32_t filial = 0;
  LocalTime time{};
  std::string stamp;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

EarlierPackage ReadEarlierPackage(const TEarlierRecord& r, const std::string& File,
                                  std::size_t Line) {
  const auto bad = [&] {
    return std::runtime_error(File + ": line " + std::to_string(Line) +
                              " is no record of a loaded package; the file is not taken over");
  };
  EarlierPackage p;
  if (r.size() == 5 && r[0] == "newest") {
    const auto emitent = TryParseInteger<std::int32_t>(r[1]);
    const auto filial = TryParseInteger<std::int32_t>(r[2]);
    // A stamp that ParsePackageTime rejects counts as a bad record, not as an error of its own.
    try {
      p.time = ParsePackageTime(r[3]);
    } catch (const std::exception&) {
      throw bad();
    }
    if (!emitent || !filial || r[4].empty()) throw bad();
    p.newest = true;
    p.emitent = *emitent;
    p.filial = *filial;
    p.stamp = r[3];
    p.name = r[4];
  } else if (r.size() == 4 && r[0] == "waiting") {
    const auto size = TryParseInteger<std::uint64_t>(r[2]);
    const auto mtime = TryParseInteger<std::int64_t>(r[3]);
    if (!size || !mtime || r[1].empty()) throw bad();
    p.name = r[1];
    p.size = *size;
    p.mtime = *mtime;
  } else {
    throw bad();
  }
  return p;
}

// Reads the files of an earlier version in Folder (without "/") whole and checks every record;
// raises when one cannot be read or holds anything but records.
void ReadEarlierFiles(const std::string& Folder, std::vector<TEarlierRecord>& Mails,
                      std::vector<TEarlierRecord>& Packages) {
  // Folder comes without "/", so one is put between; TakeOver, given the folder with "/", appends
  // the names directly.
  const std::string mailsFile = Folder + "/" + kOldSavedMailsFile;
  const std::string packagesFile = Folder + "/" + kOldLoadedPackagesFile;
  const std::string cannot = "the records of an earlier version cannot be taken over: ";
  try {
    Mails = ReadEarlierFile(mailsFile);
    Packages = ReadEarlierFile(packagesFile);
  } catch (const std::exception& e) {
    throw std::runtime_error(cannot + e.what());
  }
  // An earlier version never left this file empty once it had loaded a package: an empty one was
  // emptied, and taking it over would let older packages load over newer ones.
  struct stat st {};
  if (Packages.empty() && ::stat(packagesFile.c_str(), &st) == 0) {
    throw std::runtime_error(cannot + packagesFile +
                             " is empty, which that version never left it; move it away to start "
                             "without what it held");
  }
  // Each record is parsed here only to raise on the first bad one, before anything is written;
  // TakeOver parses them again when writing.
  for (std::size_t i = 0; i < Mails.size(); ++i) (void)ReadEarlierMail(Mails[i], mailsFile, i + 1);
  for (std::size_t i = 0; i < Packages.size(); ++i)
    (void)ReadEarlierPackage(Packages[i], packagesFile, i + 1);
}

}  // namespace

// The SHA-256 of Bytes as hex text, the form kept in the digest columns.
std::string DigestOf(const std::string& Bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(Bytes.data()),
                    static_cast<gssize>(Bytes.size()));
  return Hex(sum);
}

// Hashes the file in 64 KiB reads, so its size does not bound memory; a file error frees the
// checksum and is raised as std::runtime_error.
std::string FileDigest(const std::string& Path) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  try {
    const posix::UniqueFd fd = posix::OpenForReading(Path);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const std::size_t n = posix::ReadSome(fd.Get(), buffer.data(), buffer.size(), Path);
      if (n == 0) break;
      g_checksum_update(sum, reinterpret_cast<const guchar*>(buffer.data()),
                        static_cast<gssize>(n));
    }
  } catch (const posix::FileError& e) {
    g_checksum_free(sum);
    throw std::runtime_error(e.what());
  }
  return Hex(sum);
}

TIntakeLedger::TIntakeLedger(std::unique_ptr<store::Store> Store, Clock Now, std::string Private)
    : store_(std::move(Store)), now_(std::move(Now)), private_(std::move(Private)) {
  // Remembers the device and inode of the store file as opened, for StillInPlace; if stat fails
  // they keep their member defaults.
  struct stat st {};
  if (::stat(store_->path().c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

// False once the file is gone, is no longer a regular file, or is another file under the same
// name, such as one moved over it.
bool TIntakeLedger::StillInPlace() const {
  struct stat st {};
  return ::stat(store_->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
         st.st_ino == inode_;
}

TIntakeLedger::~TIntakeLedger() {
  // The store is closed first, so its files are no longer in use when a private ledger's main,
  // -wal and -shm files are removed; private_ is empty for a ledger in a state folder, whose files
  // stay.
  store_.reset();
  if (!private_.empty()) {
    for (const char* tail : {"", "-wal", "-shm"}) posix::DiscardFile(private_ + tail);
  }
}

std::unique_ptr<TIntakeLedger> TIntakeLedger::Open(const std::string& StateFolder, Clock Now) {
  // One trailing "/" is dropped, except from "/" itself, so paths below get a single separator.
  const std::string folder = StateFolder.size() > 1 && StateFolder.back() == '/'
                                 ? StateFolder.substr(0, StateFolder.size() - 1)
                                 : StateFolder;
  try {
    posix::MakeFolder(folder, 0700);
  } catch (const posix::FileError& e) {
    throw std::runtime_error(e.what());
  }
  // Before a new ledger is made the files of an earlier version are read whole: one that cannot be
  // read leaves everything as it was, and the intake waits until it can be read (or an operator
  // has moved it away). Once they are taken over they are only renamed, should they come back.
  const std::string path = folder + "/" + kLedgerFile;
  struct stat st {};
  // An existing ledger file, even one left by a start cut short, means the earlier files are read
  // by TakeOver, and only if the takeover mark is missing.
  const bool made = ::lstat(path.c_str(), &st) == 0;
  std::vector<TEarlierRecord> mails, packages;
  // Read before the store is made, so an unreadable earlier file raises with no ledger created and
  // the next start tries again.
  if (!made) ReadEarlierFiles(folder, mails, packages);
  auto store =
      std::make_unique<store::Store>(store::Store::Open(folder + "/" + kLedgerFile, Schema()));
  std::unique_ptr<TIntakeLedger> ledger(new TIntakeLedger(std::move(store), std::move(Now), {}));
  // made is passed as Unread: with an existing ledger the earlier files were not read above.
  ledger->TakeOver(folder + "/", made, mails, packages);
  return ledger;
}

std::unique_ptr<TIntakeLedger> TIntakeLedger::OpenPrivate(Clock Now) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string path;
  {
    // A name of its own: the temporary file is made and removed again, and the store is built in
    // its place.
    posix::TempFile name(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                         "/intavo-ledger-");
    path = name.Path();
  }
  auto store = std::make_unique<store::Store>(store::Store::Open(path, Schema()));
  // The path is passed as Private, so the destructor removes the store's files.
  return std::unique_ptr<TIntakeLedger>(new TIntakeLedger(std::move(store), std::move(Now), path));
}

const std::string& TIntakeLedger::path() const {
  return store_->path();
}

std::vector<std::string> TIntakeLedger::TakeNotes() {
  // Hands over the notes gathered so far and empties the list, so each note is given out once.
  return std::exchange(notes_, {});
}

std::int64_t TIntakeLedger::NowSeconds() const {
  // An injected clock fixes the seconds written into every row.
  return now_ ? now_() : SystemSeconds();
}

void TIntakeLedger::TakeOver(const std::string& StateFolder, bool Unread,
                             std::vector<TEarlierRecord> MailRecords,
                             std::vector<TEarlierRecord> PackageRecords) {
  const std::string mailsFile = StateFolder + kOldSavedMailsFile;
  const std::string packagesFile = StateFolder + kOldLoadedPackagesFile;
  bool done = false;
  {
    store::Statement s = store_->Prepare("SELECT value FROM meta WHERE key = ?1");
    // done when the meta row exists, i.e. a takeover committed earlier; then only the renames
    // below run.
    done = s.Bind(kTakenOverKey).Step();
  }
  if (!done) {
    if (Unread)
      ReadEarlierFiles(StateFolder.substr(0, StateFolder.size() - 1), MailRecords, PackageRecords);
    const std::int64_t now = NowSeconds();
    // A newest record stamped more than a day after the local clock is skipped: with the clock at
    // noon, a stamp at noon two days later is past the limit, one at 11:00 the next day is not.
    const LocalTime ahead = Now() + std::chrono::hours(24);
    int takenMails = 0, takenNewest = 0, takenWaiting = 0;
    // All inserts and the meta mark share one transaction, so a takeover is recorded whole with
    // its mark or not at all; a bad record raises before Commit.
    store::Transaction t(*store_);
    store::Statement addMail = store_->Prepare(
        "INSERT INTO mails(uid, size, digest, state, fetched, seen, changed) "
        "VALUES (?1, ?2, ?3, 'saved', ?4, ?5, ?6)");
    for (std::size_t i = 0; i < MailRecords.size(); ++i) {
      const EarlierMail m = ReadEarlierMail(MailRecords[i], mailsFile, i + 1);
      addMail.Bind(m.uid, m.size, m.digest, m.saved, m.seen, now).Run();
      ++takenMails;
    }
    store::Statement addNewest = store_->Prepare(
        "INSERT INTO newest(emitent, filial, stamp, name, at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(emitent, filial) DO UPDATE SET stamp = ?3, name = ?4 WHERE stamp < ?3");
    store::Statement addWaiting = store_->Prepare(
        "INSERT INTO packages(name, state, waiting, size, mtime, at) "
        "VALUES (?1, 'loaded', ?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < PackageRecords.size(); ++i) {
      const EarlierPackage p = ReadEarlierPackage(PackageRecords[i], packagesFile, i + 1);
      if (!p.newest) {
        addWaiting.Bind(p.name, p.size, p.mtime, now).Run();
        ++takenWaiting;
      } else if (p.time > ahead) {
        // An earlier version let a package stamped in the future become the newest; it would
        // hold back every genuine package of its emitent and filial.
        notes_.push_back("The newest package " + p.name + " of emitent " +
                         std::to_string(p.emitent) + " filial " + std::to_string(p.filial) +
                         " in " + packagesFile + " is stamped " + p.stamp +
                         ", more than a day after the service's clock (" + FormatStamp(Now()) +
                         "): not taken over");
      } else {
        addNewest.Bind(p.emitent, p.filial, p.stamp, p.name, now).Run();
        ++takenNewest;
      }
    }
    store_->Prepare("INSERT INTO meta(key, value) VALUES (?1, ?2)")
        .Bind(kTakenOverKey, std::to_string(now))
        .Run();
    t.Commit();
    if (takenMails + takenNewest + takenWaiting > 0) {
      notes_.push_back("Taken over into " + store_->path() + ": " + std::to_string(takenMails) +
                       " saved mails, " + std::to_string(takenNewest) + " newest packages, " +
                       std::to_string(takenWaiting) + " loaded zips waiting for Back");
    }
  }
  // Left renamed, never removed, so that nothing of them is lost; a file already taken over (the
  // rename cut short) is only renamed.
  for (const std::string& file : {mailsFile, packagesFile}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    const std::string kept = file + kTakenOverSuffix;
    if (::rename(file.c_str(), kept.c_str()) == 0) {
      notes_.push_back(file + " is taken over into " + store_->path() + " and kept as " + kept);
    } else {
      notes_.push_back(file + " is taken over into " + store_->path() +
                       " but cannot be renamed: " + std::strerror(errno));
    }
  }
}

// ---- Mails

std::int64_t TIntakeLedger::BeginFetch(const std::string& UniqueId, std::uint64_t Size,
                                       const std::string& Headers, const std::string& Digest) {
  // The id is read inside the transaction, so it is the row just inserted; fetched, seen and
  // changed all start at the same second.
  const std::int64_t now = NowSeconds();
  store::Transaction t(*store_);
  store_
      ->Prepare(
          "INSERT INTO mails(uid, size, headers, digest, state, fetched, seen, changed) "
          "VALUES (?1, ?2, ?3, ?4, 'fetching', ?5, ?5, ?5)")
      .Bind(UniqueId, Size, Headers, Digest, now)
      .Run();
  const std::int64_t id = store_->LastInsertId();
  t.Commit();
  return id;
}

void TIntakeLedger::PlanParts(std::int64_t Id, const std::vector<TMailPart>& Parts) {
  store::Transaction t(*store_);
  // Only a mail still being fetched gets parts; for any other id nothing changes and no error is
  // raised. The parts are kept so that RecoverCutSaves finds the files of a save cut short.
  store_->Prepare("UPDATE mails SET parts = ?2, changed = ?3 WHERE id = ?1 AND state = 'fetching'")
      .Bind(Id, JoinParts(Parts), NowSeconds())
      .Run();
  t.Commit();
}

void TIntakeLedger::MarkSaved(std::int64_t Id) {
  store::Transaction t(*store_);
  store_->Prepare("UPDATE mails SET state = 'saved', changed = ?2 WHERE id = ?1")
      .Bind(Id, NowSeconds())
      .Run();
  // Exactly one row must change; an unknown id goes to store_->Fail. A mail in any state becomes
  // 'saved'.
  if (store_->Changes() != 1) store_->Fail("marking mail " + std::to_string(Id) + " saved");
  t.Commit();
}

void TIntakeLedger::Drop(std::int64_t Id) {
  store::Transaction t(*store_);
  // Removes the record in any state.
  store_->Prepare("DELETE FROM mails WHERE id = ?1").Bind(Id).Run();
  t.Commit();
}

void TIntakeLedger::MarkDeleted(const std::vector<std::int64_t>& Ids) {
  // An empty list opens no transaction. One statement serves every id, and only saved mails are
  // marked; other ids are passed over.
  if (Ids.empty()) return;
  store::Transaction t(*store_);
  store::Statement s = store_->Prepare(
      "UPDATE mails SET state = 'deleted', changed = ?2 WHERE id = ?1 AND state = 'saved'");
  const std::int64_t now = NowSeconds();
  for (const std::int64_t id : Ids) s.Bind(id, now).Run();
  t.Commit();
}

void TIntakeLedger::Seen(std::int64_t Id) {
  store::Transaction t(*store_);
  // seen decides when Prune drops a saved mail, so refreshing it keeps the record.
  store_->Prepare("UPDATE mails SET seen = ?2 WHERE id = ?1").Bind(Id, NowSeconds()).Run();
  t.Commit();
}

std::vector<TMailRecord> TIntakeLedger::Mails(const std::string& State) const {
  std::vector<TMailRecord> mails;
  store::Statement s = store_->Prepare(std::string("SELECT ") + kMailColumns +
                                       " FROM mails WHERE state = ?1 OR ?1 = '' ORDER BY id");
  s.Bind(State);
  while (s.Step()) mails.push_back(MailOf(s));
  return mails;
}

std::vector<TMailRecord> TIntakeLedger::SavedWithId(const std::string& UniqueId) const {
  std::vector<TMailRecord> mails;
  store::Statement s =
      store_->Prepare(std::string("SELECT ") + kMailColumns +
                      " FROM mails WHERE uid = ?1 AND state = 'saved' ORDER BY id");
  s.Bind(UniqueId);
  while (s.Step()) mails.push_back(MailOf(s));
  return mails;
}

std::optional<TMailRecord> TIntakeLedger::SavedWithDigest(const std::string& Digest) const {
  store::Statement s =
      store_->Prepare(std::string("SELECT ") + kMailColumns +
                      " FROM mails WHERE digest = ?1 AND state = 'saved' ORDER BY id LIMIT 1");
  if (!s.Bind(Digest).Step()) return std::nullopt;
  return MailOf(s);
}

void TIntakeLedger::Prune() {
  // Cutoffs in seconds: a deleted mail goes kKeepDays after its last change, a saved one kKeepDays
  // after it was last seen; rows of newest are never pruned.
  const std::int64_t oldest = NowSeconds() - std::int64_t{kKeepDays} * 86400;
  const std::int64_t oldestPackage = NowSeconds() - std::int64_t{kKeepPackageDays} * 86400;
  store::Transaction t(*store_);
  store_
      ->Prepare(
          "DELETE FROM mails WHERE (state = 'deleted' AND changed < ?1) OR "
          "(state = 'saved' AND seen < ?1)")
      .Bind(oldest)
      .Run();
  // A package still waiting for its move is kept at any age.
  store_->Prepare("DELETE FROM packages WHERE waiting = '' AND at < ?1").Bind(oldestPackage).Run();
  t.Commit();
}

// ---- Packages

std::optional<TNewestRecord> TIntakeLedger::Newest(std::int32_t EmitentNum,
                                                   std::int32_t FilialNum) const {
  store::Statement s = store_->Prepare(
      "SELECT emitent, filial, stamp, name, at FROM newest WHERE emitent = ?1 AND filial = ?2");
  if (!s.Bind(EmitentNum, FilialNum).Step()) return std::nullopt;
  return TNewestRecord{static_cast<std::int32_t>(s.Int(0)), static_cast<std::int32_t>(s.Int(1)),
                       s.Text(2), s.Text(3), s.Int(4)};
}

std::vector<TNewestRecord> TIntakeLedger::AllNewest() const {
  std::vector<TNewestRecord> all;
  store::Statement s = store_->Prepare(
      "SELECT emitent, filial, stamp, name, at FROM newest ORDER BY emitent, filial");
  while (s.Step()) {
    all.push_back({static_cast<std::int32_t>(s.Int(0)), static_cast<std::int32_t>(s.Int(1)),
                   s.Text(2), s.Text(3), s.Int(4)});
  }
  return all;
}

bool TIntakeLedger::ForgetNewest(std::int32_t EmitentNum, std::int32_t FilialNum) {
  store::Transaction t(*store_);
  store_->Prepare("DELETE FROM newest WHERE emitent = ?1 AND filial = ?2")
      .Bind(EmitentNum, FilialNum)
      .Run();
  // True when a row existed.
  const bool forgotten = store_->Changes() > 0;
  t.Commit();
  return forgotten;
}

std::int64_t TIntakeLedger::NoteLoading(const std::string& Name, const std::string& Digest) {
  store::Transaction t(*store_);
  // Opens the 'loading' row whose id NoteLoaded or ForgetLoading later takes.
  store_->Prepare("INSERT INTO packages(name, digest, state, at) VALUES (?1, ?2, 'loading', ?3)")
      .Bind(Name, Digest, NowSeconds())
      .Run();
  const std::int64_t id = store_->LastInsertId();
  t.Commit();
  return id;
}

void TIntakeLedger::ForgetLoading(std::int64_t Id) {
  store::Transaction t(*store_);
  // Only a loading row is removed; one that NoteLoaded made 'loaded' stays.
  store_->Prepare("DELETE FROM packages WHERE id = ?1 AND state = 'loading'").Bind(Id).Run();
  t.Commit();
}

std::int64_t TIntakeLedger::NoteLoaded(std::int64_t Loading, const std::string& Name,
                                       std::int32_t EmitentNum, std::int32_t FilialNum,
                                       const std::string& Stamp, const std::string& Digest,
                                       const std::string& Waiting, std::uint64_t Size,
                                       std::int64_t Mtime) {
  const std::int64_t now = NowSeconds();
  store::Transaction t(*store_);
  store_
      ->Prepare(
          "UPDATE packages SET name = ?2, digest = ?3, state = 'loaded', waiting = ?4, size = ?5, "
          "mtime = ?6, at = ?7 WHERE id = ?1 AND state = 'loading'")
      .Bind(Loading, Name, Digest, Waiting, Size, Mtime, now)
      .Run();
  // The loading row must still exist; otherwise StoreError is raised before Commit, and the newest
  // row is not touched.
  if (store_->Changes() != 1)
    throw store::StoreError(store_->path() + ": the record of the package " + Name +
                            " being loaded is gone");
  // The package keeps the id of its loading row.
  const std::int64_t id = Loading;
  // Unlike the takeover, an equal stamp replaces the row too, updating name and at; an older stamp
  // leaves it.
  store_
      ->Prepare(
          "INSERT INTO newest(emitent, filial, stamp, name, at) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(emitent, filial) DO UPDATE SET stamp = ?3, name = ?4, at = ?5 "
          "WHERE stamp <= ?3")
      .Bind(EmitentNum, FilialNum, Stamp, Name, now)
      .Run();
  t.Commit();
  return id;
}

void TIntakeLedger::NoteMoved(std::int64_t Id) {
  store::Transaction t(*store_);
  // An empty waiting takes the package out of AllWaiting and LoadedWaiting and lets Prune remove
  // it once old.
  store_->Prepare("UPDATE packages SET waiting = '' WHERE id = ?1").Bind(Id).Run();
  t.Commit();
}

std::int64_t TIntakeLedger::NoteBack(const std::string& Name, const std::string& Digest,
                                     const std::string& Reason) {
  store::Transaction t(*store_);
  // A package sent back gets a row of its own in state 'back', with the reason; ForgetBack removes
  // only such a row.
  store_
      ->Prepare(
          "INSERT INTO packages(name, digest, state, reason, at) VALUES (?1, ?2, 'back', ?3, ?4)")
      .Bind(Name, Digest, Reason, NowSeconds())
      .Run();
  const std::int64_t id = store_->LastInsertId();
  t.Commit();
  return id;
}

void TIntakeLedger::ForgetBack(std::int64_t Id) {
  store::Transaction t(*store_);
  store_->Prepare("DELETE FROM packages WHERE id = ?1 AND state = 'back'").Bind(Id).Run();
  t.Commit();
}

std::optional<TPackageRecord> TIntakeLedger::LoadedWaiting(const std::string& Waiting,
                                                           std::uint64_t Size,
                                                           std::int64_t Mtime) const {
  // Name, size and mtime together identify the zip; of several matching rows the last made wins.
  store::Statement s = store_->Prepare(
      std::string("SELECT ") + kPackageColumns +
      " FROM packages WHERE waiting = ?1 AND size = ?2 AND mtime = ?3 AND state = 'loaded' "
      "ORDER BY id DESC LIMIT 1");
  if (!s.Bind(Waiting, Size, Mtime).Step()) return std::nullopt;
  return PackageOf(s);
}

std::vector<TPackageRecord> TIntakeLedger::AllWaiting() const {
  std::vector<TPackageRecord> all;
  store::Statement s = store_->Prepare(std::string("SELECT ") + kPackageColumns +
                                       " FROM packages WHERE waiting <> '' ORDER BY id");
  while (s.Step()) all.push_back(PackageOf(s));
  return all;
}

std::optional<TPackageRecord> TIntakeLedger::LoadedWithDigest(const std::string& Digest) const {
  // Rows taken over from an earlier version have an empty digest, so an empty Digest would match
  // them.
  if (Digest.empty()) return std::nullopt;
  store::Statement s =
      store_->Prepare(std::string("SELECT ") + kPackageColumns +
                      " FROM packages WHERE digest = ?1 AND state = 'loaded' ORDER BY id LIMIT 1");
  if (!s.Bind(Digest).Step()) return std::nullopt;
  return PackageOf(s);
}

std::vector<TPackageRecord> TIntakeLedger::Packages(int Limit) const {
  std::vector<TPackageRecord> all;
  // Newest first, at most Limit rows.
  store::Statement s = store_->Prepare(std::string("SELECT ") + kPackageColumns +
                                       " FROM packages ORDER BY id DESC LIMIT ?1");
  s.Bind(Limit);
  while (s.Step()) all.push_back(PackageOf(s));
  return all;
}

TLedgerHolder::TLedgerHolder(std::string StateFolder, std::string ImportFolder)
    : state_(std::move(StateFolder)), import_(std::move(ImportFolder)) {}

TIntakeLedger& TLedgerHolder::Get(std::vector<std::string>& Notes) {
  // The file opened is still the one under its path.
  if (ledger_ && ledger_->StillInPlace()) return *ledger_;
  if (ledger_) {
    const std::string path = ledger_->path();
    ledger_.reset();
    struct stat st {};
    // Made anew, it would hold nothing of what was taken in: older packages could load over
    // newer ones. A start of the service makes a new one, when an operator has chosen to.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      throw std::runtime_error(path +
                               " has gone while the service runs; it is not made anew until the "
                               "service starts again");
    }
  } else if (opened_ && !state_.empty()) {
    struct stat st {};
    const std::string path = state_ + kLedgerFile;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      throw std::runtime_error(path +
                               " has gone while the service runs; it is not made anew until the "
                               "service starts again");
    }
  }
  std::unique_ptr<TIntakeLedger> ledger =
      state_.empty() ? TIntakeLedger::OpenPrivate() : TIntakeLedger::Open(state_);
  // Set only after an open succeeded, so a first start without a file may still create one.
  opened_ = true;
  for (std::string& line : ledger->TakeNotes()) Notes.push_back(std::move(line));
  // Recovery runs on each fresh opening, before ledger_ is set; should it raise, the next call
  // opens again.
  for (std::string& line : RecoverCutSaves(*ledger, import_)) Notes.push_back(std::move(line));
  ledger_ = std::move(ledger);
  return *ledger_;
}

std::vector<std::string> RecoverCutSaves(TIntakeLedger& Ledger, const std::string& ImportFolder) {
  std::vector<std::string> lines;
  // Every mail still 'fetching' is a save cut short.
  for (const TMailRecord& mail : Ledger.Mails("fetching")) {
    int removed = 0;
    for (const TMailPart& part : mail.Parts) {
      posix::DiscardFile(part.Temp);
      struct stat st {};
      // A final file is removed only while it is a regular file whose digest matches the recorded
      // one; one that is missing, of another kind or unreadable stays.
      if (::lstat(part.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string digest;
      try {
        digest = FileDigest(part.Path);
      } catch (const std::exception&) {
        continue;
      }
      if (digest != part.Digest) continue;  // no longer the file written then
      posix::DiscardFile(part.Path);
      ++removed;
    }
    // The record goes whatever became of its files, so the mail is fetched anew.
    Ledger.Drop(mail.Id);
    lines.push_back(
        "POP3: the save of a letter" +
        (mail.UniqueId.empty() ? std::string() : " (unique id " + mail.UniqueId + ")") +
        " was cut short; it stays on the server and is fetched again" +
        (removed > 0 ? "; " + std::to_string(removed) + " of its files removed" : std::string()));
  }
  // Without an import folder only the ledger is cleaned.
  if (ImportFolder.empty()) return lines;
  // ImportFolder must end in "/", since names are appended directly; it and its back folder are
  // both searched.
  for (const std::string& folder : {ImportFolder, ImportFolder + kBackFolder + "/"}) {
    std::error_code ec;
    // With an error_code, a missing or unreadable folder ends the loop quietly instead of raising.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only names starting with kPartTempPrefix are leftovers of a save.
      if (name.rfind(kPartTempPrefix, 0) != 0) continue;
      posix::DiscardFile(folder + name);
      lines.push_back("POP3: " + folder + name + ", left by a save cut short, is removed");
    }
  }
  return lines;
}

}  // namespace zelk
