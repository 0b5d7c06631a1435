#include "import/uPackageManager.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"
#include "base/posix/folder.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "import/filedrop.h"
#include "import/uDataFilesXml.h"
#include "import/uParamsStorage.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

constexpr char kShortLine[] = "-----------------------";   // 23 dashes
constexpr char kLongLine[] = "-------------------------";  // 25 dashes

// The sums of the timing summary, in the order it reports them.
constexpr const char* kTimingKeys[] = {
    "ClientConfirm",
    "ClientList",
    "Service",
    "Emitent",
    "Pos",
    "PosPrices",
    "ADParams",
    "RfidParams",
    "Holder",
    "ADClientParams",
    "Accounts",
    "DrResult",
    "ConfirmDr",
    "DdResult",
    "ConfirmDd",
    "Cards",
    "Transaction",
    "OilResult",
    "ConfirmOil",
    "ConfirmChHolder",
    "ConfirmBlockCard",
    "Ibs",
    "MifareOnClient",
};

// A folder path without its trailing "/", so that a link in its place is not followed.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Equal but for letter case, Cyrillic letters included (the names are UTF-8).
bool SameButCase(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size())).toCaseFolded() ==
         QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())).toCaseFolded();
}

// The entry of Folder that Name means to the centres, whose file systems ignore letter case: the
// one entry whose name equals Name but for case, or Name itself when there is
// none. Two entries that both match make the package ambiguous; Shown is the path of Folder
// inside the package ("" or ending in "/") for the message.
std::string FindEntry(const std::string& Folder, const std::string& Name,
                      const std::string& Shown) {
  std::vector<std::string> found;
  for (const std::string& entry : FindFiles(Folder, "*")) {
    if (SameButCase(entry, Name)) found.push_back(entry);
  }
  if (found.size() > 1) {
    throw std::runtime_error("The package holds both \"" + Shown + found[0] + "\" and \"" + Shown +
                             found[1] + "\", which differ only in letter case");
  }
  return found.empty() ? Name : found.front();
}

// Size and modification time (ns) of a file; false when it cannot be read.
bool FileStamp(const std::string& path, std::uintmax_t& size, std::int64_t& mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<std::uintmax_t>(st.st_size);
  mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A data-file name from the order file as a path below the extraction folder: "\" (the centres'
// separator) becomes "/"; each part is the entry of that name whatever its letter case (see
// FindEntry); a name that is empty, absolute, climbs out with "..", names a folder or passes
// through a link already in Folder is refused.
std::string SafeDataFileName(const std::string& Folder, const std::string& name) {
  auto refuse = [&](const std::string& why) {
    return std::runtime_error("Data file \"" + name + "\" of " + kOrderFileName +
                              " refused: " + why);
  };
  const TEntryName split = SplitEntryName(name);
  switch (split.refusal) {
    case TEntryName::Refusal::None:
      break;
    case TEntryName::Refusal::Empty:
      throw refuse("empty name");
    case TEntryName::Refusal::Absolute:
      throw refuse("absolute path");
    case TEntryName::Refusal::ClimbsOut:
      throw refuse("it leads out of the extraction folder");
    case TEntryName::Refusal::NoFileName:
      throw refuse("it names a folder");
  }
  if (split.folder) throw refuse("it names a folder");
  std::string prefix = WithoutSlash(Folder);
  std::string found;  // the path as it is on disk, "" or ending in "/" until the last part
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    const std::string part = FindEntry(prefix, split.parts[i], found);
    prefix += "/" + part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw refuse("it is a link");
    found += part;
    if (i + 1 < split.parts.size()) found += '/';
  }
  return found;
}

}  // namespace

// ---- TProcessorRegistry

void TProcessorRegistry::Register(const std::string& Kind, TProcessorFactory Factory) {
  factories_[Kind] = std::move(Factory);
}

bool TProcessorRegistry::Knows(const std::string& Kind) const {
  return factories_.count(Kind) != 0;
}

std::unique_ptr<IDataFileProcessor> TProcessorRegistry::Create(const std::string& Kind,
                                                               const std::string& Folder,
                                                               const std::string& FileName,
                                                               const TLogEvent& OnLog) const {
  const auto it = factories_.find(Kind);
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second(Folder, FileName, OnLog);
}

std::string PackagePassword(const std::string& MailSubject) {
  return XorScramble1(cp::Utf8ToCp1251(MailSubject));
}

// ---- TPackage

TPackage::TPackage(const TPackageRoad& Road, std::string FileName, const TPackageName& Name,
                   std::shared_ptr<const TPackageSetup> Setup)
    : road_(Road),
      fileName_(std::move(FileName)),
      name_(Name),
      setup_(std::move(Setup)),
      nameThere_(fileName_) {}

TPackage::~TPackage() {
  CleanUp();
}

bool TPackage::RefreshPriority(std::string& Error) {
  Error.clear();
  try {
    if (!setup_ || !setup_->GetDownloadOrder) throw std::runtime_error("no download order");
    priority_ = setup_->GetDownloadOrder(name_.EmitentNum, name_.FilialNum);
    return true;
  } catch (const std::exception& e) {
    Error = e.what();
  } catch (...) {
    Error = "Unknown error";
  }
  priority_ = 0;
  return false;
}

bool TPackage::CreateTempDir() {
  tempDir_ = road_.ExtractionFolder(Now());
  // Only a folder made here and now is ours to fill and to wipe afterwards: an existing one (of
  // the same millisecond, or anything else of that name) is not used.
  if (::mkdir(WithoutSlash(tempDir_).c_str(), 0700) != 0) {
    LogError("Cannot create Temp dir! " + tempDir_);
    return false;
  }
  tempDirMade_ = true;
  Log("Temp dir created " + tempDir_, false);
  return true;
}

bool TPackage::UnZipAll(const std::string& ZipName, const std::string& DestDir,
                        const std::string& Password, const TUnZipLimits& Limits,
                        std::string& Error) {
  Error.clear();
  try {
    return !zelk::UnZipAll(ZipName, DestDir, Password, Limits).empty();
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
}

bool TPackage::Unpack() {
  std::string error;
  const bool ok = UnZipAll(Path(), tempDir_, setup_ ? setup_->Password : std::string(),
                           setup_ ? setup_->Limits : TUnZipLimits{}, error);
  if (ok) {
    Log("File " + fileName_ + " successfully unpacked in: " + tempDir_, false);
  } else {
    LogError("Error while unpack file \"" + fileName_ + "\"");
    if (!error.empty()) LogError(error);
  }
  return ok;
}

void TPackage::ReadOrderList() {
  const std::string orderFile = tempDir_ + FindEntry(tempDir_, kOrderFileName, "");
  struct stat st {};
  if (::lstat(orderFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("In file " + Path() + " not found " + kOrderFileName);
  }
  {
    const XmlDocument document(orderFile);
    if (const XmlNode root = document.Root()) {
      for (const XmlNode kind : root.ChildElements()) {
        for (const XmlNode file : kind.ChildElements()) {
          if (auto processor = CreateProcessor(std::string(kind.Name()), tempDir_, file.Value())) {
            processors_.push_back(std::move(processor));
          }
        }
      }
    }
  }
  ::unlink(orderFile.c_str());
}

std::unique_ptr<IDataFileProcessor> TPackage::CreateProcessor(const std::string& Kind,
                                                              const std::string& Folder,
                                                              const std::string& FileName) {
  if (!setup_ || !setup_->Processors.Knows(Kind)) return nullptr;
  return setup_->Processors.Create(Kind, Folder, SafeDataFileName(Folder, FileName), OnLog);
}

void TPackage::RunProcessors() {
  while (!processors_.empty()) {
    std::unique_ptr<IDataFileProcessor> processor = std::move(processors_.front());
    processors_.pop_front();
    LogAlways(kShortLine);
    LogAlways("File Processing: " + processor->DataFileName() + " started");
    processor->Execute();
  }
}

void TPackage::CleanUp() noexcept {
  processors_.clear();  // each deletes its data file
  RemoveTempDir();
}

void TPackage::RemoveTempDir() noexcept {
  if (!tempDirMade_) return;
  try {
    const std::string dir = WithoutSlash(tempDir_);
    posix::RemoveTree(dir);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
      LogError("Error cannot delete dir " + tempDir_);
    } else {
      tempDirMade_ = false;
    }
  } catch (const posix::FileError& e) {
    LogError("Error cannot delete dir " + tempDir_ + ": " + e.code().message());
  } catch (const std::exception& e) {
    LogError("Error cannot delete dir " + tempDir_ + ": " + e.what());
  }
}

void TPackage::Begin() noexcept {
  try {
    TimeCounter.Clear();
    start_ = std::chrono::steady_clock::now();
    LogAlways(kShortLine);
    LogAlways("Processing of the packet " + fileName_ + " started");
    LogAlways("Emitent: " + std::to_string(name_.EmitentNum) +
              " Filial: " + std::to_string(name_.FilialNum));
    LogAlways("Priority: " + std::to_string(priority_));
  } catch (...) {
    // Only the lines' own text building can get here (out of memory).
  }
}

TPackage::EOutcome TPackage::Work() noexcept {
  try {
    // A package whose extraction folder cannot be made waits for the next pass: it is never
    // unpacked into a folder that holds anything else.
    if (!CreateTempDir()) return EOutcome::Retry;
    try {
      if (!Unpack()) {
        CleanUp();
        return EOutcome::Retry;
      }
      ReadOrderList();
      RunProcessors();
    } catch (...) {
      CleanUp();  // before the error's line, as a package's own road goes
      throw;
    }
    // The extraction folder stays until Finish: the zip's move comes first.
    return EOutcome::Done;
  } catch (const std::exception& e) {
    LogError(e.what());
  } catch (...) {
    LogError("Unknown error");
  }
  return EOutcome::Retry;
}

void TPackage::Finish() noexcept {
  CleanUp();
  try {
    LogAlways(kLongLine);
    for (const char* key : kTimingKeys)
      LogAlways(std::string(key) + ": " + TimeCounter.AsText(key));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    TimeCounter.Add("Package", static_cast<std::int32_t>(ms.count()));
    LogAlways(kLongLine);
    LogAlways("Processing of the packet " + fileName_ +
              "  completed: " + TimeCounter.AsText("Package"));
  } catch (...) {
    // Only the summary's own text building can get here (out of memory): nothing left to do.
  }
}

// ---- TPackageList

namespace {

// Of two equally new packages of one emitent and filial, A is the later arrival (a correction
// sent under the same time stamp): its zip is younger, or, written in the same instant, it is the
// numbered copy of a name that was taken ("P_2.zip" after "P.zip").
bool ArrivedLater(const TPackage& A, const TPackage& B) {
  if (A.Arrival() != B.Arrival()) return A.Arrival() > B.Arrival();
  if (A.FileName().size() != B.FileName().size()) return A.FileName().size() > B.FileName().size();
  return A.FileName() > B.FileName();
}

}  // namespace

TPackageList::TPlacing TPackageList::Place(const TPackage& New) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TPackage& item = *items_[i].package;
    const int index = static_cast<int>(i);
    if (item.FileName() == New.FileName()) return {TPlacing::Refresh, index};
    if (item.EmitentNum() == New.EmitentNum() && item.FilialNum() == New.FilialNum()) {
      return {New.PackageTime() > item.PackageTime() ||
                      (New.PackageTime() == item.PackageTime() && ArrivedLater(New, item))
                  ? TPlacing::SupersedeQueued
                  : TPlacing::SupersedeNew,
              index};
    }
  }
  return {TPlacing::Queue, -1};
}

void TPackageList::Add(std::unique_ptr<TPackage> Package) {
  items_.push_back({std::move(Package), nextSeq_++});
  Sort();
}

std::unique_ptr<TPackage> TPackageList::Remove(int Index) {
  const auto it = items_.begin() + Index;
  std::unique_ptr<TPackage> package = std::move(it->package);
  items_.erase(it);
  return package;
}

void TPackageList::Sort() {
  // Highest priority first, so that the last has the lowest; among equals the one queued first
  // comes last.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    if (a.package->Priority() != b.package->Priority()) {
      return a.package->Priority() > b.package->Priority();
    }
    return a.seq > b.seq;
  });
}

std::unique_ptr<TPackage> TPackageList::TakeLast() {
  if (items_.empty()) return nullptr;
  std::unique_ptr<TPackage> last = std::move(items_.back().package);
  items_.pop_back();
  return last;
}

std::unique_ptr<TPackage> TPackageList::TakeLast(
    const std::function<bool(const TPackage&)>& Ready) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (!Ready(*it->package)) continue;
    std::unique_ptr<TPackage> taken = std::move(it->package);
    items_.erase(std::next(it).base());
    return taken;
  }
  return nullptr;
}

void TPackageList::DropIf(const std::function<bool(const TPackage&)>& Gone) {
  std::erase_if(items_, [&](const Item& item) { return Gone(*item.package); });
}

TPackage& TPackageList::GetItem(int Index) const {
  return *items_.at(static_cast<std::size_t>(Index)).package;
}

// ---- TPackageManager

TPackageManager::TPackageManager(std::string ImportFolder, TPackageSetup Setup)
    : road_(std::move(ImportFolder)),
      setup_(std::make_shared<const TPackageSetup>(std::move(Setup))) {
  moves_ = TMoveRetries([setup = setup_] { return setup->RetryClock(); });
  ledger_ = TLedgerHolder({}, road_.ImportFolder());
}

TPackageManager::~TPackageManager() {
  while (Packages.TakeLast()) {
  }
}

void TPackageManager::DeleteTempDirs() {
  for (const std::string& name : road_.ExtractionFolders()) {
    try {
      posix::RemoveTree(road_.ImportFolder() + name);  // a link is removed, never followed
    } catch (const posix::FileError&) {
      // One that cannot go now is tried again at the next start.
    }
  }
}

void TPackageManager::RestoreFromTemp() {
  processedInPass_.clear();
  // Forget what is known of packages whose zips are gone (done by hand, or removed).
  const auto gone = [&](const std::string& name) {
    struct stat st {};
    return ::stat(road_.PathOf(EPlace::Import, name).c_str(), &st) != 0 &&
           ::stat(road_.PathOf(EPlace::Temp, name).c_str(), &st) != 0;
  };
  std::erase_if(retries_, [&](const auto& retry) { return gone(retry.first); });
  std::erase_if(priorityTrouble_, [&](const auto& trouble) { return gone(trouble.first); });
  moves_.ForgetIf(
      [&](const std::string& name) { return gone(name) && gone(std::string(kHeldPrefix) + name); });
  TIntakeLedger* const ledger = Ledger();
  if (ledger == nullptr) return;  // nothing is restored that could not be told loaded or not
  // What the ledger keeps is bounded: it forgets old records once a day.
  if (const auto now = setup_->RetryClock(); pruned_ == std::chrono::steady_clock::time_point{} ||
                                             now - pruned_ > std::chrono::hours(24)) {
    pruned_ = now;
    try {
      ledger->Prune();
    } catch (const std::exception& e) {
      LogError("The intake ledger cannot forget its old records: " + std::string(e.what()));
    }
  }
  // A loaded zip that has left its place (moved or removed by hand) waits no more.
  try {
    for (const TPackageRecord& w : ledger->AllWaiting()) {
      struct stat st {};
      if (::stat(road_.PathOf(EPlace::Temp, w.Waiting).c_str(), &st) != 0 &&
          ::stat(road_.PathOf(EPlace::Import, w.Waiting).c_str(), &st) != 0) {
        ledger->NoteMoved(w.Id);
      }
    }
  } catch (const std::exception& e) {
    LogError("The intake ledger cannot be read or written: " + std::string(e.what()));
    return;
  }
  // Zips held in the import folder by a package processed there that failed, or by a run that
  // ended midway.
  std::vector<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(road_.ImportFolder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kHeldPrefix, 0) == 0 && name.size() > std::strlen(kHeldPrefix)) {
      held.push_back(name);
    }
  }
  std::sort(held.begin(), held.end());
  for (const std::string& name : held)
    Restore(name, EPlace::Import, name.substr(std::strlen(kHeldPrefix)));
  if (!IsFolder(WithoutSlash(road_.FolderOf(EPlace::Temp)))) return;
  for (const std::string& name : road_.Zips(EPlace::Temp)) Restore(name, EPlace::Temp, name);
}

void TPackageManager::Restore(const std::string& Name, EPlace From, const std::string& Own) {
  const std::string path = road_.PathOf(From, Name);
  if (!CanOpenExclusive(path)) return;
  if (LoadedId(Name, From)) {
    MoveLoadedToBack(Name, From);
    return;
  }
  if (!moves_.Due(Own)) return;
  // A zip of the same name in the import folder came after this one left it: it is the newer
  // (a centre's correction of a failing package) and is never overwritten; this one is done with.
  int code = MoveFileNew(path, road_.PathOf(EPlace::Import, Own));
  struct stat waiting {};
  if (code == EEXIST && ::lstat(road_.PathOf(EPlace::Import, Own).c_str(), &waiting) == 0 &&
      S_ISREG(waiting.st_mode)) {
    std::string placed;
    code = road_.MoveNumbered(Name, From, Own, EPlace::Back, placed);
    if (code == 0) {
      moves_.Forget(Own);
      retries_.erase(Own);
      Log(" File " + Own + " in folder " + WithoutSlash(road_.FolderOf(From)) +
              " is replaced by a newer zip of the same name in " + road_.ImportFolder() +
              " and moved to folder " + road_.FolderOf(EPlace::Back) + " unprocessed" +
              (placed != Own ? " as " + placed : std::string()),
          true);
      return;
    }
  }
  if (code == 0) {
    moves_.Forget(Own);
    Log(" File " + Own + " successfully moved to folder " + road_.ImportFolder(), true);
  } else {
    LogError(moves_.Failed(Own, path, code));
  }
}

void TPackageManager::KeepStateIn(const std::string& Folder) {
  ledger_ = TLedgerHolder(Folder, road_.ImportFolder());
  (void)Ledger();
}

TIntakeLedger* TPackageManager::Ledger() {
  std::vector<std::string> notes;
  try {
    TIntakeLedger& ledger = ledger_.Get(notes);
    for (const std::string& line : notes) Log(line, true);
    ledgerTrouble_.Clear();
    return &ledger;
  } catch (const std::exception& e) {
    for (const std::string& line : notes) Log(line, true);
    // Without knowing what was loaded, nothing may be: an older package could load over a newer
    // one, or a package load twice. The ledger is never reset here.
    const std::string line = ledgerTrouble_.Line(
        "Package intake stopped: the intake ledger cannot be used: " + std::string(e.what()),
        setup_->RetryClock());
    if (!line.empty()) LogError(line);
  }
  return nullptr;
}

std::optional<std::int64_t> TPackageManager::LoadedId(const std::string& Name, EPlace Place) const {
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
  if (!ledger_.Open() || !FileStamp(road_.PathOf(Place, Name), size, mtime)) return std::nullopt;
  // Another zip of that name is a package of its own.
  const std::optional<TPackageRecord> loaded = ledger_.Open()->LoadedWaiting(Name, size, mtime);
  if (!loaded) return std::nullopt;
  return loaded->Id;
}

std::int64_t TPackageManager::NoteBack(const std::string& Name, const std::string& Path,
                                       const std::string& Reason) {
  std::string digest;
  try {
    digest = FileDigest(Path);
  } catch (const std::exception&) {
    // Known by its name alone: the move that follows fails as well, or the zip is no file.
  }
  return ledger_.Open()->NoteBack(Name, digest, Reason);
}

void TPackageManager::UndoBack(std::int64_t Id) noexcept {
  try {
    ledger_.Open()->ForgetBack(Id);
  } catch (const std::exception& e) {
    LogError("The intake ledger cannot forget a move to Back that failed: " +
             std::string(e.what()));
  }
}

void TPackageManager::MoveLoadedToBack(const std::string& Name, EPlace From) {
  const std::string own =
      Name.rfind(kHeldPrefix, 0) == 0 ? Name.substr(std::strlen(kHeldPrefix)) : Name;
  if (!moves_.Due(own)) return;
  const std::optional<std::int64_t> id = LoadedId(Name, From);
  std::string placed;
  const int code = road_.MoveNumbered(Name, From, own, EPlace::Back, placed);
  if (code == 0) {
    moves_.Forget(own);
    if (id) ledger_.Open()->NoteMoved(*id);
    Log("File " + own + " successfully moved to folder " + road_.FolderOf(EPlace::Back) +
            (placed != own ? " as " + placed : std::string()),
        true);
  } else {
    LogError(moves_.Failed(own, road_.PathOf(From, Name), code));
  }
}

void TPackageManager::Scan() {
  if (Ledger() == nullptr) return;
  const std::vector<std::string> names = road_.Zips(EPlace::Import);
  // A queued package whose zip has left the import folder meanwhile has nothing left to process.
  Packages.DropIf([&](const TPackage& package) {
    return !std::binary_search(names.begin(), names.end(), package.FileName());
  });
  for (const std::string& name : names) {
    if (processedInPass_.count(name) != 0) continue;
    if (!CanOpenExclusive(road_.PathOf(EPlace::Import, name))) continue;
    Take(name);
  }
}

void TPackageManager::Take(const std::string& Name) {
  if (LoadedId(Name, EPlace::Import)) {
    MoveLoadedToBack(Name, EPlace::Import);
    return;
  }
  if (const auto retry = retries_.find(Name); retry != retries_.end()) {
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;
    if (FileStamp(road_.PathOf(EPlace::Import, Name), size, mtime) &&
        (size != retry->second.size || mtime != retry->second.mtime)) {
      retries_.erase(retry);
      Log("The zip of the package " + Name + " has changed: it is tried at once", true);
    }
  }
  const TNameReading reading = ReadPackageName(Name);
  if (!reading.Name) {
    // Rejected: a name that cannot be read is never processed.
    const std::int64_t back = NoteBack(Name, road_.PathOf(EPlace::Import, Name), reading.Error);
    std::string placed;
    const int code = road_.MoveNumbered(Name, EPlace::Import, Name, EPlace::Back, placed);
    if (code != 0) UndoBack(back);
    if (code == 0) {
      Log("File " + Name + " successfully moved to folder " + road_.FolderOf(EPlace::Back) +
              (placed != Name ? " as " + placed : std::string()),
          false);
    } else {
      LogError("Moving " + Name + " file error #" + std::to_string(code));
    }
    LogError(reading.Error);
    return;
  }
  const TPackageName& name = *reading.Name;
  const LocalTime now = Now();
  if (name.PackageTime > now + kFutureStampLimit) {
    // A stamp more than a day ahead of the clock is wrong: loaded, it would become the newest of
    // its emitent and filial and hold back every genuine package after it.
    if (!moves_.Due(Name)) return;
    const std::string why = "it is stamped " + FormatStamp(name.PackageTime) +
                            ", more than a day after the service's clock (" + FormatStamp(now) +
                            ")";
    const std::int64_t back = NoteBack(Name, road_.PathOf(EPlace::Import, Name), why);
    std::string placed;
    const int code = road_.MoveNumbered(Name, EPlace::Import, Name, EPlace::Back, placed);
    if (code != 0) {
      UndoBack(back);
      LogError(moves_.Failed(Name, road_.PathOf(EPlace::Import, Name), code) + "; package " + Name +
               " is not loaded: " + why);
      return;
    }
    moves_.Forget(Name);
    retries_.erase(Name);
    LogError("Package " + Name + " is not loaded: " + why + "; moved to folder " +
             road_.FolderOf(EPlace::Back) + (placed != Name ? " as " + placed : std::string()) +
             " unprocessed");
    return;
  }
  std::optional<TNewestRecord> loaded;
  try {
    loaded = ledger_.Open()->Newest(name.EmitentNum, name.FilialNum);
  } catch (const std::exception& e) {
    LogError("Package " + Name + " waits: the intake ledger cannot be read: " + e.what());
    return;
  }
  if (loaded && FormatStamp(name.PackageTime) < loaded->Stamp) {
    // Loading it would put older data over newer: it is kept, unprocessed.
    if (!moves_.Due(Name)) return;
    const std::int64_t back = NoteBack(Name, road_.PathOf(EPlace::Import, Name),
                                       "older than the package " + loaded->Name + " loaded before");
    std::string placed;
    const int code = road_.MoveNumbered(Name, EPlace::Import, Name, EPlace::Back, placed);
    if (code != 0) {
      UndoBack(back);
      LogError(moves_.Failed(Name, road_.PathOf(EPlace::Import, Name), code) + "; package " + Name +
               " is older than the package " + loaded->Name +
               " loaded for its emitent and filial and is not loaded");
      return;
    }
    moves_.Forget(Name);
    retries_.erase(Name);
    Log("Package " + Name + " is older than the package " + loaded->Name +
            " loaded last for emitent " + std::to_string(name.EmitentNum) + " filial " +
            std::to_string(name.FilialNum) + ": moved to folder " + road_.FolderOf(EPlace::Back) +
            (placed != Name ? " as " + placed : std::string()) + " unprocessed",
        true);
    return;
  }
  auto package = std::make_unique<TPackage>(road_, Name, name, setup_);
  package->OnLog = OnLog;
  {
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;
    if (FileStamp(road_.PathOf(EPlace::Import, Name), size, mtime)) package->SetArrival(mtime);
  }
  AskPriority(*package);
  const TPackageList::TPlacing placing = Packages.Place(*package);
  switch (placing.Kind) {
    case TPackageList::TPlacing::Queue:
      Packages.Add(std::move(package));
      break;
    case TPackageList::TPlacing::Refresh:
      AskPriority(Packages.GetItem(placing.Index));
      Packages.Sort();
      break;
    case TPackageList::TPlacing::SupersedeQueued: {
      std::unique_ptr<TPackage> old = Packages.Remove(placing.Index);
      Supersede(*old, *package);
      old.reset();
      Packages.Add(std::move(package));
      break;
    }
    case TPackageList::TPlacing::SupersedeNew:
      Supersede(*package, Packages.GetItem(placing.Index));
      Packages.Sort();
      break;
  }
}

void TPackageManager::AskPriority(TPackage& Package) {
  const std::string& name = Package.FileName();
  std::string error;
  if (Package.RefreshPriority(error)) {
    if (const auto it = priorityTrouble_.find(name); it != priorityTrouble_.end()) {
      Package.Log("Package " + name + ": Priority = " + std::to_string(Package.Priority()) +
                      ", read again after " + std::to_string(it->second.Times()) +
                      " failed queries",
                  true);
      priorityTrouble_.erase(it);
    }
    return;
  }
  // While the database is in trouble every scan asks again for every waiting package: one line
  // each time would flood the journal without telling anything new.
  TRepeatedTrouble& trouble = priorityTrouble_[name];
  if (!trouble.Occurs(setup_->RetryClock())) return;
  std::string line = "Priority is not set. Priority = 0. Package " + name;
  // One journal line: the server's message may run over several.
  std::replace_if(
      error.begin(), error.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  if (!error.empty()) line += ": " + error;
  if (trouble.Times() > 1) line += " (" + std::to_string(trouble.Times()) + " failed queries)";
  Package.Log(line, true);
}

void TPackageManager::Supersede(TPackage& Old, const TPackage& By) {
  // Said at every log level: the package's data never reaches the database.
  const char* how = Old.PackageTime() == By.PackageTime() ? "equally new " : "newer ";
  // A zip that could not go to "Back" is tried again only when its wait is over, with its line.
  if (!moves_.Due(Old.FileName())) return;
  const std::int64_t back =
      NoteBack(Old.FileName(), Old.Path(),
               "replaced by the " + std::string(how) + "package " + By.FileName());
  const bool moved = MoveToBack(Old);
  if (!moved) UndoBack(back);
  Old.Log("Package " + Old.FileName() + " is replaced by the " + how + "package " + By.FileName() +
              " of the same emitent and filial" +
              (moved ? " and moved to Back unprocessed"
                     : "; it stays unprocessed in " + road_.FolderOf(Old.Place()) +
                           " and is looked at again"),
          true);
}

void TPackageManager::MoveToTemp(TPackage& Package) {
  // Never over a zip that waits there (a loaded one whose move to "Back" failed): numbered then.
  std::string placed;
  const int code = road_.MoveNumbered(Package.NameThere(), Package.Place(), Package.FileName(),
                                      EPlace::Temp, placed);
  if (code == 0) {
    Package.Log("File " + Package.FileName() + " successfully moved to folder " +
                    WithoutSlash(road_.FolderOf(EPlace::Temp)) +
                    (placed != Package.FileName() ? " as " + placed : std::string()),
                false);
    Package.MovedTo(EPlace::Temp, placed);
    return;
  }
  Package.LogError("Moving " + Package.FileName() + " file error #" + std::to_string(code));
  // Processed in the import folder, under a name of its own there, so that a zip dropped under
  // its name meanwhile stays a package of its own and is not taken for this one.
  const int held = road_.MoveNumbered(Package.NameThere(), Package.Place(),
                                      kHeldPrefix + Package.FileName(), EPlace::Import, placed);
  if (held == 0) {
    Package.Log(
        "File " + Package.FileName() + " is processed in " + road_.ImportFolder() + " as " + placed,
        true);
    Package.MovedTo(EPlace::Import, placed);
  }
}

bool TPackageManager::MoveToBack(TPackage& Package) {
  // Never over a zip kept there: numbered then.
  std::string placed;
  const int code = road_.MoveNumbered(Package.NameThere(), Package.Place(), Package.FileName(),
                                      EPlace::Back, placed);
  if (code != 0) {
    Package.LogError("Moving " + Package.FileName() + " file error #" + std::to_string(code));
    (void)moves_.Failed(Package.FileName(), Package.Path(), code);  // the line is said above
    return false;
  }
  moves_.Forget(Package.FileName());
  Package.Log("File " + Package.FileName() + " successfully moved to folder " +
                  road_.FolderOf(EPlace::Back) +
                  (placed != Package.FileName() ? " as " + placed : std::string()),
              false);
  Package.MovedTo(EPlace::Back, placed);
  return true;
}

bool TPackageManager::Process(TPackage& Package) noexcept {
  bool done = false;
  Package.Begin();
  try {
    MoveToTemp(Package);
    // The same package mailed or dropped again is known by its content: never loaded twice.
    const std::string digest = FileDigest(Package.Path());
    if (const std::optional<TPackageRecord> before = ledger_.Open()->LoadedWithDigest(digest)) {
      const std::string why = "it is the package " + before->Name + " loaded before";
      const std::int64_t back = NoteBack(Package.FileName(), Package.Path(), why);
      const bool moved = MoveToBack(Package);
      if (!moved) UndoBack(back);
      Package.Log("Package " + Package.FileName() + " is not loaded: " + why +
                      (moved ? "; moved to Back unprocessed"
                             : "; it stays in " + road_.FolderOf(Package.Place())),
                  true);
      Package.Finish();
      return true;
    }
    const std::int64_t loading = ledger_.Open()->NoteLoading(Package.FileName(), digest);
    if (Package.Work() != TPackage::EOutcome::Done) {
      try {
        ledger_.Open()->ForgetLoading(loading);
      } catch (const std::exception&) {
        // A record of a load that never ended counts for nothing: it is pruned with the others.
      }
    } else {
      done = true;
      // Recorded before the zip moves: older packages of its emitent and filial are not loaded
      // after it, and while its move is due only the move is tried again.
      std::uintmax_t size = 0;
      std::int64_t mtime = 0;
      (void)FileStamp(Package.Path(), size, mtime);
      const std::int64_t id = ledger_.Open()->NoteLoaded(
          loading, Package.FileName(), Package.EmitentNum(), Package.FilialNum(),
          FormatStamp(Package.PackageTime()), digest, Package.NameThere(), size, mtime);
      const bool moved = MoveToBack(Package);
      if (moved) {
        ledger_.Open()->NoteMoved(id);
      } else {
        Package.Log("Package " + Package.FileName() + " is loaded; its zip stays in " +
                        road_.FolderOf(Package.Place()) +
                        " and only its move to Back is tried again",
                    true);
      }
    }
  } catch (const std::exception& e) {
    Package.LogError(e.what());
  } catch (...) {
    Package.LogError("Unknown error");
  }
  Package.Finish();
  return done;
}

bool TPackageManager::ProcessNext() {
  if (Ledger() == nullptr) return false;
  std::unique_ptr<TPackage> package =
      Packages.TakeLast([this](const TPackage& queued) { return !Waits(queued); });
  if (!package) return false;
  processedInPass_.insert(package->FileName());
  const bool done = Process(*package);
  NoteResult(*package, done);
  return true;
}

bool TPackageManager::Waits(const TPackage& Package) const {
  const auto retry = retries_.find(Package.FileName());
  return retry != retries_.end() && setup_->RetryClock() < retry->second.due;
}

void TPackageManager::NoteResult(const TPackage& Package, bool Done) {
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
  if (Done || !FileStamp(Package.Path(), size, mtime)) {
    retries_.erase(Package.FileName());
    return;
  }
  Retry& retry = retries_[Package.FileName()];
  ++retry.failures;
  retry.size = size;
  retry.mtime = mtime;
  const std::chrono::seconds delay = BackoffDelay(retry.failures, kPackageRetryCap);
  retry.due = setup_->RetryClock() + delay;
  const std::string tries =
      retry.failures == 1 ? std::string("once") : std::to_string(retry.failures) + " times";
  if (delay.count() == 0) {
    Log("Package " + Package.FileName() + " failed " + tries + "; next try at the next pass", true);
  } else {
    Log("Package " + Package.FileName() + " failed " + tries + " in a row; next try in " +
            std::to_string(delay.count()) + " s, at " + FormatLongTime(Now() + delay),
        true);
  }
}

}  // namespace zelk
