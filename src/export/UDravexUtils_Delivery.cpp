// Delivery of the documents: the remote call to the centre's import server, or a password zip in
// the export folder mailed to the centre with retries; and the mailing of zips left unsent.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "common/number/integer.h"
#include "common/posix/file.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "export/UDravexUtils.h"
#include "platform/codepage/codepage.h"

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

// Creates or overwrites Path with Bytes. Raises std::system_error.
void SaveToFile(const std::string& Path, const std::string& Bytes) {
  posix::UniqueFd fd(
      ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, posix::kFileMode));
  if (!fd)
    throw std::system_error(errno, std::generic_category(), "Cannot create file \"" + Path + "\"");
  posix::WriteAll(fd.Get(), Bytes, Path);
  if (!fd.Close())
    throw std::system_error(errno, std::generic_category(), "Cannot write file \"" + Path + "\"");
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

  const std::string code = MakeEmitentCode(FEmitent.EmitentNumOwner, FEmitent.FilialNumOwner);
  // The numbers come from the database and become part of a path.
  if (code.find_first_of(std::string("/\0", 2)) != std::string::npos)
    throw std::runtime_error("Invalid emitent or branch number for a package name: " + code);
  FPackageCode = code + "0001" + "_" + FormatStamp(Now());
  PackageCode = FPackageCode;

  std::error_code ignored;
  std::filesystem::create_directory(FolderWebExport, ignored);  // the last level only
  const std::string xml = FolderWebExport + "ZelkWebExport_" + FPackageCode + ".xml";
  SaveToFile(xml, Document);

  // The archive may get a numbered name when the plain one is taken: the name ZipFiles reports
  // is the one that is mailed, moved and cleaned up.
  std::string archive;
  const std::string password = XorScramble1(cp::Utf8ToCp1251(OutMailSubjectConst));
  if (!ZipFiles({xml}, FolderWebExport, password, &archive)) return;
  DeleteFiles(xml);
  FLastArchive = archive;
  ToInfo->AttachFiles = "\"" + archive + "\"";
  ToInfo->ToList = FEmitent.EmitEmail;

  WriteJournal("SendXMLFile - ZelkMailSend prepare", detail);
  if (SendMailWithRetry()) {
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
    } catch (...) {
      failed = true;
      error = ExceptionText(std::current_exception(), "Unknown exception");
    }
    if (!failed) continue;
    WriteJournal("ZelkMailSend error: " + error, detail);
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
