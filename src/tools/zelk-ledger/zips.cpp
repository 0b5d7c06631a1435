/*
 * Runs zelk-ledger's "export" commands on dravex's export ledger: listing its zip records,
 * optionally only those of one state, making a zip pending again, or forgetting one. RunExport
 * first turns the state argument into the ledger file's path and requires that file to exist. It
 * then dispatches on Args to TZipLedger's List, Retry or Forget. A wrong command line is reported
 * by returning -1 rather than by throwing. The caller then shows the usage, with kExportUsage
 * appended to its own.
 */
#include "tools/zelk-ledger/zips.h"

#include <sys/stat.h>

#include <ctime>
#include <iostream>
#include <stdexcept>

#include "export/zipledger.h"
#include "tools/zelk-ledger/text.h"

namespace zelk::tools {

const char kExportUsage[] = R"(
  zelk-ledger DRAVEX-STATE export [STATE]
  zelk-ledger DRAVEX-STATE export retry ZIP [EMITENT FILIAL]
  zelk-ledger DRAVEX-STATE export forget ZIP

  DRAVEX-STATE  the state folder of dravex (the folder "state" of its journal folder), or its
                export ledger dravex.db there

  export        every package zip dravex made: "ZIP STATE EMITENT FILIAL SECTION ATTEMPTS MADE
                CHANGED", then the last reason when there is one; STATE (made, pending, sending,
                sent, dropped, gone, unknown) shows only those. A pending zip is mailed by the next
                resend pass; an unknown one (found in the export folder without a record) is
                never mailed
  export retry  makes a gone, dropped or unknown zip pending again, once its file is back in the
                export folder: the next resend pass mails it to the address the database gives
                for its emitent and filial (an unknown zip needs EMITENT FILIAL: whose it is)
  export forget forgets a zip; its file, when it is still in the export folder, is then unknown
                and left there
  Exit status as above; 3 when retry or forget found nothing to change.
)";

int RunExport(const std::string& State, const std::vector<std::string>& Args) {
  std::string path = State;
  const std::string file = kExportLedgerFile;
  // The name is appended unless the path already ends in it. "state" and "state/" both become
  // "state/" plus the name, and "" becomes the bare name.
  const bool named =
      path.size() >= file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0;
  if (!named) path += (path.empty() || path.back() == '/' ? "" : "/") + file;
  // The ledger is dravex's own: it is opened as the service opens it, never made here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no export ledger at " + path);

  // The list form is no arguments, or one that is neither retry nor forget. A lone "retry" or
  // "forget" passes to the branches below and ends with -1.
  if (Args.size() <= 1 && (Args.empty() || (Args[0] != "retry" && Args[0] != "forget"))) {
    const std::string only = Args.empty() ? std::string() : Args[0];
    bool known = only.empty();
    // The filter is checked against the names of all seven states before the ledger is opened, so
    // a wrong name is misuse and the file is never touched.
    for (TZipState s : {TZipState::Made, TZipState::Pending, TZipState::Sending, TZipState::Sent,
                        TZipState::Dropped, TZipState::Gone, TZipState::Unknown})
      known = known || ZipStateName(s) == only;
    if (!known) return -1;
    TZipLedger ledger = TZipLedger::Open(path);
    for (const TZipRecord& r : ledger.List()) {
      if (!only.empty() && ZipStateName(r.State) != only) continue;
      // A sent zip not yet moved gets "(not in Back)" glued to its state word, so each field of
      // the line stays one word.
      std::cout << r.Name << ' ' << ZipStateName(r.State)
                << (r.State == TZipState::Sent && !r.Moved ? "(not in Back)" : "") << ' '
                << Or(r.Emitent) << ' ' << Or(r.Filial) << ' ' << Or(r.Section) << ' ' << r.Attempts
                << ' ' << When(r.MadeAt) << ' ' << When(r.ChangedAt) << '\n';
      // The last error goes on its own indented line, because it may hold blanks.
      if (!r.LastError.empty()) std::cout << "    " << r.LastError << '\n';
    }
    return 0;
  }
  // retry takes ZIP alone or ZIP EMITENT FILIAL. Without the pair, empty strings are passed on.
  // Three arguments give -1.
  if (Args[0] == "retry" && (Args.size() == 2 || Args.size() == 4)) {
    TZipLedger ledger = TZipLedger::Open(path);
    const std::string emitent = Args.size() == 4 ? Args[2] : std::string();
    const std::string filial = Args.size() == 4 ? Args[3] : std::string();
    // When Retry reports no change, the exit status is 3, not an error.
    if (!ledger.Retry(Args[1], emitent, filial)) {
      std::cout << "Nothing changed: " << Args[1]
                << " is not a gone, dropped or unknown zip (an unknown one needs EMITENT FILIAL)\n";
      return 3;
    }
    std::cout << "Pending: " << Args[1] << " is mailed by the next resend pass\n";
    return 0;
  }
  if (Args[0] == "forget" && Args.size() == 2) {
    TZipLedger ledger = TZipLedger::Open(path);
    if (!ledger.Forget(Args[1])) {
      std::cout << "No record of " << Args[1] << '\n';
      return 3;
    }
    std::cout << "Forgotten: " << Args[1] << '\n';
    return 0;
  }
  // Any other argument shape is a wrong command line.
  return -1;
}

}  // namespace zelk::tools
