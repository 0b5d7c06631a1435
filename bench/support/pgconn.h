// A plain libpq connection for the benchmarks' own statements (set-up, references, checks), apart
// from the database layer they measure.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace bench {

class PgConnection {
 public:
  explicit PgConnection(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) {
      const std::string error = PQerrorMessage(c_);
      PQfinish(c_);
      throw std::runtime_error(error);
    }
  }
  ~PgConnection() { PQfinish(c_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  PGconn* get() const { return c_; }

  // Runs Sql; the first value of its first row, or "" when it has none. Raises on failure.
  std::string Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const std::string e = PQerrorMessage(c_);
      PQclear(r);
      throw std::runtime_error(e);
    }
    std::string v = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }

  // COPY ... TO STDOUT, every byte read and dropped; the bytes.
  long long CopyOut(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const bool copying = PQresultStatus(r) == PGRES_COPY_OUT;
    PQclear(r);
    if (!copying) throw std::runtime_error(PQerrorMessage(c_));
    long long bytes = 0;
    char* buffer = nullptr;
    for (int n; (n = PQgetCopyData(c_, &buffer, 0)) > 0;) {
      bytes += n;
      PQfreemem(buffer);
    }
    while (PGresult* rest = PQgetResult(c_)) PQclear(rest);
    return bytes;
  }

 private:
  PGconn* c_;
};

}  // namespace bench
