// Shared pieces of the sub-list tests: a reference database of the test's own with the service's
// two modules connected to it, a client data file run through its processor, the calls that
// reached the database (NULL as null), and the lines the processor logged.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/importdb.h"
#include "../support/pgtest.h"
#include "import/udmConnection.h"

namespace zelk::test {

// A call of the reference database: the routine without its package, and its parameters as JSON
// texts by lower-case name ("null" for NULL, strings quoted, dates as quoted ISO text).
struct Call {
  std::string proc;
  std::map<std::string, std::string> params;
  std::string operator[](const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "<absent>" : it->second;
  }
};

struct LogLine {
  std::string text;
  bool always;
};

// The root of a client data file of emitent 7, filial 1.
std::string ClientDataFile(const std::string& clients);
// A client element of that number with every mandatory attribute and the given sub-lists.
std::string ClientElement(int id, const std::string& lists);

class SubListTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Writes the file and runs the client data processor over it; the error that left it, or "".
  std::string Run(const std::string& utf8Document);

  // The calls in order, only those of proc (without package) when given.
  std::vector<Call> Calls(const std::string& proc = {});
  std::vector<std::string> Procs();
  // Makes the routine (without package) report outres/errorTxt, or raise, until the test ends.
  void Fault(const std::string& routine, std::optional<int> outres,
             std::optional<std::string> errorTxt, std::optional<std::string> raise = {});
  std::string Scalar(const std::string& sql);
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql);
  // The web identifier the database gave client zelkId ("" when it has none).
  std::string WebIdOf(int zelkId);
  std::string EmitentWebId();
  std::vector<std::string> ClientIds();

  std::vector<std::string> Texts(bool alwaysOnly = false) const;
  bool Logged(const std::string& text) const;
  // The extended lines between the line From (exclusive) and the next line To (inclusive).
  std::vector<std::string> LinesAfter(const std::string& from, const std::string& to) const;

  std::unique_ptr<PgTestDatabase> db;
  std::vector<LogLine> lines;

 private:
  std::string folder_;
  std::unique_ptr<ImportModules> modules_;
};

}  // namespace zelk::test
