/*
 * Builds the shared state of the sub-list tests. SetUp makes a fresh database and a temporary
 * folder. Run writes a UTF-8 document there as windows-1251 XML, feeds it to TClientDataFactory
 * and captures each log line into lines. The readers then inspect the database's call log, its
 * tables and those captured lines. TearDown undoes SetUp in reverse order: modules first, then the
 * folder, then the database.
 */
#include "sublists_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../datafiles/calllog.h"
#include "base/codepage/codepage.h"
#include "import/uParamsStorage.h"
#include "import/uProcessorsDataFiles_ClientData.h"

namespace zelk::test {

std::string ClientDataFile(const std::string& clients) {
  return "<ClientData EmitentID=\"7\" FilialNum=\"1\">" + clients + "</ClientData>";
}

std::string ClientElement(int id, const std::string& lists) {
  const std::string n = std::to_string(id);
  return "<Client ID=\"" + n + "\" Type=\"2\" Name=\"Client " + n + "\" RptName=\"R" + n +
         "\" EMail=\"c" + n +
         "@example.org\" InBL=\"0\" SLALFlag=\"1\" SLINFlag=\"0\" MLALFlag=\"1\" "
         "MLINFlag=\"0\">" +
         lists + "</Client>";
}

void SubListTest::SetUp() {
  db = std::make_unique<PgTestDatabase>();
  ZELK_REQUIRE_PG(*db);

  // mkdtemp fills in the six X characters in place, so the pattern must be a writable array; the
  // assertion ends SetUp when no folder could be made.
  char pattern[] = "/tmp/zelk-sublists.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  folder_ = pattern;

  // The modules are constructed from *db, so they are made after it and reset before it in
  // TearDown.
  modules_ = std::make_unique<ImportModules>(*db);
  TimeCounter.Clear();
}

void SubListTest::TearDown() {
  modules_.reset();
  // folder_ stays empty when SetUp stopped before mkdtemp succeeded, so nothing is removed then;
  // ec keeps a failed removal from throwing out of TearDown.
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  db.reset();
}

std::string SubListTest::Run(const std::string& utf8Document) {
  const std::string name = "data.xml";
  {
    // The inner scope closes the stream, so the file is flushed before the processor opens it; the
    // declaration names windows-1251 because the body is converted to that code page.
    std::ofstream out(folder_ + "/" + name, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" << cp::Utf8ToCp1251(utf8Document);
  }
  TClientDataFactory processor(folder_ + "/", name);
  // The records build their detail lines only for the extended log; the tests read them.
  processor.Settings.WebExtendedLogs = true;
  // Every message is kept with its always flag, which Texts uses later to filter.
  processor.OnLog = [this](const std::string& msg, bool always) { lines.push_back({msg, always}); };
  try {
    processor.Execute();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::vector<Call> SubListTest::Calls(const std::string& proc) {
  std::vector<Call> calls;
  for (auto& [name, params] : CallLog(*db)) {
    // When the name has no package, find returns npos and npos + 1 wraps to 0, so the whole name
    // is kept; for "pkg.proc" the routine is "proc".
    std::string routine = name.substr(name.find('.') + 1);
    if (proc.empty() || routine == proc) calls.push_back({std::move(routine), std::move(params)});
  }
  return calls;
}

std::vector<std::string> SubListTest::Procs() {
  std::vector<std::string> procs;
  // Uses the same package stripping as Calls, read straight from the log table in insertion order.
  for (const auto& row : db->Rows("SELECT proc FROM zelk_test.call_log ORDER BY id")) {
    const std::string name = row[0].value_or("");
    procs.push_back(name.substr(name.find('.') + 1));
  }
  return procs;
}

void SubListTest::Fault(const std::string& routine, std::optional<int> outres,
                        std::optional<std::string> errorTxt, std::optional<std::string> raise) {
  InsertFault(*db, routine, outres, std::move(errorTxt), std::move(raise));
}

std::string SubListTest::Scalar(const std::string& sql) {
  return db->Scalar(sql).value_or("");
}

std::vector<std::vector<std::optional<std::string>>> SubListTest::Rows(const std::string& sql) {
  return db->Rows(sql);
}

std::string SubListTest::WebIdOf(int zelkId) {
  return Scalar("SELECT client_id_web FROM zelk.clients WHERE zelk_id = " + std::to_string(zelkId));
}

std::string SubListTest::EmitentWebId() {
  return Scalar("SELECT emitent_id_web FROM zelk.emitents WHERE emitent_num_owner = 7");
}

std::vector<std::string> SubListTest::ClientIds() {
  std::vector<std::string> ids;
  for (const auto& row : db->Rows("SELECT zelk_id FROM zelk.clients ORDER BY zelk_id"))
    ids.push_back(row[0].value_or(""));
  return ids;
}

std::vector<std::string> SubListTest::Texts(bool alwaysOnly) const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.always || !alwaysOnly) out.push_back(l.text);
  return out;
}

bool SubListTest::Logged(const std::string& text) const {
  for (const auto& l : lines)
    if (l.text == text) return true;
  return false;
}

std::vector<std::string> SubListTest::LinesAfter(const std::string& from,
                                                 const std::string& to) const {
  std::vector<std::string> out;
  // Lines up to and including the first one equal to from are skipped. Collecting stops after the
  // line equal to to, or at the end if it never comes. If from never appears, the result is empty.
  bool in = false;
  for (const auto& l : lines) {
    if (!in) {
      in = l.text == from;
      continue;
    }
    out.push_back(l.text);
    if (l.text == to) break;
  }
  return out;
}

}  // namespace zelk::test
