#include "db/session.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/number/integer.h"
#include "db/connect.h"
#include "db/routine.h"
#include "db/sqltext.h"
#include "db/value.h"

namespace zelk::db {

namespace detail {
void ResultDeleter::operator()(pg_result* r) const {
  PQclear(r);
}
}  // namespace detail

namespace {

using detail::PgResult;

PgResult Wrap(PGresult* r) {
  return PgResult(r, detail::ResultDeleter{});
}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// libpq's messages may span lines ("...failed: ...\n\tIs the server running..."); a journal
// line holds one.
std::string OneLine(const char* text) {
  std::string s = Trimmed(text);
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Prepared statements a session keeps at most.
constexpr size_t kMaxPrepared = 500;

// Calls queued at most before their answers are read: bounds what the client holds unchecked.
constexpr size_t kMaxDeferred = 64;
// Queued calls are handed to the server in groups of this many.
constexpr int kSendEvery = 4;

using Clock = std::chrono::steady_clock;

std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

}  // namespace

TOraSession::TOraSession() = default;

TOraSession::~TOraSession() {
  Disconnect();
}

EDAError TOraSession::ConnectionError() const {
  if (!abandoned_.empty()) return EDAError("08006", abandoned_);
  std::string msg = conn_ ? OneLine(PQerrorMessage(conn_)) : std::string();
  if (msg.empty()) msg = "not connected to the database";
  if (conn_ && keepaliveBound_ && Contains(msg, "timed out")) {
    // What ended the wait: the server, and the limit it did not answer within.
    msg += " (server " + std::string(PQhost(conn_) ? PQhost(conn_) : "") + ":" +
           std::string(PQport(conn_) ? PQport(conn_) : "") + " gave no sign of life within " +
           std::to_string(kKeepaliveIdle + kKeepaliveInterval * kKeepaliveCount) + " s)";
  }
  return EDAError(conn_ ? "08006" : "08003", msg);
}

EDAError TOraSession::ErrorOf(pg_result* res) const {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!state && (!conn_ || PQstatus(conn_) != CONNECTION_OK)) return ConnectionError();
  std::string msg = primary ? std::string(primary) : Trimmed(res ? PQresultErrorMessage(res) : "");
  if (msg.empty()) msg = Trimmed(conn_ ? PQerrorMessage(conn_) : "");
  return EDAError(state ? state : "XX000", msg);
}

void TOraSession::Fail(const EDAError& err) const {
  if (OnError) OnError(err);
  throw err;
}

PgResult TOraSession::Check(pg_result* res) {
  PgResult r = Wrap(res);
  auto st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  Fail(ErrorOf(res));
}

bool TOraSession::StopAsked() const {
  return stop_.Raised() || interrupted_;
}

void TOraSession::StopWith(std::stop_token stop, std::chrono::milliseconds grace) {
  stopToken_ = std::move(stop);
  grace_ = grace;
  stop_.Follow(stopToken_);  // raised at once when the stop was asked already
}

bool TOraSession::WaitSocket(short events) {
  const int fd = PQsocket(conn_);
  const auto grace = interrupted_ ? std::chrono::milliseconds(0) : grace_;
  if (posix::WaitFor(fd, events, posix::kNoDeadline, stop_, grace) == posix::Waited::Ready)
    return true;
  if (abandoned_.empty()) {
    abandoned_ = "the call was abandoned: the service is stopping";
    if (grace.count() > 0)
      abandoned_ += " and the server did not answer within " + Seconds(grace) + " of the stop";
  }
  // The server sees the connection end and rolls its transaction back; libpq sees it lost.
  ::shutdown(fd, SHUT_RDWR);
  return false;
}

void TOraSession::Await() {
  while (conn_) {
    // What libpq could not send yet goes first: the server may be waiting for the end of it.
    const int unsent = PQflush(conn_);
    if (unsent < 0) return;  // PQgetResult reports the failure
    if (unsent == 0 && !PQisBusy(conn_)) return;
    // Sending waits for room, and also reads what the server says meanwhile, so that neither
    // side waits for the other.
    if (!WaitSocket(unsent ? POLLIN | POLLOUT : POLLIN)) return;
    if (PQconsumeInput(conn_) == 0) return;
  }
}

PGresult* TOraSession::NextResult() {
  Await();
  return PQgetResult(conn_);
}

PGresult* TOraSession::Collect(bool sent) {
  if (!sent) return nullptr;
  // As PQexec: the last answer, or the first failure (nothing after it ran).
  PGresult* kept = nullptr;
  while (PGresult* res = NextResult()) {
    if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(res);
      continue;
    }
    PQclear(kept);
    kept = res;
  }
  return kept;
}

PgResult TOraSession::Simple(const char* sql) {
  Drain(true);
  FlushCommit();
  return Check(Collect(PQsendQuery(conn_, sql) == 1));
}

void TOraSession::FailCommit(const EDAError& err) {
  if (OnError) OnError(err);
  throw ECommitFailed(err);
}

void TOraSession::FlushCommit() {
  if (!pendingCommit_) return;
  pendingCommit_ = false;
  PgResult r = Wrap(Collect(PQsendQuery(conn_, "COMMIT") == 1));
  auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK) FailCommit(ErrorOf(r.get()));
}

void TOraSession::CommitWithNext(const std::function<void()>& meanwhile) {
  RequireConnected();
  // Nothing is committed unless every queued call has succeeded and passed its check.
  Drain(true, meanwhile);
  FlushCommit();
  if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
    Commit();  // nothing open, or a transaction that failed: as Commit has it
    return;
  }
  explicitTx_ = false;
  pendingCommit_ = true;
}

void TOraSession::RequireConnected() const {
  if (!conn_) Fail(EDAError("08003", "not connected to the database"));
}

void TOraSession::Connect() {
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
  Disconnect();
  if (interrupted_) {
    // An Interrupt held for the connect it ended: this one starts afresh (the stop, when asked,
    // is raised again at once).
    interrupted_ = false;
    stop_.Follow(stopToken_);
  }
  abandoned_.clear();

  const std::vector<ConnectTarget> targets = ConnectTargets(Server);
  const int own = OwnConnectTimeout(Server);
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(kConnectDeadline, own));
  std::string failures;
  for (std::size_t i = 0; i < targets.size() && !conn_; ++i) {
    // Each host gets its limit, but no more than an even share of the time left.
    const auto left = deadline - Clock::now();
    const auto share = left / static_cast<long>(targets.size() - i);
    const auto limit = std::chrono::seconds(own > 0 ? own : kConnectTimeout);
    ConnectOne(targets[i],
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::min<Clock::duration>(share, limit)),
               failures);
    if (StopAsked()) break;
  }
  if (!conn_) {
    if (StopAsked()) failures = "the connect was abandoned: the service is stopping";
    Fail(EDAError(ConnectState(failures), failures));
  }
  {
    const MutexLock lock(socketLock_);
    socket_ = PQsocket(conn_);
  }
  try {
    // Sends never block: what the socket cannot take stays with libpq until Await sends it.
    if (PQsetnonblocking(conn_, 1) != 0) Broken();
    SetupConnection();
    if (!Schema.empty()) SetSchema(Schema);
  } catch (...) {
    Disconnect();
    throw;
  }
}

// One host (or the server as it stands): conn_ is the connection afterwards, or null with the
// reason added to failures.
void TOraSession::ConnectOne(const ConnectTarget& target, std::chrono::milliseconds limit,
                             std::string& failures) {
  const auto until = Clock::now() + limit;
  const ConnectParams params(Server, Username, Password, target);
  keepaliveBound_ = params.KeepaliveBound();
  PGconn* conn = PQconnectStartParams(params.Keywords(), params.Values(), 1);
  std::string msg;
  auto status = PGRES_POLLING_WRITING;  // as libpq asks the first time
  while (conn && PQstatus(conn) != CONNECTION_BAD && status != PGRES_POLLING_OK &&
         status != PGRES_POLLING_FAILED) {
    if (StopAsked()) break;
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const posix::Waited waited = posix::WaitFor(PQsocket(conn), events, until, stop_);
    if (waited == posix::Waited::Stopped) break;
    if (waited == posix::Waited::TimedOut) {
      const std::string host = PQhost(conn) ? PQhost(conn) : "";
      const std::string port = PQport(conn) ? PQport(conn) : "";
      msg = "connection to server at \"" + host + "\", port " + port +
            " failed: timeout expired (no answer within " + Seconds(limit) + ")";
      break;
    }
    status = PQconnectPoll(conn);
  }
  if (conn && PQstatus(conn) == CONNECTION_OK) {
    conn_ = conn;
    return;
  }
  if (msg.empty()) msg = OneLine(conn ? PQerrorMessage(conn) : "out of memory");
  if (conn) PQfinish(conn);
  if (!failures.empty()) failures += "; ";
  failures += msg;
}

void TOraSession::SetupConnection() {
  // Fixed text formats, whatever the server's defaults: ISO dates and exact floating point.
  Simple("SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'; SET extra_float_digits = 3");
}

void TOraSession::Disconnect() {
  if (!deferred_.empty()) {
    // Never answered: they count as failed, the first of them first.
    if (failedAt_ <= settled_) failedAt_ = deferred_.front().number;
    settled_ = deferred_.back().number;
  }
  deferred_.clear();
  if (pendingCommit_ && conn_ && PQstatus(conn_) == CONNECTION_OK) {
    // Its failure cannot be reported here (callers flush it before); the work must not be lost.
    PQclear(Collect(PQsendQuery(conn_, "COMMIT") == 1));
  }
  pendingCommit_ = false;
  {
    // Interrupt never reaches a socket that is closed (its number may be reused).
    const MutexLock lock(socketLock_);
    socket_ = -1;
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  explicitTx_ = false;
  prepared_.clear();
  routines_.clear();
  ++epoch_;
}

void TOraSession::Interrupt() {
  interrupted_ = true;
  stop_.Raise();  // wakes a connect, and a call whose stop was not raised yet
  const MutexLock lock(socketLock_);
  // The socket stays open (its owner closes it): a call waiting on it ends at once with a lost
  // connection, and so does every later one until the session connects again.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool TOraSession::Connected() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

int TOraSession::BackendPid() const {
  return Connected() ? PQbackendPID(conn_) : 0;
}

bool TOraSession::InTransaction() const {
  if (!conn_) return false;
  if (explicitTx_ || !deferred_.empty()) return true;
  if (pendingCommit_) return false;  // the server's transaction is one already committed for us
  auto st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

void TOraSession::StartTransaction() {
  RequireConnected();
  Drain(true);
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) Simple("ROLLBACK");
  explicitTx_ = true;
}

void TOraSession::Commit() {
  RequireConnected();
  // Nothing is committed unless every queued call has succeeded and passed its check.
  Drain(true);
  FlushCommit();
  bool wasExplicit = explicitTx_;
  explicitTx_ = false;
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE:
      return;
    case PQTRANS_INTRANS:
      Simple("COMMIT");
      return;
    case PQTRANS_INERROR:
      Simple("ROLLBACK");
      Fail(EDAError(
          "25P02", "the transaction was rolled back, not committed: a statement in it had failed"));
    default:
      explicitTx_ = wasExplicit;
      Fail(ConnectionError());
  }
}

void TOraSession::Rollback() {
  RequireConnected();
  Drain(false);
  FlushCommit();
  explicitTx_ = false;
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE:
      return;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      Simple("ROLLBACK");
      return;
    default:
      Fail(ConnectionError());
  }
}

void TOraSession::SetSchema(const std::string& schema) {
  RequireConnected();
  Drain(true);
  std::string folded = sql::FoldName(schema);
  const char* values[1] = {folded.c_str()};
  PgResult r = Check(
      Collect(PQsendQueryParams(conn_, kSetSchemaSql, 1, nullptr, values, nullptr, nullptr, 0)));
  if (PQntuples(r.get()) == 0) Fail(EDAError("3F000", "schema \"" + folded + "\" does not exist"));
}

std::string TOraSession::CurrentSchema() {
  RequireConnected();
  PgResult r = Simple("select pg_catalog.current_schema()");
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return {};
  return PQgetvalue(r.get(), 0, 0);
}

void TOraSession::Ping() {
  RequireConnected();
  Simple("select 1");
}

void TOraSession::ExecSQL(const std::string& sql) {
  RequireConnected();
  if (WantTransaction() && PQtransactionStatus(conn_) == PQTRANS_IDLE)
    Simple(("BEGIN; " + sql).c_str());
  else
    Simple(sql.c_str());
}

PgResult TOraSession::Execute(const std::string& sql, const std::vector<unsigned>& typeOids,
                              const std::vector<const char*>& values) {
  RequireConnected();
  Drain(true);  // the answers of earlier calls come first
  std::string key = sql;
  key += '\0';
  for (unsigned t : typeOids) key += std::to_string(t) + ",";
  auto found = prepared_.find(key);
  bool needPrepare = found == prepared_.end();
  if (needPrepare && prepared_.size() >= kMaxPrepared &&
      PQtransactionStatus(conn_) != PQTRANS_INERROR) {
    // Statements built at run time must not pile up on the server for the session's life.
    Simple("DEALLOCATE ALL");
    prepared_.clear();
    ++epoch_;
  }
  std::string name = needPrepare ? "zelk_" + std::to_string(++nextStatement_) : found->second;
  // A pending COMMIT ends the server's transaction before this statement.
  const bool withCommit = pendingCommit_;
  pendingCommit_ = false;
  bool needBegin = WantTransaction() && (withCommit || PQtransactionStatus(conn_) == PQTRANS_IDLE);
  int n = static_cast<int>(values.size());
  const Oid* types = reinterpret_cast<const Oid*>(typeOids.data());

  if (!needPrepare && !needBegin && !withCommit)
    return Check(
        Collect(PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), nullptr, nullptr, 0)));

  // COMMIT, BEGIN, PREPARE and EXECUTE travel together: one round trip.
  auto broken = [&]() {
    EDAError err = ConnectionError();
    Disconnect();
    if (withCommit) FailCommit(err);
    Fail(err);
  };
  if (PQenterPipelineMode(conn_) != 1) broken();
  if ((withCommit &&
       !PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) ||
      (needBegin && !PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) ||
      (needPrepare && !PQsendPrepare(conn_, name.c_str(), sql.c_str(), n, types)) ||
      !PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), nullptr, nullptr, 0) ||
      !PQpipelineSync(conn_))
    broken();

  std::optional<EDAError> error;
  bool commitFailed = false;  // the error is the COMMIT's: nothing after it ran
  PgResult last;
  bool prepared = false;
  int commands = (withCommit ? 1 : 0) + (needBegin ? 1 : 0) + (needPrepare ? 1 : 0) + 1;
  for (int k = 0; k < commands; ++k) {
    PGresult* res = NextResult();
    if (!res) {
      if (!error) {
        error = ConnectionError();
        commitFailed = withCommit && k == 0;
      }
      break;
    }
    auto st = PQresultStatus(res);
    bool isPrepare = needPrepare && k == commands - 2;
    if (st == PGRES_FATAL_ERROR) {
      if (!error) {
        error = ErrorOf(res);
        commitFailed = withCommit && k == 0;
      }
      PQclear(res);
    } else if (st == PGRES_PIPELINE_ABORTED) {
      PQclear(res);
    } else if (k == commands - 1) {
      last = Wrap(res);
    } else {
      if (isPrepare) prepared = true;
      PQclear(res);
    }
    while (PGresult* extra = NextResult()) PQclear(extra);  // the end of this command
  }
  if (PQstatus(conn_) == CONNECTION_OK) {
    while (PGresult* res = NextResult()) {  // the sync point
      bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
      PQclear(res);
      if (sync) break;
    }
    PQexitPipelineMode(conn_);
  }
  if (prepared) prepared_.emplace(std::move(key), name);
  if (error) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The connection is gone; keep the error, drop what belonged to the connection.
      prepared_.clear();
      routines_.clear();
      ++epoch_;
    }
    if (commitFailed) FailCommit(*error);
    Fail(*error);
  }
  return last;
}

void TOraSession::Broken() {
  EDAError err = ConnectionError();
  Disconnect();
  Fail(err);
}

const std::string* TOraSession::PreparedStatement(const std::string& sql,
                                                  const std::vector<unsigned>& typeOids) const {
  std::string key = sql;
  key += '\0';
  for (unsigned t : typeOids) key += std::to_string(t) + ",";
  auto found = prepared_.find(key);
  return found == prepared_.end() ? nullptr : &found->second;
}

bool TOraSession::ExecuteDeferred(const std::string& sql, const std::vector<unsigned>& typeOids,
                                  const std::vector<const char*>& values,
                                  std::function<void(const PgResult&)> onResult,
                                  std::function<void()> onServerError) {
  const std::string* statement = PreparedStatement(sql, typeOids);
  if (!statement) return false;  // prepared by a call that is waited for
  return ExecutePreparedDeferred(*statement, values, std::move(onResult), std::move(onServerError));
}

bool TOraSession::ExecutePreparedDeferred(const std::string& statement,
                                          const std::vector<const char*>& values,
                                          std::function<void(const PgResult&)> onResult,
                                          std::function<void()> onServerError) {
  // A pending COMMIT goes with a call that is waited for.
  if (!Pipelined || !Connected() || !WantTransaction() || pendingCommit_) return false;
  if (deferred_.size() >= kMaxDeferred) Drain(true);
  // Only inside a transaction the server already holds: a queued call must not open one (without
  // BEGIN the pipeline's implicit transaction would end at the next sync point).
  if (deferred_.empty() && PQtransactionStatus(conn_) != PQTRANS_INTRANS) return false;

  if (deferred_.empty() && PQenterPipelineMode(conn_) != 1) Broken();
  if (!PQsendQueryPrepared(conn_, statement.c_str(), static_cast<int>(values.size()), values.data(),
                           nullptr, nullptr, 0))
    Broken();
  // Sent every few calls rather than only at the sync point that reads the answers: the server
  // works on the calls while the caller builds the next ones, for a send a few calls instead of
  // one a call. What the socket cannot take at once stays with libpq (its sends never block)
  // and goes with the next wait, which reads what the server says meanwhile.
  if (++unsent_ >= kSendEvery) {
    unsent_ = 0;
    if (PQflush(conn_) < 0) Broken();
  }
  deferred_.push_back({++sent_, std::move(onResult), std::move(onServerError)});
  return true;
}

void TOraSession::SyncDeferred() {
  Drain(true);
  FlushCommit();
}

void TOraSession::Drain(bool raise, const std::function<void()>& meanwhile) {
  if (deferred_.empty()) {
    if (meanwhile) meanwhile();
    return;
  }
  std::deque<Deferred> queued;
  queued.swap(deferred_);
  std::optional<EDAError> serverError;
  std::exception_ptr checkError;  // a check's own failure
  auto failed = [&] { return serverError || checkError; };
  std::uint64_t failedAt = 0;
  unsent_ = 0;                             // the sync point sends them all
  bool lost = PQpipelineSync(conn_) != 1;  // which sends what is queued
  if (meanwhile) meanwhile();
  for (auto& call : queued) {
    if (lost) break;
    PGresult* res = NextResult();
    if (!res) {
      lost = true;
      break;
    }
    settled_ = call.number;
    auto st = PQresultStatus(res);
    if (st == PGRES_FATAL_ERROR) {
      if (!failed()) {
        failedAt = call.number;
        serverError = ErrorOf(res);
        if (call.onServerError) call.onServerError();
      }
      PQclear(res);
    } else if (st == PGRES_PIPELINE_ABORTED) {
      PQclear(res);
    } else {
      PgResult r = Wrap(res);
      // After a failure the later answers are only read: the calls would not have been made.
      if (!failed() && call.onResult) {
        try {
          call.onResult(r);
        } catch (...) {
          failedAt = call.number;
          checkError = std::current_exception();
        }
      }
    }
    while (PGresult* extra = NextResult()) PQclear(extra);  // the end of this command
  }
  if (!lost) {
    lost = true;
    while (PGresult* res = NextResult()) {  // the sync point
      bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
      PQclear(res);
      if (sync) {
        lost = false;
        break;
      }
    }
    if (!lost) PQexitPipelineMode(conn_);
  }
  if (lost) {
    // The answers cannot be matched to the calls any more: nothing of the session can be trusted.
    if (!failed()) {
      serverError = ConnectionError();
      failedAt = settled_ < queued.back().number ? settled_ + 1 : queued.back().number;
    }
    settled_ = queued.back().number;
    Disconnect();
  }
  if (failedAt) failedAt_ = failedAt;
  if (!raise) return;
  if (serverError) Fail(*serverError);
  if (checkError) std::rethrow_exception(checkError);
}

void TOraSession::ForgetRoutine(const std::string& schema, const std::string& name) {
  auto it = routines_.find(schema + "." + name);
  if (it == routines_.end()) return;
  std::string prefix = it->second->sql + '\0';
  routines_.erase(it);
  std::erase_if(prepared_, [&](const auto& p) { return p.first.rfind(prefix, 0) == 0; });
  ++epoch_;
}

std::shared_ptr<const detail::Routine> TOraSession::DescribeRoutine(const std::string& schema,
                                                                    const std::string& name) {
  std::string key = schema + "." + name;
  if (auto it = routines_.find(key); it != routines_.end()) return it->second;
  PgResult r = Execute(detail::kDescribeRoutineSql, {25, 25}, {schema.c_str(), name.c_str()});
  std::vector<detail::CatalogRow> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto text = [&](int c) { return std::string(PQgetvalue(r.get(), i, c)); };
    auto oid = [&](int c) {
      return TryParseInteger<unsigned>(PQgetvalue(r.get(), i, c)).value_or(0);
    };
    detail::CatalogRow row;
    row.schema = text(0);
    row.name = text(1);
    row.oid = oid(2);
    row.kind = text(3).empty() ? 'f' : text(3)[0];
    row.returnsSet = text(4) == "t";
    row.returnType = oid(5);
    row.hasArg = text(6) == "t";
    if (row.hasArg) {
      row.arg.name = text(7);
      row.arg.mode = PQgetisnull(r.get(), i, 8) ? 'i' : text(8)[0];
      row.arg.type = oid(9);
    }
    rows.push_back(std::move(row));
  }
  std::shared_ptr<const detail::Routine> routine;
  try {
    routine =
        std::make_shared<detail::Routine>(detail::BuildRoutine(schema.empty() ? name : key, rows));
  } catch (const EDAError& e) {
    Fail(e);
  }
  routines_.emplace(key, routine);
  return routine;
}

TPipelineScope::~TPipelineScope() {
  if (session_.DeferredCount() > 0) {
    try {
      session_.Rollback();
    } catch (...) {  // a lost session drops its transaction itself
    }
  }
  session_.Pipelined = was_;
}

}  // namespace zelk::db
