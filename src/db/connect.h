// What a connection to the web database is opened with, for every client of it: the database
// layer's session and the applet's connection test connect alike, with the same bounds, and read
// a failed login alike.
#pragma once

#include <string>
#include <vector>

namespace zelk::db {

// The bounds a connection gets unless its connection string sets them. A slow but working link
// sets up a connection (TCP, TLS, login) in a few seconds; a server that accepts and never
// answers is given up after kConnectTimeout (per address tried). Keepalive probes start after
// kKeepaliveIdle of silence, kKeepaliveInterval apart, kKeepaliveCount of them: a server that
// vanished while a call waits for its answer is noticed after about 60 s. Data sent and not
// acknowledged for kUserTimeout ends the connection too (probes do not run while data is
// outstanding). None of them limits how long the server may work on a statement: a long but
// legitimate call is never cut off; a stop ends a waiting call.
inline constexpr int kConnectTimeout = 15;  // seconds
inline constexpr int kKeepaliveIdle = 30;   // seconds
inline constexpr int kKeepaliveInterval = 10;
inline constexpr int kKeepaliveCount = 3;
inline constexpr int kUserTimeout = 60'000;  // milliseconds

// A server may name several hosts ("host=a,b,c", "postgresql://a,b/web"), tried in turn until one
// answers. The whole connect, over all of them, ends within kConnectDeadline (or the string's own
// connect_timeout when that is longer): each host gets kConnectTimeout (or the string's own), but
// no more than an even share of the time left, so that silent hosts in front cannot use up the
// time of the ones behind them, nor hold a stop.
inline constexpr int kConnectDeadline = 25;  // seconds

// One host of a server that names several: the values that make a connection try that host alone.
// All empty: the server as it stands.
struct ConnectTarget {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// The hosts of server in its order: one empty target for a server that names at most one (and
// for a service name, whose file is not read here).
std::vector<ConnectTarget> ConnectTargets(const std::string& server);

// The per-host connect limit in seconds that the server text sets (connect_timeout), 0 for none.
int OwnConnectTimeout(const std::string& server);

// libpq's keywords and values for one connection: the server as a connection string (or URI) or a
// service name, the account, the bounds the server text leaves unset, UTF-8 and our application
// name. Keywords() and Values() end with a null, as PQconnectdbParams wants them.
class ConnectParams {
 public:
  // target, when not empty, narrows the server to one of its hosts.
  ConnectParams(const std::string& server, const std::string& user, const std::string& password,
                const ConnectTarget& target = {});
  ConnectParams(const ConnectParams&) = delete;
  ConnectParams& operator=(const ConnectParams&) = delete;

  const char* const* Keywords() const { return keys_.data(); }
  const char* const* Values() const { return values_.data(); }
  // Whether the connect time-out, and the keepalives, are ours (the server text sets none).
  bool TimeoutBound() const { return timeoutBound_; }
  bool KeepaliveBound() const { return keepaliveBound_; }

 private:
  void Add(const char* key, std::string value);

  std::vector<std::string> texts_;  // the values, kept for as long as the pointers
  std::vector<const char*> keys_;
  std::vector<const char*> values_;
  bool timeoutBound_ = false;
  bool keepaliveBound_ = false;
};

// The SQLSTATE of a connection that failed with libpq's `message`: the server hands on a failed
// login as text only.
std::string ConnectState(const std::string& message);

// Makes one schema current: its one parameter is the folded name, which reaches search_path as a
// quoted identifier and never becomes part of a statement; no row when the schema does not exist.
inline constexpr const char* kSetSchemaSql =
    "select pg_catalog.set_config('search_path',"
    " '\"' || pg_catalog.replace(n.nspname, '\"', '\"\"') || '\"', false)"
    " from pg_catalog.pg_namespace n where n.nspname = $1";

}  // namespace zelk::db
