#include "common/OraUtilsUnit_Pool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "common/OraUtilsUnit_Settings.h"

namespace zelk {

namespace {

constexpr int kUsable = 0;
constexpr int kMarked = 1;

// Sets the current schema; a failure leaves the session in the account's default schema, unless
// the stop caused it, which ends the borrow.
void ApplySchema(TOraSession& s, const std::string& Schema, const std::stop_token& Stop) {
  try {
    s.SetSchema(Schema);
  } catch (const std::exception& e) {
    if (Stop.stop_requested()) throw;
    LogMessage(std::string("Database Error. Get Database. Set Current Schema Failed. Message=") +
               e.what());
  }
}

void Dispose(std::unique_ptr<TOraSession> s) {
  try {
    s->Disconnect();
  } catch (const std::exception& e) {
    LogMessage(std::string("Database Error. Marked Session Disconnect Failed. Message=") +
               e.what());
  }
}

// A session with the connection values of Db, not connected yet (marked until it is).
std::unique_ptr<TOraSession> NewSession(const TDbSettings& Db) {
  auto s = std::make_unique<TOraSession>();
  s->Tag = kMarked;
  s->ConnectPrompt = false;
  s->Home = Db.OraHomeWeb & 0xFF;
  s->Username = Db.WebDBLogin;
  s->Password = Db.WebDBPass;
  s->Server = Db.ServerNameWeb;
  // Work stays pending until the run commits it; the pool rolls back what a run leaves open.
  s->AutoCommit = false;
  return s;
}

void Reconnect(TOraSession& s, const std::string& Schema, const std::stop_token& Stop) {
  LogMessage("Database Error. Get Database. Oracle connection lost. Trying to reconnect.");
  s.Disconnect();  // drops the broken connection; never fails
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (Stop.stop_requested())
    throw db::EDAError("08006", "the borrow was abandoned: the service is stopping");
  LogMessage("Connecting to Oracle ... ");
  s.Connect();
  LogMessage("Operation successfull.");
  // A new connection starts in the account's default schema.
  ApplySchema(s, Schema, Stop);
}

}  // namespace

// ---- TOraSessionLease ---------------------------------------------------------------------------

TOraSessionLease::TOraSessionLease(TOraSessionLease&& Other) noexcept
    : pool_(std::exchange(Other.pool_, nullptr)),
      session_(std::exchange(Other.session_, nullptr)),
      stop_(std::exchange(Other.stop_, {})),
      reason_(std::move(Other.reason_)) {}

TOraSessionLease& TOraSessionLease::operator=(TOraSessionLease&& Other) noexcept {
  if (this != &Other) {
    Return();
    pool_ = std::exchange(Other.pool_, nullptr);
    session_ = std::exchange(Other.session_, nullptr);
    stop_ = std::exchange(Other.stop_, {});
    reason_ = std::move(Other.reason_);
  }
  return *this;
}

void TOraSessionLease::Return() {
  TOraSession* const s = std::exchange(session_, nullptr);
  TOraSessionPool* const pool = std::exchange(pool_, nullptr);
  if (pool && s) pool->GiveBack(s, std::exchange(stop_, {}));
}

// ---- TOraSessionPool ----------------------------------------------------------------------------

TOraSessionPool::~TOraSessionPool() {
  Clear();
}

TOraSessionPool::SessionList TOraSessionPool::TakeMarked() {
  SessionList marked;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->Tag == kMarked) {
      marked.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return marked;
}

TOraSessionLease TOraSessionPool::Borrow(const TDbSettings& Db, std::stop_token Stop) {
  TOraSession* s = nullptr;
  bool fresh = false;
  SessionList marked;
  {
    const MutexLock lock(lock_);
    marked = TakeMarked();
    if (idle_.empty()) {
      lent_.push_back(NewSession(Db));
      fresh = true;
    } else {
      lent_.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    s = lent_.back().get();
  }
  for (auto& m : marked) Dispose(std::move(m));

  // The session is lent already: nobody else touches it while it connects or is tested.
  s->StopWith(Stop, std::chrono::milliseconds(0));
  try {
    if (fresh) {
      s->Connect();
      s->Tag = kUsable;
      ApplySchema(*s, Db.ShemaWeb, Stop);
    } else {
      try {
        s->Ping();
      } catch (const std::exception&) {
        if (Stop.stop_requested()) throw;  // the stop ended the test: nothing to repair
        Reconnect(*s, Db.ShemaWeb, Stop);
      }
    }
  } catch (const std::exception& e) {
    // After a stop the borrower's journal has ended; the stop, not the database, ended the borrow.
    if (!Stop.stop_requested())
      LogMessage(std::string("Database Error. Get Database. ") + e.what());
    s->Tag = kMarked;
    GiveBack(s, Stop);
    return TOraSessionLease(e.what());
  }
  return TOraSessionLease(*this, *s, std::move(Stop));
}

void TOraSessionPool::GiveBack(TOraSession* S, const std::stop_token& Stop) {
  if (!S) return;
  {
    const MutexLock lock(lock_);
    const bool lent =
        std::any_of(lent_.begin(), lent_.end(), [S](const auto& p) { return p.get() == S; });
    if (!lent) return;
  }
  // Still listed as lent, so nobody else touches it while its transaction is rolled back (with
  // its waits still following the borrower's stop).
  if (S->Tag != kMarked && S->InTransaction()) {
    try {
      S->Rollback();
    } catch (const std::exception& e) {
      if (!Stop.stop_requested())
        LogMessage(std::string("Database Error. Release Oracle Session. ") + e.what());
      // A session that cannot roll back is not lent again; one the stop cut off has lost its
      // connection, and its transaction with it.
      if (S->Connected() || Stop.stop_requested()) S->Tag = kMarked;
    }
  }
  S->StopWith({}, std::chrono::milliseconds(0));  // idle, it follows no borrower
  std::unique_ptr<TOraSession> retired;
  {
    const MutexLock lock(lock_);
    auto it = std::find_if(lent_.begin(), lent_.end(), [S](const auto& p) { return p.get() == S; });
    if (it == lent_.end()) return;
    std::unique_ptr<TOraSession> s = std::move(*it);
    lent_.erase(it);
    if (auto r = std::find(retired_.begin(), retired_.end(), S); r != retired_.end()) {
      retired_.erase(r);
      retired = std::move(s);
    } else {
      idle_.push_back(std::move(s));
    }
  }
  // Freed outside the lock: its destructor disconnects.
  retired.reset();
}

void TOraSessionPool::Clear() {
  SessionList idle;
  {
    const MutexLock lock(lock_);
    idle.swap(idle_);
    for (const auto& s : lent_)
      if (std::find(retired_.begin(), retired_.end(), s.get()) == retired_.end())
        retired_.push_back(s.get());
  }
  idle.clear();
}

std::vector<const TOraSession*> TOraSessionPool::IdleSessions() const {
  const MutexLock lock(lock_);
  std::vector<const TOraSession*> out;
  for (const auto& s : idle_) out.push_back(s.get());
  return out;
}

std::size_t TOraSessionPool::LentCount() const {
  const MutexLock lock(lock_);
  return lent_.size();
}

TOraSessionPool& OraSessionPool() {
  static TOraSessionPool pool;
  return pool;
}

std::unique_ptr<TOraQuery> GetOraQuery(TOraSession* S) {
  // Queries have always been made one at a time. The lock guards that making, no data of ours.
  static Mutex making;
  const MutexLock lock(making);
  try {
    return std::make_unique<TOraQuery>(S);
  } catch (const std::exception& e) {
    LogMessage(std::string("Database Error. Get Query. Message=") + e.what());
    return nullptr;
  }
}

}  // namespace zelk
