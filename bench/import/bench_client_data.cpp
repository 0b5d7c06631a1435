// Loading client data files of 10,000 clients into the reference web database, next to the same
// rows loaded by COPY into the same table.
//
//   BM_ClientDataFile   a "ClientData" file: header, then one transaction per client with its
//                       CLIENTDATA_UPDATE call, then set_lAST_UPDATE (what the service runs)
//   BM_ClientListFile   a "ClientList" file: header, then the 10,000 clientlist_update calls in
//                       one transaction
//   BM_CopyClients      the same 10,000 client rows by COPY into zelk.clients: the yardstick
//   BM_ParseClientData  the client data file read and every client record filled, no database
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

#include "import/uDataFiles.h"
#include "import/uProcessorsDataFiles.h"
#include "import/udmConnection.h"
#include "support/pgtest.h"

namespace {

using namespace zelk;

constexpr int kClients = 10000;
constexpr int kEmitent = 7;
constexpr int kFilial = 1;

std::string Name(int i) {
  return "ООО «Ромашка» №" + std::to_string(i);
}

std::string Document(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " EmitentID=\"" +
         std::to_string(kEmitent) + "\" FilialNum=\"" + std::to_string(kFilial) +
         "\" VersionUtils=\"3.1\">\n" + body + "</" + root + ">\n";
}

std::string ClientAttributes(int i) {
  return "ID=\"" + std::to_string(100000 + i) + "\" Type=\"" + std::to_string(1 + i % 4) +
         "\" Name=\"" + Name(i) + "\" RptName=\"Ромашка " + std::to_string(i) +
         "\" EMail=\"office" + std::to_string(i) + "@romashka.test\" Phone=\"+7 495 555-" +
         std::to_string(1000 + i % 9000) +
         "\" InBL=\"0\" SLALFlag=\"0\" SLINFlag=\"1\" MLALFlag=\"0\" MLINFlag=\"1\"";
}

const std::string& ClientDataBytes() {
  static const std::string bytes = [] {
    std::string body;
    for (int i = 0; i < kClients; ++i) body += "  <Client " + ClientAttributes(i) + "/>\n";
    return Document("ClientData", body);
  }();
  return bytes;
}

const std::string& ClientListBytes() {
  static const std::string bytes = [] {
    std::string body;
    for (int i = 0; i < kClients; ++i)
      body += "  <Client " + ClientAttributes(i) + " MaxCrdNum=\"3\" TrnCount=\"10\"/>\n";
    return Document("ClientList", body);
  }();
  return bytes;
}

// The rows the client data file writes, in COPY's text format.
const std::string& CopyRows(long long emitentWebId) {
  static std::string rows;
  if (rows.empty()) {
    for (int i = 0; i < kClients; ++i) {
      rows += std::to_string(emitentWebId) + "\t" + std::to_string(100000 + i) + "\t" +
              std::to_string(1 + i % 4) + "\t" + std::to_string(kFilial) + "\t" + Name(i) +
              "\toffice" + std::to_string(i) + "@romashka.test\t+7 495 555-" +
              std::to_string(1000 + i % 9000) + "\t0\t0\t1\t0\t1\tРомашка " + std::to_string(i) +
              "\n";
    }
  }
  return rows;
}

// A database of the benchmark's own with the service's modules on it.
class Environment {
 public:
  Environment() : db_() {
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

  // Empties what the loads write, so that every iteration inserts.
  void Reset() {
    Exec("TRUNCATE zelk.clients, zelk_test.call_log");
    Exec("VACUUM ANALYZE zelk.clients");
  }

  void Copy(const std::string& rows) {
    PGresult* start = PQexec(admin_,
                             "COPY zelk.clients (emitent_id_web, zelk_id, client_type, filial_num, "
                             "name, email, phone, inbl, sl_al_debtor_sign, sl_in_debtor_sign, "
                             "ml_al_debtor_sign, ml_in_debtor_sign, name_for_report) FROM STDIN");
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

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
    return name;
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
void LoadFile(benchmark::State& state, const std::string& bytes, const char* table_check) {
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    env->WriteFile("data.xml", bytes);
    TProcessor processor(env->Folder(), "data.xml");
    state.ResumeTiming();
    processor.Execute();
  }
  if (env->Scalar(table_check) != std::to_string(kClients))
    state.SkipWithError("the clients were not all written");
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_ClientDataFile(benchmark::State& state) {
  LoadFile<TClientDataFactory>(state, ClientDataBytes(), "SELECT count(*) FROM zelk.clients");
}

void BM_ClientListFile(benchmark::State& state) {
  LoadFile<TClientListFactory>(state, ClientListBytes(), "SELECT count(*) FROM zelk.clients");
}

void BM_CopyClients(benchmark::State& state) {
  // The emitent as the client data file leaves it.
  env->WriteFile("data.xml", Document("ClientData", ""));
  TClientDataFactory(env->Folder(), "data.xml").Execute();
  const std::string& rows =
      CopyRows(std::stoll(env->Scalar("SELECT emitent_id_web FROM zelk.emitents")));
  for (auto _ : state) {
    state.PauseTiming();
    env->Reset();
    state.ResumeTiming();
    env->Copy(rows);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void BM_ParseClientData(benchmark::State& state) {
  env->WriteFile("parse.xml", ClientDataBytes());
  TPackageInfo header;
  for (auto _ : state) {
    XmlDocument document(env->Folder() + "parse.xml");
    TClientForDataFile client(header);
    for (XmlNode node : document.Root().ChildNodes()) {
      if (!node.NameIs("Client")) continue;
      client.ReadFromXml(node);
      benchmark::DoNotOptimize(client.ID);
    }
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

BENCHMARK(BM_ClientDataFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ClientListFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CopyClients)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ParseClientData)->Unit(benchmark::kMillisecond);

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
