// The export service's pool of database sessions. Every export run borrows one session for its
// whole length and gives it back; overlapping runs hold different sessions. A session is tested
// each time it is lent and reconnected when the test fails; a session that could not be made
// usable is marked (Tag 1) and disposed of by the next borrow.
//
// Sessions log in with WebDBLogin / WebDBPass to ServerNameWeb and work in the schema ShemaWeb of
// the database settings the borrower gives, also after a reconnection. A session comes back to the
// pool with its open transaction rolled back, so a failed run's work is never committed by the next
// borrower.
//
// The pool's lock guards only its two lists: connecting, testing, reconnecting and rolling back
// happen outside it, so a slow or unreachable database holds up only the borrower that waits for
// it, never another run that borrows or gives back. Every wait of a lent session, from the borrow
// (its connect and test) to the rollback when it comes back, follows the borrower's stop: a stop
// ends it at once, and what a stop ended is not journaled.
//
//   TOraSessionLease session = OraSessionPool().Borrow(Settings, Thread.Token());
//   if (!session) ...;                       // none could be had; the reason went to LogMessage
//   auto q = GetOraQuery(session.get());
//   ...                                      // the lease gives the session back when it goes
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/servicesettings.h"
#include "db/db.h"
#include "platform/thread/mutex.h"

namespace zelk {

using db::TOraQuery;
using db::TOraSession;

class TOraSessionPool;

// A borrowed session. It gives the session back, its open transaction rolled back, when it goes
// or when Return is called, whichever comes first: on every path out of the borrower. Empty when
// the pool could not lend one.
class TOraSessionLease {
 public:
  TOraSessionLease() = default;
  ~TOraSessionLease() { Return(); }
  TOraSessionLease(TOraSessionLease&& Other) noexcept;
  TOraSessionLease& operator=(TOraSessionLease&& Other) noexcept;
  TOraSessionLease(const TOraSessionLease&) = delete;
  TOraSessionLease& operator=(const TOraSessionLease&) = delete;

  TOraSession* get() const { return session_; }
  TOraSession& operator*() const { return *session_; }
  TOraSession* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Why an empty lease is empty: the database client's words (empty when lent, or not known).
  const std::string& Reason() const { return reason_; }

  // Gives the session back now; the lease is empty afterwards.
  void Return();

 private:
  friend class TOraSessionPool;
  TOraSessionLease(TOraSessionPool& Pool, TOraSession& Session, std::stop_token Stop)
      : pool_(&Pool), session_(&Session), stop_(std::move(Stop)) {}

  explicit TOraSessionLease(std::string Reason) : reason_(std::move(Reason)) {}

  TOraSessionPool* pool_ = nullptr;
  TOraSession* session_ = nullptr;
  std::stop_token stop_;  // the borrower's
  std::string reason_;
};

class TOraSessionPool {
 public:
  TOraSessionPool() = default;
  ~TOraSessionPool();
  TOraSessionPool(const TOraSessionPool&) = delete;
  TOraSessionPool& operator=(const TOraSessionPool&) = delete;

  // A connected session in the schema Db.ShemaWeb: the idle one given back first, tested (and
  // reconnected when the test fails), or a new one made with Db. An empty lease when none could
  // be had (the reason went to LogMessage, unless Stop ended the borrow). The session's waits
  // follow Stop until it comes back: once the stop is asked, they give way at once.
  TOraSessionLease Borrow(const TDbSettings& Db, std::stop_token Stop = {}) EXCLUDES(lock_);

  // Disconnects and frees every idle session (the service's shutdown). A session lent out is
  // freed when it comes back.
  void Clear() EXCLUDES(lock_);

  // The idle sessions, the one lent next first, and the number lent out: what the pool holds.
  std::vector<const TOraSession*> IdleSessions() const EXCLUDES(lock_);
  std::size_t LentCount() const EXCLUDES(lock_);

 private:
  friend class TOraSessionLease;
  using SessionList = std::vector<std::unique_ptr<TOraSession>>;

  // Takes S back from its borrower, whose stop is Stop (a session not lent out is ignored).
  void GiveBack(TOraSession* S, const std::stop_token& Stop) EXCLUDES(lock_);
  // Takes the marked idle sessions out of the pool; the caller disposes of them outside the lock.
  SessionList TakeMarked() REQUIRES(lock_);

  mutable Mutex lock_;
  SessionList idle_ GUARDED_BY(lock_);  // in the order they were given back
  SessionList lent_ GUARDED_BY(lock_);
  // Sessions lent out when the pool was cleared: freed, not kept, when they come back.
  std::vector<const TOraSession*> retired_ GUARDED_BY(lock_);
};

// The program's pool of export sessions.
TOraSessionPool& OraSessionPool();

// A new query bound to S, owned by the caller; nullptr on failure.
std::unique_ptr<TOraQuery> GetOraQuery(TOraSession* S);

}  // namespace zelk
