// Delivery of the documents: the remote call to the centre's import server, or a password zip in
// the export folder mailed to the centre with retries; and the mailing of zips left unsent.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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
#include "export/sentzips.h"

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

// Moves a sent zip into the Back folder (made when missing), never over a file there: a name that
// is taken gets "_2", "_3"... before its ".zip". 0, or the system's error code; Placed := the
// path it got.
int MoveToBack(const std::string& Path, std::string& Placed) {
  (void)::mkdir(BackFolder().c_str(), 0755);
  const std::string name = FileNameOf(Path);
  const std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
  const std::string type = name.size() > 4 ? name.substr(name.size() - 4) : "";
  for (int n = 1; n < 1000; ++n) {
    const std::string target =
        BackFolder() + "/" + (n == 1 ? name : stem + "_" + std::to_string(n) + type);
    if (::renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      Placed = target;
      return 0;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: the name is looked at first.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(Path.c_str(), target.c_str()) != 0) return errno;
    Placed = target;
    return 0;
  }
  return EEXIST;
}

// Size of a file; none when it is not there.
std::optional<std::uintmax_t> SizeOf(const std::string& Path) {
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

constexpr const char* kPackageZipPrefix = "ZelkWebExport_";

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
  // Nothing is made then; the section stays pending until the setting is there. (The run does
  // not serve a mail emitent then: see ServeEmitent.)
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
    archive = FZipper.Zip(Document, base + ".xml", FolderWebExport + base + ".zip", password);
  } catch (const EArchiveError& e) {
    throw std::runtime_error(std::string("Package not made: ") + e.what());
  }
  FLastArchive = archive;
  const std::optional<std::uintmax_t> zipped = SizeOf(archive);
  ToInfo->AttachPaths = {archive};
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
    WriteJournal("SendXMLFile - Move File prepare", detail);
    std::string placed;
    if (const int error = MoveToBack(archive, placed); error != 0) {
      KeepSentZip(archive, FEmitent.EmitEmail, error);
    } else {
      WriteJournal(
          "File " + placed + " successfully sent to address \"" + FEmitent.EmitEmail + "\"",
          detail);
    }
    FMailSentInRun = true;
  } else if (zipped && SizeOf(archive) == zipped) {
    // Kept whole for the resend pass: the section counts as delivered.
    WriteJournal("Error! File not sent (SendXMLFile): " + archive, true);
  } else {
    // Gone (or cut) before its mail could go: the section must stay pending.
    WriteJournal("Error! File not sent (SendXMLFile) and not kept for the resend: " + archive +
                     " is gone; the section stays pending",
                 true);
    std::filesystem::remove(archive, ignored);
    FLastArchive.clear();
    throw TSectionLost{};
  }
}

void TMainZelkThread::KeepSentZip(const std::string& Path, const std::string& Address, int Error) {
  TExportZips::Entry entry;
  entry.kind = TExportZips::Entry::Sent;
  entry.name = FileNameOf(Path);
  entry.address = Address;
  TExportZips zips = ExportZips();
  const std::chrono::seconds wait = zips.MoveFailed(entry);
  std::string line = "Error! File " + Path + " sent to address \"" + Address +
                     "\" but not moved to " + BackFolder() + ": " +
                     std::system_category().message(Error) +
                     "; it is not mailed again, only its move is tried again";
  try {
    zips.Put(entry);
  } catch (const std::exception& e) {
    line += " (not remembered: " + std::string(e.what()) + ")";
  }
  WriteJournal(line + (wait.count() > 0 ? " in " + std::to_string(wait.count()) + " s" : ""), true);
}

void TMainZelkThread::RetrySentZipMove(const std::string& FileName) {
  TExportZips zips = ExportZips();
  std::optional<TExportZips::Entry> entry = zips.Find(FileName);
  if (!entry || zips.Now() < entry->due) return;
  const std::string path = FolderWebExport + FileName;
  std::string placed;
  if (const int error = MoveToBack(path, placed); error != 0) {
    const std::chrono::seconds wait = zips.MoveFailed(*entry);
    zips.Put(*entry);
    WriteJournal("Error! Sent file " + path + " not moved to " + BackFolder() + ": " +
                     std::system_category().message(error) + " (" +
                     std::to_string(entry->failures) + " failures); next try in " +
                     std::to_string(wait.count()) + " s",
                 true);
    return;
  }
  zips.Erase(FileName);
  WriteJournal("File " + placed + " successfully sent to address \"" + entry->address +
                   "\" (moved to " + BackFolder() + " after " + std::to_string(entry->failures) +
                   " failed moves)",
               true);
}

std::string TMainZelkThread::EmitentCodeOfZip(const std::string& FileName) {
  // "ZelkWebExport_" + code + "0001_" + time stamp (17 digits, a number after it when the name
  // was taken) + ".zip". The code has no "_": the first one ends it.
  const std::string prefix = kPackageZipPrefix;
  if (FileName.rfind(prefix, 0) != 0) return {};
  const std::string rest = FileName.substr(prefix.size());
  const std::size_t underscore = rest.find('_');
  if (underscore == std::string::npos || underscore <= 4 ||
      rest.compare(underscore - 4, 4, "0001") != 0) {
    return {};
  }
  const std::size_t stamp = underscore + 1;
  if (rest.size() < stamp + 17 + 4) return {};
  for (std::size_t i = stamp; i < stamp + 17; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return {};
  }
  return rest.substr(0, underscore - 4);
}

void TMainZelkThread::ResendFile(const std::string& FileName) {
  const bool detail = WebExtendedLogs;
  WriteJournal(std::string(30, '-'), detail);
  // The emitent is found by the whole code its name was made from: a fixed width would give one
  // centre the data of another when numbers are longer than the padding.
  const std::string code = EmitentCodeOfZip(FileName);
  const auto match = code.empty() ? FEmitentCodes.end() : FEmitentCodes.find(code);
  if (match == FEmitentCodes.end() || match->second.size() != 1) {
    TExportZips zips = ExportZips();
    if (zips.Find(FileName)) return;  // said before
    TExportZips::Entry entry;
    entry.kind = TExportZips::Entry::Unmatched;
    entry.name = FileName;
    zips.Put(entry);
    WriteJournal("Error! File " + FolderWebExport + FileName + " is not sent: its name " +
                     (match == FEmitentCodes.end() ? std::string("matches no emitent")
                                                   : "matches more than one emitent") +
                     " of the list; it is left in the export folder",
                 true);
    return;
  }
  if (const auto known = ExportZips().Find(FileName);
      known && known->kind == TExportZips::Entry::Unmatched) {
    ExportZips().Erase(FileName);  // the emitent list knows it now
  }
  const auto& [num, filial] = *match->second.begin();
  if (FClientQuery == nullptr) throw std::runtime_error("Error. Oracle Query object not available");
  db::TOraQuery& q = *FClientQuery;
  q.SetSQL(kEmitentEmailSql);
  q.ParamByName("p_emitent_num").SetAsInteger(ToInteger(num));
  q.ParamByName("p_emitent_filial").SetAsInteger(ToInteger(filial));
  q.ParamByName("p_mail").SetParamType(db::TParamType::ptOutput);
  q.ParamByName("p_mail").SetDataType(db::TFieldType::ftString);
  q.ExecSQL();
  const std::string address = q.ParamByName("p_mail").AsString();
  q.Close();

  WriteJournal("File found for " + address, detail);
  const std::string path = FolderWebExport + FileName;
  ToInfo->AttachPaths = {path};
  ToInfo->ToList = address;
  if (SendMailWithRetry()) {
    std::string placed;
    if (const int error = MoveToBack(path, placed); error != 0) {
      KeepSentZip(path, address, error);
    } else {
      WriteJournal("File " + placed + " successfully sent to address \"" + address + "\"", detail);
    }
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
