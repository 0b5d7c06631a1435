// The export service's pool of database sessions. Every export run borrows one session for its
// whole length and gives it back; overlapping runs hold different sessions. A session is tested
// each time it is lent and reconnected when the test fails; a session that could not be made
// usable is marked (Tag 1) and disposed of by the next GetOraSession.
//
// Sessions log in with WebDBLogin / WebDBPass to ServerNameWeb and work in the schema ShemaWeb,
// also after a reconnection. A session comes back to the pool with its open transaction rolled
// back, so a failed run's work is never committed by the next borrower.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "db/db.h"

namespace zelk {

using db::TOraQuery;
using db::TOraSession;

// Idle sessions in the order they were given back, and lent sessions. Guarded by PoolLock.
extern std::vector<std::unique_ptr<TOraSession>> FreeSessions;
extern std::vector<std::unique_ptr<TOraSession>> BusySessions;
extern std::recursive_mutex PoolLock;
// Serialises the making of queries.
extern std::mutex QueryLock;

// A connected session in the schema ShemaWeb, or nullptr when none could be had (the reason went
// to LogMessage). The pool keeps ownership; give it back with ReleaseOraSession.
TOraSession* GetOraSession();

// Gives S back (nullptr is ignored; a session given back twice is kept once). An open transaction
// is rolled back first.
void ReleaseOraSession(TOraSession* S);

// A new query bound to S, owned by the caller; nullptr on failure.
std::unique_ptr<TOraQuery> GetOraQuery(TOraSession* S);

// Disconnects and frees every session (the service's shutdown). No session may be lent out.
void FreeOraSessions();

}  // namespace zelk
