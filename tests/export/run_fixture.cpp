/*
 * Supports the export-run tests. SetUp gives each test its own PostgreSQL database and a temporary
 * folder for the export folder and the journal, points the run settings at them, and moves the
 * process-wide journal globals there under JournalLock. Tests then add rows through Exec,
 * AddEmitent and AddClient, start runs with RunBody or RunThread, and read what the runs left:
 * journal lines, mails in the SMTP spool parsed with GMime, and package zips unpacked into
 * numbered work folders. Every helper that uses db_, dir_ or journal_ needs SetUp to have got past
 * its database check. TearDown prints the journal when a test fails, then clears the session pool
 * and the journal stream.
 */
#include "run_fixture.h"

#include <gmime/gmime.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>

#include "../support/dravexsettings.h"
#include "../support/env.h"
#include "../support/journal.h"
#include "../support/smtp.h"
#include "base/codepage/codepage.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "export/zipledger.h"

namespace zelk::test {

namespace fs = std::filesystem;

namespace {

// Makes an SQL string literal by doubling each single quote, so O'Neil becomes 'O''Neil'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Walks the MIME tree depth first, so attachments are listed in the order they appear in the mail.
// Leaves that are not parts, and parts not marked as attachments, are skipped.
void CollectAttachments(GMimeObject* object, StoredMail& mail) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      CollectAttachments(g_mime_multipart_get_part(multipart, i), mail);
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  if (!g_mime_part_is_attachment(part)) return;
  GMimeStream* out = g_mime_stream_mem_new();
  // Writes the content through its data wrapper into a memory stream, which gives the bytes with
  // the transfer encoding undone.
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // A part without a filename is kept under an empty name.
  const char* name = g_mime_part_get_filename(part);
  mail.attachments.push_back(
      {name ? name : "", std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)});
  // The bytes were already copied into the std::string above, so the stream is released after
  // their last use.
  g_object_unref(out);
}

}  // namespace

// Parses a whole message from memory. Text that yields no message gives an empty StoredMail rather
// than an error.
StoredMail ParseMailText(const std::string& raw) {
  static std::once_flag once;
  // GMime is set up once per process; call_once keeps that true when tests parse on several
  // threads.
  std::call_once(once, [] { g_mime_init(); });
  StoredMail mail;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message != nullptr) {
    if (const char* s = g_mime_message_get_subject(message)) mail.subject = s;
    if (InternetAddressList* l = g_mime_message_get_from(message)) {
      // The whole From list becomes one string, so several senders end up joined in mail.from. The
      // returned buffer is freed once it has been copied.
      gchar* t = internet_address_list_to_string(l, nullptr, FALSE);
      mail.from = t;
      g_free(t);
    }
    if (InternetAddressList* l = g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO)) {
      gchar* t = internet_address_list_to_string(l, nullptr, FALSE);
      mail.to = t;
      g_free(t);
    }
    CollectAttachments(g_mime_message_get_mime_part(message), mail);
    g_object_unref(message);
  }
  // The parser and the stream are released whether or not a message was built.
  g_object_unref(parser);
  g_object_unref(stream);
  return mail;
}

namespace {

StoredMail ParseMail(const fs::path& path) {
  return ParseMailText(ReadBytes(path));
}

}  // namespace

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed, and so flushed, at the end of this statement.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// With no ZELK_TEST_SMTP_SPOOL the list is empty. Only the mailbox's new folder is read; a missing
// folder or a listing error ends with fewer mails or none.
std::vector<StoredMail> MailsTo(const std::string& Address) {
  std::vector<StoredMail> mails;
  const char* spool = EnvValue("ZELK_TEST_SMTP_SPOOL");
  if (spool == nullptr) return mails;
  const fs::path box = fs::path(spool) / SmtpMailboxName(Address) / "new";
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(box, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  // Names begin with the delivery time and a sequence number.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    // Older modification time comes first. Equal times fall back to path order, so the result does
    // not depend on the order of the directory listing.
    return fs::last_write_time(a) < fs::last_write_time(b) ||
           (fs::last_write_time(a) == fs::last_write_time(b) && a < b);
  });
  for (const auto& f : files) mails.push_back(ParseMail(f));
  return mails;
}

// The pid and the counter keep the address apart from other processes and earlier calls, and a
// random part is added. For example, the third call with prefix centre in pid 4321 gives
// centre-4321-2-<random>@centre.test.
std::string UniqueAddress(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 100000) + "@centre.test";
}

// Only regular files are listed, so subfolders are left out. A listing error ends the list early.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// If ZELK_REQUIRE_PG ends SetUp here, dir_ stays null; TearDown checks for that.
void ExportRunTest::SetUp() {
  db_ = std::make_unique<PgTestDatabase>(content_);
  ZELK_REQUIRE_PG(*db_);
  dir_ = std::make_unique<TempDir>();
  export_ = dir_->path() / "export";
  journal_ = dir_->path() / "journal";
  // Only the journal folder is created here; the export folder is not.
  fs::create_directories(journal_);

  settings_ = DravexSettings(db_->ServerName());
  // The folder is given with a trailing slash, which export_ does not have.
  settings_.FolderWebExport = export_.string() + "/";
  settings_.TimeOutCountWeb = 3;
  settings_.SMTPSender = "dravex@web.test";
  settings_.OutMailSubjectConst = "ZelkWebData";
  {
    // The journal settings are shared by the whole process, so they change only under JournalLock,
    // and the stream is reset along with them.
    const MutexLock lock(JournalLock);
    JournalStream.reset();
    JournalFolder = journal_.string() + "/";
    JournalTitle = kJournalWebOut;
    JournalDate = LocalTime{};
    DumpPrefix = (dir_->path() / "dump").string() + "/" + JournalTitle + "_";
  }
  ClearRunError();
  fs::create_directories(dir_->path() / "dump");
}

void ExportRunTest::TearDown() {
  // What the run said is the first thing to look at when a test fails.
  if (dir_ && (HasFailure() || EnvValue("ZELK_TEST_SHOW_JOURNAL") != nullptr)) {
    for (const auto& line : Journal()) std::cout << "  journal| " << line << "\n";
  }
  // Empties the session pool that is shared between tests.
  OraSessionPool().Clear();
  const MutexLock lock(JournalLock);
  JournalStream.reset();
}

std::vector<std::string> ExportRunTest::Journal() const {
  return JournalLines(journal_);
}

// Counts whole-line matches only; a line that merely contains Line does not count.
int ExportRunTest::CountLines(const std::string& Line) const {
  const auto lines = Journal();
  return static_cast<int>(std::count(lines.begin(), lines.end(), Line));
}

int ExportRunTest::CountPrefix(const std::string& Prefix) const {
  int n = 0;
  // rfind from position 0 can match only at the start, so this is a starts-with test.
  for (const auto& l : Journal()) n += l.rfind(Prefix, 0) == 0;
  return n;
}

int ExportRunTest::Find(const std::string& Line, int From) const {
  const auto lines = Journal();
  // A negative From is read as 0. The result is -1 when no line at or after From matches.
  for (int i = std::max(From, 0); i < static_cast<int>(lines.size()); ++i)
    if (lines[i] == Line) return i;
  return -1;
}

int ExportRunTest::AddEmitent(int Num, int Filial, int TypeChange_, const std::string& Host,
                              const std::string& Email, int UseHttp) {
  return std::stoi(
      Exec("INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
           "emit_host, emit_email, use_http, http_server, http_port) VALUES (" +
           std::to_string(Num) + ", " + std::to_string(Filial) + ", " +
           std::to_string(TypeChange_) + ", " + Quote(Host) + ", " + Quote(Email) + ", " +
           std::to_string(UseHttp) + ", '127.0.0.1', 8085) RETURNING emitent_id_web"));
}

// Pending is stored as 1 or 0 in export_pending, and the new client_id_web is read from RETURNING.
int ExportRunTest::AddClient(int EmitentId, int ZelkId, int Type, const std::string& Name,
                             bool Pending) {
  return std::stoi(
      Exec("INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name, export_pending) "
           "VALUES (" +
           std::to_string(EmitentId) + ", " + std::to_string(ZelkId) + ", " + std::to_string(Type) +
           ", " + Quote(Name) + ", " + (Pending ? "1" : "0") + ") RETURNING client_id_web"));
}

// Calls RequestData on the test's own thread, without Start or WaitFor.
void ExportRunTest::RunBody(bool Urgent) {
  auto run = TMainZelkThread::Create(Urgent, settings_);
  run->RequestData();
}

// The test goes on only once WaitFor returns.
void ExportRunTest::RunThread(bool Urgent) {
  auto run = TMainZelkThread::Create(Urgent, settings_);
  run->Start();
  run->WaitFor();
}

void ExportRunTest::UseSmtp() {
  settings_.SMTPServer =
      EnvValue("ZELK_TEST_SMTP_HOST") ? EnvValue("ZELK_TEST_SMTP_HOST") : "127.0.0.1";
  settings_.SMTPPort = std::atoi(EnvValue("ZELK_TEST_SMTP_PORT"));
}

std::string ExportRunTest::Unpack(const std::string& ZipBytes) {
  // Each call unpacks into its own numbered folder, so files left by earlier calls are never
  // counted as part of this package.
  static std::atomic<int> unpacked{0};
  const fs::path work = dir_->path() / ("unpack" + std::to_string(unpacked++));
  fs::create_directories(work);
  WriteBytes(work / "package.zip", ZipBytes);
  std::vector<std::string> files;
  try {
    // The password is XorScramble1 of ZelkWebData, the same text the settings use as
    // OutMailSubjectConst.
    files = UnZipAll((work / "package.zip").string(), work.string(), XorScramble1("ZelkWebData"));
  } catch (const std::exception&) {
    // A zip that cannot be opened or unpacked gives an empty string.
    return {};
  }
  // An archive holding anything other than exactly one file also gives an empty string.
  return files.size() == 1 ? ReadBytes(files[0]) : std::string();
}

// The ledger file sits in the state folder under the test's journal folder.
fs::path ExportRunTest::LedgerPath() const {
  return journal_ / "state" / kExportLedgerFile;
}

// Takes the first column of the first row. No rows, no columns or a NULL value give an empty
// string.
std::string ExportRunTest::Exec(const std::string& sql) {
  auto rows = db_->Rows(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return {};
  return *rows[0][0];
}

}  // namespace zelk::test
