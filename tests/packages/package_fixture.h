// Shared pieces of the package tests: an import folder of its own per test, real password zips
// (libzip and the zip program), a log that keeps every line, and data-file processors that record
// what they were given instead of writing to a database.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "import/uPackageManager.h"

namespace zelk::test {

namespace fs = std::filesystem;

// The password of the test packages (the Windows-1251 mail subject, scrambled).
std::string TestPassword();

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);
// The names in a folder (none when it does not exist), sorted.
std::vector<std::string> Names(const fs::path& folder);

// "ZelkOCClientList_" + emitent (5 digits) + filial (2 digits) + Middle (5 characters, not read)
// + Stamp + ".zip".
std::string PackageName(int Emitent, int Filial, const std::string& Stamp = "20240101120000000",
                        const std::string& Middle = "00000");

struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;  // stored as a Unix symbolic link whose target is `data`
};

// A password zip written with libzip (traditional PKWARE encryption when Password is not empty).
void MakeZip(const fs::path& zip, const std::vector<ZipEntry>& entries,
             const std::string& Password);
// The same files zipped by the zip program ("zip -P"), each at the top of the archive.
void MakeZipWithTool(const fs::path& zip, const std::vector<ZipEntry>& entries,
                     const std::string& Password);

// An order file listing Files under kinds, in the given order.
std::string OrderFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& Kinds);

// A package with its order file and one small data file per listed file.
std::vector<ZipEntry> PackageEntries(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& Kinds);

struct LogLine {
  std::string text;
  bool always;
};

class LogSink {
 public:
  TLogEvent Target() {
    return [this](const std::string& Msg, bool Always) { lines.push_back({Msg, Always}); };
  }
  // Every text, in order; only those written always when AlwaysOnly.
  std::vector<std::string> Texts(bool AlwaysOnly = false) const;
  bool Has(const std::string& text) const;
  std::vector<LogLine> lines;
};

// Stands in for the web database: what the processors executed and the data they "committed".
struct FakeDb {
  std::vector<std::string> executed;            // "Kind:FileName", in order
  std::vector<std::string> committed;           // the data files' contents, in order
  std::set<std::string> failing;                // data files whose processing fails
  std::map<std::string, std::int32_t> timings;  // added to TimeCounter by every processor
};

// The four kinds, each made as a processor that records into Db.
TProcessorRegistry FakeProcessors(FakeDb& Db);

// One pass of the package thread: restore, scan, and process while packages wait.
void RunPass(TPackageManager& Manager);

// An import folder with a manager on fake processors and a download order per emitent and filial.
class PackageTest : public ::testing::Test {
 protected:
  PackageTest();

  std::string Import() const { return import_.string() + "/"; }
  fs::path ImportPath() const { return import_.path(); }
  fs::path InTemp(const std::string& name) const { return import_.path() / "Temp" / name; }
  fs::path InBack(const std::string& name) const { return import_.path() / "Back" / name; }
  fs::path InImport(const std::string& name) const { return import_.path() / name; }
  // Where the zip is now: "import", "Temp", "Back", or "" when in none; "several" when in more.
  std::string WhereIs(const std::string& name) const;
  // The extraction folders now in the import folder.
  std::vector<std::string> ExtractionFolders() const;

  // A package in the import folder, zipped with libzip under the test password.
  std::string AddPackage(int Emitent, int Filial, const std::vector<ZipEntry>& Entries,
                         const std::string& Stamp = "20240101120000000",
                         const std::string& Middle = "00000");

  // A manager for the import folder, built from Setup as it stands now.
  std::unique_ptr<TPackageManager> MakeManager();

  TempDir import_;
  LogSink log;
  FakeDb db;
  std::map<std::pair<int, int>, std::int32_t> orders;  // a missing entry makes the query fail
  int orderQueries = 0;
  TPackageSetup setup;
};

}  // namespace zelk::test
