// Shared pieces of the data-file tests: a database of the test's own with the service's two
// modules connected to it, a folder for the data files, the log lines a processor writes, and the
// call log of the reference database.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/importdb.h"
#include "../support/pgtest.h"
#include "import/uDataFiles.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk::test {

// One line handed to a processor's OnLog.
struct LogLine {
  std::string text;
  bool always;
};

// A call of the reference database: the routine and its parameters as JSON texts by lower-case
// name ("null" for NULL, strings quoted).
struct LoggedCall {
  std::string proc;
  std::map<std::string, std::string> params;
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "<absent>" : it->second;
  }
};

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a data file into the extraction folder; returns its name.
  std::string WriteFile(const std::string& name, std::string_view bytes);
  std::string Folder() const { return folder_ + "/"; }
  bool FileExists(const std::string& name) const;

  // A processor of the folder and file with its log going to Lines.
  template <class TProcessor>
  std::unique_ptr<TProcessor> Make(const std::string& fileName) {
    auto p = std::make_unique<TProcessor>(Folder(), fileName);
    p->Settings = settings;
    p->OnLog = [this](const std::string& msg, bool always) {
      lines.push_back({msg, always});
      if (onLine) onLine(msg);
    };
    return p;
  }

  // Writes the data file and runs a TProcessor over it; the error that left Execute, empty when
  // none did.
  template <class TProcessor>
  std::string RunFile(const std::string& fileName, std::string_view bytes) {
    WriteFile(fileName, bytes);
    auto p = Make<TProcessor>(fileName);
    try {
      p->Execute();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  // The calls that reached the database, in order; only those of proc when given.
  std::vector<LoggedCall> Calls(const std::string& proc = {});
  // Makes the routine (without package prefix) report or raise until the test ends.
  void Fault(const std::string& routine, std::optional<int> outres,
             std::optional<std::string> errorTxt, std::optional<std::string> raise = {});
  // The first column of the first row, as text ("" for NULL or no row).
  std::string Scalar(const std::string& sql);
  // Ends the service's session from the server's side, as a lost connection would.
  void KillSession();

  // Texts of the log lines, optionally only those written always.
  std::vector<std::string> Texts(bool alwaysOnly = false) const;
  bool Logged(std::string_view text) const;

  std::unique_ptr<PgTestDatabase> db;
  // The service's connection, while the modules stand in for the service's own.
  TdmConnection* connection = nullptr;
  std::vector<LogLine> lines;
  // The service's settings every processor of the test runs with.
  TParamsStorage settings;
  // Called with every log line after it is recorded (a test's hook into the middle of a run).
  std::function<void(const std::string&)> onLine;

 private:
  std::string folder_;
  std::unique_ptr<ImportModules> modules_;
};

// A data file's bytes: the Windows-1251 declaration and the text (ASCII or UTF-8 converted).
std::string Cp1251Document(std::string_view utf8Body);

}  // namespace zelk::test
