// Building and zipping the RequestData documents of an emitent with 100 MB of pending rows.
//
//   BM_BuildDocuments   the rows (UTF-8, as the database hands them over) through the document
//                       builder: Windows-1251 conversion, transaction groups, split at 1.5 MB
//   BM_PlainCopy        the same rows copied into documents of the same size, nothing else: the
//                       yardstick building must stay within 2x of
//   BM_ZipFiles         documents zipped as the e-mail delivery does (deflate 6, PKWARE
//                       encryption, archive written to disk)
//   BM_ZlibDeflate6     zlib's own deflate of the same bytes at level 6
//
// Throughput is the "bytes_per_second" column (of the rows' UTF-8 bytes for the first two, of the
// document bytes for the last two).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "export/requestdoc.h"

namespace {

using zelk::TRequestDataDocument;

constexpr std::size_t kPendingBytes = 100u << 20;

struct PendingRows {
  std::vector<std::string> clients;
  std::vector<std::pair<int, std::string>> trns;  // client type, fragment
  std::size_t bytes = 0;
};

// Client rows with Russian names and transaction rows as the reference database writes them; one
// row in fifty carries Russian text too.
const PendingRows& Rows() {
  static const PendingRows rows = [] {
    PendingRows r;
    for (int i = 0; i < 2000; ++i) {
      r.clients.push_back("<Client ClientWebID=\"" + std::to_string(i + 1) + "\" ID=\"" +
                          std::to_string(100000 + i) + "\" Type=\"" + std::to_string(1 + i % 3) +
                          "\" Name=\"ООО «Ромашка» №" + std::to_string(i) + "\" EMail=\"office" +
                          std::to_string(i) + "@romashka.test\" Phone=\"\"/>");
      r.bytes += r.clients.back().size();
    }
    for (int i = 0; r.bytes < kPendingBytes; ++i) {
      std::string row = "<TRN Trn_GUID=\"9b2f0c1e-" + std::to_string(1000000 + i) +
                        "\" ClientID=\"" + std::to_string(100000 + i % 2000) +
                        "\" Card_Number=\"78000000000" + std::to_string(10000 + i % 90000) +
                        "\" Date_Of=\"31-01-2024 08:15:00\" POSID=\"501\" ServiceID=\"1\" "
                        "Amount=\"40,00\" Cost_Client=\"2080,00\"";
      if (i % 50 == 0) row += " Comment=\"Заправка АИ-95, чек №" + std::to_string(i) + "\"";
      row += "/>";
      r.bytes += row.size();
      r.trns.emplace_back(1 + (i / 700) % 3, std::move(row));
    }
    return r;
  }();
  return rows;
}

void BM_BuildDocuments(benchmark::State& state) {
  const PendingRows& rows = Rows();
  std::size_t documents = 0, out = 0;
  for (auto _ : state) {
    TRequestDataDocument doc([&](std::string& d) {
      ++documents;
      out += d.size();
      benchmark::DoNotOptimize(d.data());
    });
    doc.BeginClientList();
    for (const auto& c : rows.clients) doc.AddClient(c);
    doc.BeginTrns();
    for (const auto& [type, t] : rows.trns) doc.AddTrn(type, t);
    doc.EndTrns();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.bytes));
  state.counters["documents"] = static_cast<double>(documents) / state.iterations();
  state.counters["out_MB"] = static_cast<double>(out) / state.iterations() / (1 << 20);
}
BENCHMARK(BM_BuildDocuments)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainCopy(benchmark::State& state) {
  const PendingRows& rows = Rows();
  std::size_t documents = 0;
  for (auto _ : state) {
    std::string doc;
    doc.reserve(zelk::kRequestDataLimit + (64 << 10));
    auto append = [&](const std::string& row) {
      doc.append(row);
      if (doc.size() >= zelk::kRequestDataLimit) {
        benchmark::DoNotOptimize(doc.data());
        ++documents;
        doc.clear();
      }
    };
    for (const auto& c : rows.clients) doc.append(c);
    for (const auto& t : rows.trns) append(t.second);
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.bytes));
  state.counters["documents"] = static_cast<double>(documents) / state.iterations();
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The built documents, closed as the delivery closes them.
const std::vector<std::string>& Documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> d;
    TRequestDataDocument doc([&](std::string& s) { d.push_back(s + "</RequestData>"); });
    doc.BeginClientList();
    for (const auto& c : Rows().clients) doc.AddClient(c);
    doc.BeginTrns();
    for (const auto& [type, t] : Rows().trns) doc.AddTrn(type, t);
    doc.EndTrns();
    return d;
  }();
  return docs;
}

std::size_t TotalSize(const std::vector<std::string>& docs) {
  std::size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

void BM_ZipFiles(benchmark::State& state) {
  namespace fs = std::filesystem;
  const auto& docs = Documents();
  std::string pattern = (fs::temp_directory_path() / "zelk-bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    files.push_back((dir / ("ZelkWebExport_00012010001_" + std::to_string(i) + ".xml")).string());
    std::ofstream(files.back(), std::ios::binary) << docs[i];
  }
  const std::string password = zelk::XorScramble1("ZelkWebData");
  const fs::path out = dir / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    for (const auto& f : files) {
      std::string archive;
      if (!zelk::ZipFiles({f}, out.string(), password, &archive)) state.SkipWithError("zip failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(docs)));
  std::size_t zipped = 0;
  for (const auto& e : fs::directory_iterator(out)) zipped += fs::file_size(e.path());
  state.counters["ratio"] = static_cast<double>(TotalSize(docs)) / static_cast<double>(zipped);
  fs::remove_all(dir);
}
BENCHMARK(BM_ZipFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZlibDeflate6(benchmark::State& state) {
  const auto& docs = Documents();
  std::vector<unsigned char> buffer;
  std::size_t zipped = 0;
  for (auto _ : state) {
    zipped = 0;
    for (const auto& d : docs) {
      uLongf size = compressBound(d.size());
      buffer.resize(size);
      if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(d.data()), d.size(), 6) !=
          Z_OK)
        state.SkipWithError("deflate failed");
      zipped += size;
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(docs)));
  state.counters["ratio"] = static_cast<double>(TotalSize(docs)) / static_cast<double>(zipped);
}
BENCHMARK(BM_ZlibDeflate6)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
