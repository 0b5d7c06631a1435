// Loading client data of 10,000 clients into the reference web database, next to the same rows
// loaded by COPY into the same tables, and next to the same procedure calls made by the database
// itself.
//
//   BM_ClientDataFull     a "ClientData" file whose clients carry 3 cards and 10 transactions
//                         each: header, then per client one transaction with CLIENTDATA_UPDATE,
//                         the three clears of the cards, 3 card and 10 transaction calls, then
//                         set_lAST_UPDATE. A record is a client, card or transaction row.
//   BM_ServerSideFull     the same calls and commits made by a loop inside the database: the
//                         floor that the procedures themselves set
//   BM_CopyFull           the same client, card and transaction rows by COPY: the yardstick
//   BM_ClientDataRows     a "ClientData" file of client rows alone
//   BM_ClientListFile     a "ClientList" file: the 10,000 clientlist_update calls in one
//                         transaction
//   BM_CopyClientRows     the 10,000 client rows by COPY
//   BM_ParseFull          the full file read and every client, card and transaction record
//                         filled, no database
//
// Records per second are the "items_per_second" column. The database is a copy of the reference
// database's template on the test cluster (scripts/servers/pg start DIR prints the variables):
//
//   eval "$(scripts/servers/pg start /tmp/pg)" && build/bin/bench_import_client_data
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "import/uClientRecordsCards.h"
#include "import/uClientRecordsTrn.h"
#include "import/uDataFiles.h"
#include "import/uProcessorsDataFiles.h"
#include "import/udmConnection.h"
#include "support/pgtest.h"

namespace {

using namespace zelk;

constexpr int kClients = 10000;
constexpr int kCards = 3;
constexpr int kTrns = 10;
constexpr int kFullRecords = kClients * (1 + kCards + kTrns);
constexpr int kEmitent = 7;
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

std::string Document(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " EmitentID=\"" + N(kEmitent) +
         "\" FilialNum=\"" + N(kFilial) + "\" VersionUtils=\"3.1\">\n" + body + "</" + root + ">\n";
}

std::string ClientAttributes(int i) {
  return "ID=\"" + N(100000 + i) + "\" Type=\"" + N(1 + i % 4) + "\" Name=\"" + Name(i) +
         "\" RptName=\"" + Report(i) + "\" EMail=\"" + Email(i) + "\" Phone=\"" + Phone(i) +
         "\" InBL=\"0\" SLALFlag=\"0\" SLINFlag=\"1\" MLALFlag=\"0\" MLINFlag=\"1\"";
}

std::string Cards(int i) {
  std::string xml = "<Cards DataType=\"1\">";
  for (int k = 0; k < kCards; ++k)
    xml += "<Card Num=\"" + CardNum(i, k) +
           "\" State=\"1\" CardHolder=\"Пётр Петров\" Bonus_Exists=\"0\" BonusSize=\"0\" "
           "Bonus_Quota=\"0\" Expiry_Date=\"31-12-2027 00:00:00\"/>";
  return xml + "</Cards>";
}

std::string Trns(int i) {
  std::string xml = "<TRNs>";
  for (int j = 0; j < kTrns; ++j)
    xml += "<TRN Trn_GUID=\"" + TrnGuid(i, j) + "\" EmitentID=\"" + N(kEmitent) +
           "\" POSID=\"501\" TerminalID=\"1\" Card_Number=\"" + CardNum(i, j % kCards) +
           "\" Date_Of=\"31-01-2024 08:15:00\" ServiceID=\"1\" CurrencyID=\"643\" "
           "Amount=\"40,5\" Cost_On_POS=\"2106\" Cost_Client=\"2106\" Price_On_POS=\"52\" "
           "Price_Client=\"52\" Delta_Price=\"0\" Delta_Cost=\"0\" Pos_Delta_Price=\"0\" "
           "Pos_Delta_Cost=\"0\" Trn_Number=\"" +
           N(j) + "\" Discount_Value=\"0\"/>";
  return xml + "</TRNs>";
}

const std::string& FullBytes() {
  static const std::string bytes = [] {
    std::string body;
    for (int i = 0; i < kClients; ++i)
      body += "  <Client " + ClientAttributes(i) + ">" + Cards(i) + Trns(i) + "</Client>\n";
    return Document("ClientData", body);
  }();
  return bytes;
}

const std::string& RowsBytes() {
  static const std::string bytes = [] {
    std::string body;
    for (int i = 0; i < kClients; ++i) body += "  <Client " + ClientAttributes(i) + "/>\n";
    return Document("ClientData", body);
  }();
  return bytes;
}

const std::string& ListBytes() {
  static const std::string bytes = [] {
    std::string body;
    for (int i = 0; i < kClients; ++i)
      body += "  <Client " + ClientAttributes(i) + " MaxCrdNum=\"3\" TrnCount=\"10\"/>\n";
    return Document("ClientList", body);
  }();
  return bytes;
}

// The rows the files write, in COPY's text format; client i gets the web identifier i + 1.
struct CopyData {
  std::string clients, cards, trns;
};
const CopyData& Rows(long long emitentWebId) {
  static CopyData rows;
  if (!rows.clients.empty()) return rows;
  for (int i = 0; i < kClients; ++i) {
    const std::string web = N(i + 1);
    rows.clients += web + "\t" + N(emitentWebId) + "\t" + N(100000 + i) + "\t" + N(1 + i % 4) +
                    "\t" + N(kFilial) + "\t" + Name(i) + "\t" + Email(i) + "\t" + Phone(i) +
                    "\t0\t0\t1\t0\t1\t" + Report(i) + "\n";
    for (int k = 0; k < kCards; ++k)
      rows.cards += web + "\t" + CardNum(i, k) + "\t1\tПётр Петров\t0\t0\t0\t2027-12-31 00:00:00\n";
    for (int j = 0; j < kTrns; ++j)
      rows.trns += TrnGuid(i, j) + "\t" + N(emitentWebId) + "\t" + N(kEmitent) + "\t" + N(kFilial) +
                   "\t" + web + "\t" + N(kEmitent) + "\t501\t1\t" + CardNum(i, j % kCards) +
                   "\t2024-01-31 08:15:00\t1\t643\t40.5\t2106\t2106\t52\t52\t0\t0\t0\t0\t" + N(j) +
                   "\t0\t\\N\n";
  }
  return rows;
}

// The calls of the full file, made by the database itself with a commit per client.
std::string ServerSideLoop() {
  return R"(DO $$
DECLARE w numeric; r numeric; e text;
BEGIN
  FOR i IN 0..)" +
         N(kClients - 1) + R"( LOOP
    CALL zelk_exp_utils.clientdata_update(7, 100000 + i, 1 + i % 4, 1, 'ООО «Ромашка» №' || i,
      'office' || i || '@romashka.test', '+7 495 555-' || (1000 + i % 9000), 0, 0, 1, 0, 1,
      'Ромашка ' || i, w, r, e);
    FOR d IN 1..3 LOOP CALL zelk_exp_utils.clear_date_on_client(w, d); END LOOP;
    FOR k IN 0..)" +
         N(kCards - 1) + R"( LOOP
      CALL zelk_exp_utils.infoclientdata_card(w, (7800000000000 + i * 10 + k)::text, 1,
        'Пётр Петров', 0, 0, 0, NULL, NULL, NULL, NULL, NULL, '2027-12-31', NULL, NULL, NULL, NULL);
    END LOOP;
    FOR j IN 0..)" +
         N(kTrns - 1) + R"( LOOP
      CALL zelk_exp_utils.infoclientdata_trn(1, 7, 1, w, '9b2f0c1e-' || i || '-' || j, 7, 501, 1,
        (7800000000000 + i * 10 + j % 3)::text, '2024-01-31 08:15:00', 1, 643, 40.5, 2106, 2106,
        52, 52, 0, 0, 0, 0, NULL, j, 0, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, r, e);
    END LOOP;
    COMMIT;
  END LOOP;
END $$)";
}

// A database of the benchmark's own with the service's modules on it.
class Environment {
 public:
  Environment() {
    if (!db_.Available()) throw std::runtime_error(db_.SkipReason());
    char pattern[] = "/tmp/zelk-bench-import.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temp folder");
    folder_ = std::string(pattern) + "/";
    connection_.Server = db_.ServerName();
    connection_.Username = test::kWebAccount;
    connection_.Password = test::kWebPassword;
    connection_.Schema = "ZELK";
    procedures_ = std::make_unique<TdmMainDataModule>(connection_);
    dmConnection = &connection_;
    dmMainDataModule = procedures_.get();
    admin_ = PQconnectdb(db_.AdminConnInfo().c_str());
    if (PQstatus(admin_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(admin_));
  }
  ~Environment() {
    dmConnection = nullptr;
    dmMainDataModule = nullptr;
    PQfinish(admin_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  void Exec(const std::string& sql) {
    PGresult* r = PQexec(admin_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string error = ok ? "" : PQerrorMessage(admin_);
    PQclear(r);
    if (!ok) throw std::runtime_error(error);
  }
  std::string Scalar(const std::string& sql) { return db_.Scalar(sql).value_or(""); }
  long long Count(const char* table) {
    return std::stoll(Scalar(std::string("SELECT count(*) FROM ") + table));
  }

  // Empties what the loads write, so that every iteration inserts.
  void Reset() {
    Exec(
        "TRUNCATE zelk.clients, zelk.cards, zelk.purses, zelk.mifare_cards, zelk.transactions, "
        "zelk_test.call_log");
  }

  void Copy(const std::string& table, const std::string& rows) {
    PGresult* start = PQexec(admin_, ("COPY " + table + " FROM STDIN").c_str());
    const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
    PQclear(start);
    if (!copying || PQputCopyData(admin_, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(admin_, nullptr) != 1)
      throw std::runtime_error(PQerrorMessage(admin_));
    PGresult* r = PQgetResult(admin_);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while (PGresult* rest = PQgetResult(admin_)) PQclear(rest);
    if (!ok) throw std::runtime_error(PQerrorMessage(admin_));
  }
  void CopyClients(const CopyData& rows) {
    Copy(
        "zelk.clients (client_id_web, emitent_id_web, zelk_id, client_type, filial_num, name, "
        "email, phone, inbl, sl_al_debtor_sign, sl_in_debtor_sign, ml_al_debtor_sign, "
        "ml_in_debtor_sign, name_for_report)",
        rows.clients);
  }
  void CopyCardsAndTrns(const CopyData& rows) {
    Copy(
        "zelk.cards (client_id_web, card_num, card_state, card_holder, bonus_exists, bonus_size, "
        "bonus_quota, expiry_date)",
        rows.cards);
    Copy(
        "zelk.transactions (trn_guid, emitent_id_web, owner_emitent_num, owner_filial_num, "
        "client_id_web, emitent_num, pos_id, terminal_id, card_number, date_of, service_id, "
        "currency_id, amount, cost_on_pos, cost_client, price_on_pos, price_client, delta_price, "
        "delta_cost, pos_delta_price, pos_delta_cost, trn_number, discount_value, acc_trn_comment)",
        rows.trns);
  }

  // The emitent as a client data file leaves it; its web identifier.
  long long Emitent() {
    WriteFile("header.xml", Document("ClientData", ""));
    TClientDataFactory(folder_, "header.xml").Execute();
    return std::stoll(Scalar("SELECT emitent_id_web FROM zelk.emitents"));
  }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
  }
  const std::string& Folder() const { return folder_; }

 private:
  test::PgTestDatabase db_;
  TdmConnection connection_;
  std::unique_ptr<TdmMainDataModule> procedures_;
  PGconn* admin_ = nullptr;
  std::string folder_;
};

Environment* env = nullptr;

template <class TProcessor>
void LoadFile(benchmark::State& state, const std::string& bytes, long long records) {
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    env->WriteFile("data.xml", bytes);
    TProcessor processor(env->Folder(), "data.xml");
    state.ResumeTiming();
    processor.Execute();
  }
  const long long written =
      env->Count("zelk.clients") + env->Count("zelk.cards") + env->Count("zelk.transactions");
  if (written != records) state.SkipWithError("not every record was written");
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_ClientDataFull(benchmark::State& state) {
  LoadFile<TClientDataFactory>(state, FullBytes(), kFullRecords);
}

void BM_ServerSideFull(benchmark::State& state) {
  env->Emitent();
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    state.ResumeTiming();
    env->Exec(ServerSideLoop());
  }
  if (env->Count("zelk.clients") + env->Count("zelk.cards") + env->Count("zelk.transactions") !=
      kFullRecords)
    state.SkipWithError("not every record was written");
  state.SetItemsProcessed(state.iterations() * kFullRecords);
}

void BM_CopyFull(benchmark::State& state) {
  const CopyData& rows = Rows(env->Emitent());
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    state.ResumeTiming();
    env->CopyClients(rows);
    env->CopyCardsAndTrns(rows);
  }
  state.SetItemsProcessed(state.iterations() * kFullRecords);
}

void BM_ClientDataRows(benchmark::State& state) {
  LoadFile<TClientDataFactory>(state, RowsBytes(), kClients);
}

void BM_ClientListFile(benchmark::State& state) {
  LoadFile<TClientListFactory>(state, ListBytes(), kClients);
}

void BM_CopyClientRows(benchmark::State& state) {
  const CopyData& rows = Rows(env->Emitent());
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    state.ResumeTiming();
    env->CopyClients(rows);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_ParseFull(benchmark::State& state) {
  env->WriteFile("parse.xml", FullBytes());
  TPackageInfo header;
  for (auto _ : state) {
    XmlDocument document(env->Folder() + "parse.xml");
    TClientForDataFile client(header);
    TCard card(0);
    TTransaction trn(header, 0);
    for (XmlNode node : document.Root().ChildNodes()) {
      if (!node.NameIs("Client")) continue;
      client.ReadFromXml(node);
      for (XmlNode c : FindList(node, "Cards").ChildNodes())
        if (c.NameIs("Card")) card.ReadFromXml(c);
      for (XmlNode t : FindList(node, "TRNs").ChildNodes())
        if (t.NameIs("TRN")) trn.ReadFromXml(t);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFullRecords);
}

BENCHMARK(BM_ClientDataFull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ServerSideFull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CopyFull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientDataRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientListFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyClientRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseFull)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    Environment environment;
    env = &environment;
    benchmark::RunSpecifiedBenchmarks();
    env = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import_client_data: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
