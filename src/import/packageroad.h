// The road of a package zip through the import service, in one place: what a package's name looks
// like and what it says, the folders a zip passes, and the one way it moves between them.
//
//   sharing folder ──▶ import folder (waiting) ──▶ "Temp" (while processed) ──▶ "Back" (done,
//   superseded or badly named); a failed package goes from "Temp" back into the import folder.
//
// Each package is unpacked into an extraction folder "$Temp_<stamp>" of its own in the import
// folder. Every move is a rename, or across file systems a copy that appears under its final name
// only when whole, so that a crash at any moment leaves each zip whole in one of these folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backoff.h"
#include "common/timefmt.h"

namespace zelk {

// Every package zip is named kPackagePrefix + emitent (5 digits) + filial (2) + 5 characters not
// read + time stamp "yyyymmddhhnnsszzz" + anything + ".zip".
inline constexpr std::string_view kPackagePrefix = "ZelkOCClientList_";
// The mask of the package zips: the prefix, anything, ".zip"; letters in any case (see FindFiles).
std::string_view PackageMask();

// What a package's name says.
struct TPackageName {
  std::int32_t EmitentNum = 0;
  std::int32_t FilialNum = 0;
  LocalTime PackageTime{};
};

// A name read: its parts, or the conversion's message when it cannot be read.
struct TNameReading {
  std::optional<TPackageName> Name;
  std::string Error;
};

// Reads a package zip's name (without folder) by character positions after the prefix. Moves
// nothing and raises nothing.
TNameReading ReadPackageName(const std::string& FileName);

// "yyyymmddhhnnsszzz" as a moment; raises std::invalid_argument "Error format" for another length
// and a conversion error for a non-digit or an impossible date or time.
LocalTime ParsePackageTime(const std::string& Text);

// The places where a package zip may be. "Temp" and "Back" are subfolders of the import folder.
enum class EPlace { Sharing, Import, Temp, Back };
inline constexpr char kTempFolder[] = "Temp";
inline constexpr char kBackFolder[] = "Back";
// Extraction folders are named this prefix + "yyyymmddhhnnsszzz".
inline constexpr char kExtractionPrefix[] = "$Temp_";

class TPackageRoad {
 public:
  // The import folder and, for whoever takes zips from there, the sharing folder; both end in "/".
  explicit TPackageRoad(std::string ImportFolder, std::string SharingFolder = {});

  const std::string& ImportFolder() const { return import_; }
  const std::string& SharingFolder() const { return sharing_; }
  // The folder of a place, ending in "/".
  std::string FolderOf(EPlace Place) const;
  // Where the zip Name is when it is at Place.
  std::string PathOf(EPlace Place, const std::string& Name) const { return FolderOf(Place) + Name; }

  // The package zips at Place, sorted by name.
  std::vector<std::string> Zips(EPlace Place) const;
  // The extraction folder of a package begun at Moment, ending in "/".
  std::string ExtractionFolder(LocalTime Moment) const;
  // The names of the extraction folders (and anything else so named) in the import folder.
  std::vector<std::string> ExtractionFolders() const;

  // Moves the zip Name from one place to another, replacing a file of that name there; "Temp"
  // and "Back" are made (one level) when missing. 0 on success, otherwise the system error code;
  // nothing is moved then.
  int Move(const std::string& Name, EPlace From, EPlace To) const;
  // As Move, except that a file of that name at To is never replaced: EEXIST then. A zip of the
  // import folder is thus never overwritten by an older copy of the same name.
  int MoveNew(const std::string& Name, EPlace From, EPlace To) const;
  // Moves the zip FromName at From to To under the name ToName, never replacing anything there:
  // when that name is taken, under the first free numbered name (NumberedZipName). Placed := the
  // name it got. 0 on success, otherwise the system error code; nothing is moved then.
  int MoveNumbered(const std::string& FromName, EPlace From, const std::string& ToName, EPlace To,
                   std::string& Placed) const;

 private:
  int MoveZip(const std::string& Name, EPlace From, EPlace To, bool Replace) const;

  std::string import_;
  std::string sharing_;
};

// The name of the Number-th copy (from 2) of the zip Name: "_" + Number before its ".zip"
// ("P.zip" -> "P_2.zip"). What follows the time stamp is not read, so the copy is the same
// package by its name.
std::string NumberedZipName(const std::string& Name, int Number);

// A zip held in the import folder while its package is processed there (when "Temp" cannot be
// used) is renamed to kHeldPrefix + its name, which no scan takes: a zip dropped meanwhile under
// its name cannot be mistaken for it.
inline constexpr char kHeldPrefix[] = ".inwork_";

// The longest wait of a zip whose move keeps failing (BackoffDelay): a move costs little to try
// again and its cause (a full disk, a folder made read only) may go at any moment, so the wait
// stays short; the journal gets one line per try.
inline constexpr std::chrono::seconds kMoveRetryCap{60};

// The failed moves of zips, by a key of the caller's (the zip's name, or its path): when each
// may be tried again, and the journal line of each failure, which names the file.
class TMoveRetries {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TMoveRetries(Clock Now = [] { return std::chrono::steady_clock::now(); });

  // Whether the move of Key may be tried now.
  [[nodiscard]] bool Due(const std::string& Key) const;
  // Records a failed move of the file From (error Code) under Key; returns the journal line
  // (without "Error: "): "Moving " + From + " file error #" + Code + the cause and the next try.
  std::string Failed(const std::string& Key, const std::string& From, int Code);
  // The move of Key worked, or is no longer wanted.
  void Forget(const std::string& Key) { entries_.erase(Key); }
  // Forgets the keys for which Gone holds.
  void ForgetIf(const std::function<bool(const std::string& Key)>& Gone);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point due{};
  };
  std::map<std::string, Entry> entries_;
  Clock now_;
};

}  // namespace zelk
