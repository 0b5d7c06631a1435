// A whole export run beside what the database itself delivers, measured in the same run:
//
//   run        the main run of one emitent with 10,000 pending clients and 100,000 pending
//              transactions, from the first query to the last document handed to a loopback
//              centre (zelk-centre), journal at its default level
//   reference  the same cursors' output copied by the database to the client and dropped
//              (COPY (SELECT * FROM zelk_utils.<cursor>(...)) TO STDOUT): the rate at which the
//              database produces the rows
//
//   bench/run export-run [--repeats=N]      (default 3)
//
// The run commits what it sent; the rows are made pending again before each side of every repeat.
// The reference reads them in a transaction it rolls back. The two sides take turns to run first.
// The database's call log is off.
//
// Then the rows are made pending once more and the dravex service itself, installed and started
// under the service manager with a main run at start, exports them; its peak resident memory after
// that run is printed beside that of the do-nothing test service. Its journal is extended for this
// run only: the line that announces the next run marks the end of this one.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/uZelkExport_Constants.h"
#include "export/UDravexUtils.h"
#include "platform/registry/registry.h"
#include "platform/thread/mutex.h"
#include "remote/centre_process.h"
#include "support/calllog.h"
#include "support/dravexsettings.h"
#include "support/pgconn.h"
#include "support/pgtest.h"
#include "support/process.h"
#include "support/ratio.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace {

using namespace zelk;
namespace fs = std::filesystem;

constexpr int kClients = 10000;
constexpr int kTrns = 100000;

// The cursors a main run reads, with their arguments for the emitent.
std::vector<std::string> Cursors(const std::string& id) {
  return {"get_lost_card_request(" + id + ", 0)",
          "get_client_list(" + id + ")",
          "get_trn_list(" + id + ")",
          "get_dr_request(" + id + ")",
          "get_confirm_ibs(" + id + ")",
          "get_confirm_dr_request(" + id + ")",
          "get_dd_request(" + id + ")",
          "get_confirm_dd_request(" + id + ")",
          "get_oil_request(" + id + ")",
          "get_confirm_oil_request(" + id + ")",
          "get_ch_card_holder_request(" + id + ")",
          "get_confirm_pos_prices(" + id + ")"};
}

using Admin = bench::PgConnection;

// The settings of a dravex service that makes one main run at its start on the benchmark's database
// and announces the next a day later.
void WriteServiceSettings(const std::string& serverName, const fs::path& folder) {
  reg::Registry registry;
  if (!registry.OpenKey(std::string(DBServerKey), true))
    throw std::runtime_error("cannot write the service's settings");
  registry.WriteString("ServerNameWeb", serverName);
  registry.WriteString("FolderOutWeb", (folder / "service-journal").string());
  registry.WriteString("FolderWebExport", (folder / "service-export").string());
  registry.WriteInteger("WebExtendedLogs", 1);
  registry.WriteInteger("IntervalWeb", 24);
  registry.WriteInteger("UrgentRepeatTime", 24);
  registry.WriteInteger("UrgentRepeatTimeHMS", 2);
  if (!registry.OpenKey(std::string(WebScheduleKey), true))
    throw std::runtime_error("cannot write the service's schedule");
  registry.WriteInteger("IsAutoStart", 1);
  registry.WriteInteger("ScheduleType", 1);
  registry.WriteString("TimeList", "");
  registry.WriteInteger("RepeatEveryTimeHMS", 2);
}

bool JournalHolds(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int repeats = bench::RepeatsFrom(argc, argv, 3);
    test::PgTestDatabase db;
    if (!db.Available()) throw std::runtime_error(db.SkipReason());
    test::CentreProcess centre;
    test::TempDir dir;
    fs::create_directories(dir.path() / "journal");
    fs::create_directories(dir.path() / "dump");
    TDravexSettings settings = test::DravexSettings(db.ServerName());
    settings.FolderWebExport = (dir.path() / "export").string() + "/";
    settings.WebExtendedLogs = false;
    {
      zelk::MutexLock lock(JournalLock);
      JournalStream.reset();
      JournalFolder = (dir.path() / "journal").string() + "/";
      JournalTitle = kJournalWebOut;
      DumpPrefix = (dir.path() / "dump").string() + "/" + JournalTitle + "_";
    }

    Admin admin(db.AdminConnInfo());
    bench::CallLogOff(admin);  // before the runs open their sessions
    const std::string id = admin.Exec(
        "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
        "emit_host) VALUES (12, 1, 0, '" +
        centre.address() + "') RETURNING emitent_id_web");
    admin.Exec(
        "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name, email, "
        "phone) SELECT " +
        id +
        ", 100000 + g, 1 + g % 4, 'ООО «Ромашка» №' || g, "
        "'office' || g || '@romashka.test', '+7 495 555-' || (1000 + g % 9000) "
        "FROM generate_series(0, " +
        std::to_string(kClients - 1) + ") g");
    admin.Exec(
        "INSERT INTO zelk.transactions (trn_guid, emitent_id_web, client_id_web, card_number, "
        "date_of, pos_id, service_id, amount, cost_client) SELECT '9b2f0c1e-' || g, " +
        id + ", (SELECT min(client_id_web) FROM zelk.clients) + g % " + std::to_string(kClients) +
        ", (7800000000000 + g % 30000)::text, timestamp '2024-01-31 08:15:00' + g * "
        "interval '1 second', 501, 1, 40.5, 2106 FROM generate_series(0, " +
        std::to_string(kTrns - 1) + ") g");
    admin.Exec("ANALYZE");
    const auto pending = [&] {
      admin.Exec("UPDATE zelk.clients SET export_pending = 1");
      admin.Exec("UPDATE zelk.transactions SET export_pending = 1");
      admin.Exec("VACUUM ANALYZE zelk.clients, zelk.transactions");
    };

    bench::Pair run("export main run, 10,000 clients + 100,000 trns",
                    "COPY of the cursors' rows to the client");
    long long copied = 0;
    std::size_t documents = 0;
    for (int r = 0; r < repeats; ++r) {
      // Each side finds the rows pending (the run marks them sent); either may go first.
      bench::InTurn(
          r, {[&] {
                pending();
                run.Reference(bench::Seconds([&] {
                  admin.Exec("BEGIN");
                  copied = 0;
                  for (const auto& cursor : Cursors(id))
                    copied +=
                        admin.CopyOut("COPY (SELECT * FROM zelk_utils." + cursor + ") TO STDOUT");
                  admin.Exec("ROLLBACK");
                }));
              },
              [&] {
                pending();
                const std::size_t before = centre.StoredDocuments().size();
                run.Subject(bench::Seconds(
                    [&] { TMainZelkThread::Create(false, settings)->RequestData(); }));
                documents = centre.StoredDocuments().size() - before;
                if (admin.Exec("SELECT count(*) FROM zelk.transactions WHERE export_pending = 1") !=
                    "0")
                  throw std::runtime_error("the run left transactions pending");
              }});
    }
    run.Print(kTrns + kClients, "rows");
    std::printf("  %zu documents a run; the cursors' rows are %.1f MB as COPY text\n", documents,
                copied / 1e6);

    pending();
    fs::create_directories(dir.path() / "service-journal");
    fs::create_directories(dir.path() / "service-export");
    WriteServiceSettings(db.ServerName(), dir.path());
    const std::size_t before = centre.StoredDocuments().size();
    long peak = 0;
    {
      bench::RunningService dravex(std::string(ZELK_BIN_DIR) + "/dravex", "DravexService");
      if (!test::WaitUntil(
              [&] { return JournalHolds(dir.path() / "service-journal", "Next proccess starts"); },
              std::chrono::minutes(10)))
        throw std::runtime_error("the service's main run did not end");
      peak = dravex.PeakKb();
    }
    if (admin.Exec("SELECT count(*) FROM zelk.transactions WHERE export_pending = 1") != "0" ||
        centre.StoredDocuments().size() - before != documents)
      throw std::runtime_error("the service's run did not send what the benchmark's runs sent");
    bench::PrintCallLogRows(admin);
    const long idle = bench::IdleServicePeakKb();
    std::printf(
        "peak resident memory after the main run: dravex %ld kB, the do-nothing test "
        "service %ld kB (x%.2f)\n",
        peak, idle, static_cast<double>(peak) / idle);
    OraSessionPool().Clear();
    zelk::MutexLock lock(JournalLock);
    JournalStream.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_export_run: %s\n", e.what());
    return 1;
  }
  return 0;
}
