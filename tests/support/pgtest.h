// A database of its own for one test, copied from a template of the test cluster that
// scripts/servers/pg starts, and dropped again when the test ends. Tests of any area may use it
// (link zelk_db):
//
//   #include "../support/pgtest.h"
//   TEST(Export, SendsLostCards) {
//     zelk::test::PgTestDatabase db(zelk::test::PgTestDatabase::Content::Sample);
//     ZELK_REQUIRE_PG(db);
//     ServerNameWeb = db.ServerName();            // the services' account logs in there
//     db.Exec("INSERT INTO zelk_test.faults VALUES ('zelk_utils.get_client_list', 0, NULL,
//     'boom')");
//     ...
//     EXPECT_EQ(db.Scalar("SELECT count(*) FROM zelk_test.call_log"), "3");
//   }
//
// Environment (set by scripts/test from scripts/servers/pg): ZELK_TEST_PG (superuser connection
// string), ZELK_TEST_PG_TEMPLATE and ZELK_TEST_PG_SAMPLE_TEMPLATE (template databases).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "servers.h"

namespace zelk::test {

// The account of the reference database (the default of the WebDBLogin / WebDBPass settings).
inline constexpr const char* kWebAccount = "VANTRIMQUOSHEL";
inline constexpr const char* kWebPassword = "VANTRIMQUOSHEL";

class PgTestDatabase {
 public:
  enum class Content {
    Schema,  // webdb/install.sql only
    Sample   // and webdb/sample.sql
  };

  explicit PgTestDatabase(Content content = Content::Schema) {
    const char* tmplName =
        content == Content::Sample ? "ZELK_TEST_PG_SAMPLE_TEMPLATE" : "ZELK_TEST_PG_TEMPLATE";
    const char* admin = EnvValue("ZELK_TEST_PG");
    const char* tmpl = EnvValue(tmplName);
    if (!admin || !tmpl) {
      skipReason_ = MissingServerReason("pg", {"ZELK_TEST_PG", tmplName});
      return;
    }
    adminConnInfo_ = admin;
    static std::atomic<int> counter{0};
    std::random_device rd;
    name_ = "zt_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(rd() % 1000000);
    server_.Server = adminConnInfo_;
    server_.Connect();
    server_.ExecSQL("CREATE DATABASE " + db::sql::QuoteIdent(name_) + " TEMPLATE " +
                    db::sql::QuoteIdent(tmpl));
    created_ = true;
  }

  ~PgTestDatabase() {
    if (!created_) return;
    try {
      admin_.Disconnect();
      server_.ExecSQL("DROP DATABASE IF EXISTS " + db::sql::QuoteIdent(name_) + " WITH (FORCE)");
    } catch (...) {
      // The cluster is thrown away at the end anyway.
    }
  }

  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  bool Available() const { return created_; }
  const std::string& SkipReason() const { return skipReason_; }
  const std::string& Name() const { return name_; }

  // The connection string of this database without a user, as the ServerNameWeb setting holds
  // it: the services add their account (kWebAccount / kWebPassword).
  std::string ServerName() const { return WithoutUser(adminConnInfo_) + " dbname=" + name_; }
  // The superuser's connection string of this database (no password needed).
  std::string AdminConnInfo() const { return adminConnInfo_ + " dbname=" + name_; }
  // The connection string of the cluster without a database (for servers of other tests).
  std::string ClusterConnInfo() const { return WithoutUser(adminConnInfo_); }

  // A session of the services' account on this database, not yet connected.
  void Configure(db::TOraSession& s) const {
    s.Server = ServerName();
    s.Username = kWebAccount;
    s.Password = kWebPassword;
  }

  // Runs statements in this database as the superuser.
  void Exec(const std::string& sql) { Admin().ExecSQL(sql); }
  // The first column of the first row as text; nullopt for NULL or no row.
  std::optional<std::string> Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
  }
  // Every row, every column as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    db::TOraQuery q(&Admin());
    q.SetSQL(sql);
    q.Open();
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (; !q.Eof(); q.Next()) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < q.FieldCount(); ++i) {
        auto f = q.Fields(i);
        row.push_back(f.IsNull() ? std::nullopt : std::optional<std::string>(f.AsString()));
      }
    }
    return rows;
  }

 private:
  db::TOraSession& Admin() {
    if (!admin_.Connected()) {
      admin_.Server = AdminConnInfo();
      admin_.Connect();
    }
    return admin_;
  }

  // Drops "user=..." and "dbname=..." from a key=value connection string (plain values only).
  static std::string WithoutUser(const std::string& conninfo) {
    std::string out;
    size_t i = 0;
    while (i < conninfo.size()) {
      size_t end = conninfo.find(' ', i);
      if (end == std::string::npos) end = conninfo.size();
      std::string item = conninfo.substr(i, end - i);
      if (!item.empty() && item.rfind("user=", 0) != 0 && item.rfind("dbname=", 0) != 0) {
        if (!out.empty()) out += ' ';
        out += item;
      }
      i = end + 1;
    }
    return out;
  }

  std::string skipReason_;
  std::string adminConnInfo_;
  std::string name_;
  bool created_ = false;
  db::TOraSession server_;  // the cluster's postgres database: creates and drops
  db::TOraSession admin_;   // this database, as the superuser
};

}  // namespace zelk::test

// Ends the test when the PostgreSQL test server is missing: a failure under ZELK_TEST_SERVERS, a
// skip otherwise (servers.h).
#define ZELK_REQUIRE_PG(db) \
  if (!(db).Available()) ZELK_SERVER_MISSING() << (db).SkipReason()
