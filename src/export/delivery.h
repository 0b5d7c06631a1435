// The mail delivery of package zips: one zip to one address per Send, with up to TimeOutCountWeb
// attempts TimeOutIntervalWeb seconds apart and every failed attempt journaled with the server's
// reason; and the move of a mailed zip into the export folder's "Back", which the export ledger
// records (a zip whose move fails is never mailed again, only its move is tried again).
//
// The delivery gives way to the run's stop: a send that waits on the server ends at it, a pause
// between attempts ends at it, and a failed attempt that finds the stop asked for raises
// TRunStopped. What becomes of the zip then is the caller's to decide.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/OraUtilsUnit_Settings.h"
#include "common/uDM_ByEmail.h"
#include "export/zipledger.h"

namespace zelk {

// Unwinds a run that is to stop, past every handler that would journal it. Not an error: no
// std::exception.
struct TRunStopped {};

// The run's stop, as the delivery sees it.
struct TDeliveryStop {
  std::function<bool()> Asked;  // the stop has been asked for
  std::stop_token Token;        // the same, seen at once by the waits on the server
  // Waits the pause, or less when the stop comes (then raises TRunStopped).
  std::function<void(std::chrono::seconds)> PauseOrStop;
};

class TZipMailer {
 public:
  // The records are the run's, kept alive by it for the life of the mailer; Message gives the
  // subject and the body, never the recipients or the attachments.
  TZipMailer(const TDravexSettings& Settings, TSMTPConnectInfo& Connect, TEMailMessageComInfo& From,
             TEMailMessageToInfo& Message, TDeliveryStop Stop);

  // Mails Zip to Address; true when an attempt succeeded. With no attempt at all (TimeOutCountWeb
  // 0 or less) nothing is sent and the result is false.
  [[nodiscard]] bool Send(const std::string& Zip, const std::string& Address);
  // The reason of the last failed attempt.
  const std::string& LastError() const { return lastError_; }

  // A mailed zip (Path, sent to Address) goes into "Back"; when it cannot, the ledger keeps it as
  // sent, so that it is never mailed again, and its move is tried again later (journaled here).
  void MoveSent(TZipLedger& Ledger, const std::string& Path, const std::string& Address) const;
  // Tries the move of such a zip again (its wait is over).
  void RetryMove(TZipLedger& Ledger, const TZipRecord& Record) const;

 private:
  const TDravexSettings& settings_;
  TSMTPConnectInfo& connect_;
  TEMailMessageComInfo& from_;
  TEMailMessageToInfo& message_;
  TDeliveryStop stop_;
  std::string lastError_;
};

}  // namespace zelk
