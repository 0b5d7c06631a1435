/*
 * Helpers for the package tests: writing and reading files, building package names and password
 * zips (through libzip, or by running the zip program), order files, a log sink, and fake
 * processors that record into a FakeDb. PackageTest ties them together, and MakeManager builds a
 * package manager over its own import folder from setup, with the fake processors, the test
 * password and a download-order callback that counts its queries and fails for unknown emitent and
 * filial pairs.
 */
#include "package_fixture.h"

#include "base/codepage/codepage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "import/uParamsStorage.h"

extern char** environ;

namespace zelk::test {

std::string TestPassword() {
  // The password comes from PackagePassword, so the test packages are encrypted exactly as the
  // manager expects.
  return PackagePassword("Пакет OC");
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open or write is raised as an error rather than leaving a partial fixture behind.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing folder yield an empty list instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string PackageName(int Emitent, int Filial, const std::string& Stamp,
                        const std::string& Middle) {
  char head[16];
  // The emitent is zero-padded to five digits and the filial to two. For example, 12 and 1 give
  // "0001201", and the name becomes kPackagePrefix + "0001201" + "00000" + "20240101120000000" +
  // ".zip".
  std::snprintf(head, sizeof head, "%05d%02d", Emitent, Filial);
  return std::string(kPackagePrefix) + head + Middle + Stamp + ".zip";
}

void MakeZip(const fs::path& zip, const std::vector<ZipEntry>& entries,
             const std::string& Password) {
  int error = 0;
  // ZIP_TRUNCATE lets a test rebuild an existing zip from scratch.
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    // libzip takes over a buffer only when it is not empty: an empty entry gets no buffer at all,
    // or the copy would leak.
    void* copy = nullptr;
    if (!e.data.empty()) {
      copy = std::malloc(e.data.size());
      std::memcpy(copy, e.data.data(), e.data.size());
    }
    // The last argument tells libzip to free the copy itself, which is done only when a buffer was
    // actually allocated.
    zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), copy != nullptr);
    const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The source was never added, so it is freed here, and the archive is discarded without
      // being written.
      zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("zip_file_add failed for " + e.name);
    }
    if (!Password.empty()) {
      // Each entry is encrypted separately with traditional PKWARE encryption under the same
      // password.
      zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                              Password.c_str());
    }
    if (e.link) {
      // Unix external attributes keep the file mode in the upper 16 bits, so S_IFLNK | 0777 marks
      // the entry as a symbolic link whose stored data is the link target.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(za) != 0) {
    // When zip_close fails, the archive is still open, so it is discarded to release it.
    zip_discard(za);
    throw std::runtime_error("zip_close failed");
  }
}

void MakeZipWithTool(const fs::path& zip, const std::vector<ZipEntry>& entries,
                     const std::string& Password) {
  TempDir staging;
  // The entry names are passed relative to the staging folder, so each file lands at the top of
  // the archive.
  std::vector<std::string> argv = {"zip", "-q", "-P", Password, zip.string()};
  for (const ZipEntry& e : entries) {
    WriteFile(staging.path() / e.name, e.data);
    argv.push_back(e.name);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in the staging folder, so the relative names resolve there.
  posix_spawn_file_actions_addchdir_np(&actions, staging.path().c_str());
  // The child's standard input comes from /dev/null, so the zip program never waits for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "zip", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run zip");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A spawn that runs but then exits abnormally or with a non-zero status is also raised as an
  // error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("zip failed");
}

std::string OrderFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& Kinds) {
  // The kinds and files appear in the given order, one element per line with CRLF line ends. For
  // example, {{"ClientList", {"a.xml"}}} gives an OrderList holding <ClientList> with one
  // <File>a.xml</File>.
  std::string xml = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<OrderList>\r\n";
  for (const auto& [kind, files] : Kinds) {
    xml += "  <" + kind + ">\r\n";
    for (const auto& file : files) xml += "    <File>" + file + "</File>\r\n";
    xml += "  </" + kind + ">\r\n";
  }
  // Names outside ASCII are written as the centres write them, in Windows-1251.
  return cp::Utf8ToCp1251(xml + "</OrderList>\r\n", cp::Unmappable::Fail);
}

std::vector<ZipEntry> PackageEntries(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& Kinds) {
  // The order file comes first, then one entry per listed file in order, each containing "data of
  // " followed by its name, so the committed data shows which file was read.
  std::vector<ZipEntry> entries = {{kOrderFileName, OrderFile(Kinds)}};
  for (const auto& kind : Kinds) {
    for (const auto& file : kind.second) entries.push_back({file, "data of " + file});
  }
  return entries;
}

std::vector<std::string> LogSink::Texts(bool AlwaysOnly) const {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    // With AlwaysOnly set, lines logged without the always flag are skipped.
    if (!AlwaysOnly || line.always) texts.push_back(line.text);
  }
  return texts;
}

bool LogSink::Has(const std::string& text) const {
  for (const auto& line : lines) {
    // The texts are compared whole, not searched for a substring.
    if (line.text == text) return true;
  }
  return false;
}

namespace {

// Behaves towards the package as a real processor does: reads its file when executed, fails as
// told, and deletes its file when released.
class FakeProcessor : public IDataFileProcessor {
 public:
  // The folder is concatenated directly with the file name, so it must end with a separator;
  // Import() supplies one.
  FakeProcessor(FakeDb& db, std::string kind, std::string folder, std::string file, TLogEvent onLog)
      : db_(db),
        kind_(std::move(kind)),
        folder_(std::move(folder)),
        file_(std::move(file)),
        onLog_(std::move(onLog)) {}
  // Releasing the processor deletes its data file, just as a real processor does after it is done.
  ~FakeProcessor() override { ::unlink((folder_ + file_).c_str()); }

  std::string DataFileName() const override { return file_; }

  void Execute() override {
    // The attempt is recorded before any check, so failed and missing files also appear in
    // executed.
    db_.executed.push_back(kind_ + ":" + file_);
    if (!fs::exists(folder_ + file_)) {
      throw std::runtime_error("File " + folder_ + file_ + " not found ");
    }
    const std::string data = ReadFile(folder_ + file_);
    // The file is read first and then refused, so failing data is never committed.
    if (db_.failing.count(file_) != 0) throw std::runtime_error("Bad data in " + file_);
    db_.committed.push_back(data);
    // Every execution adds the same timings, so the totals grow with the number of files
    // processed.
    for (const auto& [key, ms] : db_.timings) TimeCounter.Add(key, ms);
    if (onLog_) onLog_("Executed " + file_, false);
  }

 private:
  FakeDb& db_;
  std::string kind_, folder_, file_;
  TLogEvent onLog_;
};

}  // namespace

TProcessorRegistry FakeProcessors(FakeDb& Db) {
  TProcessorRegistry registry;
  // Registers all four kinds. Each factory captures Db by reference, so the registry must not
  // outlive it; kind points at a string literal, which stays valid.
  for (const char* kind : {"ClientListConfirm", "ClientList", "InfoData", "ClientData"}) {
    registry.Register(kind, [&Db, kind](const std::string& Folder, const std::string& FileName,
                                        const TLogEvent& OnLog) {
      return std::make_unique<FakeProcessor>(Db, kind, Folder, FileName, OnLog);
    });
  }
  return registry;
}

void RunPass(TPackageManager& Manager) {
  Manager.RestoreFromTemp();
  Manager.Scan();
  // Scans again after each processed package, so packages that appear during the pass are also
  // picked up. The guard stops the pass after 100 iterations, and the assertion then returns from
  // RunPass.
  for (int guard = 0; Manager.ProcessNext(); ++guard) {
    ASSERT_LT(guard, 100) << "the pass does not end";
    Manager.Scan();
  }
}

PackageTest::PackageTest() {
  setup.Password = TestPassword();
  setup.Processors = FakeProcessors(db);
  // Each query is counted, and a pair missing from orders raises an error like a failing database
  // call.
  setup.GetDownloadOrder = [this](std::int32_t emitent, std::int32_t filial) {
    ++orderQueries;
    const auto it = orders.find({emitent, filial});
    if (it == orders.end()) throw std::runtime_error("ORA-06550: no download order");
    return it->second;
  };
}

std::string PackageTest::WhereIs(const std::string& name) const {
  std::vector<std::string> places;
  if (fs::exists(InImport(name))) places.push_back("import");
  if (fs::exists(InTemp(name))) places.push_back("Temp");
  if (fs::exists(InBack(name))) places.push_back("Back");
  // An empty string means the zip is in none of the three places.
  if (places.empty()) return "";
  return places.size() == 1 ? places[0] : "several";
}

std::vector<std::string> PackageTest::ExtractionFolders() const {
  std::vector<std::string> found;
  for (const auto& name : Names(ImportPath())) {
    // Extraction folders are recognised by their "$Temp_" name prefix.
    if (name.rfind("$Temp_", 0) == 0) found.push_back(name);
  }
  return found;
}

std::string PackageTest::AddPackage(int Emitent, int Filial, const std::vector<ZipEntry>& Entries,
                                    const std::string& Stamp, const std::string& Middle) {
  const std::string name = PackageName(Emitent, Filial, Stamp, Middle);
  // The zip is encrypted with setup.Password as it is at this moment, so a test can change that
  // password first to build packages the manager cannot open.
  MakeZip(InImport(name), Entries, setup.Password);
  return name;
}

std::unique_ptr<TPackageManager> PackageTest::MakeManager() {
  auto manager = std::make_unique<TPackageManager>(Import(), setup);
  // Every manager line goes into the log sink, which keeps the always flag for each line.
  manager->OnLog = log.Target();
  return manager;
}

}  // namespace zelk::test
