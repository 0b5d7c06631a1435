// A session with the web database: the counterpart of the Oracle data-access session, running on
// PostgreSQL through libpq.
//
// Connection values: Server is a libpq connection string ("host=127.0.0.1 port=5432 dbname=web",
// or a postgresql:// URI) or, when it holds neither "=" nor "://", the name of a connection service
// (pg_service.conf). Username and Password are added as separate connection parameters. Schema,
// when not empty, becomes the current schema after every connect (see SetSchema).
//
// Transactions follow the Oracle model the callers were written for: with AutoCommit off, work
// stays pending until Commit or Rollback (a transaction opens by itself with the first statement);
// with AutoCommit on, each statement commits unless StartTransaction opened a transaction. The
// BEGIN that opens a transaction travels with the first statement, so it costs no round trip.
//
// One PostgreSQL difference shows through: after a statement fails inside a transaction, the
// server ignores further statements until the transaction ends. Commit of such a transaction rolls
// it back and raises; StartTransaction rolls it back and starts afresh.
//
// Pipelined mode (Pipelined, off by default): inside a transaction, a call made with ExecLater
// (see dataset.h) is sent without waiting for its answer. The answers are read in the order the
// calls were sent, and each call's check runs then: before the next call that is waited for, at
// SyncDeferred, and at the latest when the transaction commits, which happens only when every
// queued call has succeeded and passed its check. The first failure is raised as it would have
// been raised by the call itself (a server error as the same EDAError, after OnError); the calls
// after it have no effect that survives, since their transaction must then be rolled back.
//
// A session is used by one thread at a time. Queries and stored procedures bound to it must not
// outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/posix/wait.h"
#include "db/errors.h"
#include "platform/thread/mutex.h"

struct pg_conn;
struct pg_result;

namespace zelk::db {

struct ConnectTarget;

namespace detail {
struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using PgResult = std::shared_ptr<pg_result>;
struct Routine;
}  // namespace detail

class TOraSession {
 public:
  TOraSession();
  ~TOraSession();
  TOraSession(const TOraSession&) = delete;
  TOraSession& operator=(const TOraSession&) = delete;

  // Connection values, applied by the next Connect.
  std::string Server;
  std::string Username;
  std::string Password;
  std::string Schema;
  int Home = 0;  // Oracle home index: kept for the settings, no effect with PostgreSQL
  bool ConnectPrompt = false;  // never prompts: there is no login dialog here
  bool AutoCommit = true;

  // Free for the owner's use (the session pool keeps its mark here).
  int Tag = 0;

  // Called with every error of the server or the connection, before it is raised.
  std::function<void(const EDAError&)> OnError;

  // No-op when connected; raises EDAError. Unless the connection string sets them, the connection
  // is bounded: 15 s to connect to a host, 25 s for the whole connect over all the hosts the
  // server names (see connect.h), TCP keepalives that notice a server gone silent within about
  // 60 s, and 60 s for sent data to be acknowledged. A time-out's message names the server and
  // the limit. A stop (StopWith) or Interrupt ends a connect at once. The connection is used in
  // libpq's non-blocking mode: every wait, for sending as for an answer, is the one socket wait
  // of base/posix/wait.h, which sees the stop.
  void Connect() EXCLUDES(socketLock_);
  // Never raises; drops the pending transaction with the connection.
  void Disconnect() EXCLUDES(socketLock_);
  // Connected and not known to be broken (a lost connection shows after the next statement).
  bool Connected() const;
  // Any thread, any time: ends the call the session waits in (and every later one) with a lost
  // connection, without closing anything under its owner's feet; the owner disconnects. A connect
  // under way gives up (the next Connect tries again). For a stop that must not wait for the
  // server.
  void Interrupt() EXCLUDES(socketLock_);
  // Ties every wait of the session to the stop of the thread that uses it (replacing an earlier
  // tie; a default token unties). Once stop is asked: a connect gives up at once, and a call that
  // is still waiting for the server, or still sending to it, when grace has passed since the stop
  // ends with a lost connection, which the server answers by rolling the transaction back. The
  // grace is counted from the stop, whatever the server sends meanwhile: a server that trickles
  // its answer or no longer reads cannot stretch it. Calls answered within grace go on, so that
  // work that a stop lets finish finishes while the server works. Grace zero ends a waiting call
  // at once. The owner's thread, between calls.
  void StopWith(std::stop_token stop, std::chrono::milliseconds grace);

  void StartTransaction();
  // Reads the answers of the queued calls first; raises the first failure and commits nothing then.
  void Commit();
  // As Commit, except that COMMIT itself is sent with the next statement of the session: the
  // commit of one unit of work and the first call of the next share a round trip. A failure of the
  // queued calls is raised here, as by Commit. The COMMIT's own failure is raised as ECommitFailed
  // by whatever sends it: the next statement (which then did not run), FlushCommit, Commit,
  // Rollback, SyncDeferred or any other statement. StartTransaction sends nothing, so it keeps the
  // two together. Disconnect sends a pending COMMIT and cannot report its failure: call
  // FlushCommit before. `meanwhile`, when given, runs once the queued calls are all sent and
  // before their answers are read, so the caller's own work overlaps the server's; it must not
  // raise nor use the session.
  void CommitWithNext(const std::function<void()>& meanwhile = {});
  // Sends a pending COMMIT now and waits for it (nothing to do when none is pending).
  void FlushCommit();
  bool CommitPending() const { return pendingCommit_; }
  // Drops the queued calls unchecked with the transaction (a pending COMMIT is sent first).
  void Rollback();
  bool InTransaction() const;

  // Makes the schema current: the name is folded to lower case, as Oracle's unquoted names map to
  // the server's, and set as search_path in quoted form; it never becomes part of a statement.
  // Raises EDAError (3F000) when no such schema exists.
  void SetSchema(const std::string& schema);
  std::string CurrentSchema();

  // The liveness test: a trivial statement round trip. Raises EDAError when it fails.
  void Ping();

  // Runs statements as written (no parameters, not prepared): for DDL and one-off administration.
  void ExecSQL(const std::string& sql);

  // Queue calls made with ExecLater inside a transaction (see above). Off: ExecLater calls at once.
  bool Pipelined = false;
  // Reads the answers of the queued calls in order and runs their checks; raises the first failure
  // (the queue is empty afterwards either way). Cheap when nothing is queued.
  void SyncDeferred();
  // Calls sent and not yet checked.
  int DeferredCount() const { return static_cast<int>(deferred_.size()); }
  // Queued calls are numbered from 1 over the session's life: the number of the last one sent,
  // of the last one whose answer has been read (all before it are read too), and of the one whose
  // failure was raised last (0: none). A caller that holds back what it would have done between
  // two calls learns from them which of it the calls made one at a time would have reached.
  std::uint64_t DeferredSent() const { return sent_; }
  std::uint64_t DeferredSettled() const { return settled_; }
  std::uint64_t DeferredFailedAt() const { return failedAt_; }

  // The server's backend process id, 0 when not connected (tells connections apart in logs/tests).
  int BackendPid() const;

  // --- used by the data sets of this layer ---
  // Executes a statement, prepared on first use and reused. typeOids: 0 lets the server infer.
  detail::PgResult Execute(const std::string& sql, const std::vector<unsigned>& typeOids,
                           const std::vector<const char*>& values);
  // Queues a prepared statement in pipelined mode: false (nothing sent) when the session is not
  // pipelined, not inside a healthy transaction, or the statement is not prepared yet; the caller
  // then executes it at once. onResult gets the statement's result when it is read, unless an
  // earlier queued call failed; onServerError runs before a server error of it is raised.
  [[nodiscard]] bool ExecuteDeferred(const std::string& sql, const std::vector<unsigned>& typeOids,
                                     const std::vector<const char*>& values,
                                     std::function<void(const detail::PgResult&)> onResult,
                                     std::function<void()> onServerError);
  // As ExecuteDeferred, for a statement already prepared under the name Statement (see
  // PreparedStatement): no lookup of the text.
  [[nodiscard]] bool ExecutePreparedDeferred(const std::string& Statement,
                                             const std::vector<const char*>& values,
                                             std::function<void(const detail::PgResult&)> onResult,
                                             std::function<void()> onServerError);
  // The name the statement is prepared under on this connection, null when it is not prepared.
  // Valid while CallEpoch stays the same.
  const std::string* PreparedStatement(const std::string& sql,
                                       const std::vector<unsigned>& typeOids) const;
  // Counts the times the session dropped signatures or prepared statements (a new connection, a
  // forgotten routine, a full statement cache): what a caller keeps of them holds while it stays
  // the same.
  std::uint64_t CallEpoch() const { return epoch_; }
  // The signature of a stored routine, read from the catalog once per connection.
  std::shared_ptr<const detail::Routine> DescribeRoutine(const std::string& schema,
                                                         const std::string& name);
  // Drops what the session knows of a routine and its prepared call, so that the next call reads
  // its signature again (after a failed call: the routine may have been replaced).
  void ForgetRoutine(const std::string& schema, const std::string& name);
  // Raises err after handing it to OnError.
  [[noreturn]] void Fail(const EDAError& err) const;

 private:
  // Every wait for the server goes through these: Await sends what libpq still holds and returns
  // once an answer can be read without blocking, the connection failed, or a stop made it give
  // way (see StopWith).
  void Await();
  // Waits until the socket is ready for events; false when the wait gave way to the stop, which
  // has then shut the socket down, so that libpq sees a lost connection at its next step.
  bool WaitSocket(short events);
  pg_result* NextResult();
  // The answer of a query just sent (sent false: it could not be), read as PQexec reads it.
  pg_result* Collect(bool sent);
  bool StopAsked() const;
  void ConnectOne(const ConnectTarget& target, std::chrono::milliseconds limit,
                  std::string& failures);
  EDAError ErrorOf(pg_result* res) const;
  EDAError ConnectionError() const;
  detail::PgResult Check(pg_result* res);
  detail::PgResult Simple(const char* sql);
  void SetupConnection();
  void RequireConnected() const;
  bool WantTransaction() const { return explicitTx_ || !AutoCommit; }
  // Reads every queued answer; raise: the first failure is raised, otherwise they are dropped.
  void Drain(bool raise, const std::function<void()>& meanwhile = {});
  [[noreturn]] void Broken();
  [[noreturn]] void FailCommit(const EDAError& err);

  struct Deferred {
    std::uint64_t number;
    std::function<void(const detail::PgResult&)> onResult;
    std::function<void()> onServerError;
  };

  pg_conn* conn_ = nullptr;
  // The connection's socket for Interrupt, -1 when none. The lock also keeps the socket open while
  // Interrupt shuts it down.
  Mutex socketLock_;
  int socket_ GUARDED_BY(socketLock_) = -1;
  std::atomic<bool> interrupted_{false};  // Interrupt: no grace, a connect gives up
  std::stop_token stopToken_;             // what stop_ follows
  std::chrono::milliseconds grace_{0};
  // Raised by the stop of stopToken_ or by Interrupt; every wait of the session polls it.
  posix::StopSignal stop_;
  std::string abandoned_;        // why a wait gave way to a stop; empty when none did
  bool keepaliveBound_ = false;  // our keepalives are on (the string set none)
  bool explicitTx_ = false;
  bool pendingCommit_ = false;  // the server's transaction waits for COMMIT (CommitWithNext)
  int nextStatement_ = 0;
  std::unordered_map<std::string, std::string> prepared_;  // statement key -> name
  std::unordered_map<std::string, std::shared_ptr<const detail::Routine>> routines_;
  std::deque<Deferred> deferred_;  // sent in pipeline mode, answers not read yet
  std::uint64_t sent_ = 0, settled_ = 0, failedAt_ = 0;
  std::uint64_t epoch_ = 0;
  int unsent_ = 0;  // queued calls left in libpq's buffer since the last send
};

// Pipelined mode for a stretch of work: sets Pipelined and restores it. Leaving the scope while
// calls are still queued (only when an error left their transaction open) rolls that transaction
// back: their checks never ran, so their work must not be committed later.
class TPipelineScope {
 public:
  TPipelineScope(TOraSession& session, bool pipelined)
      : session_(session), was_(session.Pipelined) {
    session.Pipelined = pipelined;
  }
  ~TPipelineScope();
  TPipelineScope(const TPipelineScope&) = delete;
  TPipelineScope& operator=(const TPipelineScope&) = delete;

 private:
  TOraSession& session_;
  bool was_;
};

}  // namespace zelk::db
