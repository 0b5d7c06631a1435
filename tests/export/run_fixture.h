// What the export-run tests share: a database of their own copied from the reference web
// database, the settings of a run pointed at it and at a temporary export folder and journal, and
// readers for what a run leaves behind (journal lines, mails in the test SMTP server's spool).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "../support/servers.h"
#include "../support/tempdir.h"
#include "export/UDravexUtils.h"

namespace zelk::test {

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// An attachment of a stored mail, decoded.
struct MailAttachment {
  std::string fileName;
  std::string bytes;
};
struct StoredMail {
  std::string subject;
  std::string from;
  std::string to;
  std::vector<MailAttachment> attachments;
};
// A mail as it came over the wire.
StoredMail ParseMailText(const std::string& Raw);
// The mails the test SMTP server delivered to Address, oldest first.
std::vector<StoredMail> MailsTo(const std::string& Address);
// An address no other test uses; "reject" as prefix makes the server refuse it.
std::string UniqueAddress(const std::string& prefix);

// The files of a folder (names only, sorted); empty when the folder is missing.
std::vector<std::string> FilesIn(const std::filesystem::path& folder);

class ExportRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The journal's lines so far as UTF-8, without their time stamps.
  std::vector<std::string> Journal() const;
  // How many journal lines equal Line / begin with Prefix.
  int CountLines(const std::string& Line) const;
  int CountPrefix(const std::string& Prefix) const;
  bool HasLine(const std::string& Line) const { return CountLines(Line) > 0; }
  // The index of the first line equal to Line at or after From, or -1.
  int Find(const std::string& Line, int From = 0) const;

  // Adds an emitent listed in v_emitent_send_list; returns its emitent_id_web.
  int AddEmitent(int Num, int Filial, int TypeChange, const std::string& Host,
                 const std::string& Email, int UseHttp = 0);
  // Adds a client of an emitent; returns its client_id_web.
  int AddClient(int EmitentId, int ZelkId, int Type, const std::string& Name, bool Pending = false);

  // Runs the body of a run of the kind in this thread.
  void RunBody(bool Urgent);
  // Runs a whole run (thread, end handler, clean-up) and waits for it.
  void RunThread(bool Urgent);

  // Sends through the SMTP server of the tests (ZELK_REQUIRE_SMTP first).
  void UseSmtp();

  std::string Exec(const std::string& sql);  // first column of the first row, or ""

  // The one document inside a package zip, unpacked with the password of the package mails
  // (empty when it cannot be).
  std::string Unpack(const std::string& ZipBytes);
  // The export ledger of the runs: its file, and a connection to it for a look inside.
  std::filesystem::path LedgerPath() const;

  // The settings of the runs the test makes: the test's database, export folder and mail sender.
  TDravexSettings settings_;
  // What the test's database starts with; a test class may choose the sample data instead.
  PgTestDatabase::Content content_ = PgTestDatabase::Content::Schema;
  std::unique_ptr<PgTestDatabase> db_;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path export_;  // the export folder (FolderWebExport without its "/")
  std::filesystem::path journal_;
};

#define ZELK_REQUIRE_SMTP() \
  ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT", "ZELK_TEST_SMTP_SPOOL")

// A run whose packages go out by mail to the SMTP server of the tests.
class ExportMailRunTest : public ExportRunTest {
 protected:
  void SetUp() override {
    ExportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELK_REQUIRE_SMTP();
    UseSmtp();
  }
};

}  // namespace zelk::test
