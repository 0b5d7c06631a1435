// The mails that the intake has saved, remembered across restarts so that none is saved twice.
//
// A mail is remembered from just before its attachments are written until long after it has left
// the mailbox: a server that drops the session after RETR, refuses DELE, or never answers QUIT
// (and so may keep or drop the deletions of the session) offers the mail again, and it is then
// only deleted again, never saved again. A mail is known by its unique id together with its size
// (a server may give the id of a mail that has gone to a new one), or, from a server without
// unique ids, by the digest of the whole message.
//
// What is kept, and for how long: one line per mail (its key, when it was saved, when the server
// last offered it) in the file Path, replaced whole at each change. A mail is kept while the
// server offers it and kKeepAfterGone after it was last offered, longer than any mail system
// retries a delivery (days), and at most kMaxMails of them (those offered longest ago go first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zelk {

class TSavedMails {
 public:
  static constexpr std::chrono::hours kKeepAfterGone{24 * 30};
  static constexpr std::size_t kMaxMails = 10000;
  // Seconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  // Path: the file (none: kept in memory only, for as long as the object lives).
  explicit TSavedMails(std::string Path, Clock Now = {});

  static std::string KeyOf(const std::string& UniqueId, std::uint64_t Size);
  static std::string KeyOfDigest(const std::string& Digest);

  // Reads the file when not read yet. Raises std::runtime_error when it cannot be read: it is then
  // not known which mails were saved, and none may be taken.
  void Load();
  // Whether the mail Key was saved; a known mail counts as offered now.
  [[nodiscard]] bool Knows(const std::string& Key);
  // Remembers the mail Key before its attachments are written. Raises std::runtime_error when
  // the file cannot be written; the mail must not be saved then.
  void Remember(const std::string& Key);
  // Its attachments could not all be saved (and those saved are removed): taken whole next time.
  // Raises std::runtime_error when the file cannot be written; the mail is forgotten all the same,
  // and the file follows at the next write that succeeds (EndCheck tries again).
  void Forget(const std::string& Key);
  // Ends a check: drops what has been gone for too long or is past the bound, and writes the file
  // when anything changed. Raises std::runtime_error when it cannot be written.
  void EndCheck();
  std::size_t Count() const { return mails_.size(); }

 private:
  struct Mail {
    std::int64_t saved = 0;
    std::int64_t seen = 0;
  };
  void Write();

  std::string path_;
  Clock now_;
  bool loaded_ = false;
  bool dirty_ = false;
  std::map<std::string, Mail> mails_;
};

}  // namespace zelk
