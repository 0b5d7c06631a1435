#include "common/OraUtilsUnit_Pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/OraUtilsUnit_Settings.h"

namespace zelk {

std::recursive_mutex PoolLock;
std::mutex QueryLock;
std::vector<std::unique_ptr<TOraSession>> BusySessions;
std::vector<std::unique_ptr<TOraSession>> FreeSessions;

namespace {

constexpr int kUsable = 0;
constexpr int kMarked = 1;

using SessionList = std::vector<std::unique_ptr<TOraSession>>;

SessionList::iterator Find(SessionList& list, const TOraSession* s) {
  return std::find_if(list.begin(), list.end(), [s](const auto& p) { return p.get() == s; });
}

// Sets the current schema; a failure leaves the session in the account's default schema.
void ApplySchema(TOraSession& s) {
  try {
    s.SetSchema(ShemaWeb);
  } catch (const std::exception& e) {
    LogMessage(std::string("Database Error. Get Database. Set Current Schema Failed. Message=") +
               e.what());
  }
}

// Disposes of the marked idle sessions.
void Sweep() {
  for (size_t i = 0; i < FreeSessions.size();) {
    if (FreeSessions[i]->Tag != kMarked) {
      ++i;
      continue;
    }
    std::unique_ptr<TOraSession> s = std::move(FreeSessions[i]);
    FreeSessions.erase(FreeSessions.begin() + static_cast<std::ptrdiff_t>(i));
    try {
      s->Disconnect();
    } catch (const std::exception& e) {
      LogMessage(std::string("Database Error. Marked Session Disconnect Failed. Message=") +
                 e.what());
    }
  }
}

TOraSession& MakeSession() {
  auto s = std::make_unique<TOraSession>();
  TOraSession& ref = *s;
  BusySessions.push_back(std::move(s));
  ref.Tag = kMarked;  // until it has connected
  ref.ConnectPrompt = false;
  ref.Home = OraHomeWeb & 0xFF;
  ref.Username = WebDBLogin;
  ref.Password = WebDBPass;
  ref.Server = ServerNameWeb;
  // Work stays pending until the run commits it; the pool rolls back what a run leaves open.
  ref.AutoCommit = false;
  return ref;
}

TOraSession& LendIdle() {
  std::unique_ptr<TOraSession> s = std::move(FreeSessions.front());
  FreeSessions.erase(FreeSessions.begin());
  TOraSession& ref = *s;
  BusySessions.push_back(std::move(s));
  return ref;
}

void Reconnect(TOraSession& s) {
  LogMessage("Database Error. Get Database. Oracle connection lost. Trying to reconnect.");
  s.Disconnect();  // drops the broken connection; never fails
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  LogMessage("Connecting to Oracle ... ");
  s.Connect();
  LogMessage("Operation successfull.");
  // A new connection starts in the account's default schema.
  ApplySchema(s);
}

}  // namespace

TOraSession* GetOraSession() {
  std::lock_guard<std::recursive_mutex> lock(PoolLock);
  TOraSession* S = nullptr;
  try {
    Sweep();
    if (FreeSessions.empty()) {
      S = &MakeSession();
      S->Connect();
      S->Tag = kUsable;
      ApplySchema(*S);
    } else {
      S = &LendIdle();
      try {
        S->Ping();
      } catch (const std::exception&) {
        Reconnect(*S);
      }
    }
  } catch (const std::exception& e) {
    LogMessage(std::string("Database Error. Get Database. ") + e.what());
    if (S) {
      S->Tag = kMarked;
      ReleaseOraSession(S);
      S = nullptr;
    }
  }
  return S;
}

void ReleaseOraSession(TOraSession* S) {
  if (!S) return;
  {
    std::lock_guard<std::recursive_mutex> lock(PoolLock);
    if (Find(BusySessions, S) == BusySessions.end()) return;  // already given back, or not ours
  }
  // Still listed as lent, so nobody else touches it while its transaction is rolled back.
  if (S->Tag != kMarked && S->InTransaction()) {
    try {
      S->Rollback();
    } catch (const std::exception& e) {
      LogMessage(std::string("Database Error. Release Oracle Session. ") + e.what());
      if (S->Connected()) S->Tag = kMarked;  // a session that cannot roll back is not lent again
    }
  }
  std::lock_guard<std::recursive_mutex> lock(PoolLock);
  auto it = Find(BusySessions, S);
  if (it == BusySessions.end()) return;
  std::unique_ptr<TOraSession> s = std::move(*it);
  BusySessions.erase(it);
  FreeSessions.push_back(std::move(s));
}

std::unique_ptr<TOraQuery> GetOraQuery(TOraSession* S) {
  std::lock_guard<std::mutex> lock(QueryLock);
  try {
    return std::make_unique<TOraQuery>(S);
  } catch (const std::exception& e) {
    LogMessage(std::string("Database Error. Get Query. Message=") + e.what());
    return nullptr;
  }
}

void FreeOraSessions() {
  std::lock_guard<std::recursive_mutex> lock(PoolLock);
  BusySessions.clear();
  FreeSessions.clear();
}

}  // namespace zelk
