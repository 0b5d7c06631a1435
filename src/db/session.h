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
// A session is used by one thread at a time. Queries and stored procedures bound to it must not
// outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/errors.h"

struct pg_conn;
struct pg_result;

namespace zelk::db {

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

  void Connect();     // no-op when connected; raises EDAError
  void Disconnect();  // never raises; drops the pending transaction with the connection
  // Connected and not known to be broken (a lost connection shows after the next statement).
  bool Connected() const;

  void StartTransaction();
  void Commit();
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

  // The server's backend process id, 0 when not connected (tells connections apart in logs/tests).
  int BackendPid() const;

  // --- used by the data sets of this layer ---
  // Executes a statement, prepared on first use and reused. typeOids: 0 lets the server infer.
  detail::PgResult Execute(const std::string& sql, const std::vector<unsigned>& typeOids,
                           const std::vector<const char*>& values);
  // The signature of a stored routine, read from the catalog once per connection.
  std::shared_ptr<const detail::Routine> DescribeRoutine(const std::string& schema,
                                                         const std::string& name);
  // Drops what the session knows of a routine and its prepared call, so that the next call reads
  // its signature again (after a failed call: the routine may have been replaced).
  void ForgetRoutine(const std::string& schema, const std::string& name);
  // Raises err after handing it to OnError.
  [[noreturn]] void Fail(const EDAError& err) const;

 private:
  EDAError ErrorOf(pg_result* res) const;
  EDAError ConnectionError() const;
  detail::PgResult Check(pg_result* res);
  detail::PgResult Simple(const char* sql);
  void SetupConnection();
  void RequireConnected() const;
  bool WantTransaction() const { return explicitTx_ || !AutoCommit; }

  pg_conn* conn_ = nullptr;
  bool explicitTx_ = false;
  int nextStatement_ = 0;
  std::unordered_map<std::string, std::string> prepared_;  // statement key -> name
  std::unordered_map<std::string, std::shared_ptr<const detail::Routine>> routines_;
};

}  // namespace zelk::db
