// The export's building and zipping, each beside its reference measured in the same run:
//
//   build    the RequestData documents of an emitent with 100 MB of pending rows (UTF-8, as the
//            database hands them over): Windows-1251 conversion, transaction groups, split at
//            1.5 MB; reference: the same rows copied into documents of the same size, nothing else
//   zip      the documents zipped as the e-mail delivery does: straight from memory, deflate 6
//            by zlib in one pass, the archive and its PKWARE encryption by libzip, one archive a
//            document written to disk; two references, each
//            timed beside it: zlib's own raw deflate at level 6 of the same bytes written to disk,
//            and the stock `zip -6 -P` making the same archives from the documents as files (one
//            process a document, as the delivery makes one archive a document)
//
//   build/bin/bench_export [--repeats=N]     (default 5)
//
// Each line pair prints min / median / max of the rate, and the ratio of the subject's speed to
// its reference's per pair of runs. The sides of a pair take turns at running first. The whole
// export run against the database is bench_export_run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "export/requestdoc.h"
#include "support/ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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

// Keeps the optimiser from dropping work whose result nobody reads.
volatile std::size_t sink = 0;

std::size_t BuildDocuments() {
  std::size_t out = 0;
  TRequestDataDocument doc([&](std::string& d) { out += d.size(); });
  doc.BeginClientList();
  for (const auto& c : Rows().clients) doc.AddClient(c);
  doc.BeginTrns();
  for (const auto& [type, t] : Rows().trns) doc.AddTrn(type, t);
  doc.EndTrns();
  return out;
}

std::size_t PlainCopy() {
  std::size_t out = 0;
  std::string doc;
  doc.reserve(zelk::kRequestDataLimit + (64 << 10));
  auto append = [&](const std::string& row) {
    doc.append(row);
    if (doc.size() >= zelk::kRequestDataLimit) {
      out += doc.size();
      doc.clear();
    }
  };
  for (const auto& c : Rows().clients) doc.append(c);
  for (const auto& t : Rows().trns) append(t.second);
  return out + doc.size();
}

// A folder of its own, removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zelk-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// zlib's raw deflate at level 6 of each document, the output written to a file of its own.
void DeflateToDisk(const std::vector<std::string>& docs, const fs::path& out) {
  std::vector<unsigned char> buffer;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string& d = docs[i];
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
    buffer.resize(deflateBound(&z, d.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    z.avail_in = static_cast<uInt>(d.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t size = buffer.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    const std::string name = (out / (std::to_string(i) + ".deflate")).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, buffer.data(), size) != static_cast<ssize_t>(size) || ::close(fd))
      throw std::runtime_error("cannot write " + name);
  }
}

std::string DocumentName(std::size_t i) {
  return "ZelkWebExport_00012010001_" + std::to_string(i);
}

// As the delivery does it: each document zipped from memory into an archive of its own, by the
// one zipper of the run.
void ZipDocuments(const std::vector<std::string>& docs, const fs::path& out,
                  const std::string& password) {
  zelk::TDocumentZipper zipper;
  for (std::size_t i = 0; i < docs.size(); ++i)
    zipper.Zip(docs[i], DocumentName(i) + ".xml", (out / (DocumentName(i) + ".zip")).string(),
               password);
}

// The stock tool on the same documents, one archive a document: zip -q -j -6 -P password.
void ZipTool(const std::vector<std::string>& files, const fs::path& out,
             const std::string& password) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string archive = (out / (DocumentName(i) + ".zip")).string();
    std::vector<std::string> argv = {"zip", "-q", "-j", "-6", "-P", password, archive, files[i]};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zip", nullptr, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot run zip (install it: scripts/setup)");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("zip failed on " + files[i]);
  }
}

std::size_t FolderBytes(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int repeats = bench::RepeatsFrom(argc, argv, 5);
    const double rowsMB = static_cast<double>(Rows().bytes) / 1e6;

    bench::Pair build("build RequestData documents", "plain copy into documents");
    for (int i = 0; i < repeats; ++i) {
      double ours = 0, plain = 0;
      bench::InTurn(i, {[&] { ours = bench::Seconds([] { sink = sink + BuildDocuments(); }); },
                        [&] { plain = bench::Seconds([] { sink = sink + PlainCopy(); }); }});
      build.Subject(ours);
      build.Reference(plain);
    }
    build.Print(rowsMB, "MB of rows");

    const auto& docs = Documents();
    std::size_t docBytes = 0;
    for (const auto& d : docs) docBytes += d.size();
    Folder dir;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      files.push_back(
          (dir.path() / ("ZelkWebExport_00012010001_" + std::to_string(i) + ".xml")).string());
      std::ofstream(files.back(), std::ios::binary) << docs[i];
    }
    const std::string password = zelk::XorScramble1("ZelkWebData");
    const char* const subject = "zip documents from memory (libzip)";
    bench::Pair zlib(subject, "zlib raw deflate 6 to disk");
    bench::Pair tool(subject, "zip -6 -P, one process a document");
    std::size_t zipped = 0, deflated = 0, toolZipped = 0;
    for (int i = 0; i < repeats; ++i) {
      const fs::path zipOut = dir.path() / ("zip" + std::to_string(i));
      const fs::path zlibOut = dir.path() / ("zlib" + std::to_string(i));
      const fs::path toolOut = dir.path() / ("tool" + std::to_string(i));
      for (const auto& d : {zipOut, zlibOut, toolOut}) fs::create_directories(d);
      // The three take turns at running first, so that none always meets a warm or cold cache.
      double ours = 0, theirs = 0, stock = 0;
      const std::function<void()> runs[] = {
          [&] { ours = bench::Seconds([&] { ZipDocuments(docs, zipOut, password); }); },
          [&] { theirs = bench::Seconds([&] { DeflateToDisk(docs, zlibOut); }); },
          [&] { stock = bench::Seconds([&] { ZipTool(files, toolOut, password); }); },
      };
      for (int k = 0; k < 3; ++k) runs[(i + k) % 3]();
      zlib.Subject(ours);
      zlib.Reference(theirs);
      tool.Subject(ours);
      tool.Reference(stock);
      zipped = FolderBytes(zipOut);
      deflated = FolderBytes(zlibOut);
      toolZipped = FolderBytes(toolOut);
      for (const auto& d : {zipOut, zlibOut, toolOut}) fs::remove_all(d);
    }
    const double docMB = static_cast<double>(docBytes) / 1e6;
    zlib.Print(docMB, "MB of documents");
    tool.Print(docMB, "MB of documents");
    std::printf(
        "  %zu documents, %.1f MB; compressed to %.2f MB by libzip, %.2f MB by zlib, %.2f MB by "
        "zip\n",
        docs.size(), docBytes / 1e6, zipped / 1e6, deflated / 1e6, toolZipped / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_export: %s\n", e.what());
    return 1;
  }
  return 0;
}
