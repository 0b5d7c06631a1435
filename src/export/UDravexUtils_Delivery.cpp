// Delivery of the documents: the remote call to the centre's import server, or a password zip in
// the export folder mailed to the centre with retries; and the mailing of zips left unsent.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "export/UDravexUtils.h"

namespace zelk {

namespace {

constexpr const char* kEmitentEmailSql =
    "begin   zelk_utils.get_emitent_email(:p_emitent_num, :p_emitent_filial, :p_mail); end;";

std::string BackFolder() {
  return FolderWebExport + "Back";
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves a sent zip into the Back folder, replacing a file of that name. Not checked: a zip that
// stays is mailed again by a later resend pass.
void MoveToBack(const std::string& Path) {
  std::error_code ec;
  std::filesystem::rename(Path, BackFolder() + "/" + FileNameOf(Path), ec);
}

// A decimal integer as the conversion of the package names reads it: blanks in front are
// skipped ("'x' is not a valid integer value" otherwise).
int ToInteger(const std::string& s) {
  return ParseInteger<std::int32_t>(s, {Blanks::Leading});
}

}  // namespace

void TMainZelkThread::SendXMLFile(std::string& Document) {
  const bool detail = WebExtendedLogs;
  Document += kRequestDataClose;
  if (WebOutFiles == 1) DumpXmlFile(Document);

  if (FEmitent.EmitTypeChange == 0) {
    WriteJournal("Connecting to \"" + FEmitent.EmitHost + "\"", detail);
    if (!FRemote) FRemote = CoZelkExportIn_::CreateRemote(FEmitent.EmitHost);
    WriteJournal("Connected to \"" + FEmitent.EmitHost + "\" successfully", detail);
    const std::int32_t result = FRemote->RequestData(Document);
    if (result != 0) {
      WriteJournal("   Error. Zelk RequestData returned result is " + std::to_string(result) +
                       " | Emitent: " + FEmitent.EmitentNumOwner +
                       " Branch: " + FEmitent.FilialNumOwner,
                   true);
    } else {
      WriteJournal("   Data transfer completed", detail);
    }
    return;
  }

  // The subject is the source of the zip password: without it a package would go in clear.
  // Nothing is made then; the section stays pending until the setting is there.
  if (OutMailSubjectConst.empty()) {
    throw std::runtime_error(
        "No package made: the package subject is empty (setting OutMailSubjectConst of key " +
        std::string(SMTPWebKey) + " missing or empty), so the zip would have no password");
  }
  const std::string password = XorScramble1(cp::Utf8ToCp1251(OutMailSubjectConst));

  const std::string code = MakeEmitentCode(FEmitent.EmitentNumOwner, FEmitent.FilialNumOwner);
  // The numbers come from the database and become part of a path.
  if (code.find_first_of(std::string("/\0", 2)) != std::string::npos)
    throw std::runtime_error("Invalid emitent or branch number for a package name: " + code);
  FPackageCode = code + "0001" + "_" + FormatStamp(Now());
  PackageCode = FPackageCode;

  std::error_code ignored;
  std::filesystem::create_directory(FolderWebExport, ignored);  // the last level only
  // The document is zipped from memory as the one entry of its zip, under the name the document
  // file always had. The zip may get a numbered name when the plain one is taken: that name is
  // the one that is mailed, moved and cleaned up. A zip that cannot be written whole (a full
  // disk) leaves nothing behind and fails the run, so the section is not committed as sent.
  const std::string base = "ZelkWebExport_" + FPackageCode;
  std::string archive;
  try {
    archive = ZipBuffer(Document, base + ".xml", FolderWebExport + base + ".zip", password);
  } catch (const EArchiveError& e) {
    throw std::runtime_error(std::string("Package not made: ") + e.what());
  }
  FLastArchive = archive;
  ToInfo->AttachFiles = "\"" + archive + "\"";
  ToInfo->ToList = FEmitent.EmitEmail;

  WriteJournal("SendXMLFile - ZelkMailSend prepare", detail);
  bool sent = false;
  try {
    sent = SendMailWithRetry();
  } catch (const TRunStopped&) {
    // A stop ended the send: the section is not committed and its rows are made into a package
    // again by a later run, so this zip goes, or the resend pass would deliver them twice.
    std::filesystem::remove(archive, ignored);
    FLastArchive.clear();
    throw;
  }
  if (sent) {
    WriteJournal("SendXMLFile - ZelkMailSend finish", detail);
    std::filesystem::create_directory(BackFolder(), ignored);
    WriteJournal("SendXMLFile - Move File prepare", detail);
    MoveToBack(archive);
    WriteJournal("File " + BackFolder() + "/" + FileNameOf(archive) +
                     " successfully sent to address \"" + FEmitent.EmitEmail + "\"",
                 detail);
    FMailSentInRun = true;
  } else {
    WriteJournal("Error! File not sent (SendXMLFile): " + archive, true);
  }
}

void TMainZelkThread::ResendFile(const std::string& FileName) {
  const bool detail = WebExtendedLogs;
  WriteJournal(std::string(30, '-'), detail);
  const auto underscore = FileName.find('_');
  const std::string code = FileName.substr(underscore == std::string::npos ? 0 : underscore + 1, 7);
  if (FClientQuery == nullptr) throw std::runtime_error("Error. Oracle Query object not available");
  db::TOraQuery& q = *FClientQuery;
  q.SetSQL(kEmitentEmailSql);
  q.ParamByName("p_emitent_num").SetAsInteger(ToInteger(code.substr(0, 5)));
  q.ParamByName("p_emitent_filial").SetAsInteger(ToInteger(code.size() > 5 ? code.substr(5) : ""));
  q.ParamByName("p_mail").SetParamType(db::TParamType::ptOutput);
  q.ParamByName("p_mail").SetDataType(db::TFieldType::ftString);
  q.ExecSQL();
  const std::string address = q.ParamByName("p_mail").AsString();
  q.Close();

  WriteJournal("File found for " + address, detail);
  const std::string path = FolderWebExport + FileName;
  ToInfo->AttachFiles = "\"" + path + "\"";
  ToInfo->ToList = address;
  if (SendMailWithRetry()) {
    MoveToBack(path);
    WriteJournal("File " + BackFolder() + "/" + FileName + " successfully sent to address \"" +
                     address + "\"",
                 detail);
  } else {
    WriteJournal("Error! File not sent (RequestData): " + path, true);
  }
}

bool TMainZelkThread::SendMailWithRetry() {
  const bool detail = WebExtendedLogs;
  WriteJournal("ZelkMailSend - start", detail);
  Sending = true;
  MailAttemptWeb = 0;
  // Sent only when an attempt succeeded: with no attempt at all (TimeOutCountWeb 0 or less) the
  // zip is neither moved nor reported as sent.
  bool result = false;
  while (MailAttemptWeb < TimeOutCountWeb && Sending) {
    bool failed = false;
    std::string error;
    try {
      TDM_ByEmail mail(SMTPInfo.get(), ComInfo.get(), ToInfo.get());
      // A stop ends a send that waits on the server; the caller decides what becomes of the zip.
      mail.StopRequested = [this] { return StopAsked(); };
      WriteJournal("ZelkMailSend - prepare", detail);
      if (mail.MailSend()) {
        WriteJournal("ZelkMailSend - mail sent succesful", detail);
        std::error_code ignored;
        std::filesystem::create_directory(BackFolder(), ignored);
        WriteJournal("Folder of sent files: " + BackFolder(), true);
        Sending = false;
        result = true;
      } else {
        // A send that ends without error but without handing the mail over is a failed attempt:
        // it counts, so that the loop always ends.
        failed = true;
        error = "The mail was not handed to the SMTP server";
      }
      WriteJournal("ZelkMailSend - finish", detail);
    } catch (const EByEmailError& e) {
      failed = true;
      error = e.what();
      // A wait that a limit or the stop ended is worth a line at every log level.
      if (!e.Limit().empty()) WriteJournal("ZelkMailSend: " + e.Limit(), true);
    } catch (...) {
      failed = true;
      error = ExceptionText(std::current_exception(), "Unknown exception");
    }
    if (!failed) continue;
    WriteJournal("ZelkMailSend error: " + error, detail);
    if (StopAsked()) throw TRunStopped{};
    Sending = true;
    ++MailAttemptWeb;
    WriteJournal("Error in sending files via e-mail. Attempt " + std::to_string(MailAttemptWeb) +
                     " of " + std::to_string(TimeOutCountWeb),
                 detail);
    WriteJournal(
        "Next send attempt starts after " + std::to_string(TimeOutIntervalWeb) + " second(s) ",
        detail);
    if (MailAttemptWeb < TimeOutCountWeb && TimeOutIntervalWeb > 0)
      PauseOrStop(std::chrono::seconds(TimeOutIntervalWeb));
    result = false;
  }
  return result;
}

}  // namespace zelk
