#include "dbprobe.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "db/connect.h"
#include "db/errors.h"
#include "db/sqltext.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Ends the probe where it is: asked to stop (no outcome), or with an outcome.
struct Stopped {};
struct Failed {
  std::string sqlState;
  std::string message;
  bool timedOut = false;  // the server gave no answer in time
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The limit of a host, as the session's connect tells it.
std::string SecondsText(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000) + " s";
}

class Probe {
 public:
  // limit bounds the queries after the connect; the connect has the database layer's bounds.
  Probe(int stop_fd, std::chrono::milliseconds limit) : stop_fd_(stop_fd), limit_(limit) {}

  // Connects as the database layer's session does (db/connect.h): the server's hosts in their
  // order, each within its own limit but no more than an even share of the time left of the
  // whole connect, which ends no later than `cap`. The reasons of the hosts that failed, in order,
  // make the failure.
  void Connect(const TProbeRequest& r, Clock::time_point cap = Clock::time_point::max()) {
    const std::vector<db::ConnectTarget> targets = db::ConnectTargets(r.Server);
    const int own = db::OwnConnectTimeout(r.Server);
    const auto deadline =
        std::min(cap, Clock::now() + std::chrono::seconds(std::max(db::kConnectDeadline, own)));
    const auto limit = std::chrono::seconds(own > 0 ? own : db::kConnectTimeout);
    several_ = targets.size() > 1;
    std::string failures;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto share = (deadline - Clock::now()) / static_cast<long>(targets.size() - i);
      const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<Clock::duration>(share, limit));
      try {
        ConnectOne(r, targets[i], slice);
        deadline_ = Clock::now() + limit_;
        return;
      } catch (const Failed& f) {
        if (!failures.empty()) failures += "; ";
        failures += f.message;
      }
    }
    throw Failed{db::ConnectState(failures), failures};
  }

  // The host and port that answered, when the server names several; else empty.
  std::string AnsweredHost() const {
    if (!several_ || !conn_) return {};
    const std::string host = PQhost(conn_.get()) ? PQhost(conn_.get()) : "";
    const std::string port = PQport(conn_.get()) ? PQport(conn_.get()) : "";
    return port.empty() ? host : host + ":" + port;
  }

  // Makes the schema current, as the session's SetSchema does: the name folded to lower case
  // reaches search_path as a quoted identifier and never becomes part of a statement.
  void SetSchema(const std::string& schema) {
    const std::string folded = db::sql::FoldName(schema);
    const Result r = Exec(db::kSetSchemaSql, folded.c_str());
    if (PQntuples(r.get()) == 0) throw Failed{"3F000", "schema \"" + folded + "\" does not exist"};
  }

  std::string Version() {
    // A query the test gives up on is cancelled from a second connection; when that cannot reach
    // the server in time (a loaded machine), the server still ends the query within a second of
    // this connection's close. A server that knows no such setting is used as it is.
    try {
      (void)Exec("set client_connection_check_interval = 1000", nullptr);
    } catch (const Failed&) {
    }
    const Result r = Exec("select * from V_ZELK_VERSION_DB t", nullptr);
    int column = -1;
    for (int i = 0; i < PQnfields(r.get()); ++i) {
      if (db::sql::FoldName(PQfname(r.get(), i)) == "version") column = i;
    }
    if (column < 0) throw Failed{"", "Field 'VERSION' not found"};
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, column)) return {};
    return PQgetvalue(r.get(), 0, column);
  }

  // The server process that runs this connection's queries.
  int BackendPid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

  // Asks the server to cancel the query that its process pid runs, through this connection (of
  // the same account, which may cancel its own queries). libpq's own cancel request waits without
  // a bound for the server to close its socket; this one ends with the probe's deadline.
  void CancelQueryOf(int pid) {
    const std::string number = std::to_string(pid);
    (void)Exec("select pg_cancel_backend($1::integer)", number.c_str());
  }

 private:
  // One host (or the server as it stands), within slice.
  void ConnectOne(const TProbeRequest& r, const db::ConnectTarget& target,
                  std::chrono::milliseconds slice) {
    const auto until = Clock::now() + slice;
    const db::ConnectParams params(r.Server, r.Username, r.Password, target);
    conn_.reset(PQconnectStartParams(params.Keywords(), params.Values(), 1));
    if (!conn_) throw Failed{"08001", "out of memory"};
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    if (PQstatus(conn_.get()) == CONNECTION_BAD) status = PGRES_POLLING_FAILED;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) throw ConnectFailure();
      if (!Wait(status == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, until)) {
        const std::string host = PQhost(conn_.get()) ? PQhost(conn_.get()) : "";
        const std::string port = PQport(conn_.get()) ? PQport(conn_.get()) : "";
        conn_.reset();
        throw Failed{"08001", "connection to server at \"" + host + "\", port " + port +
                                  " failed: timeout expired (no answer within " +
                                  SecondsText(slice) + ")"};
      }
      status = PQconnectPoll(conn_.get());
    }
    if (PQsetnonblocking(conn_.get(), 1) != 0) throw LinkFailure();
  }

  // Waits for the query's answer: until the connection's socket is ready for events, the stop or
  // the test's deadline.
  void Wait(short events) {
    if (!Wait(events, deadline_)) {
      throw Failed{"08006",
                   "no answer from the database server within " +
                       std::to_string(limit_.count() / 1000) + " s",
                   true};
    }
  }

  // False when until has come first.
  bool Wait(short events, Clock::time_point until) {
    pollfd fds[2] = {{PQsocket(conn_.get()), events, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) throw Failed{"08006", "poll failed"};
      if (n <= 0) continue;
      if (fds[1].revents != 0) throw Stopped{};
      if (fds[0].revents != 0) return true;  // ready, or an error that libpq reports next
    }
  }

  Result Exec(const char* sql, const char* param) {
    const char* values[1] = {param};
    if (PQsendQueryParams(conn_.get(), sql, param ? 1 : 0, nullptr, param ? values : nullptr,
                          nullptr, nullptr, 0) == 0) {
      throw LinkFailure();
    }
    while (true) {
      const int flushed = PQflush(conn_.get());
      if (flushed == 0) break;
      if (flushed < 0) throw LinkFailure();
      Wait(POLLOUT | POLLIN);
      if (PQconsumeInput(conn_.get()) == 0) throw LinkFailure();
    }
    Result outcome;
    bool failed = false;
    while (true) {
      while (PQisBusy(conn_.get()) != 0) {
        Wait(POLLIN);
        if (PQconsumeInput(conn_.get()) == 0) throw LinkFailure();
      }
      Result r(PQgetResult(conn_.get()));
      if (!r) break;
      if (failed) continue;  // the first failure counts
      const ExecStatusType st = PQresultStatus(r.get());
      failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
      outcome = std::move(r);
    }
    if (!outcome) throw LinkFailure();
    const ExecStatusType st = PQresultStatus(outcome.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return outcome;
    const char* state = PQresultErrorField(outcome.get(), PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(outcome.get(), PG_DIAG_MESSAGE_PRIMARY);
    if (state == nullptr) throw LinkFailure();
    throw Failed{state,
                 primary ? std::string(primary) : Trimmed(PQresultErrorMessage(outcome.get()))};
  }

  // A connect that failed, with the codes the session gives its failures.
  Failed ConnectFailure() const {
    const std::string msg = Trimmed(PQerrorMessage(conn_.get()));
    return Failed{db::ConnectState(msg), msg};
  }

  Failed LinkFailure() const { return Failed{"08006", Trimmed(PQerrorMessage(conn_.get()))}; }

  int stop_fd_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_ = Clock::now() + limit_;  // the queries'
  bool several_ = false;                                // the server names several hosts
  Conn conn_;
};

}  // namespace

// Cancels the query that the server process pid runs, within kConnectionCancelLimit, whatever
// happens meanwhile: the form may be going, and the query must not outlive the test. A cancel
// that cannot be sent leaves the query to end on its own.
void CancelOnServer(const TProbeRequest& request, int pid) {
  if (pid <= 0) return;
  try {
    Probe canceller(-1, kConnectionCancelLimit);
    canceller.Connect(request, Clock::now() + kConnectionCancelLimit);
    canceller.CancelQueryOf(pid);
  } catch (...) {
  }
}

TConnectionProbe::TConnectionProbe(TProbeRequest request, std::chrono::milliseconds limit,
                                   std::function<void()> connected,
                                   std::function<void(const TProbeOutcome&)> done)
    : connected_(std::move(connected)), done_(std::move(done)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (!stop_) throw std::runtime_error("eventfd failed");
  worker_.Start(
      [this, request = std::move(request), limit](std::stop_token) { Run(request, limit); });
}

TConnectionProbe::~TConnectionProbe() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(stop_.Get(), &one, sizeof one);
  worker_.Stop();
}

void TConnectionProbe::Run(TProbeRequest request, std::chrono::milliseconds limit) {
  TProbeOutcome outcome;
  const auto post = [this](std::function<void()> call) { box_.Post(std::move(call)); };
  // The server process of a query that the test gave up on.
  int abandoned = 0;
  try {
    Probe probe(stop_.Get(), limit);
    try {
      probe.Connect(request);
      outcome.host = probe.AnsweredHost();
      outcome.stage = TProbeOutcome::Stage::Query;
      post([connected = connected_] { connected(); });
      probe.SetSchema(request.Schema);
      outcome.version = probe.Version();
      outcome.stage = TProbeOutcome::Stage::Done;
    } catch (const Failed& f) {
      outcome.message = f.message;
      outcome.code = f.sqlState.empty() ? 0 : db::EDAError::OracleCodeOf(f.sqlState);
      if (f.timedOut && outcome.stage == TProbeOutcome::Stage::Query) {
        abandoned = probe.BackendPid();
      }
    } catch (const Stopped&) {
      if (outcome.stage == TProbeOutcome::Stage::Query) CancelOnServer(request, probe.BackendPid());
      return;
    }
  } catch (const Stopped&) {
    return;
  } catch (const std::exception& e) {
    outcome.message = e.what();
  }
  // Before the outcome: the form drops the probe once it has the outcome, and must not wait.
  CancelOnServer(request, abandoned);
  post([done = done_, outcome] { done(outcome); });
}

}  // namespace zelk
