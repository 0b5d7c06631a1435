// The reference database's call log and its faults, for the tests that run the import's
// processors against it (the data-file, reference-data and sub-list tests).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/pgtest.h"

namespace zelk::test {

// Every call that reached the database, in order: the routine with its package, and its
// parameters as JSON texts by lower-case name ("null" for NULL, strings quoted).
inline std::vector<std::pair<std::string, std::map<std::string, std::string>>> CallLog(
    PgTestDatabase& db) {
  auto rows = db.Rows(
      "SELECT c.id, c.proc, p.key, p.value::text FROM zelk_test.call_log c "
      "LEFT JOIN LATERAL jsonb_each(c.params) p ON true ORDER BY c.id, p.key");
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> calls;
  std::string lastId;
  for (const auto& row : rows) {
    if (calls.empty() || *row[0] != lastId) {
      calls.push_back({row[1].value_or(""), {}});
      lastId = *row[0];
    }
    if (row[2]) calls.back().second[*row[2]] = row[3].value_or("");
  }
  return calls;
}

// Makes the routine (without package) report outres/errorTxt, or raise, until the database goes.
inline void InsertFault(PgTestDatabase& db, const std::string& routine, std::optional<int> outres,
                        std::optional<std::string> errorTxt, std::optional<std::string> raise) {
  auto lit = [](const std::optional<std::string>& s) {
    return s ? "'" + *s + "'" : std::string("NULL");
  };
  db.Exec("INSERT INTO zelk_test.faults VALUES ('zelk_exp_utils." + routine + "', " +
          (outres ? std::to_string(*outres) : std::string("NULL")) + ", " + lit(errorTxt) + ", " +
          lit(raise) + ")");
}

}  // namespace zelk::test
