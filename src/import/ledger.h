// What the import service has taken in, remembered across restarts and crashes: the intake
// ledger, one SQLite file (kLedgerFile) in the service's state folder. Nothing else decides
// whether a mail or a package was already taken.
//
// Mails. Every mail that the intake takes has a record that moves forward only, each step in a
// transaction of its own, in write-ahead order:
//   fetching  the mail is being saved; the record names its parts (temporary and final names, and
//             the digest of each) before any part is renamed into place;
//   saved     every part is whole in its place; the mail may now be deleted on the server;
//   deleted   the server ended the session in which the mail was deleted (QUIT answered).
// A record found "fetching" at a start belongs to a save cut short: its parts are removed (those
// renamed into place only when their content is still the one written) and the record goes, so
// the mail is fetched again. A "saved" mail is deleted on the server only once its identity is
// confirmed in the session of the DELE: the digest of its header block and its size, or the digest
// of the whole message; a unique id alone is never enough, since a server may give an old id to a
// new mail.
//
// Packages. The newest package loaded of each emitent and filial (its time stamp and name): an
// older one is never loaded after it. Every zip loaded (by the digest of its content, so that the
// same package mailed or dropped again is never loaded twice, and by where it waits while its move
// to "Back" is due), and every zip sent to "Back" unprocessed with its reason.
//
// The ledger is never reset and never rewritten from what could not be read: a file that cannot
// be opened or checked raises, and the intake stops until an operator has seen to it. The text
// files of earlier versions (kOldSavedMailsFile, kOldLoadedPackagesFile) are taken over once and
// then left renamed with kTakenOverSuffix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

namespace store {
class Store;
}

inline constexpr char kLedgerFile[] = "intavo.db";
inline constexpr char kOldSavedMailsFile[] = "intavo-saved-mails.txt";
inline constexpr char kOldLoadedPackagesFile[] = "intavo-loaded-packages.txt";
inline constexpr char kTakenOverSuffix[] = ".taken-over";

// The parts of a mail are written under this prefix beside their places (the import folder and its
// "Back") until they are whole.
inline constexpr char kPartTempPrefix[] = ".pop3-";

// The digest (SHA-256, lower-case hex) of Bytes, and of the content of the file Path (raises
// std::runtime_error when it cannot be read).
std::string DigestOf(const std::string& Bytes);
std::string FileDigest(const std::string& Path);

// One part of a mail as it is saved: written as Temp, renamed to Path.
struct TMailPart {
  std::string Temp;
  std::string Path;
  std::string Digest;
};

struct TMailRecord {
  std::int64_t Id = 0;
  std::string UniqueId;  // empty: the server gave none
  std::uint64_t Size = 0;
  std::string Headers;  // digest of the header block; empty for a record taken over
  std::string Digest;   // digest of the whole message; empty for a record taken over
  std::string State;    // "fetching", "saved", "deleted"
  std::vector<TMailPart> Parts;
  std::int64_t Fetched = 0;  // seconds since the epoch
  std::int64_t Seen = 0;     // when the server last offered it
};

struct TNewestRecord {
  std::int32_t EmitentNum = 0;
  std::int32_t FilialNum = 0;
  std::string Stamp;  // "yyyymmddhhnnsszzz"
  std::string Name;
  std::int64_t At = 0;
};

struct TPackageRecord {
  std::int64_t Id = 0;
  std::string Name;  // the package's own name
  std::string Digest;
  std::string State;    // "loaded", "back"
  std::string Waiting;  // a loaded zip whose move to "Back" is due: its name where it waits
  std::uint64_t Size = 0;
  std::int64_t Mtime = 0;  // ns, of the zip where it waits
  std::string Reason;      // why it went to "Back" unprocessed
  std::int64_t At = 0;
};

class TIntakeLedger {
 public:
  // Seconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  // Opens the ledger of the state folder StateFolder (ending in "/"; made, one level, when
  // missing), taking over the text files of earlier versions there when not done yet. Raises
  // std::runtime_error naming the file and the cause when it cannot be opened, checked or taken
  // over; nothing is changed then.
  static std::unique_ptr<TIntakeLedger> Open(const std::string& StateFolder, Clock Now = {});
  // A ledger in a temporary file of its own, removed with it: for a queue or a gateway that keeps
  // nothing across restarts.
  static std::unique_ptr<TIntakeLedger> OpenPrivate(Clock Now = {});
  ~TIntakeLedger();
  TIntakeLedger(const TIntakeLedger&) = delete;
  TIntakeLedger& operator=(const TIntakeLedger&) = delete;

  const std::string& path() const;
  // False once the file opened is no longer at its path (removed, replaced): what is written
  // then would be lost at the next start, so the owner opens the ledger again.
  bool StillInPlace() const;
  // The lines of what was found when the ledger was opened (taken over, left out and why); the
  // opener journals them once.
  std::vector<std::string> TakeNotes();

  // ---- Mails. Each raises std::runtime_error when the ledger cannot be written.
  // Records a mail being fetched; returns its record's id.
  std::int64_t BeginFetch(const std::string& UniqueId, std::uint64_t Size,
                          const std::string& Headers, const std::string& Digest);
  // Names the parts of the mail Id, written whole under their temporary names, before any is
  // renamed.
  void PlanParts(std::int64_t Id, const std::vector<TMailPart>& Parts);
  void MarkSaved(std::int64_t Id);
  // The mail was not saved whole (its parts are removed): it is taken whole at a later check.
  void Drop(std::int64_t Id);
  // The session in which these mails were deleted has ended with the server's answer to QUIT.
  void MarkDeleted(const std::vector<std::int64_t>& Ids);
  // The server offers the mail Id still.
  void Seen(std::int64_t Id);
  // The mails in State, oldest first.
  std::vector<TMailRecord> Mails(const std::string& State) const;
  // The saved mails (waiting for their deletion) with the unique id UniqueId, or the digest Digest.
  std::vector<TMailRecord> SavedWithId(const std::string& UniqueId) const;
  std::optional<TMailRecord> SavedWithDigest(const std::string& Digest) const;
  // Forgets deleted mails, and saved ones the server has not offered, after kKeepDays.
  void Prune();

  // ---- Packages.
  std::optional<TNewestRecord> Newest(std::int32_t EmitentNum, std::int32_t FilialNum) const;
  std::vector<TNewestRecord> AllNewest() const;
  // Forgets the newest package of an emitent and filial; false when none was recorded.
  bool ForgetNewest(std::int32_t EmitentNum, std::int32_t FilialNum);
  // The package Name (of EmitentNum, FilialNum, stamped Stamp, with content Digest) is loaded;
  // it becomes the newest of its emitent and filial unless a newer one is. Waiting: where its zip
  // waits for its move to "Back" (Size, Mtime), empty when it is there already. Returns the id.
  // Loading: the id NoteLoading gave it.
  std::int64_t NoteLoaded(std::int64_t Loading, const std::string& Name, std::int32_t EmitentNum,
                          std::int32_t FilialNum, const std::string& Stamp,
                          const std::string& Digest, const std::string& Waiting, std::uint64_t Size,
                          std::int64_t Mtime);
  // The package Name (content Digest) is about to be loaded: written before the load starts, so
  // that a ledger that cannot take a record (a full disk) stops the load before anything reaches
  // the database, rather than after it, when the package would be loaded again. Returns the id.
  std::int64_t NoteLoading(const std::string& Name, const std::string& Digest);
  // The load of Id failed: nothing of it counts.
  void ForgetLoading(std::int64_t Id);
  // The zip of the loaded package Id has reached "Back" (or has gone).
  void NoteMoved(std::int64_t Id);
  // The zip Name, of content Digest (empty when not known), goes to "Back" unprocessed, for
  // Reason: recorded before it moves, so that no zip lies there without its reason. Returns the
  // record's id, for ForgetBack when the move fails.
  std::int64_t NoteBack(const std::string& Name, const std::string& Digest,
                        const std::string& Reason);
  void ForgetBack(std::int64_t Id);
  // The loaded package whose zip waits as Waiting with Size and Mtime.
  std::optional<TPackageRecord> LoadedWaiting(const std::string& Waiting, std::uint64_t Size,
                                              std::int64_t Mtime) const;
  // Every loaded zip still waiting for its move.
  std::vector<TPackageRecord> AllWaiting() const;
  // The loaded package with the content Digest.
  std::optional<TPackageRecord> LoadedWithDigest(const std::string& Digest) const;
  // The latest Limit package records, newest first.
  std::vector<TPackageRecord> Packages(int Limit) const;

  static constexpr int kKeepDays = 30;
  static constexpr int kKeepPackageDays = 400;

 private:
  TIntakeLedger(std::unique_ptr<store::Store> Store, Clock Now, std::string Private);
  // Takes over the records of an earlier version's files, once; Unread: they are read here first
  // (the ledger was there already), else given, read by Open.
  void TakeOver(const std::string& StateFolder, bool Unread,
                std::vector<std::vector<std::string>> MailRecords,
                std::vector<std::vector<std::string>> PackageRecords);
  std::int64_t NowSeconds() const;

  std::unique_ptr<store::Store> store_;
  Clock now_;
  std::string private_;  // the temporary file of a private ledger
  dev_t device_ = 0;     // the file opened
  ino_t inode_ = 0;
  std::vector<std::string> notes_;
};

// The ledger of one owner (the package queue, the mail gateway): opened when first asked for, and
// opened again when its file was replaced; never made anew while the service runs once it had one.
class TLedgerHolder {
 public:
  // StateFolder: as TIntakeLedger::Open; empty: a private ledger. ImportFolder: where the parts of
  // mails are saved (saves cut short are undone there at each opening).
  explicit TLedgerHolder(std::string StateFolder = {}, std::string ImportFolder = {});
  // The ledger; Notes gets the lines to journal of an opening. Raises std::runtime_error when it
  // cannot be used.
  TIntakeLedger& Get(std::vector<std::string>& Notes);
  // The ledger when it is open.
  TIntakeLedger* Open() const { return ledger_.get(); }

 private:
  std::string state_;
  std::string import_;
  std::unique_ptr<TIntakeLedger> ledger_;
  bool opened_ = false;
};

// Undoes the saves of mails cut short (records still "fetching"): removes their parts (those in
// place only when their content is the one written) and every temporary part left in ImportFolder
// (when given) and its "Back", and forgets the records, so that the mails are fetched again.
// Returns the lines to journal. Raises when the ledger cannot be read or written.
std::vector<std::string> RecoverCutSaves(TIntakeLedger& Ledger, const std::string& ImportFolder);

}  // namespace zelk
