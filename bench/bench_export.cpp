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
//   build/bin/bench_export [--repeats=N]     (default 9)
//
// Each line pair prints min / median / max of the rate, and the ratio of the subject's speed to
// its reference's per pair of timings. The whole export run against the database is
// bench_export_run.
//
// What makes the figures repeat from one run of the benchmark to the next:
//   - One pass of the work lasts some tens of milliseconds (building) or some tenths of a second
//     (zipping), short enough for a single pause of the process on a busy machine to make a pair.
//     One timing is therefore as many passes as fill about a second, counted once per side after
//     two passes that are not timed; the rate is that of one pass, and the count is printed.
//   - The work of the sides of a pair is interleaved, pass by pass for the build, document by
//     document for the zips, and spread evenly over the same second or two, so that what else the
//     machine does at the time weighs on all sides alike (on this shared machine, the processor
//     itself slows down by a fifth for some tenths of a second now and then, in CPU time as much
//     as in wall time); the side that starts takes turns from pair to pair. Between two documents
//     of one zipper come those of the others, so that it finds its buffers out of the nearest
//     caches, as in the service, where the next document is built between two zips.
//   - The untimed passes leave both sides in the state the service is in from its second emitent
//     on: the allocator has seen a document buffer freed, so it keeps later ones on the heap
//     instead of mapping (and page-faulting) fresh memory for each. The page faults of one pass
//     are printed for each side, so that a side that pays them can be seen to pay them.
//   - The service reads each pending row once, from memory. Passes over the same 100 MB would
//     find them partly in the processor's cache instead, more or less of them depending on what
//     else the machine runs, and the plain copy gains more from that than the build: the
//     rows are put out of every cache level before each pass of either side.
//   - Every pass of a zipper writes into an empty folder, made and removed outside the timing;
//     nothing is flushed to disk, as the delivery flushes nothing. The documents the stock tool
//     reads are flushed once before any timing, so that their writeback does not fall into one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kCanEvict = true;
constexpr std::uintptr_t kLine = 64;  // the smallest cache line of the family

bool HasClflushopt() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_CLFLUSHOPT);
}

// The unordered flush is four times as fast as the plain one over 100 MB.
__attribute__((target("clflushopt"))) void FlushUnordered(std::uintptr_t from, std::uintptr_t to) {
  for (std::uintptr_t a = from; a < to; a += kLine) _mm_clflushopt(reinterpret_cast<void*>(a));
}
void Flush(std::uintptr_t from, std::uintptr_t to) {
  for (std::uintptr_t a = from; a < to; a += kLine) _mm_clflush(reinterpret_cast<const void*>(a));
}

void Evict(const void* p, std::size_t n) {
  static const bool unordered = HasClflushopt();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  (unordered ? FlushUnordered : Flush)(begin & ~(kLine - 1), begin + n);
}
void EvictionDone() {
  _mm_mfence();
}
#else
constexpr bool kCanEvict = false;

void Evict(const void*, std::size_t) {}
void EvictionDone() {}
#endif

// Puts the pending rows, and the arrays that hold them, out of every cache level.
void EvictRows() {
  const PendingRows& r = Rows();
  for (const auto& c : r.clients) Evict(c.data(), c.size());
  Evict(r.clients.data(), r.clients.size() * sizeof r.clients.front());
  for (const auto& t : r.trns) Evict(t.second.data(), t.second.size());
  Evict(r.trns.data(), r.trns.size() * sizeof r.trns.front());
  EvictionDone();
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

// zlib's raw deflate at level 6 of one document, the output written to a file of its own. The
// buffer is only ever grown, from one document to the next.
void DeflateToDisk(const std::string& doc, const std::string& name,
                   std::vector<unsigned char>& buffer) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  buffer.resize(std::max<std::size_t>(buffer.size(), deflateBound(&z, doc.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(doc.data()));
  z.avail_in = static_cast<uInt>(doc.size());
  z.next_out = buffer.data();
  z.avail_out = static_cast<uInt>(buffer.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t size = buffer.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, buffer.data(), size) != static_cast<ssize_t>(size) || ::close(fd))
    throw std::runtime_error("cannot write " + name);
}

std::string DocumentName(std::size_t i) {
  return "ZelkWebExport_00012010001_" + std::to_string(i);
}

// The stock tool on one document as a file: zip -q -j -6 -P password archive file.
void ZipTool(const std::string& file, const std::string& archive, const std::string& password) {
  std::vector<std::string> argv = {"zip", "-q", "-j", "-6", "-P", password, archive, file};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "zip", nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot run zip (install it: scripts/setup)");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("zip failed on " + file);
}

std::size_t FolderBytes(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path());
  return n;
}

// Writes Bytes to a new file and waits until they are on disk.
void WriteDurably(const std::string& name, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok =
      fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = fd >= 0 && ::fsync(fd) == 0 && ok;
  if (fd < 0 || ::close(fd) != 0 || !ok) throw std::runtime_error("cannot write " + name);
}

// Minor page faults of this process and of the children it has waited for.
long PageFaults() {
  long n = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    if (::getrusage(who, &u) == 0) n += u.ru_minflt;
  }
  return n;
}

// One side of a pair. A pass of its work is made of steps (the documents of a run, for the zips),
// timed one by one so that the steps of the sides can be interleaved. Before each pass an untimed
// step puts the machine in the state every pass starts from, and after it one clears up.
class Side {
 public:
  explicit Side(
      int steps, std::function<void(int step)> work, std::function<void()> before = [] {},
      std::function<void()> after = [] {})
      : steps_(steps),
        work_(std::move(work)),
        before_(std::move(before)),
        after_(std::move(after)) {}

  // Two untimed passes, the first to settle caches and the allocator, the second to count the
  // passes that fill one timing of at least Seconds.
  void Calibrate(double seconds) {
    for (int i = 0; i < 2 * steps_; ++i) {
      if (i == steps_) Restart();
      Step();
    }
    passes_ = std::max(1, static_cast<int>(std::ceil(seconds / std::max(seconds_, 1e-6))));
    Restart();
  }

  // The next step of the timing under way.
  void Step() {
    const int step = done_ % steps_;
    if (step == 0) before_();
    const long faults = PageFaults();
    seconds_ += bench::Seconds([&] { work_(step); });
    faults_ += PageFaults() - faults;
    ++done_;
    if (step == steps_ - 1) after_();
  }

  bool Done() const { return done_ >= passes_ * steps_; }
  // How far the timing under way has come, 0 to 1.
  double Share() const { return static_cast<double>(done_) / (passes_ * steps_); }

  // Ends the timing under way: the seconds of one pass on average.
  double EndTiming() {
    const double perPass = seconds_ / passes_;
    faultsPerPass_.push_back(static_cast<double>(faults_) / passes_);
    Restart();
    return perPass;
  }

  int Passes() const { return passes_; }
  // Median page faults of one pass over the timings.
  double Faults() const { return bench::SpreadOf(faultsPerPass_).median; }

 private:
  void Restart() {
    seconds_ = 0;
    faults_ = 0;
    done_ = 0;
  }

  int steps_;
  std::function<void(int)> work_;
  std::function<void()> before_, after_;
  int passes_ = 1;
  double seconds_ = 0;
  long faults_ = 0;
  int done_ = 0;
  std::vector<double> faultsPerPass_;
};

// One timing of each side, their steps interleaved so that each side's work is spread evenly over
// the same stretch of time: a change in what else the machine does meets all sides alike. The side
// furthest behind goes next; of sides equally far, the one whose turn it is this round (so that
// over the rounds each side is first in turn). Returns the seconds of one pass of each.
std::vector<double> TimeTogether(const std::vector<Side*>& sides, int round) {
  const std::size_t n = sides.size();
  for (;;) {
    Side* next = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      Side* s = sides[(static_cast<std::size_t>(round) + k) % n];
      if (!s->Done() && (!next || s->Share() < next->Share())) next = s;
    }
    if (!next) break;
    next->Step();
  }
  std::vector<double> perPass;
  for (Side* s : sides) perPass.push_back(s->EndTiming());
  return perPass;
}

// One timing of each side lasts at least this long: a second for the build, two for the zips,
// whose stock tool starts a process a document, at a cost that varies from one start to the next.
constexpr double kBuildTimingSeconds = 1.0;
constexpr double kZipTimingSeconds = 2.0;

void PrintPasses(const Side& subject, const Side& reference) {
  std::printf(
      "  passes in one timing: subject %d, reference %d; page faults a pass: subject %.0f, "
      "reference %.0f\n",
      subject.Passes(), reference.Passes(), subject.Faults(), reference.Faults());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int repeats = bench::RepeatsFrom(argc, argv, 9);
    const double rowsMB = static_cast<double>(Rows().bytes) / 1e6;

    Side building(
        1, [](int) { sink = sink + BuildDocuments(); }, EvictRows);
    Side copying(
        1, [](int) { sink = sink + PlainCopy(); }, EvictRows);
    building.Calibrate(kBuildTimingSeconds);
    copying.Calibrate(kBuildTimingSeconds);
    bench::Pair build("build RequestData documents", "plain copy into documents");
    for (int i = 0; i < repeats; ++i) {
      const auto t = TimeTogether({&building, &copying}, i);
      build.Subject(t[0]);
      build.Reference(t[1]);
    }
    build.Print(rowsMB, "MB of rows");
    PrintPasses(building, copying);
    std::printf("  the rows put out of the caches before each pass: %s\n",
                kCanEvict ? "yes" : "no");

    const auto& docs = Documents();
    std::size_t docBytes = 0;
    for (const auto& d : docs) docBytes += d.size();
    Folder dir;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      files.push_back((dir.path() / (DocumentName(i) + ".xml")).string());
      WriteDurably(files.back(), docs[i]);
    }
    const std::string password = zelk::XorScramble1("ZelkWebData");
    // Each side writes into an empty folder of its own, made before a pass and removed after it;
    // the size of what the last pass wrote is kept for the summary. As in the delivery, one
    // zipper zips all the documents of a run.
    const fs::path zipOut = dir.path() / "zip", zlibOut = dir.path() / "zlib",
                   toolOut = dir.path() / "tool";
    std::size_t zipped = 0, deflated = 0, toolZipped = 0;
    const auto archive = [](const fs::path& d, int i) {
      return (d / (DocumentName(i) + ".zip")).string();
    };
    std::optional<zelk::TDocumentZipper> zipper;
    std::vector<unsigned char> deflateBuffer;
    Side zipping(
        static_cast<int>(docs.size()),
        [&](int i) {
          zipper->Zip(docs[i], DocumentName(i) + ".xml", archive(zipOut, i), password);
        },
        [&] {
          fs::create_directories(zipOut);
          zipper.emplace();
        },
        [&] {
          zipper.reset();
          zipped = FolderBytes(zipOut);
          fs::remove_all(zipOut);
        });
    Side deflating(
        static_cast<int>(docs.size()),
        [&](int i) {
          DeflateToDisk(docs[i], (zlibOut / (std::to_string(i) + ".deflate")).string(),
                        deflateBuffer);
        },
        [&] {
          fs::create_directories(zlibOut);
          deflateBuffer = {};
        },
        [&] {
          deflated = FolderBytes(zlibOut);
          fs::remove_all(zlibOut);
        });
    Side stockZip(
        static_cast<int>(docs.size()),
        [&](int i) { ZipTool(files[i], archive(toolOut, i), password); },
        [&] { fs::create_directories(toolOut); },
        [&] {
          toolZipped = FolderBytes(toolOut);
          fs::remove_all(toolOut);
        });
    for (Side* s : {&zipping, &deflating, &stockZip}) s->Calibrate(kZipTimingSeconds);

    const char* const subject = "zip documents from memory (libzip)";
    bench::Pair zlib(subject, "zlib raw deflate 6 to disk");
    bench::Pair tool(subject, "zip -6 -P, one process a document");
    for (int i = 0; i < repeats; ++i) {
      // The three take turns at running first, so that none always meets a warm or cold cache.
      const auto t = TimeTogether({&zipping, &deflating, &stockZip}, i);
      zlib.Subject(t[0]);
      zlib.Reference(t[1]);
      tool.Subject(t[0]);
      tool.Reference(t[2]);
    }
    const double docMB = static_cast<double>(docBytes) / 1e6;
    zlib.Print(docMB, "MB of documents");
    PrintPasses(zipping, deflating);
    tool.Print(docMB, "MB of documents");
    PrintPasses(zipping, stockZip);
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
