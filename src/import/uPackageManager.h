// The package queue of the import service and the processing of one package.
//
// A package is a password zip "ZelkOCClientList_*.zip" from a processing centre. It waits in the
// import folder, moves to its "Temp" subfolder while it is processed, and to its "Back" subfolder
// when it is done (or superseded, or badly named). Every move is a rename, or across file systems
// a copy that appears under its final name only when whole, so that a crash at any moment leaves
// each zip whole in one of these folders. A package that fails waits in "Temp"; the next pass
// brings it back into the import folder and processes it again.
//
// A package is outside input: it is unpacked into an extraction folder of its own, and neither an
// archive entry nor a name in its order file may reach anything outside that folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "import/logevent.h"
#include "import/packagequeue.h"

namespace zelk {

// The name pattern of the package zips and the order file inside each.
inline constexpr char kPackagePrefix[] = "ZelkOCClientList_";
inline constexpr char kOrderFileName[] = "XmlOrderList.xml";

// ---- Data-file processors.

// The processor of one data file of a package. Made for one file, executed once, then released;
// releasing it deletes its data file from the extraction folder.
class IDataFileProcessor {
 public:
  virtual ~IDataFileProcessor() = default;
  // The data file's name as the order file gives it (relative to the extraction folder).
  virtual std::string DataFileName() const = 0;
  // Processes the file; an error that leaves it fails the package.
  virtual void Execute() = 0;
};

// Makes the processor of one data file: Folder is the extraction folder (ending in "/"),
// FileName the name from the order file, OnLog the package's log target.
using TProcessorFactory = std::function<std::unique_ptr<IDataFileProcessor>(
    const std::string& Folder, const std::string& FileName, const TLogEvent& OnLog)>;

// The processors by the kind that the order file names ("ClientListConfirm", "ClientList",
// "InfoData", "ClientData"); kinds compare exactly.
class TProcessorRegistry {
 public:
  // Sets the factory of Kind, replacing an earlier one.
  void Register(const std::string& Kind, TProcessorFactory Factory);
  bool Knows(const std::string& Kind) const;
  // The processor of Kind for one file; none for a kind without a processor.
  std::unique_ptr<IDataFileProcessor> Create(const std::string& Kind, const std::string& Folder,
                                             const std::string& FileName,
                                             const TLogEvent& OnLog) const;

 private:
  std::map<std::string, TProcessorFactory> factories_;
};

// The processors built into the service, one per kind that has one (packageprocessors.cpp).
TProcessorRegistry StandardProcessors();

// ---- What the queue needs from the rest of the service.

struct TPackageSetup {
  // The zip password as raw bytes (see PackagePassword).
  std::string Password;
  // The download order of an emitent's and filial's packages (lower goes first); may raise.
  std::function<std::int32_t(std::int32_t EmitentNum, std::int32_t FilialNum)> GetDownloadOrder;
  TProcessorRegistry Processors = StandardProcessors();
  // Bounds of what one package may unpack to (default 2 GiB, ratio 1000).
  UnZipLimits Limits;
  // The clock that times the waits of failing packages (tests turn it by hand).
  std::function<std::chrono::steady_clock::time_point()> RetryClock = [] {
    return std::chrono::steady_clock::now();
  };
};

// How long a package that has failed Failures times in a row (at least 1) waits before its next
// try: none after the first failure (it is tried at the next pass), then 2 s, doubling, at most
// 10 minutes.
std::chrono::seconds RetryDelay(int Failures);

// The package password: XorScramble1 of the Windows-1251 form of the mail subject (UTF-8).
std::string PackagePassword(const std::string& MailSubject);

// What the service runs with: the password from the mail subject of Params, the download order
// from dmMainDataModule, the standard processors (packagesetup.cpp). Call after Params.Load.
TPackageSetup ServicePackageSetup();

class TPackageManager;
// The service's queue of ImportFolder (ending in "/"), logging through OnLog.
std::unique_ptr<TPackageManager> MakeServicePackageManager(const std::string& ImportFolder,
                                                           const TLogEvent& OnLog);

// ---- One package.

class TPackage : public TLogClient {
 public:
  // The package zip FileName (without folder), waiting in ImportFolder (ending in "/").
  TPackage(std::string ImportFolder, std::string FileName,
           std::shared_ptr<const TPackageSetup> Setup);
  // Releases the processors still queued (each deletes its data file).
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  LocalTime PackageTime{};
  std::int32_t EmitentNum = 0;
  std::deque<std::unique_ptr<IDataFileProcessor>> Processors;  // first in, first out
  std::int32_t FilialNum = 0;
  std::string FileName;
  std::string Folder;  // holds the zip now; ends in "/"
  std::int32_t Priority = 0;
  std::string TempDir;  // the extraction folder; ends in "/"
  std::string ImportFolder;

  // The whole road of the package, with its log lines and timing summary. Reports its errors in
  // the log and never raises. True when the package was done and its zip reached "Back".
  bool Process() noexcept;

  // Reads emitent, filial and time stamp from the name and asks for the priority. A name that
  // cannot be read sends the zip to "Back" and raises with the conversion's message.
  void ParseFileName();
  // "yyyymmddhhnnsszzz" as a moment; raises "Error format" for another length and a conversion
  // error for a non-digit or an impossible date or time.
  static LocalTime ParseFileTime(const std::string& Text);
  // The download order; 0 (with a log line) when it cannot be had.
  std::int32_t QueryPriority();
  void RefreshPriority();

  // Moves the zip into "Temp" / "Back" of the import folder; a failure is logged, not raised.
  void MoveToTemp();
  bool MoveToBack();
  // Makes a new extraction folder in the import folder; false (logged) when it cannot be made,
  // and then nothing may be unpacked or removed.
  bool CreateTempDir();
  // Unpacks the zip into TempDir; false (logged) when that fails or the zip holds no file.
  bool Unpack();
  // Queues a processor for every listed data file whose kind has one. The order file and the data
  // files are found whatever the letter case of their names, as on the centres' file systems.
  // Raises when the order file is missing or unreadable, names a file outside the extraction
  // folder, or when two entries that a name could mean differ only in case.
  void ReadOrderList();
  // The processor of Kind for FileName in Folder; none for a kind without one. Raises for a file
  // name that would reach outside Folder.
  std::unique_ptr<IDataFileProcessor> CreateProcessor(const std::string& Kind,
                                                      const std::string& Folder,
                                                      const std::string& FileName);
  // Runs the queued processors in order; the first error leaves it.
  void RunProcessors();
  // Removes the extraction folder and everything in it; failures are logged.
  void RemoveTempDir() noexcept;

  void LogAlways(const std::string& Msg) const noexcept { Log(Msg, true); }

  // Unpacks ZipName into the existing folder DestDir. True when at least one file was written;
  // otherwise false, with the reason in Error (empty when the archive simply holds no file).
  static bool UnZipAll(const std::string& ZipName, const std::string& DestDir,
                       const std::string& Password, const UnZipLimits& Limits, std::string& Error);

 private:
  bool MoveTo(const std::string& Subfolder, std::string& Target);

  std::shared_ptr<const TPackageSetup> setup_;
  bool tempDirMade_ = false;
};

// ---- The queue.

// The waiting packages, owned; the last one has the lowest priority. Among equal priorities the
// package queued first comes last, so that it is taken first.
class TPackageList {
 public:
  // Queues New unless a package of that name is queued (then only its priority is asked again)
  // or a package of the same emitent and filial is: of the two the newer stays and the other's zip
  // goes to "Back" unprocessed, with a line in the log at every level (the one queued stays when
  // both are equally new).
  void AddUnique(std::unique_ptr<TPackage> New);
  // AddUnique, then restores the order.
  void AddAndSort(std::unique_ptr<TPackage> New);
  // The last package, removed from the list; none when the list is empty.
  std::unique_ptr<TPackage> TakeLast();
  // The last package for which Ready holds, removed from the list; none when there is none.
  std::unique_ptr<TPackage> TakeLast(const std::function<bool(const TPackage&)>& Ready);
  // Drops the packages for which Gone holds (their zips have left the import folder).
  void DropIf(const std::function<bool(const TPackage&)>& Gone);
  TPackage& GetItem(int Index) const;
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  struct Item {
    std::unique_ptr<TPackage> package;
    std::uint64_t seq;
  };
  void Sort();
  std::vector<Item> items_;
  std::uint64_t nextSeq_ = 0;
};

class TPackageManager : public IPackageQueue, public TLogClient {
 public:
  // The queue of ImportFolder (ending in "/"). The data files' number format (decimal comma, "!"
  // thousands) belongs to their reader alone; nothing process-wide is changed here.
  TPackageManager(std::string ImportFolder, TPackageSetup Setup);

  std::string ImportFolder;
  TPackageList Packages;

  // Removes the extraction folders ("$Temp_*") left by an earlier run.
  void DeleteTempDirs() override;
  // Moves the finished zips of "Temp" back into the import folder. Starts a pass.
  void RestoreFromTemp() override;
  // Queues the finished package zips of the import folder.
  void Scan() override;
  // Processes the package with the lowest priority among those not waiting after a failure; false
  // when none is queued or every queued one waits.
  bool ProcessNext() override;

  // True when nobody writes or holds a lock on FileName (see filedrop.h).
  static bool CanOpenExclusive(const std::string& FileName);

 private:
  std::shared_ptr<const TPackageSetup> setup_;
  // Packages processed since the pass began. A package whose zip could not leave the import
  // folder would otherwise be scanned and processed again and again within one pass.
  std::set<std::string> processedInPass_;

  // A package that failed waits before its next try, so that a package that never loads does
  // not keep the machine busy and fill the log every second. It is known by its name and its
  // zip's size and time: a zip dropped anew under the same name starts at once. Kept in memory
  // only, so a restart of the service tries every package at once.
  struct Retry {
    int failures = 0;
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;  // nanoseconds
    std::chrono::steady_clock::time_point due{};
  };
  bool Waits(const TPackage& Package) const;
  void NoteResult(const TPackage& Package, bool Done);
  std::map<std::string, Retry> retries_;
};

}  // namespace zelk
