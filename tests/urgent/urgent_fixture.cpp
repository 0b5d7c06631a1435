/*
 * Test fixtures for the urgent HTTP runs. JournalTest points the service's journal globals at a
 * fresh temporary folder and reads its lines back. UrgentHttpTest builds on it: a schema-only test
 * database, one process-wide Qt application, a centre simulator process, settings with the shared
 * key, and a client container registered as the urgent sender. Helpers insert rows through
 * `RETURNING` SQL, start urgent runs, pump posted events, and read back what the centre stored and
 * which confirm procedures were logged. TearDown undoes SetUp in reverse: it unregisters the
 * sender, ends the calls, and delivers what they posted before the container goes.
 */
#include "urgent_fixture.h"

#include "../support/journal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/codepage/codepage.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "export/UDravexUtils.h"

namespace zelk::test {

namespace fs = std::filesystem;

namespace {

// A missing file yields an empty string, so CentreCalls returns no calls before the centre has
// written its index.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Doubles each single quote for an SQL literal: `O'Neil` becomes `'O''Neil'`, and an empty string
// becomes `''`.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Keeps empty fields, which the centre's rows can hold.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline drops a trailing empty field, so it is added back: `"a\t"` gives `{"a", ""}`. An empty
  // line gives no parts.
  if (!line.empty() && line.back() == sep) parts.emplace_back();
  return parts;
}

// `\t`, `\n` and `\r` become control characters. Any other escaped character stands for itself, so
// `\\` gives one backslash. A lone trailing backslash is kept as is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The answers posted to the main thread go to the application's thread: this one.
void EnsureApplication() {
  // The application is static, so one instance serves every test in the process.
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "urgent-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

}  // namespace

void JournalTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  fs::create_directories(dir_->path() / "journal");
  // The lock keeps journal writers on other threads from seeing the stream and folder half
  // changed.
  const MutexLock lock(JournalLock);
  JournalStream.reset();
  JournalFolder = (dir_->path() / "journal").string() + "/";
  JournalTitle = kJournalWebOut;
  JournalDate = LocalTime{};
  DumpPrefix = (dir_->path() / "dump").string() + "/" + JournalTitle + "_";
}

void JournalTest::TearDown() {
  // What the service said is the first thing to look at when a test fails.
  if (dir_ && HasFailure()) {
    for (const auto& line : Journal()) std::cout << "  journal| " << line << "\n";
  }
  const MutexLock lock(JournalLock);
  JournalStream.reset();
}

std::vector<std::string> JournalTest::Journal() const {
  return JournalLines(dir_->path() / "journal");
}

int JournalTest::CountLines(const std::string& Line) const {
  const auto lines = Journal();
  // Counts whole-line matches only, unlike LinesStarting, which matches prefixes.
  return static_cast<int>(std::count(lines.begin(), lines.end(), Line));
}

std::vector<std::string> JournalTest::LinesStarting(const std::string& Prefix) const {
  std::vector<std::string> out;
  for (const auto& l : Journal())
    if (l.rfind(Prefix, 0) == 0) out.push_back(l);
  return out;
}

void UrgentHttpTest::SetUp() {
  JournalTest::SetUp();
  db_ = std::make_unique<PgTestDatabase>(PgTestDatabase::Content::Schema);
  ZELK_REQUIRE_PG(*db_);
  EnsureApplication();
  centre_ = std::make_unique<CentreProcess>();

  settings_ = DravexSettings(db_->ServerName());
  settings_.FolderWebExport = (dir_->path() / "export").string() + "/";
  settings_.HttpSecureKey = "GLIDORAFUMEK";
  clients_ = std::make_unique<THttpClientContainer>();
  // Urgent runs send their calls through this container. TearDown unregisters it before anything
  // else.
  SetUrgentHttpSender(clients_.get());
}

void UrgentHttpTest::TearDown() {
  SetUrgentHttpSender(nullptr);
  // Calls of a failed test that still wait end here; answers that were never handled go with
  // the modules they hold.
  if (clients_) clients_->CancelCalls();
  // Posted answers are delivered while the container and its modules still exist.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::sendPostedEvents();
  clients_.reset();
  OraSessionPool().Clear();
  JournalTest::TearDown();
}

int UrgentHttpTest::AddHttpEmitent(int Num, int Filial, int Port) {
  return std::stoi(
      Exec("INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
           "use_http, http_server, http_port) VALUES (" +
           std::to_string(Num) + ", " + std::to_string(Filial) + ", 0, 1, '127.0.0.1', " +
           std::to_string(Port < 0 ? centre_->port() : Port) + ") RETURNING emitent_id_web"));
}

int UrgentHttpTest::AddClient(int EmitentId, int ZelkId, int Type) {
  return std::stoi(
      Exec("INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name) VALUES (" +
           std::to_string(EmitentId) + ", " + std::to_string(ZelkId) + ", " + std::to_string(Type) +
           ", 'C') RETURNING client_id_web"));
}

long UrgentHttpTest::AddLostCard(int EmitentId, int ClientId, const std::string& Card,
                                 const std::string& Comment, const std::string& Created) {
  return std::stol(
      Exec("INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number, "
           "lost_comment, date_create) VALUES (" +
           std::to_string(EmitentId) + ", " + std::to_string(ClientId) + ", " + Quote(Card) + ", " +
           Quote(Comment) + ", " + Quote(Created) + ") RETURNING request_id"));
}

long UrgentHttpTest::AddChangeHolder(int EmitentId, int ClientId, const std::string& Card,
                                     const std::string& NewName, const std::string& Created) {
  return std::stol(
      Exec("INSERT INTO zelk.change_holder_requests (emitent_id_web, client_id_web, card_number, "
           "new_name, date_create) VALUES (" +
           std::to_string(EmitentId) + ", " + std::to_string(ClientId) + ", " + Quote(Card) + ", " +
           Quote(NewName) + ", " + Quote(Created) + ") RETURNING request_id"));
}

// With HandleAnswers false, the answers the run's calls post stay queued until HandlePostedAnswers
// or PumpUntil delivers them.
void UrgentHttpTest::RunUrgent(bool HandleAnswers) {
  auto run = TMainZelkThread::Create(/*Urgent=*/true, settings_);
  run->Start();
  run->WaitFor();
  if (HandleAnswers) HandlePostedAnswers();
}

void UrgentHttpTest::HandlePostedAnswers() {
  // Once the calls have ended, everything they handed over is queued already.
  if (!clients_->WaitIdle(std::chrono::seconds(90))) ADD_FAILURE() << "calls still under way";
  if (QCoreApplication::instance() != nullptr) QCoreApplication::sendPostedEvents();
}

// Checks Done between 20 ms turns of the event loop. At the deadline it returns Done's last value,
// so a condition met on the final turn still counts.
bool UrgentHttpTest::PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= deadline) return Done();
    // A short turn of the event loop: the main thread's work arrives as posted events.
    QEventLoop turn;
    QTimer::singleShot(20, &turn, &QEventLoop::quit);
    turn.exec();
  }
  return true;
}

void UrgentHttpTest::SetAnswers(const std::string& Lines) const {
  fs::create_directories(centre_->store() / "zelk_receiver");
  // Replaces the whole answers file on each call.
  std::ofstream(centre_->store() / "zelk_receiver" / "answers") << Lines;
}

std::vector<CentreCall> UrgentHttpTest::CentreCalls() const {
  std::vector<CentreCall> calls;
  const fs::path dir = centre_->store() / "zelk_receiver";
  // Each index line must have exactly six tab-separated fields; any other count throws.
  std::istringstream index(ReadFile(dir / "calls.tsv"));
  std::string line;
  while (std::getline(index, line)) {
    const auto f = Split(line, '\t');
    if (f.size() != 6) throw std::runtime_error("bad calls.tsv line: " + line);
    CentreCall call{f[1], f[2], std::stoi(f[3]), f[4], f[5], {}};
    char seq[16];
    // The rows file is named by the first field zero-padded to six digits, then the third field. A
    // first field of 7 gives `000007_<third>.tsv`.
    std::snprintf(seq, sizeof seq, "%06d", std::stoi(f[0]));
    std::istringstream rows(ReadFile(dir / (std::string(seq) + "_" + f[2] + ".tsv")));
    std::string row;
    while (std::getline(rows, row)) {
      auto& fields = call.data.emplace_back();
      for (const auto& field : Split(row, '\t')) {
        const auto eq = field.find('=');
        // A field without `=` gets npos, so both key and value become the whole field: `abc` maps
        // to `abc`.
        fields[Unescape(field.substr(0, eq))] = Unescape(field.substr(eq + 1));
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string UrgentHttpTest::Exec(const std::string& sql) {
  auto rows = db_->Rows(sql);
  // Returns the first column of the first row. No row or a NULL yields an empty string, so the
  // state of a missing request reads as `""`.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return {};
  return *rows[0][0];
}

std::vector<std::string> UrgentHttpTest::ConfirmCalls(const std::string& Proc) {
  // Any procedure other than the lost-card one reads the change-holder parameter.
  const std::string param = Proc == "zelk_exp_utils.set_confirm_lost_card"
                                ? "p_lost_card_req_id"
                                : "p_ch_card_holder_req_id";
  std::vector<std::string> ids;
  for (const auto& row :
       db_->Rows("SELECT params->>'" + param +
                 "' FROM zelk_test.call_log WHERE proc = " + Quote(Proc) + " ORDER BY id"))
    ids.push_back(row[0].value_or("NULL"));
  return ids;
}

std::string UrgentHttpTest::LostCardState(long Id) {
  return Exec("SELECT state FROM zelk.lost_card_requests WHERE request_id = " + std::to_string(Id));
}

std::string UrgentHttpTest::ChangeHolderState(long Id) {
  return Exec("SELECT state FROM zelk.change_holder_requests WHERE request_id = " +
              std::to_string(Id));
}

}  // namespace zelk::test
