// The resend pass: the export folder's package zips, each settled as the export ledger says.
#include "export/resendpass.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/number/integer.h"
#include "base/posix/folder.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/exceptiontext.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "export/exportfolder.h"
#include "export/runsql.h"

namespace zelk {

namespace {

// A decimal integer as the conversion of the package names reads it: blanks in front are
// skipped ("'x' is not a valid integer value" otherwise).
int ToInteger(const std::string& s) {
  return ParseInteger<std::int32_t>(s, {Blanks::Leading});
}

}  // namespace

TResendPass::TResendPass(const TDravexSettings& Settings, TZipLedger& Ledger,
                         const TZipOwner& Owner, db::TOraQuery* AddressQuery, TZipMailer& Mailer,
                         std::function<void()> SafePoint)
    : settings_(Settings),
      ledger_(Ledger),
      owner_(Owner),
      addressQuery_(AddressQuery),
      mailer_(Mailer),
      safePoint_(std::move(SafePoint)) {}

void TResendPass::Run() {
  namespace fs = std::filesystem;
  try {
    // Zips that left the export folder unsent: their data never went.
    for (const TZipRecord& r : ledger_.Vanished(settings_.FolderWebExport)) {
      WriteJournal("Error! File " + settings_.FolderWebExport + r.Name +
                       " left the export folder unsent: the data of " + r.Section +
                       " for emitent " + r.Emitent + " branch " + r.Filial + " was not delivered",
                   true);
    }
    // The names first: each file leaves the folder as it is sent.
    std::vector<std::pair<std::string, std::int64_t>> names;  // with their age in seconds
    const std::int64_t now = std::time(nullptr);
    for (const auto& e : fs::directory_iterator(settings_.FolderWebExport)) {
      const std::string name = e.path().filename().string();
      struct stat st {};
      if (name.size() >= 18 && name.rfind(kPackageZipPrefix, 0) == 0 &&
          name.compare(name.size() - 4, 4, ".zip") == 0 && ::lstat(e.path().c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        names.emplace_back(name, now - static_cast<std::int64_t>(st.st_mtime));
    }
    for (const auto& [name, age] : names) {
      safePoint_();
      std::optional<TZipRecord> record;
      switch (ledger_.Take(name, age, owner_.Token(), record)) {
        case TZipLedger::TAction::Send:
          Resend(*record);
          break;
        case TZipLedger::TAction::Move:
          mailer_.RetryMove(ledger_, *record);
          break;
        case TZipLedger::TAction::Drop:
          posix::DiscardFile(settings_.FolderWebExport + name);
          WriteJournal("Error! File " + settings_.FolderWebExport + name +
                           " is deleted unsent: the run that made it ended before its section "
                           "was committed; the data of " +
                           record->Section + " for emitent " + record->Emitent + " branch " +
                           record->Filial + " stays pending",
                       true);
          break;
        case TZipLedger::TAction::Unknown:
          WriteJournal("Error! File " + settings_.FolderWebExport + name +
                           " is not sent: the export ledger holds no record of whose it is; it "
                           "is left in the export folder",
                       true);
          break;
        case TZipLedger::TAction::Skip:
          break;
      }
    }
  } catch (const TRunStopped&) {
    throw;
  } catch (...) {
    WriteJournal("   Error on processing not sent files: " +
                     ExceptionText(std::current_exception(), "Unknown exception"),
                 true);
  }
}

void TResendPass::Resend(const TZipRecord& Record) {
  const bool detail = settings_.WebExtendedLogs;
  WriteJournal(std::string(30, '-'), detail);
  // The claim is this run's until the zip is sent or refused; whatever ends the pass before that
  // (a database error, a stop) leaves it pending for the next pass.
  struct TClaim {
    TZipLedger& ledger;
    const std::string& name;
    bool settled = false;
    ~TClaim() {
      if (settled) return;
      try {
        ledger.Refused(name, "the resend pass ended before its mail");
      } catch (const EZipLedgerError&) {
        // Left sending under a run that is gone: the next pass takes it back.
      }
    }
  } claim{ledger_, Record.Name};

  // Whose it is comes from the record made with it; the address is the one the database gives
  // for that emitent and branch now.
  if (addressQuery_ == nullptr)
    throw std::runtime_error("Error. Oracle Query object not available");
  db::TOraQuery& q = *addressQuery_;
  q.SetSQL(runsql::kEmitentEmailSql);
  q.ParamByName("p_emitent_num").SetAsInteger(ToInteger(Record.Emitent));
  q.ParamByName("p_emitent_filial").SetAsInteger(ToInteger(Record.Filial));
  q.ParamByName("p_mail").SetParamType(db::TParamType::ptOutput);
  q.ParamByName("p_mail").SetDataType(db::TFieldType::ftString);
  q.ExecSQL();
  const std::string address = q.ParamByName("p_mail").AsString();
  q.Close();

  WriteJournal("File found for " + address, detail);
  const std::string path = settings_.FolderWebExport + Record.Name;
  if (mailer_.Send(path, address)) {
    ledger_.Sent(Record.Name, false);
    claim.settled = true;
    mailer_.MoveSent(ledger_, path, address);
  } else {
    ledger_.Refused(Record.Name, mailer_.LastError());
    claim.settled = true;
    WriteJournal("Error! File not sent (RequestData): " + path, true);
  }
}

}  // namespace zelk
