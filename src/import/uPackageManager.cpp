#include "import/uPackageManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/uZelkCrypto.h"
#include "import/filedrop.h"
#include "import/uDataFilesXml.h"
#include "import/uParamsStorage.h"
#include "platform/codepage/codepage.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

constexpr char kPackageMask[] = "ZelkOCClientList_*.zip";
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

std::string NotAnInteger(const std::string& text) {
  return "'" + text + "' is not a valid integer value";
}

// A decimal integer of 32 bits with an optional sign, nothing else.
std::int32_t NameNumber(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) throw std::invalid_argument(NotAnInteger(text));
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw std::invalid_argument(NotAnInteger(text));
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{INT32_MAX} + 1) throw std::invalid_argument(NotAnInteger(text));
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) throw std::invalid_argument(NotAnInteger(text));
  return static_cast<std::int32_t>(value);
}

// Characters From..From+Count-1 (counted from 1) of Text; fewer when Text is shorter.
std::string Part(const std::string& text, std::size_t from, std::size_t count) {
  if (from - 1 >= text.size()) return {};
  return text.substr(from - 1, count);
}

bool EndsWithZip(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".zip";
}

// A folder path without its trailing "/", so that a link in its place is not followed.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameButCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The entry of Folder that Name means to the centres, whose file systems ignore letter case: the
// one entry whose name equals Name but for case (ASCII letters), or Name itself when there is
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
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  auto refuse = [&](const std::string& why) {
    return std::runtime_error("Data file \"" + name + "\" of " + kOrderFileName +
                              " refused: " + why);
  };
  if (path.empty()) throw refuse("empty name");
  if (path.front() == '/' ||
      (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))) {
    throw refuse("absolute path");
  }
  if (path.back() == '/') throw refuse("it names a folder");
  std::string prefix = WithoutSlash(Folder);
  std::string found;  // the path as it is on disk
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, slash - start);
    if (part == "..") throw refuse("it leads out of the extraction folder");
    if (!part.empty() && part != ".") {
      part = FindEntry(prefix, part, found);
      prefix += "/" + part;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw refuse("it is a link");
    }
    found += part;
    if (slash < path.size()) found += '/';
    start = slash + 1;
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

TPackage::TPackage(std::string ImportFolder_, std::string FileName_,
                   std::shared_ptr<const TPackageSetup> Setup)
    : FileName(std::move(FileName_)),
      Folder(ImportFolder_),
      ImportFolder(std::move(ImportFolder_)),
      setup_(std::move(Setup)) {}

TPackage::~TPackage() {
  Processors.clear();
}

void TPackage::ParseFileName() {
  try {
    // Read by positions after the prefix; the extension is no part of the time stamp, so a
    // stamp that is too short shows as one of the wrong length.
    std::string rest = FileName.substr(std::min(FileName.size(), sizeof kPackagePrefix - 1));
    if (EndsWithZip(rest)) rest.resize(rest.size() - 4);
    EmitentNum = NameNumber(Part(rest, 1, 5));
    FilialNum = NameNumber(Part(rest, 6, 2));
    PackageTime = ParseFileTime(Part(rest, 13, 17));
    RefreshPriority();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    MoveToBack();
    throw std::runtime_error(message);
  }
}

LocalTime TPackage::ParseFileTime(const std::string& Text) {
  if (Text.size() != 17) throw std::invalid_argument("Error format");
  const auto bad = [&] {
    return std::invalid_argument("'" + Text + "' is not a valid date and time");
  };
  for (char c : Text) {
    if (c < '0' || c > '9') throw bad();
  }
  const auto num = [&](std::size_t from, std::size_t count) {
    return std::stoi(Text.substr(from - 1, count));
  };
  const int year = num(1, 4), month = num(5, 2), day = num(7, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2), ms = num(15, 3);
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) throw bad();
  return MakeLocalTime(year, month, day, hour, minute, second, ms);
}

std::int32_t TPackage::QueryPriority() {
  try {
    if (!setup_ || !setup_->GetDownloadOrder) throw std::runtime_error("no download order");
    return setup_->GetDownloadOrder(EmitentNum, FilialNum);
  } catch (...) {
    Log("Priority is not set. Priority = 0", true);
    return 0;
  }
}

void TPackage::RefreshPriority() {
  Priority = QueryPriority();
}

bool TPackage::MoveTo(const std::string& Subfolder, std::string& Target) {
  Target = ImportFolder + Subfolder;
  // One level, when missing; a folder that cannot be made makes the move fail with its cause.
  (void)::mkdir(Target.c_str(), 0755);
  const int code = MoveFileReplacing(Folder + FileName, Target + "/" + FileName);
  if (code != 0) {
    LogError("Moving " + FileName + " file error #" + std::to_string(code));
    return false;
  }
  return true;
}

void TPackage::MoveToTemp() {
  std::string target;
  if (!MoveTo("Temp", target)) return;
  Log("File " + FileName + " successfully moved to folder " + target, false);
  Folder = target + "/";
}

bool TPackage::MoveToBack() {
  std::string target;
  if (!MoveTo("Back", target)) return false;
  Log("File " + FileName + " successfully moved to folder " + target + "/", false);
  return true;
}

bool TPackage::CreateTempDir() {
  TempDir = ImportFolder + "$Temp_" + FormatStamp(Now()) + "/";
  // Only a folder made here and now is ours to fill and to wipe afterwards: an existing one (of
  // the same millisecond, or anything else of that name) is not used.
  if (::mkdir(WithoutSlash(TempDir).c_str(), 0700) != 0) {
    LogError("Cannot create Temp dir! " + TempDir);
    return false;
  }
  tempDirMade_ = true;
  Log("Temp dir created " + TempDir, false);
  return true;
}

bool TPackage::UnZipAll(const std::string& ZipName, const std::string& DestDir,
                        const std::string& Password, const UnZipLimits& Limits,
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
  const bool ok = UnZipAll(Folder + FileName, TempDir, setup_ ? setup_->Password : std::string(),
                           setup_ ? setup_->Limits : UnZipLimits{}, error);
  if (ok) {
    Log("File " + FileName + " successfully unpacked in: " + TempDir, false);
  } else {
    LogError("Error while unpack file \"" + FileName + "\"");
    if (!error.empty()) LogError(error);
  }
  return ok;
}

void TPackage::ReadOrderList() {
  const std::string orderFile = TempDir + FindEntry(TempDir, kOrderFileName, "");
  struct stat st {};
  if (::lstat(orderFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("In file " + Folder + FileName + " not found " + kOrderFileName);
  }
  {
    const XmlDocument document(orderFile);
    if (const XmlNode root = document.Root()) {
      for (const XmlNode kind : root.ChildElements()) {
        for (const XmlNode file : kind.ChildElements()) {
          if (auto processor = CreateProcessor(std::string(kind.Name()), TempDir, file.Value())) {
            Processors.push_back(std::move(processor));
          }
        }
      }
    }
  }
  ::unlink(orderFile.c_str());
}

std::unique_ptr<IDataFileProcessor> TPackage::CreateProcessor(const std::string& Kind,
                                                              const std::string& Folder_,
                                                              const std::string& FileName_) {
  if (!setup_ || !setup_->Processors.Knows(Kind)) return nullptr;
  return setup_->Processors.Create(Kind, Folder_, SafeDataFileName(Folder_, FileName_), OnLog);
}

void TPackage::RunProcessors() {
  while (!Processors.empty()) {
    std::unique_ptr<IDataFileProcessor> processor = std::move(Processors.front());
    Processors.pop_front();
    LogAlways(kShortLine);
    LogAlways("File Processing: " + processor->DataFileName() + " started");
    processor->Execute();
  }
}

void TPackage::RemoveTempDir() noexcept {
  if (!tempDirMade_) return;
  try {
    const std::string dir = WithoutSlash(TempDir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      LogError("Error cannot delete dir " + TempDir + ": " + ec.message());
    } else if (fs::exists(fs::symlink_status(dir, ec))) {
      LogError("Error cannot delete dir " + TempDir);
    } else {
      tempDirMade_ = false;
    }
  } catch (const std::exception& e) {
    LogError("Error cannot delete dir " + TempDir + ": " + e.what());
  }
}

bool TPackage::Process() noexcept {
  bool done = false;
  try {
    TimeCounter.Clear();
    const auto start = std::chrono::steady_clock::now();
    LogAlways(kShortLine);
    LogAlways("Processing of the packet " + FileName + " started");
    LogAlways("Emitent: " + std::to_string(EmitentNum) + " Filial: " + std::to_string(FilialNum));
    LogAlways("Priority: " + std::to_string(Priority));
    try {
      MoveToTemp();
      // A package whose extraction folder cannot be made waits in "Temp" for the next pass: it
      // is never unpacked into a folder that holds anything else.
      if (CreateTempDir()) {
        struct CleanUp {
          TPackage& package;
          ~CleanUp() {
            package.Processors.clear();  // each deletes its data file
            package.RemoveTempDir();
          }
        } cleanUp{*this};
        if (Unpack()) {
          ReadOrderList();
          RunProcessors();
          done = MoveToBack();
        }
      }
    } catch (const std::exception& e) {
      LogError(e.what());
    } catch (...) {
      LogError("Unknown error");
    }
    LogAlways(kLongLine);
    for (const char* key : kTimingKeys)
      LogAlways(std::string(key) + ": " + TimeCounter.AsText(key));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    TimeCounter.Add("Package", static_cast<std::int32_t>(ms.count()));
    LogAlways(kLongLine);
    LogAlways("Processing of the packet " + FileName +
              "  completed: " + TimeCounter.AsText("Package"));
  } catch (...) {
    // Only the summary's own text building can get here (out of memory): nothing left to do.
  }
  return done;
}

// ---- TPackageList

namespace {

// Sends Old to "Back" unprocessed, because By of the same emitent and filial replaces it. Said at
// every log level: the package's data never reaches the database.
void Supersede(TPackage& Old, const TPackage& By, const char* How) {
  const bool moved = Old.MoveToBack();
  Old.Log("Package " + Old.FileName + " is replaced by the " + How + "package " + By.FileName +
              " of the same emitent and filial" +
              (moved ? " and moved to Back unprocessed"
                     : "; it stays unprocessed in " + Old.Folder + " and is looked at again"),
          true);
}

}  // namespace

void TPackageList::AddUnique(std::unique_ptr<TPackage> New) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    TPackage& item = *it->package;
    if (item.FileName == New->FileName) {
      item.RefreshPriority();
      return;
    }
    if (item.EmitentNum == New->EmitentNum && item.FilialNum == New->FilialNum) {
      if (New->PackageTime > item.PackageTime) {
        Supersede(item, *New, "newer ");
        items_.erase(it);
        items_.push_back({std::move(New), nextSeq_++});
      } else {
        Supersede(*New, item, New->PackageTime == item.PackageTime ? "equally new " : "newer ");
      }
      return;
    }
  }
  items_.push_back({std::move(New), nextSeq_++});
}

void TPackageList::AddAndSort(std::unique_ptr<TPackage> New) {
  AddUnique(std::move(New));
  Sort();
}

void TPackageList::Sort() {
  // Highest priority first, so that the last has the lowest; among equals the one queued first
  // comes last.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    if (a.package->Priority != b.package->Priority) {
      return a.package->Priority > b.package->Priority;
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

std::chrono::seconds RetryDelay(int Failures) {
  constexpr std::chrono::seconds cap{600};
  if (Failures <= 1) return std::chrono::seconds{0};
  if (Failures > 11) return cap;  // 2^10 s is past the cap already
  return std::min(cap, std::chrono::seconds{std::int64_t{1} << (Failures - 1)});
}

TPackageManager::TPackageManager(std::string ImportFolder_, TPackageSetup Setup)
    : ImportFolder(std::move(ImportFolder_)),
      setup_(std::make_shared<const TPackageSetup>(std::move(Setup))) {}

bool TPackageManager::CanOpenExclusive(const std::string& FileName) {
  return zelk::CanOpenExclusive(FileName);
}

void TPackageManager::DeleteTempDirs() {
  for (const std::string& name : FindFiles(ImportFolder, "$Temp_*")) {
    std::error_code ignored;
    fs::remove_all(ImportFolder + name, ignored);  // a link is removed, never followed
  }
}

void TPackageManager::RestoreFromTemp() {
  processedInPass_.clear();
  const std::string temp = ImportFolder + "Temp";
  // Forget the waits of packages whose zips are gone (done by hand, or removed).
  std::erase_if(retries_, [&](const auto& retry) {
    struct stat st {};
    return ::stat((ImportFolder + retry.first).c_str(), &st) != 0 &&
           ::stat((temp + "/" + retry.first).c_str(), &st) != 0;
  });
  if (!IsFolder(temp)) return;
  for (const std::string& name : FindFiles(temp, kPackageMask)) {
    const std::string from = temp + "/" + name;
    if (!CanOpenExclusive(from)) continue;
    const int code = MoveFileReplacing(from, ImportFolder + name);
    if (code == 0) {
      Log(" File " + name + " successfully moved to folder " + ImportFolder, true);
    } else {
      LogError("Moving file error #" + std::to_string(code));
    }
  }
}

void TPackageManager::Scan() {
  const std::vector<std::string> names = FindFiles(ImportFolder, kPackageMask);
  // A queued package whose zip has left the import folder meanwhile has nothing left to process.
  Packages.DropIf([&](const TPackage& package) {
    return !std::binary_search(names.begin(), names.end(), package.FileName);
  });
  for (const std::string& name : names) {
    if (processedInPass_.count(name) != 0) continue;
    if (!CanOpenExclusive(ImportFolder + name)) continue;
    if (const auto retry = retries_.find(name); retry != retries_.end()) {
      std::uintmax_t size = 0;
      std::int64_t mtime = 0;
      if (FileStamp(ImportFolder + name, size, mtime) &&
          (size != retry->second.size || mtime != retry->second.mtime)) {
        retries_.erase(retry);
        Log("The zip of the package " + name + " has changed: it is tried at once", true);
      }
    }
    auto package = std::make_unique<TPackage>(ImportFolder, name, setup_);
    package->OnLog = OnLog;
    try {
      package->ParseFileName();
    } catch (const std::exception& e) {
      package.reset();
      LogError(e.what());
      continue;
    }
    Packages.AddAndSort(std::move(package));
  }
}

bool TPackageManager::ProcessNext() {
  std::unique_ptr<TPackage> package =
      Packages.TakeLast([this](const TPackage& queued) { return !Waits(queued); });
  if (!package) return false;
  processedInPass_.insert(package->FileName);
  const bool done = package->Process();
  NoteResult(*package, done);
  return true;
}

bool TPackageManager::Waits(const TPackage& Package) const {
  const auto retry = retries_.find(Package.FileName);
  return retry != retries_.end() && setup_->RetryClock() < retry->second.due;
}

void TPackageManager::NoteResult(const TPackage& Package, bool Done) {
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
  if (Done || !FileStamp(Package.Folder + Package.FileName, size, mtime)) {
    retries_.erase(Package.FileName);
    return;
  }
  Retry& retry = retries_[Package.FileName];
  ++retry.failures;
  retry.size = size;
  retry.mtime = mtime;
  const std::chrono::seconds delay = RetryDelay(retry.failures);
  retry.due = setup_->RetryClock() + delay;
  const std::string tries =
      retry.failures == 1 ? std::string("once") : std::to_string(retry.failures) + " times";
  if (delay.count() == 0) {
    Log("Package " + Package.FileName + " failed " + tries + "; next try at the next pass", true);
  } else {
    Log("Package " + Package.FileName + " failed " + tries + " in a row; next try in " +
            std::to_string(delay.count()) + " s, at " + FormatLongTime(Now() + delay),
        true);
  }
}

}  // namespace zelk
