// The import of client data, beside its two references measured in the same run, on a database
// that keeps every run's rows (each run writes clients of its own, so the tables grow as a web
// database does):
//
//   import   a "ClientData" file of N clients, 3 cards and 10 transactions each, through the
//            import service's file processing (TClientDataFactory: reading, one transaction per
//            client, every call checked, the journal at its default level); in the "rich"
//            shape each client has besides, for each card, a holder, an account and a purse,
//            and two IBS item lines under one of its transactions
//   (a)      the same procedure calls and commits made by a loop inside the database: what the
//            procedures themselves cost
//   (b)      a lean libpq client of the benchmark's own making the same calls in the same order,
//            pipelined, with the same transactions and result checks: two waits per client (the
//            commit of one client travels with the first call of the next): the client side's
//            practical limit. Its session is open before its clock starts, as the import's (and
//            the service's) is; preparing its statements is timed.
//
// Every side's rows are counted table by table (clients, cards, transactions, holders, accounts,
// purses, IBS lines): each must write the same number of rows in each table, or the run fails.
//
// With --whole the subject is the whole path instead: the same file, written in Windows-1251 as
// the centres write it, zipped under the package password with its order file, and dropped (by a
// rename) into the sharing folder of a running intavo (installed and started under the service
// manager, settings in the benchmark's own hive, journal at its default level), timed from the
// drop until the zip reaches the import folder's "Back". The service's own waits between its
// passes over the folders are part of that path. Beside (a) and (b) it has a third reference:
//   (c)      the lean client of (b) starting from a package of the same kind, as the path does:
//            the package's data file unzipped in memory under the package password and decoded
//            from Windows-1251 before the calls (not parsed: the calls' values are the
//            benchmark's own, as in (b)); the least any client of the package must do
// Each size also prints the path's own steps: the drop to "Back" less the data file's processing
// as the service's journal times it (from "File Processing: ... started" to "ClientData end").
// After the last run the service's peak resident memory is printed beside that of the
// do-nothing test service.
//
// for N = 1,000 and 5,000 (and 50,000 with --big; --sizes=N,N,... chooses), in both shapes
// (--shape=plain or --shape=rich runs one), first with the benchmark cluster's fast settings
// (fsync, synchronous commit and full-page writes off), then durable (all three on; --fast-only
// or --durable-only runs one of them). Five pairs a size unless --repeats=N says otherwise.
// Each line gives min / median / max records a second, the ratio of the import's speed to the
// reference per pair of runs and the load average at the runs; "cost per record" compares each N
// with the smallest. The import and its two references take turns to run first from one round to
// the next (the one that runs first finds the smaller tables); at N = 50,000 and more there are
// at least three rounds unless --repeats=N is given. The database's call log is off for the whole
// benchmark; it holds 2,000 clients before the first round, its autovacuum is off, and every side
// starts after VACUUM (ANALYZE) and a checkpoint.
//
//   bench/run import [--whole] [--big | --sizes=N,...] [--shape=plain|rich]
//                    [--fast-only | --durable-only] [--repeats=N]
//
// (bench/run starts a throwaway cluster; by hand: eval "$(scripts/servers/pg start DIR)" and run
// build/bin/bench_import_client_data.) The settings are changed with ALTER SYSTEM on the cluster
// the benchmark is given and put back at the end.
#include <libpq-fe.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/codepage/codepage.h"
#include "common/uZelkExport_Constants.h"
#include "import/uDataFiles.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/uProcessorsDataFiles_ClientData.h"
#include "import/udmConnection.h"
#include "platform/registry/registry.h"
#include "support/calllog.h"
#include "support/pgconn.h"
#include "support/pgtest.h"
#include "support/process.h"
#include "support/ratio.h"
#include "support/service.h"

namespace {

using namespace zelk;

constexpr int kCards = 3;
constexpr int kTrns = 10;
constexpr int kIbsLines = 2;  // rich shape: under the client's first transaction
constexpr int kEmitent = 7;
constexpr int kSeedClients = 2000;

// The tables the import writes, in the order of Counts.
constexpr const char* kTables[] = {"clients",  "cards",  "transactions", "holders",
                                   "accounts", "purses", "ibs_lines"};
constexpr std::size_t kTableCount = std::size(kTables);
using Counts = std::array<long long, kTableCount>;

// The rows one client writes in each table.
Counts RowsPerClient(bool rich) {
  if (!rich) return {1, kCards, kTrns, 0, 0, 0, 0};
  return {1, kCards, kTrns, kCards, kCards, kCards, kIbsLines};
}
long long Sum(const Counts& c) {
  long long n = 0;
  for (long long v : c) n += v;
  return n;
}
constexpr int kFilial = 1;

std::string N(long long v) {
  return std::to_string(v);
}
std::string Name(int i) {
  return "ООО «Ромашка» №" + N(i);
}
std::string Email(int i) {
  return "office" + N(i) + "@romashka.test";
}
std::string Phone(int i) {
  return "+7 495 555-" + N(1000 + i % 9000);
}
std::string Report(int i) {
  return "Ромашка " + N(i);
}
std::string CardNum(int i, int k) {
  return N(7800000000000LL + i * 10LL + k);
}
std::string TrnGuid(int i, int j) {
  return "9b2f0c1e-" + N(i) + "-" + N(j);
}
std::string HolderName(int k) {
  return "Пётр Петров " + N(k + 1);
}
std::string IbsGuid(int i, int l) {
  return "5d1e77a0-" + N(i) + "-" + N(l);
}

// Clients are numbered over the whole benchmark: client i has the centre's number 100000 + i.
std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ClientData EmitentID=\"" + N(kEmitent) +
         "\" FilialNum=\"" + N(kFilial) + "\" VersionUtils=\"3.1\">\n" + body + "</ClientData>\n";
}

std::string ClientAttributes(int i) {
  return "ID=\"" + N(100000 + i) + "\" Type=\"" + N(1 + i % 4) + "\" Name=\"" + Name(i) +
         "\" RptName=\"" + Report(i) + "\" EMail=\"" + Email(i) + "\" Phone=\"" + Phone(i) +
         "\" InBL=\"0\" SLALFlag=\"0\" SLINFlag=\"1\" MLALFlag=\"0\" MLINFlag=\"1\"";
}

std::string File(int from, int count, bool rich) {
  std::string body;
  for (int i = from; i < from + count; ++i) {
    body += "  <Client " + ClientAttributes(i) + ">";
    if (rich) {
      body += "<Holders>";
      for (int k = 0; k < kCards; ++k) body += "<Holder>" + HolderName(k) + "</Holder>";
      body += "</Holders><Accounts DataType=\"1\">";
      for (int k = 0; k < kCards; ++k)
        body += "<Account ServiceID=\"" + N(k + 1) +
                "\" Balance=\"1500,25\" DLInformBarrier=\"100\" DLAlarmBarrier=\"50\" "
                "MLInformBarrier=\"1000\" MLAlarmBarrier=\"500\"/>";
      body += "</Accounts>";
    }
    body += "<Cards DataType=\"1\">";
    for (int k = 0; k < kCards; ++k) {
      body += "<Card Num=\"" + CardNum(i, k) +
              "\" State=\"1\" CardHolder=\"Пётр Петров\" Bonus_Exists=\"0\" BonusSize=\"0\" "
              "Bonus_Quota=\"0\" Expiry_Date=\"31-12-2027 00:00:00\"";
      if (rich)
        body +=
            "><Purse ServiceID=\"1\" Balance=\"300,5\" BalanceQuota=\"200\" Quota=\"500\" "
            "Quota_Type=\"1\" Quota_Kind=\"2\" Schema_Number=\"3\"/></Card>";
      else
        body += "/>";
    }
    body += "</Cards><TRNs>";
    for (int j = 0; j < kTrns; ++j)
      body += "<TRN Trn_GUID=\"" + TrnGuid(i, j) + "\" EmitentID=\"" + N(kEmitent) +
              "\" POSID=\"501\" TerminalID=\"1\" Card_Number=\"" + CardNum(i, j % kCards) +
              "\" Date_Of=\"31-01-2024 08:15:00\" ServiceID=\"1\" CurrencyID=\"643\" "
              "Amount=\"40,5\" Cost_On_POS=\"2106\" Cost_Client=\"2106\" Price_On_POS=\"52\" "
              "Price_Client=\"52\" Delta_Price=\"0\" Delta_Cost=\"0\" Pos_Delta_Price=\"0\" "
              "Pos_Delta_Cost=\"0\" Trn_Number=\"" +
              N(j) + "\" Discount_Value=\"0\"/>";
    body += "</TRNs>";
    if (rich) {
      body += "<IBSs>";
      for (int l = 0; l < kIbsLines; ++l)
        body += "<IBS IBSGUID=\"" + IbsGuid(i, l) + "\" IBS139GUID=\"" + TrnGuid(i, 0) +
                "\" IBSGdsCode=\"95\" IBSGdsName=\"АИ-95\" IBSAmount=\"20,25\" IBSPrice=\"52\"/>";
      body += "</IBSs>";
    }
    body += "</Client>\n";
  }
  return Document(body);
}

// The calls of the file, made by the database itself with a commit per client.
std::string ServerSideLoop(long long emitentWebId, int from, int count, bool rich) {
  const std::string richBefore = rich ? R"(
    FOR k IN 0..2 LOOP
      CALL zelk_exp_utils.infoclientdata_holder(w, 'Пётр Петров ' || (k + 1), r, e);
      IF r <> 0 THEN RAISE EXCEPTION 'holder refused: %', e; END IF;
    END LOOP;
    CALL zelk_exp_utils.clear_date_on_client(w, 4);
    FOR k IN 0..2 LOOP
      CALL zelk_exp_utils.infoclientdata_account()" +
                                            N(emitentWebId) +
                                            R"(, w, k + 1, 1500.25, 100, 50, 1000, 500, 0, r, e);
      IF r <> 0 THEN RAISE EXCEPTION 'account refused: %', e; END IF;
    END LOOP;)"
                                      : "";
  const std::string purse = rich ? R"(
      CALL zelk_exp_utils.infoclientdata_purse()" +
                                       N(emitentWebId) +
                                       R"(, (7800000000000 + i * 10 + k)::text, 1, 300.5, 200,
        500, 1, 2, 3);)"
                                 : "";
  const std::string richAfter = rich ? R"(
    CALL zelk_exp_utils.ibs_clear('9b2f0c1e-' || i || '-0');
    FOR l IN 0..1 LOOP
      CALL zelk_exp_utils.add_ibs('5d1e77a0-' || i || '-' || l, '9b2f0c1e-' || i || '-0', '95',
        'АИ-95', 20.25, 52);
    END LOOP;)"
                                     : "";
  return R"(DO $$
DECLARE w numeric; r numeric; e text;
BEGIN
  FOR i IN )" +
         N(from) + ".." + N(from + count - 1) + R"( LOOP
    CALL zelk_exp_utils.clientdata_update(7, 100000 + i, 1 + i % 4, 1, 'ООО «Ромашка» №' || i,
      'office' || i || '@romashka.test', '+7 495 555-' || (1000 + i % 9000), 0, 0, 1, 0, 1,
      'Ромашка ' || i, w, r, e);)" +
         richBefore + R"(
    FOR d IN 1..3 LOOP CALL zelk_exp_utils.clear_date_on_client(w, d); END LOOP;
    FOR k IN 0..2 LOOP
      CALL zelk_exp_utils.infoclientdata_card(w, (7800000000000 + i * 10 + k)::text, 1,
        'Пётр Петров', 0, 0, 0, NULL, NULL, NULL, NULL, NULL, '2027-12-31', NULL, NULL, NULL, NULL);)" +
         purse + R"(
    END LOOP;
    FOR j IN 0..9 LOOP
      CALL zelk_exp_utils.infoclientdata_trn()" +
         N(emitentWebId) + R"(, 7, 1, w, '9b2f0c1e-' || i || '-' || j, 7, 501, 1,
        (7800000000000 + i * 10 + j % 3)::text, '2024-01-31 08:15:00', 1, 643, 40.5, 2106, 2106,
        52, 52, 0, 0, 0, 0, NULL, j, 0, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, r, e);
      IF r <> 0 THEN RAISE EXCEPTION 'transaction refused: %', e; END IF;
    END LOOP;)" +
         richAfter + R"(
    COMMIT;
  END LOOP;
  CALL zelk_exp_utils.set_last_update();
END $$)";
}

using Connection = bench::PgConnection;

// The lean client: the same calls as the import in the same order, prepared once, pipelined;
// per client one wait for the commit of the previous client, BEGIN and CLIENTDATA_UPDATE (whose
// web identifier the later calls need), and one for every other call of the client, whose result
// codes (holders, accounts, transactions) are checked before the client's commit is sent.
class LeanClient {
 public:
  // Connects: a service holds its session from one package to the next, and the import is
  // timed on a session open already. The statements are prepared by Load, on the clock.
  LeanClient(const std::string& conninfo, long long emitentWebId)
      : c_(conninfo), emitent_(N(emitentWebId)) {}

  void Load(int from, int count, bool rich) {
    PrepareAll();
    bool open = false;  // a client's transaction waits for its commit
    for (int i = from; i < from + count; ++i) {
      if (open) Send("COMMIT");
      Send("BEGIN");
      const std::string id = N(100000 + i), type = N(1 + i % 4), name = Name(i), mail = Email(i),
                        phone = Phone(i), report = Report(i);
      SendPrepared("client",
                   {N(kEmitent).c_str(), id.c_str(), type.c_str(), N(kFilial).c_str(), name.c_str(),
                    mail.c_str(), phone.c_str(), "0", "0", "1", "0", "1", report.c_str()});
      Sync();
      if (open) Read(false);  // COMMIT
      Read(false);            // BEGIN
      const std::string web = Read(true);
      ReadSync();

      if (rich) {
        for (int k = 0; k < kCards; ++k) {
          const std::string holder = HolderName(k);
          SendPrepared("holder", {web.c_str(), holder.c_str()});
        }
        SendPrepared("clear", {web.c_str(), "4"});
        for (int k = 0; k < kCards; ++k) {
          const std::string service = N(k + 1);
          SendPrepared("account", {emitent_.c_str(), web.c_str(), service.c_str(), "1500.25", "100",
                                   "50", "1000", "500", "0"});
        }
      }
      for (const char* d : {"1", "2", "3"}) SendPrepared("clear", {web.c_str(), d});
      for (int k = 0; k < kCards; ++k) {
        const std::string card = CardNum(i, k);
        SendPrepared("card", {web.c_str(), card.c_str(), "1", "Пётр Петров", "0", "0", "0", nullptr,
                              nullptr, nullptr, nullptr, nullptr, "2027-12-31 00:00:00", nullptr,
                              nullptr, nullptr, nullptr});
        if (rich)
          SendPrepared("purse",
                       {emitent_.c_str(), card.c_str(), "1", "300.5", "200", "500", "1", "2", "3"});
      }

      for (int j = 0; j < kTrns; ++j) {
        const std::string guid = TrnGuid(i, j), card = CardNum(i, j % kCards), number = N(j);
        SendPrepared("trn", {emitent_.c_str(),
                             "7",
                             "1",
                             web.c_str(),
                             guid.c_str(),
                             "7",
                             "501",
                             "1",
                             card.c_str(),
                             "2024-01-31 08:15:00",
                             "1",
                             "643",
                             "40.5",
                             "2106",
                             "2106",
                             "52",
                             "52",
                             "0",
                             "0",
                             "0",
                             "0",
                             nullptr,
                             number.c_str(),
                             "0",
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             "",
                             nullptr,
                             nullptr});
      }
      if (rich) {
        const std::string parent = TrnGuid(i, 0);
        SendPrepared("ibs_clear", {parent.c_str()});
        for (int l = 0; l < kIbsLines; ++l) {
          const std::string guid = IbsGuid(i, l);
          SendPrepared("ibs_add", {guid.c_str(), parent.c_str(), "95", "АИ-95", "20.25", "52"});
        }
      }
      Sync();
      // The answers in the order sent; holders, accounts and transactions have a result code.
      const auto checked = [&](int n, const char* what) {
        for (int k = 0; k < n; ++k)
          if (Read(true) != "0") throw std::runtime_error(std::string(what) + " refused");
      };
      const auto plain = [&](int n) {
        for (int k = 0; k < n; ++k) Read(false);
      };
      if (rich) {
        checked(kCards, "holder");
        plain(1);
        checked(kCards, "account");
      }
      plain(3 + kCards * (rich ? 2 : 1));
      checked(kTrns, "transaction");
      if (rich) plain(1 + kIbsLines);
      ReadSync();
      open = true;
    }
    if (open) Send("COMMIT");
    Send("BEGIN");
    SendPrepared("last", {});
    Send("COMMIT");
    Sync();
    for (int n = 0; n < 4; ++n) Read(false);
    ReadSync();
  }

 private:
  void PrepareAll() {
    Prepare("client",
            "CALL zelk_exp_utils.clientdata_update($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
            "$12, $13, NULL, NULL, NULL)");
    Prepare("clear", "CALL zelk_exp_utils.clear_date_on_client($1, $2)");
    Prepare("card",
            "CALL zelk_exp_utils.infoclientdata_card($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
            "$11, $12, $13, $14, $15, $16, $17)");
    Prepare("trn",
            "CALL zelk_exp_utils.infoclientdata_trn($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
            "$11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, "
            "$27, $28, $29, $30, $31, $32, NULL, NULL)");
    Prepare("holder", "CALL zelk_exp_utils.infoclientdata_holder($1, $2, NULL, NULL)");
    Prepare("account",
            "CALL zelk_exp_utils.infoclientdata_account($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL, "
            "NULL)");
    Prepare("purse",
            "CALL zelk_exp_utils.infoclientdata_purse($1, $2, $3, $4, $5, $6, $7, $8, $9)");
    Prepare("ibs_clear", "CALL zelk_exp_utils.ibs_clear($1)");
    Prepare("ibs_add", "CALL zelk_exp_utils.add_ibs($1, $2, $3, $4, $5, $6)");
    if (PQenterPipelineMode(c_.get()) != 1) throw std::runtime_error("no pipeline mode");
  }
  void Prepare(const char* name, const char* sql) {
    PGresult* r = PQprepare(c_.get(), name, sql, 0, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(PQerrorMessage(c_.get()));
    if (std::string(name) == "trn") {
      r = PQprepare(c_.get(), "last", "CALL zelk_exp_utils.set_last_update()", 0, nullptr);
      PQclear(r);
    }
  }
  void Send(const char* sql) {
    if (!PQsendQueryParams(c_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0))
      throw std::runtime_error(PQerrorMessage(c_.get()));
  }
  void SendPrepared(const char* name, const std::vector<const char*>& values) {
    if (!PQsendQueryPrepared(c_.get(), name, static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0))
      throw std::runtime_error(PQerrorMessage(c_.get()));
  }
  void Sync() {
    if (PQpipelineSync(c_.get()) != 1) throw std::runtime_error(PQerrorMessage(c_.get()));
  }
  // The answer of the next command; with value, its first column (the OUT values of a CALL come
  // back as one row: the web identifier, or the result code of a transaction).
  std::string Read(bool value) {
    PGresult* r = PQgetResult(c_.get());
    const auto st = PQresultStatus(r);
    std::string v;
    if (st == PGRES_TUPLES_OK && value && PQntuples(r) > 0) {
      const int col = PQnfields(r) == 3 ? 0 : PQnfields(r) - 2;  // client: id; trn: outres
      v = PQgetvalue(r, 0, col);
    }
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    const std::string error = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    while (PGresult* rest = PQgetResult(c_.get())) PQclear(rest);
    if (!ok) throw std::runtime_error(error);
    return v;
  }
  void ReadSync() {
    PGresult* r = PQgetResult(c_.get());
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (!sync) throw std::runtime_error("pipeline out of step");
  }

  Connection c_;
  std::string emitent_;
};

// A database of the benchmark's own with the service's modules on it.
class Environment {
 public:
  Environment() {
    if (!db_.Available()) throw std::runtime_error(db_.SkipReason());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelk-bench-import.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temp folder");
    folder_ = pattern + "/";
    // Before any session of the import, the lean client or the service opens.
    admin_ = std::make_unique<Connection>(db_.AdminConnInfo());
    bench::CallLogOff(*admin_);
    // Autovacuum would analyse the growing tables at moments of its own choosing, so the plans of
    // the procedures' statements would change at different points of each run; Before() vacuums
    // and analyses in its place, the same for every side. The cluster is the benchmark's own.
    admin_->Exec("ALTER SYSTEM SET autovacuum = off");
    admin_->Exec("SELECT pg_reload_conf()");
    std::printf("autovacuum: off; every side starts after VACUUM (ANALYZE) and CHECKPOINT\n");
    connection_.Server = db_.ServerName();
    connection_.Username = test::kWebAccount;
    connection_.Password = test::kWebPassword;
    connection_.Schema = "ZELK";
    procedures_ = std::make_unique<TdmMainDataModule>(connection_);
    dmConnection = &connection_;
    dmMainDataModule = procedures_.get();
  }
  ~Environment() {
    dmConnection = nullptr;
    dmMainDataModule = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  Connection& Admin() { return *admin_; }
  std::string ServerName() const { return db_.ServerName(); }
  std::string ServiceConnInfo() const {
    return db_.ServerName() + " user=" + test::kWebAccount + " password=" + test::kWebPassword;
  }
  // What a side starts from: the rows it finds, counted; the tables vacuumed and analysed, so that
  // each side's statements are planned on statistics of the tables as it finds them and none
  // inherits the dead rows of another; the pages the sides before it wrote checkpointed, so that
  // no side pays for a checkpoint of the writes of another.
  Counts Before() {
    const Counts at = Rows();
    Admin().Exec("VACUUM (ANALYZE)");
    Admin().Exec("CHECKPOINT");
    return at;
  }
  // The rows of each table of kTables.
  Counts Rows() {
    std::string sql = "SELECT concat_ws(' '";
    for (const char* table : kTables)
      sql += std::string(", (SELECT count(*) FROM zelk.") + table + ")";
    const std::string text = Admin().Exec(sql + ")");
    Counts c{};
    std::size_t at = 0;
    for (long long& v : c) {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      v = std::stoll(text.substr(at, end - at));
      at = end + 1;
    }
    return c;
  }
  // Raises unless the tables grew by Expected each since Before (Who wrote them).
  void CheckRows(const Counts& Before, const Counts& Expected, const std::string& Who) {
    const Counts now = Rows();
    for (std::size_t t = 0; t < kTableCount; ++t)
      if (now[t] - Before[t] != Expected[t])
        throw std::runtime_error(Who + " wrote " + N(now[t] - Before[t]) + " rows in zelk." +
                                 kTables[t] + ", not " + N(Expected[t]));
  }

  // The emitent as a client data file leaves it; its web identifier.
  long long Emitent() {
    Write("header.xml", Document(""));
    TClientDataFactory(folder_, "header.xml").Execute();
    return std::stoll(Admin().Exec("SELECT emitent_id_web FROM zelk.emitents"));
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
  }
  const std::string& Folder() const { return folder_; }

  // Fast: what the benchmark cluster starts with; durable: a web database's own settings.
  void Durable(bool on) {
    const char* v = on ? "on" : "off";
    for (const char* setting : {"fsync", "synchronous_commit", "full_page_writes"})
      Admin().Exec(std::string("ALTER SYSTEM SET ") + setting + " = " + v);
    Admin().Exec("SELECT pg_reload_conf()");
  }
  void RestoreSettings() {
    for (const char* setting : {"fsync", "synchronous_commit", "full_page_writes"})
      Admin().Exec(std::string("ALTER SYSTEM RESET ") + setting);
    Admin().Exec("ALTER SYSTEM RESET autovacuum");
    Admin().Exec("SELECT pg_reload_conf()");
  }

 private:
  test::PgTestDatabase db_;
  TdmConnection connection_;
  std::unique_ptr<TdmMainDataModule> procedures_;
  std::unique_ptr<Connection> admin_;
  std::string folder_;
};

// The import service running on the benchmark's database, fed through its sharing folder.
class WholePath {
 public:
  WholePath(const std::string& folder, const std::string& serverName) : root_(folder + "whole/") {
    for (const char* sub : {"Sharing", "Import", "Logs", "Staging"})
      std::filesystem::create_directories(root_ + sub);
    {
      reg::Registry registry;
      if (!registry.OpenKey(std::string(DBServerKey), true))
        throw std::runtime_error("cannot write the service's settings");
      registry.WriteString("ServerNameWeb", serverName);
      registry.WriteString("FolderSharing", root_ + "Sharing");
      registry.WriteString("FolderWebImport", root_ + "Import");
      registry.WriteString("FolderWebInSrvc", root_ + "Logs");
      // Packages are renamed into the sharing folder whole, so the wait for a writer to be done
      // would only add its quiet period to every figure.
      registry.WriteInteger("SharingQuietPeriod", 0);
    }
    TParamsStorage settings;
    settings.Load(root_);
    password_ = PackagePassword(settings.MailSubject);
    service_ =
        std::make_unique<bench::RunningService>(std::string(ZELK_BIN_DIR) + "/intavo", "srvIntavo");
  }

  // Zips the client data file Document (UTF-8) as a centre's package; its path, ready to drop.
  std::string Package(const std::string& document) {
    const std::string staging = root_ + "Staging/";
    const std::string head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n";
    Write(staging + kOrderFileName,
          head +
              "<OrderList>\r\n  <ClientData><File>ClientData.xml</File></ClientData>\r\n"
              "</OrderList>\r\n");
    const std::size_t body = document.find('\n') + 1;
    const std::string data = head + cp::Utf8ToCp1251(document.substr(body));
    dataBytes_ = data.size();
    Write(staging + "ClientData.xml", data);
    std::string archive;
    if (!ZipFiles({staging + kOrderFileName, staging + "ClientData.xml"}, staging, password_,
                  &archive))
      throw std::runtime_error("cannot zip the package");
    return archive;
  }

  // Drops the package into the sharing folder and waits until the service has put it into
  // "Back"; the seconds from the drop. The time-out (60 s and 5 ms a client) grows with the load
  // beyond one process a CPU. A package that passes it is waited for still (the next runs need
  // its rows in place), up to ten times as long, and the run comes back incomplete (nullopt), to
  // be left out of the figures while the other runs count.
  std::optional<double> Drop(const std::string& archive, int clients) {
    // ZelkOCClientList_<emitent:5><filial:2>0001_<yyyymmddhhnnsszzz>.zip, a newer one each time.
    char name[64];
    std::snprintf(name, sizeof name, "%s%05d%02d0001_20240101%02d%02d%02d000.zip",
                  std::string(kPackagePrefix).c_str(), kEmitent, kFilial, sequence_ / 3600 % 24,
                  sequence_ / 60 % 60, sequence_ % 60);
    ++sequence_;
    const std::string back = root_ + "Import/Back/" + name;
    const double load_factor =
        std::max(1.0, bench::LoadAverage() / std::max(1u, std::thread::hardware_concurrency()));
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::seconds(60) + std::chrono::milliseconds(5) * clients) * load_factor);
    const auto arrived = [&] { return std::filesystem::exists(back); };
    bool in_time = false;
    const double t = bench::Seconds([&] {
      std::filesystem::rename(archive, root_ + "Sharing/" + name);
      in_time = test::WaitUntil(arrived, timeout);
    });
    if (!in_time && !test::WaitUntil(arrived, timeout * 9))
      throw std::runtime_error(std::string("the package did not reach Back: ") + name +
                               " (see the service's log in " + root_ + "Logs)");
    std::filesystem::remove(back);
    if (!in_time) {
      std::printf("  a run at N=%d passed its time-out of %.0f s (load %.2f): left out\n", clients,
                  std::chrono::duration<double>(timeout).count(), bench::LoadAverage());
      return std::nullopt;
    }
    if (const std::optional<double> processing = Processing(name)) own_.push_back(t - *processing);
    return t;
  }

  // The seconds of the path's own steps (the drop to "Back" less the data file's processing, by
  // the service's journal) of each package since the last call; the list is emptied.
  std::vector<double> TakeOwnSteps() { return std::exchange(own_, {}); }

  // The client data file of the package Archive as text: unzipped in memory under the package
  // password and decoded from Windows-1251, the least that any client of the package must do
  // before its calls.
  std::string Unpacked(const std::string& archive) const {
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &error),
                                                      &zip_discard);
    if (!za || zip_set_default_password(za.get(), password_.c_str()) != 0)
      throw std::runtime_error("cannot open the package " + archive);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(za.get(), "ClientData.xml", 0, &st) != 0)
      throw std::runtime_error("no client data in " + archive);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen(za.get(), "ClientData.xml", 0), &zip_fclose);
    std::string bytes(st.size, '\0');
    if (!file ||
        zip_fread(file.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size()))
      throw std::runtime_error("cannot unzip " + archive);
    return cp::Cp1251ToUtf8(bytes);
  }

  long PeakKb() const { return service_->PeakKb(); }
  double CpuSeconds() const { return service_->CpuSeconds(); }

 private:
  // The seconds from the journal's "File Processing: ... started" of the package Name to its
  // "ClientData end": the data file's reading and loading, which the import alone measures. None
  // when the journal does not show both.
  std::optional<double> Processing(const std::string& name) const {
    double begin = -1;  // none yet
    bool ours = false;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "Logs")) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream log(entry.path(), std::ios::binary);
      for (std::string line; std::getline(log, line);) {
        // "[hh:mm:ss.zzz] text" CR LF
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 15 || line[0] != '[' || line[13] != ']') continue;
        const std::string text = line.substr(15);
        if (text.rfind("Processing of the packet ", 0) == 0) {
          ours = text == "Processing of the packet " + name + " started";
          begin = -1;
        } else if (ours && begin < 0 && text.rfind("File Processing: ", 0) == 0) {
          begin = TimeOfDay(line);
        } else if (ours && begin >= 0 && text.rfind("ClientData end", 0) == 0) {
          double span = TimeOfDay(line) - begin;
          if (span < 0) span += 24 * 3600;  // past midnight
          return span;
        }
      }
    }
    return std::nullopt;
  }
  static double TimeOfDay(const std::string& line) {
    return std::stoi(line.substr(1, 2)) * 3600 + std::stoi(line.substr(4, 2)) * 60 +
           std::stod(line.substr(7, 6));
  }

 public:
  // The size of the client data file in the last package, unzipped.
  std::size_t DataBytes() const { return dataBytes_; }

 private:
  static void Write(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

  std::string root_, password_;
  std::unique_ptr<bench::RunningService> service_;
  int sequence_ = 0;
  std::size_t dataBytes_ = 0;
  std::vector<double> own_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const int repeats = bench::RepeatsFrom(argc, argv, 5);
    // Told how many runs, the bench does no more, at any size: a single run of a large size shows
    // the cost per record and the peak memory without hours of references.
    const bool repeatsTold = bench::RepeatsFrom(argc, argv, 0) > 0;
    std::vector<int> sizes = {1000, 5000};
    if (bench::HasFlag(argc, argv, "--big")) sizes.push_back(50000);
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--sizes=", 0) != 0) continue;
      sizes.clear();
      for (std::size_t at = 8; at < a.size();) {
        const std::size_t comma = std::min(a.find(',', at), a.size());
        sizes.push_back(std::stoi(a.substr(at, comma - at)));
        at = comma + 1;
      }
    }
    std::vector<bool> modes = {false, true};
    if (bench::HasFlag(argc, argv, "--fast-only")) modes = {false};
    if (bench::HasFlag(argc, argv, "--durable-only")) modes = {true};
    std::vector<bool> shapes = {false, true};  // rich?
    if (bench::HasFlag(argc, argv, "--shape=plain")) shapes = {false};
    if (bench::HasFlag(argc, argv, "--shape=rich")) shapes = {true};
    const bool whole = bench::HasFlag(argc, argv, "--whole");
    Environment env;
    const long long emitent = env.Emitent();
    std::unique_ptr<WholePath> service;
    if (whole) service = std::make_unique<WholePath>(env.Folder(), env.ServerName());
    const std::string subject = whole ? "whole path N=" : "import N=";
    int next = 0;  // the first client of the next run
    // A web database holds clients before any file comes: statistics of empty tables would plan
    // the procedures' lookups as scans of the whole table, which the first side would then pay
    // for more and more as its own rows grow them.
    env.Admin().Exec(ServerSideLoop(emitent, next, kSeedClients, true));
    next += kSeedClients;
    std::printf("the database holds %d rich clients before the first side\n", kSeedClients);
    std::printf("%-44s %10s %10s %10s\n", "", "min", "median", "max");

    for (bool durable : modes) {
      for (bool rich : shapes) {
        env.Durable(durable);
        std::printf("\n== %s database, %s clients ==\n", durable ? "durable" : "fast",
                    rich ? "rich" : "plain");
        std::map<int, double> costPerRecord;  // the import's median seconds a record
        for (int n : sizes) {
          Counts expected = RowsPerClient(rich);
          for (long long& v : expected) v *= n;
          const double records = static_cast<double>(Sum(expected));
          const std::string label = subject + N(n) + (rich ? " rich" : " plain");
          bench::Pair loop(label, "(a) the calls looped in the database");
          bench::Pair lean(label, "(b) lean pipelined client");
          bench::Pair packed(label, "(c) lean client, package unzipped and decoded");
          std::vector<double> importTimes;
          std::vector<double> ownCpu;  // the import's own processor time over its time, per run
          // The figures at the largest sizes rest on at least three runs, unless told otherwise.
          const int runs = n >= 50000 && !repeatsTold ? std::max(repeats, 3) : repeats;
          int incomplete = 0;
          for (int r = 0; r < runs; ++r) {
            // Each side writes clients of its own; which runs first (on the smaller tables) turns
            // from one round to the next.
            const int subjectFrom = next, loopFrom = next + n, leanFrom = next + 2 * n,
                      packedFrom = next + 3 * n;
            next += (whole ? 4 : 3) * n;
            std::optional<double> t;
            double a = 0, b = 0, c = 0;
            std::vector<std::function<void()>> sides = {
                [&] {
                  const Counts at = env.Before();
                  if (whole) {
                    const std::string package = service->Package(File(subjectFrom, n, rich));
                    const double cpu = service->CpuSeconds();
                    t = service->Drop(package, n);
                    if (t) ownCpu.push_back((service->CpuSeconds() - cpu) / *t);
                  } else {
                    env.Write("data.xml", File(subjectFrom, n, rich));
                    const double cpu = bench::ThreadCpuSeconds();
                    t = bench::Seconds([&] {
                      TClientDataFactory processor(env.Folder(), "data.xml");
                      processor.Execute();
                    });
                    ownCpu.push_back((bench::ThreadCpuSeconds() - cpu) / *t);
                  }
                  env.CheckRows(at, expected, "the import");
                },
                [&] {
                  const Counts at = env.Before();
                  a = bench::Seconds(
                      [&] { env.Admin().Exec(ServerSideLoop(emitent, loopFrom, n, rich)); });
                  env.CheckRows(at, expected, "the loop in the database");
                },
                [&] {
                  const Counts at = env.Before();
                  LeanClient client(env.ServiceConnInfo(), emitent);
                  b = bench::Seconds([&] { client.Load(leanFrom, n, rich); });
                  env.CheckRows(at, expected, "the lean client");
                }};
            if (whole)
              sides.push_back([&] {
                const Counts at = env.Before();
                const std::string archive = service->Package(File(packedFrom, n, rich));
                LeanClient client(env.ServiceConnInfo(), emitent);
                c = bench::Seconds([&] {
                  if (service->Unpacked(archive).empty())
                    throw std::runtime_error("the package holds no data");
                  client.Load(packedFrom, n, rich);
                });
                std::filesystem::remove(archive);
                env.CheckRows(at, expected, "the lean client of the package");
              });
            bench::InTurn(r, sides);
            if (!t) {
              ++incomplete;
              continue;
            }
            loop.Subject(*t);
            loop.Reference(a);
            lean.Subject(*t);
            lean.Reference(b);
            packed.Subject(*t);
            packed.Reference(c);
            importTimes.push_back(*t);
          }
          if (incomplete)
            std::printf("  N=%d: %d of %d runs incomplete, left out of the figures\n", n,
                        incomplete, runs);
          if (importTimes.empty()) continue;
          loop.Print(records, "records");
          lean.Print(records, "records");
          if (whole) {
            packed.Print(records, "records");
            const std::vector<double> own = service->TakeOwnSteps();
            if (!own.empty()) {
              const bench::Spread s = bench::SpreadOf(own);
              std::printf(
                  "  the path's own steps (drop to Back less the data file's processing, by the "
                  "journal): %.3f / %.3f / %.3f s, %.1f %% of the median whole path\n",
                  s.min, s.median, s.max, 100 * s.median / bench::SpreadOf(importTimes).median);
            }
          }
          if (!ownCpu.empty()) {
            const bench::Spread s = bench::SpreadOf(ownCpu);
            std::printf(
                "  %s's own processor time over its time: %.1f / %.1f / %.1f %% (the rest it "
                "waits for the database)\n",
                whole ? "intavo" : "the import", 100 * s.min, 100 * s.median, 100 * s.max);
          }
          costPerRecord[n] = bench::SpreadOf(importTimes).median / records;
          std::printf(
              "  import cost per record at N=%d: %.1f us, %.2f x that at N=%d; database "
              "holds %lld records\n",
              n, costPerRecord[n] * 1e6, costPerRecord[n] / costPerRecord.begin()->second,
              costPerRecord.begin()->first, Sum(env.Rows()));
          // Sizes run in ascending order, so the peak so far is the peak after this size's
          // packages (VmHWM never falls).
          if (service)
            std::printf(
                "  intavo peak resident memory after the packages of N=%d: %ld kB; their "
                "client data file %.1f MB\n",
                n, service->PeakKb(), service->DataBytes() / 1e6);
          std::fflush(stdout);
        }
      }
    }
    env.RestoreSettings();
    bench::PrintCallLogRows(env.Admin());
    if (service) {
      // VmHWM never falls: read now, it is the peak over every package, the largest included.
      const long peak = service->PeakKb();
      service.reset();
      const long idle = bench::IdleServicePeakKb();
      std::printf(
          "\npeak resident memory after the largest package (N=%d): intavo %ld kB, the "
          "do-nothing test service %ld kB (x%.2f)\n",
          *std::max_element(sizes.begin(), sizes.end()), peak, idle,
          static_cast<double>(peak) / idle);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import_client_data: %s\n", e.what());
    return 1;
  }
  return 0;
}
