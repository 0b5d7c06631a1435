// The package queue of the import service and the processing of one package.
//
// A package is a password zip from a processing centre; its road through the folders is in
// packageroad.h. The queue's manager alone moves zips: scanning a zip and processing a package
// each end in a decision (queue, supersede, reject; done, retry) that the manager carries out. A
// package that fails waits in "Temp"; the next pass brings it back into the import folder and
// processes it again, at growing intervals while it keeps failing.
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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/backoff.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "import/ledger.h"
#include "import/logevent.h"
#include "import/packagequeue.h"
#include "import/packageroad.h"
#include "import/uParamsStorage.h"

namespace zelk {

// The order file inside each package.
inline constexpr char kOrderFileName[] = "XmlOrderList.xml";
// A package stamped more than this after the service's clock is not loaded: its stamp is wrong,
// and as the newest of its emitent and filial it would hold back every genuine package after it.
inline constexpr std::chrono::hours kFutureStampLimit{24};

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

// The processors built into the service, one per kind that has one, each run with Settings
// (packageprocessors.cpp).
TProcessorRegistry StandardProcessors(const TParamsStorage& Settings);

// ---- What the queue needs from the rest of the service.

struct TPackageSetup {
  // The zip password as raw bytes (see PackagePassword).
  std::string Password;
  // The download order of an emitent's and filial's packages (lower goes first); may raise.
  std::function<std::int32_t(std::int32_t EmitentNum, std::int32_t FilialNum)> GetDownloadOrder;
  TProcessorRegistry Processors = StandardProcessors(TParamsStorage{});
  // Bounds of what one package may unpack to (default 2 GiB, ratio 1000).
  TUnZipLimits Limits;
  // The clock that times the waits of failing packages (tests turn it by hand).
  std::function<std::chrono::steady_clock::time_point()> RetryClock = [] {
    return std::chrono::steady_clock::now();
  };
};

// The longest wait of a package that keeps failing before its next try (BackoffDelay).
inline constexpr std::chrono::seconds kPackageRetryCap{600};

// The package password: XorScramble1 of the Windows-1251 form of the mail subject (UTF-8).
std::string PackagePassword(const std::string& MailSubject);

// What the service runs with: the password from the mail subject of Settings, the download order
// from dmMainDataModule, the standard processors with Settings (packagesetup.cpp).
TPackageSetup ServicePackageSetup(const TParamsStorage& Settings);

class TPackageManager;
// The service's queue of ImportFolder (ending in "/") with Settings, logging through OnLog.
std::unique_ptr<TPackageManager> MakeServicePackageManager(const std::string& ImportFolder,
                                                           const TLogEvent& OnLog,
                                                           const TParamsStorage& Settings);

// ---- One package.

// One package from its scan to the end of its processing. Its zip is moved only by the manager,
// which tells the package where the zip went (MovedTo).
class TPackage : public TLogClient {
 public:
  // The package zip FileName (without folder), waiting in the import folder of Road, with what
  // its name says.
  TPackage(const TPackageRoad& Road, std::string FileName, const TPackageName& Name,
           std::shared_ptr<const TPackageSetup> Setup);
  // Releases the processors still queued (each deletes its data file) and the extraction folder.
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  const std::string& FileName() const { return fileName_; }
  std::int32_t EmitentNum() const { return name_.EmitentNum; }
  std::int32_t FilialNum() const { return name_.FilialNum; }
  LocalTime PackageTime() const { return name_.PackageTime; }
  std::int32_t Priority() const { return priority_; }
  // Where the zip is now, and under which name there (its own, a numbered one when the name was
  // taken, or the held name of kHeldPrefix).
  EPlace Place() const { return place_; }
  const std::string& NameThere() const { return nameThere_; }
  std::string Path() const { return road_.PathOf(place_, nameThere_); }
  // When the zip arrived (its modification time, ns): of two equally new packages of one emitent
  // and filial the later arrival is the correction.
  std::int64_t Arrival() const { return arrival_; }
  void SetArrival(std::int64_t Arrival) { arrival_ = Arrival; }

  // Asks for the download order again. When it cannot be had the priority is 0 and the result is
  // false, with the reason in Error; the caller journals it.
  [[nodiscard]] bool RefreshPriority(std::string& Error);
  // The manager moved the zip.
  void MovedTo(EPlace Place, const std::string& Name) {
    place_ = Place;
    nameThere_ = Name;
  }

  // What became of a package's work.
  enum class EOutcome {
    Done,   // every data file is processed: the zip goes to "Back"
    Retry,  // it failed (logged): the zip stays for a later pass
  };
  // Processing in three steps, with the manager's moves of the zip between them: Begin writes the
  // package's first lines; Work unpacks the zip where it is now and processes its data files,
  // logging its errors; Finish removes the extraction folder and writes the timing summary.
  // None of them raises.
  void Begin() noexcept;
  EOutcome Work() noexcept;
  void Finish() noexcept;

  void LogAlways(const std::string& Msg) const noexcept { Log(Msg, true); }

  // Unpacks ZipName into the existing folder DestDir. True when at least one file was written;
  // otherwise false, with the reason in Error (empty when the archive simply holds no file).
  [[nodiscard]] static bool UnZipAll(const std::string& ZipName, const std::string& DestDir,
                                     const std::string& Password, const TUnZipLimits& Limits,
                                     std::string& Error);

 private:
  // Makes a new extraction folder in the import folder; false (logged) when it cannot be made,
  // and then nothing may be unpacked or removed.
  [[nodiscard]] bool CreateTempDir();
  // Unpacks the zip into TempDir; false (logged) when that fails or the zip holds no file.
  [[nodiscard]] bool Unpack();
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
  // Releases the processors (each deletes its data file), then removes the extraction folder
  // and everything in it; failures are logged.
  void CleanUp() noexcept;
  void RemoveTempDir() noexcept;

  const TPackageRoad& road_;
  std::string fileName_;
  TPackageName name_;
  std::shared_ptr<const TPackageSetup> setup_;
  std::int32_t priority_ = 0;
  EPlace place_ = EPlace::Import;
  std::string nameThere_;
  std::int64_t arrival_ = 0;
  std::deque<std::unique_ptr<IDataFileProcessor>> processors_;  // first in, first out
  std::string tempDir_;  // the extraction folder; ends in "/"
  bool tempDirMade_ = false;
  std::chrono::steady_clock::time_point start_{};
};

// ---- The queue.

// The waiting packages, owned; the last one has the lowest priority. Among equal priorities the
// package queued first comes last, so that it is taken first.
class TPackageList {
 public:
  // Where a package found by a scan belongs.
  struct TPlacing {
    enum EKind {
      Queue,            // a package of its own: queue it
      Refresh,          // queued already (by name): ask the queued one's priority again
      SupersedeQueued,  // it is newer than the queued package of its emitent and filial
      SupersedeNew,     // the queued package of its emitent and filial is as new or newer
    } Kind = Queue;
    int Index = -1;  // the queued package concerned
  };
  // Decides, changing nothing.
  TPlacing Place(const TPackage& New) const;

  // Queues Package and restores the order.
  void Add(std::unique_ptr<TPackage> Package);
  // Takes the package at Index out of the list.
  std::unique_ptr<TPackage> Remove(int Index);
  // Restores the order after priorities have changed.
  void Sort();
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
  std::vector<Item> items_;
  std::uint64_t nextSeq_ = 0;
};

class TPackageManager : public IPackageQueue, public TLogClient {
 public:
  // The queue of ImportFolder (ending in "/"). The data files' number format (decimal comma, "!"
  // thousands) belongs to their reader alone; nothing process-wide is changed here.
  TPackageManager(std::string ImportFolder, TPackageSetup Setup);
  // The packages refer to the road: they go first.
  ~TPackageManager() override;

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
  void KeepStateIn(const std::string& Folder) override;

 private:
  // What becomes of one zip that a scan found.
  void Take(const std::string& Name);
  // The whole road of one package; true when its data was loaded (its zip reached "Back", or
  // waits for that move).
  [[nodiscard]] bool Process(TPackage& Package) noexcept;
  // The moves of a package's zip, with their log lines.
  void MoveToTemp(TPackage& Package);
  [[nodiscard]] bool MoveToBack(TPackage& Package);
  // Sends Old to "Back" unprocessed, because By of the same emitent and filial replaces it.
  void Supersede(TPackage& Old, const TPackage& By);
  // Asks for the package's download order; a failure is journaled with the package's name, at
  // growing intervals while it lasts (BackoffDelay), not at every scan.
  void AskPriority(TPackage& Package);

  // What is loaded, remembered across restarts in the intake ledger (ledger.h) of the state
  // folder (a ledger of the queue's own until KeepStateIn): the newest package loaded of each
  // emitent and filial, before which nothing older is loaded; every zip loaded, by its content
  // (never loaded again) and, while its move to "Back" is due, by where it waits (only the move is
  // tried again); every zip sent to "Back" unprocessed, with its reason. While the ledger cannot
  // be used nothing is queued or loaded, with one line at growing intervals.
  TIntakeLedger* Ledger();
  // The ledger id of the loaded zip Name that waits at Place for its move to "Back".
  std::optional<std::int64_t> LoadedId(const std::string& Name, EPlace Place) const;
  void MoveLoadedToBack(const std::string& Name, EPlace From);
  // Records, before it moves, why the zip Name at Path goes to "Back" unprocessed; returns the
  // record for UndoBack. Raises when the ledger cannot take it: the zip then stays where it is.
  std::int64_t NoteBack(const std::string& Name, const std::string& Path,
                        const std::string& Reason);
  // The move recorded as Id did not happen.
  void UndoBack(std::int64_t Id) noexcept;
  TLedgerHolder ledger_;
  TRepeatedError ledgerTrouble_;
  std::chrono::steady_clock::time_point pruned_{};  // when the ledger last forgot old records
  // Brings the zip Name at From (Temp, or held in the import folder) back into the queue's
  // folder under Own, its own name; a zip that came under that name meanwhile is the newer, and
  // this one goes to "Back" unprocessed.
  void Restore(const std::string& Name, EPlace From, const std::string& Own);

  // The moves of zips that failed, by the zip's name: each is tried again at growing intervals.
  TMoveRetries moves_;

  // The packages whose download order cannot be had, by name.
  std::map<std::string, TRepeatedTrouble> priorityTrouble_;

  TPackageRoad road_;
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
