/*
 * Sets up the data-file test fixture. SetUp builds a fresh test database, a temporary folder and
 * the import modules, and points the connection at them; TearDown releases them in reverse order.
 * The helpers write files into that folder and read the reference database's call log and faults.
 * They also query the log lines that processors record through Make's OnLog.
 */
#include "datafiles_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/codepage/codepage.h"
#include "calllog.h"

namespace zelk::test {

void DataFileTest::SetUp() {
  db = std::make_unique<PgTestDatabase>();
  ZELK_REQUIRE_PG(*db);

  // mkdtemp fills in the XXXXXX in place, so the array must be writable. If it fails, the
  // assertion leaves SetUp with folder_ empty, which TearDown checks.
  char pattern[] = "/tmp/zelk-datafiles.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  folder_ = pattern;

  modules_ = std::make_unique<ImportModules>(*db);
  connection = dmConnection;

  // The processors build their detail lines only for the extended log; the tests read them.
  settings.WebExtendedLogs = true;
  TimeCounter.Clear();
}

void DataFileTest::TearDown() {
  // The connection and modules are dropped before the database they were built on.
  connection = nullptr;
  modules_.reset();
  if (!folder_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(folder_, ec);
  }
  db.reset();
}

std::string DataFileTest::WriteFile(const std::string& name, std::string_view bytes) {
  std::ofstream out(Folder() + name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return name;
}

bool DataFileTest::FileExists(const std::string& name) const {
  return std::filesystem::exists(Folder() + name);
}

std::vector<LoggedCall> DataFileTest::Calls(const std::string& proc) {
  std::vector<LoggedCall> calls;
  for (auto& [name, params] : CallLog(*db))
    if (proc.empty() || name == "zelk_exp_utils." + proc)
      calls.push_back({std::move(name), std::move(params)});
  return calls;
}

void DataFileTest::Fault(const std::string& routine, std::optional<int> outres,
                         std::optional<std::string> errorTxt, std::optional<std::string> raise) {
  InsertFault(*db, routine, outres, std::move(errorTxt), std::move(raise));
}

std::string DataFileTest::Scalar(const std::string& sql) {
  return db->Scalar(sql).value_or("");
}

void DataFileTest::KillSession() {
  const int pid = connection->OraSession.BackendPid();
  ASSERT_NE(pid, 0);
  db->Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
}

std::vector<std::string> DataFileTest::Texts(bool alwaysOnly) const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.always || !alwaysOnly) out.push_back(l.text);
  return out;
}

bool DataFileTest::Logged(std::string_view text) const {
  for (const auto& l : lines)
    if (l.text == text) return true;
  return false;
}

std::string Cp1251Document(std::string_view utf8Body) {
  // Only the declaration is added. The body is converted in the default mode, so a character
  // outside Windows-1251 throws CodepageError.
  return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" + cp::Utf8ToCp1251(utf8Body);
}

}  // namespace zelk::test
