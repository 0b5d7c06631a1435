// The mail delivery of package zips: the attempts of one mail and the move of a mailed zip into
// "Back".
#include "export/delivery.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/OraUtilsUnit_Journal.h"
#include "common/exceptiontext.h"
#include "export/exportfolder.h"

namespace zelk {

namespace {

std::string BackFolder(const TDravexSettings& Settings) {
  return Settings.FolderWebExport + "Back";
}

}  // namespace

TZipMailer::TZipMailer(const TDravexSettings& Settings, TSMTPConnectInfo& Connect,
                       TEMailMessageComInfo& From, TEMailMessageToInfo& Message, TDeliveryStop Stop)
    : settings_(Settings),
      connect_(Connect),
      from_(From),
      message_(Message),
      stop_(std::move(Stop)) {}

bool TZipMailer::Send(const std::string& Zip, const std::string& Address) {
  const bool detail = settings_.WebExtendedLogs;
  WriteJournal("ZelkMailSend - start", detail);
  bool sending = true;
  int mailAttemptWeb = 0;
  // Sent only when an attempt succeeded: with no attempt at all (TimeOutCountWeb 0 or less) the
  // zip is neither moved nor reported as sent.
  bool result = false;
  while (mailAttemptWeb < settings_.TimeOutCountWeb && sending) {
    bool failed = false;
    std::string error;
    try {
      TDM_ByEmail mail(&connect_, &from_, &message_);
      // A stop ends a send that waits on the server; the caller decides what becomes of the zip.
      mail.StopRequested = stop_.Asked;
      mail.Stop = stop_.Token;
      WriteJournal("ZelkMailSend - prepare", detail);
      if (mail.MailSend({Zip}, Address)) {
        WriteJournal("ZelkMailSend - mail sent succesful", detail);
        WriteJournal("Folder of sent files: " + BackFolder(settings_), true);
        sending = false;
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
    // Every failure, with the server's own reply, at every log level.
    lastError_ = error;
    WriteJournal("ZelkMailSend error: " + error, true);
    if (stop_.Asked()) throw TRunStopped{};
    sending = true;
    ++mailAttemptWeb;
    WriteJournal("Error in sending files via e-mail. Attempt " + std::to_string(mailAttemptWeb) +
                     " of " + std::to_string(settings_.TimeOutCountWeb),
                 detail);
    WriteJournal("Next send attempt starts after " + std::to_string(settings_.TimeOutIntervalWeb) +
                     " second(s) ",
                 detail);
    if (mailAttemptWeb < settings_.TimeOutCountWeb && settings_.TimeOutIntervalWeb > 0)
      stop_.PauseOrStop(std::chrono::seconds(settings_.TimeOutIntervalWeb));
    result = false;
  }
  return result;
}

void TZipMailer::MoveSent(TZipLedger& Ledger, const std::string& Path,
                          const std::string& Address) const {
  std::string placed;
  const int error = MoveToBack(Path, BackFolder(settings_), placed);
  if (error == 0) {
    Ledger.MoveDone(FileNameOf(Path));
    WriteJournal("File " + placed + " successfully sent to address \"" + Address + "\"",
                 settings_.WebExtendedLogs);
    return;
  }
  const std::int64_t wait = Ledger.MoveFailed(FileNameOf(Path));
  WriteJournal("Error! File " + Path + " sent to address \"" + Address + "\" but not moved to " +
                   BackFolder(settings_) + ": " + std::system_category().message(error) +
                   "; it is not mailed again, only its move is tried again" +
                   (wait > 0 ? " in " + std::to_string(wait) + " s" : ""),
               true);
}

void TZipMailer::RetryMove(TZipLedger& Ledger, const TZipRecord& Record) const {
  const std::string path = settings_.FolderWebExport + Record.Name;
  std::string placed;
  if (const int error = MoveToBack(path, BackFolder(settings_), placed); error != 0) {
    const std::int64_t wait = Ledger.MoveFailed(Record.Name);
    WriteJournal("Error! Sent file " + path + " not moved to " + BackFolder(settings_) + ": " +
                     std::system_category().message(error) + " (" +
                     std::to_string(Record.MoveFailures + 1) + " failures); next try in " +
                     std::to_string(wait) + " s",
                 true);
    return;
  }
  Ledger.MoveDone(Record.Name);
  WriteJournal("File " + placed + " successfully sent to address \"" + Record.Address +
                   "\" (moved to " + BackFolder(settings_) + " after " +
                   std::to_string(Record.MoveFailures) + " failed moves)",
               true);
}

}  // namespace zelk
