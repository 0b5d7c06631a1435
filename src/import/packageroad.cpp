/*
 * Turns a package zip's file name into its emitent, filial and time stamp, builds the paths of the
 * places a zip can be in, and moves zips between those places with MoveFileReplacing or
 * MoveFileNew. Before moving into "Temp" or "Back", a move creates that folder if it is missing.
 * MoveNumbered tries numbered names until one is free. TMoveRetries tracks each key's failure
 * count and due time against the clock it is given; a caller checks Due before a move, calls
 * Failed when the move fails and Forget once it works.
 */
#include "import/packageroad.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/number/integer.h"
#include "import/filedrop.h"

namespace zelk {

namespace {

// Characters From..From+Count-1 (counted from 1) of Text; fewer when Text is shorter.
std::string Part(const std::string& text, std::size_t from, std::size_t count) {
  // A start past the end gives an empty string instead of the exception substr would raise, so
  // Part("12345", 6, 2) is "".
  if (from - 1 >= text.size()) return {};
  return text.substr(from - 1, count);
}

// The extension is compared case-insensitively, so "P.ZIP" counts.
bool EndsWithZip(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".zip";
}

}  // namespace

std::string_view PackageMask() {
  static const std::string mask = std::string(kPackagePrefix) + "*.zip";
  return mask;
}

TNameReading ReadPackageName(const std::string& FileName) {
  TNameReading reading;
  try {
    // Read by positions after the prefix; the extension is no part of the time stamp, so a
    // stamp that is too short shows as one of the wrong length.
    std::string rest = FileName.substr(std::min(FileName.size(), kPackagePrefix.size()));
    // Removing ".zip" first means a 16-digit stamp yields 16 characters and fails on length;
    // otherwise the "." would become its 17th character and fail as a non-digit.
    if (EndsWithZip(rest)) rest.resize(rest.size() - 4);
    TPackageName name;
    // Positions in rest: emitent 1-5, filial 6-7, five unread characters 8-12, stamp 13-29; any
    // parse exception lands in Error at the catch below.
    name.EmitentNum = ParseInteger<std::int32_t>(Part(rest, 1, 5));
    name.FilialNum = ParseInteger<std::int32_t>(Part(rest, 6, 2));
    name.PackageTime = ParsePackageTime(Part(rest, 13, 17));
    reading.Name = name;
  } catch (const std::exception& e) {
    reading.Error = e.what();
  }
  return reading;
}

LocalTime ParsePackageTime(const std::string& Text) {
  // The length is checked before the digits, so every text of another length fails with "Error
  // format".
  if (Text.size() != 17) throw std::invalid_argument("Error format");
  const auto bad = [&] {
    return std::invalid_argument("'" + Text + "' is not a valid date and time");
  };
  for (char c : Text) {
    if (c < '0' || c > '9') throw bad();
  }
  const auto num = [&](std::size_t from, std::size_t count) {
    return ParseInteger<int>(std::string_view(Text).substr(from - 1, count),
                             {.signs = Signs::None});
  };
  const int year = num(1, 4), month = num(5, 2), day = num(7, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2), ms = num(15, 3);
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects month 13 or "20230229" (2023 is not a leap year); hours, minutes and seconds
  // need their own checks, and three digits always make a valid millisecond count.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) throw bad();
  return MakeLocalTime(year, month, day, hour, minute, second, ms);
}

TPackageRoad::TPackageRoad(std::string ImportFolder, std::string SharingFolder)
    : import_(std::move(ImportFolder)), sharing_(std::move(SharingFolder)) {}

std::string TPackageRoad::FolderOf(EPlace Place) const {
  switch (Place) {
    case EPlace::Sharing:
      return sharing_;
    case EPlace::Import:
      return import_;
    case EPlace::Temp:
      return import_ + kTempFolder + "/";
    case EPlace::Back:
      return import_ + kBackFolder + "/";
  }
  // Reached only for a value outside the four named places.
  return import_;
}

std::vector<std::string> TPackageRoad::Zips(EPlace Place) const {
  return FindFiles(FolderOf(Place), PackageMask());
}

std::string TPackageRoad::ExtractionFolder(LocalTime Moment) const {
  return import_ + kExtractionPrefix + FormatStamp(Moment) + "/";
}

std::vector<std::string> TPackageRoad::ExtractionFolders() const {
  return FindFiles(import_, std::string(kExtractionPrefix) + "*");
}

int TPackageRoad::Move(const std::string& Name, EPlace From, EPlace To) const {
  return MoveZip(Name, From, To, true);
}

int TPackageRoad::MoveNew(const std::string& Name, EPlace From, EPlace To) const {
  return MoveZip(Name, From, To, false);
}

int TPackageRoad::MoveZip(const std::string& Name, EPlace From, EPlace To, bool Replace) const {
  if (To == EPlace::Temp || To == EPlace::Back) {
    // One level, when missing; a folder that cannot be made makes the move fail with its cause.
    std::string folder = FolderOf(To);
    // The trailing "/" is dropped for mkdir; its result is ignored because an existing folder is
    // fine and any other failure comes back from the move itself.
    folder.pop_back();
    (void)::mkdir(folder.c_str(), 0755);
  }
  return Replace ? MoveFileReplacing(PathOf(From, Name), PathOf(To, Name))
                 : MoveFileNew(PathOf(From, Name), PathOf(To, Name));
}

int TPackageRoad::MoveNumbered(const std::string& FromName, EPlace From, const std::string& ToName,
                               EPlace To, std::string& Placed) const {
  if (To == EPlace::Temp || To == EPlace::Back) {
    std::string folder = FolderOf(To);
    folder.pop_back();
    (void)::mkdir(folder.c_str(), 0755);
  }
  // Bounded: a folder that holds this many copies of one name is no place to add another.
  constexpr int kMaxCopies = 10000;
  // n = 1 tries ToName itself, then "_2", "_3" and so on; only EEXIST moves to the next name, and
  // any other code is returned at once.
  for (int n = 1; n <= kMaxCopies; ++n) {
    const std::string name = n == 1 ? ToName : NumberedZipName(ToName, n);
    const int code = MoveFileNew(PathOf(From, FromName), PathOf(To, name));
    if (code == EEXIST) continue;
    if (code == 0) Placed = name;
    return code;
  }
  // Every name up to the bound is taken.
  return EEXIST;
}

std::string NumberedZipName(const std::string& Name, int Number) {
  // With no ".zip" the number goes at the end: "P" with 3 gives "P_3", while "P.zip" gives
  // "P_3.zip".
  const std::size_t stem = EndsWithZip(Name) ? Name.size() - 4 : Name.size();
  return Name.substr(0, stem) + "_" + std::to_string(Number) + Name.substr(stem);
}

TMoveRetries::TMoveRetries(Clock Now) : now_(std::move(Now)) {}

bool TMoveRetries::Due(const std::string& Key) const {
  const auto it = entries_.find(Key);
  // A key with no failure on record is always due.
  return it == entries_.end() || now_() >= it->second.due;
}

std::string TMoveRetries::Failed(const std::string& Key, const std::string& From, int Code) {
  Entry& entry = entries_[Key];
  // The count stops at the int maximum, so it cannot overflow.
  if (entry.failures < std::numeric_limits<int>::max()) ++entry.failures;
  const std::chrono::seconds delay = BackoffDelay(entry.failures, kMoveRetryCap);
  entry.due = now_() + delay;
  std::string line = "Moving " + From + " file error #" + std::to_string(Code) + " (" +
                     std::system_category().message(Code) + ")";
  // The run length is named only from the second failure on.
  if (entry.failures > 1) line += "; " + std::to_string(entry.failures) + " failures in a row";
  // A zero delay means the file is tried again on the next pass.
  line += delay.count() == 0 ? "; next try at the next pass"
                             : "; next try in " + std::to_string(delay.count()) + " s";
  return line;
}

void TMoveRetries::ForgetIf(const std::function<bool(const std::string& Key)>& Gone) {
  std::erase_if(entries_, [&](const auto& entry) { return Gone(entry.first); });
}

}  // namespace zelk
