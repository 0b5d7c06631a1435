// The resend pass of a run: after its emitents, each package zip in the export folder is settled
// as its record in the export ledger says. A left-over zip is mailed again to the address the
// database gives now for the emitent and branch it was made for, and leaves the pass sent, or
// pending with the server's reason; a sent zip whose move failed has its move tried again; a zip
// of a run that ended before its section was committed is deleted; a zip the ledger does not know
// is left in the folder with a line. Zips that left the folder unsent are journaled first.
//
// The pass stops at the run's safe point before each zip. Any other error ends it with one line;
// a claimed zip it had not settled then stays pending for the next pass.
#pragma once

#include <functional>

#include "common/OraUtilsUnit_Settings.h"
#include "export/delivery.h"
#include "export/zipledger.h"

namespace zelk {

namespace db {
class TOraQuery;
}  // namespace db

class TResendPass {
 public:
  // AddressQuery looks the addresses up (null: none, and no zip is mailed); SafePoint blocks while
  // the run is suspended and raises TRunStopped once it is to stop. All are kept for the pass.
  TResendPass(const TDravexSettings& Settings, TZipLedger& Ledger, const TZipOwner& Owner,
              db::TOraQuery* AddressQuery, TZipMailer& Mailer, std::function<void()> SafePoint);

  // The pass over the export folder. Journals its own errors; raises only TRunStopped.
  void Run();

 private:
  // Mails one left-over zip again, claimed for this run by the ledger.
  void Resend(const TZipRecord& Record);

  const TDravexSettings& settings_;
  TZipLedger& ledger_;
  const TZipOwner& owner_;
  db::TOraQuery* addressQuery_;
  TZipMailer& mailer_;
  std::function<void()> safePoint_;
};

}  // namespace zelk
