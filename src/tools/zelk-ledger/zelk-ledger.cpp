// zelk-ledger: what the import service remembers (its intake ledger), shown and put right by an
// operator.
#include <sys/stat.h>

#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/number/integer.h"
#include "import/ledger.h"
#include "tools/zelk-ledger/text.h"
#include "tools/zelk-ledger/zips.h"

namespace {

using zelk::tools::Or;
using zelk::tools::When;

constexpr const char* kUsage = R"(Usage:
  zelk-ledger STATE newest [EMITENT FILIAL]
  zelk-ledger STATE forget EMITENT FILIAL
  zelk-ledger STATE mails [fetching | saved | deleted]
  zelk-ledger STATE packages [COUNT]

  STATE   the state folder of intavo (the folder "state" of its log folder, FolderWebInSrvc),
          or its ledger file intavo.db there

  newest    the newest package loaded of each emitent and filial (or of one): "EMITENT FILIAL
            STAMP NAME"; a package older than it is not loaded but moved to Back
  forget    forgets the newest package of an emitent and filial, so that the next package of
            theirs loads whatever its stamp (after a package stamped wrongly became the newest)
  mails     the mails of the intake: "ID STATE UNIQUE-ID SIZE FETCHED SEEN", then a line per file
            of the mail; "saved" mails wait for their deletion on the server
  packages  the latest COUNT (20) packages loaded or moved to Back unprocessed, with the reason

  The ledger is opened as the service opens it, checked whole first; it is never made here.
  Exit status: 0 on success (for forget: the stamp was forgotten), 1 on an error (one line on
  stderr starting with "ERROR:"), 2 for a wrong command line (with this usage), 3 when forget
  found nothing to forget.
)";

// Thrown for a wrong command line. main turns it into exit status 2, with both usage texts.
struct Misuse {};

std::int32_t Number(const std::string& Text) {
  // Text that TryParseInteger rejects is a command-line error, not a failure of the ledger.
  const auto n = zelk::TryParseInteger<std::int32_t>(Text);
  if (!n) throw Misuse{};
  return *n;
}

int Run(const std::vector<std::string>& Args) {
  // At least STATE and a command are needed.
  if (Args.size() < 2) throw Misuse{};
  // export is handled before the intake ledger is looked for, because it works on dravex's own
  // state folder and file. A -1 from RunExport means its arguments were wrong.
  if (Args[1] == "export") {
    const int status = zelk::tools::RunExport(Args[0], {Args.begin() + 2, Args.end()});
    if (status < 0) throw Misuse{};
    return status;
  }
  std::string folder = Args[0];
  const std::string file = zelk::kLedgerFile;
  // The ledger file name is cut off the end, so the folder and the file inside it are both
  // accepted. For example "state/" plus that name becomes "state/", and the bare name becomes ""
  // and then "./".
  if (folder.size() >= file.size() &&
      folder.compare(folder.size() - file.size(), file.size(), file) == 0)
    folder.resize(folder.size() - file.size());
  if (folder.empty()) folder = "./";
  if (folder.back() != '/') folder += '/';
  struct stat st {};
  // The file's existence is checked here, so a missing ledger gives one error line and Open is
  // never reached for it.
  if (::stat((folder + file).c_str(), &st) != 0)
    throw std::runtime_error("no intake ledger at " + folder + file);

  const std::string& command = Args[1];
  // newest takes no pair or a whole pair. A single number falls through to misuse.
  if (command == "newest" && (Args.size() == 2 || Args.size() == 4)) {
    std::vector<zelk::TNewestRecord> rows;
    const auto ledger = zelk::TIntakeLedger::Open(folder);
    if (Args.size() == 4) {
      // A pair with nothing recorded prints nothing and still ends with status 0.
      if (auto one = ledger->Newest(Number(Args[2]), Number(Args[3]))) rows.push_back(*one);
    } else {
      rows = ledger->AllNewest();
    }
    for (const auto& r : rows)
      std::cout << r.EmitentNum << ' ' << r.FilialNum << ' ' << r.Stamp << ' ' << r.Name << '\n';
    return 0;
  }
  if (command == "forget" && Args.size() == 4) {
    const std::int32_t emitent = Number(Args[2]);
    const std::int32_t filial = Number(Args[3]);
    const auto ledger = zelk::TIntakeLedger::Open(folder);
    // The record is read before it is forgotten, so the message can name the package and stamp
    // that were dropped. Exit 3 covers both nothing recorded and ForgetNewest changing nothing.
    const std::optional<zelk::TNewestRecord> was = ledger->Newest(emitent, filial);
    if (!was || !ledger->ForgetNewest(emitent, filial)) {
      std::cout << "No newest package is recorded for emitent " << emitent << " filial " << filial
                << '\n';
      return 3;
    }
    std::cout << "Forgotten: the newest package of emitent " << emitent << " filial " << filial
              << " was " << was->Name << ", stamped " << was->Stamp << '\n';
    return 0;
  }
  if (command == "mails" && Args.size() <= 3) {
    const std::string state = Args.size() == 3 ? Args[2] : std::string();
    // The state filter is checked before the ledger is opened. An empty filter lists the mails of
    // every state.
    if (!state.empty() && state != "fetching" && state != "saved" && state != "deleted")
      throw Misuse{};
    const auto ledger = zelk::TIntakeLedger::Open(folder);
    for (const zelk::TMailRecord& m : ledger->Mails(state)) {
      std::cout << m.Id << ' ' << m.State << ' ' << Or(m.UniqueId) << ' ' << m.Size << ' '
                << When(m.Fetched) << ' ' << When(m.Seen) << '\n';
      for (const zelk::TMailPart& p : m.Parts)
        std::cout << "    " << p.Path << ' ' << p.Digest << '\n';
    }
    return 0;
  }
  if (command == "packages" && Args.size() <= 3) {
    // COUNT defaults to 20. Zero or a negative count is misuse.
    const int count = Args.size() == 3 ? Number(Args[2]) : 20;
    if (count <= 0) throw Misuse{};
    const auto ledger = zelk::TIntakeLedger::Open(folder);
    for (const zelk::TPackageRecord& p : ledger->Packages(count)) {
      std::cout << p.Id << ' ' << When(p.At) << ' ' << p.State << ' ' << p.Name;
      if (!p.Waiting.empty())
        std::cout << " (its move to Back is due; it waits as " << p.Waiting << ')';
      if (!p.Reason.empty()) std::cout << ": " << p.Reason;
      std::cout << '\n';
    }
    return 0;
  }
  // Any other command, or a known one with the wrong number of arguments, is misuse.
  throw Misuse{};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const Misuse&) {
    std::cerr << "ERROR: Invalid syntax.\n" << kUsage << zelk::tools::kExportUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    return 1;
  }
}
