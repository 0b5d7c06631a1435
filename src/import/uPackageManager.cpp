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

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A data-file name from the order file as a path below the extraction folder: "\" (the centres'
// separator) becomes "/"; a name that is empty, absolute, climbs out with "..", names a folder
// or passes through a link already in Folder is refused.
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
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") throw refuse("it leads out of the extraction folder");
    if (!part.empty() && part != ".") {
      prefix += "/" + part;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw refuse("it is a link");
    }
    start = slash + 1;
  }
  return path;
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

void TPackage::MoveToBack() {
  std::string target;
  if (!MoveTo("Back", target)) return;
  Log("File " + FileName + " successfully moved to folder " + target + "/", false);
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
  const std::string orderFile = TempDir + kOrderFileName;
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

void TPackage::Process() noexcept {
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
          MoveToBack();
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
}

// ---- TPackageList

void TPackageList::AddUnique(std::unique_ptr<TPackage> New) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    TPackage& item = *it->package;
    if (item.FileName == New->FileName) {
      item.RefreshPriority();
      return;
    }
    if (item.EmitentNum == New->EmitentNum && item.FilialNum == New->FilialNum) {
      if (New->PackageTime > item.PackageTime) {
        item.MoveToBack();
        items_.erase(it);
        items_.push_back({std::move(New), nextSeq_++});
      } else {
        New->MoveToBack();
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

TPackage& TPackageList::GetItem(int Index) const {
  return *items_.at(static_cast<std::size_t>(Index)).package;
}

// ---- TPackageManager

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
  for (const std::string& name : FindFiles(ImportFolder, kPackageMask)) {
    if (processedInPass_.count(name) != 0) continue;
    if (!CanOpenExclusive(ImportFolder + name)) continue;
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
  std::unique_ptr<TPackage> package = Packages.TakeLast();
  if (!package) return false;
  processedInPass_.insert(package->FileName);
  package->Process();
  return true;
}

}  // namespace zelk
