/*
 * Lists the language INI files that a mask matches and reads their title section. MatchingFiles
 * splits the mask into a folder and a file pattern and returns the matching names sorted.
 * FindLangFileById and GetLangList then open those names one by one. FillLangCombo shows a
 * gathered list in a combo box. ReadIniValue is a single guarded read.
 */
#include "uLangUtils.h"

#include <fnmatch.h>

#include <QComboBox>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "inifile.h"
#include "langtexts.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;

// The entries of the mask's folder that match its file pattern (letter case ignored, as the
// platform's listing does), by name.
std::vector<std::string> MatchingFiles(const std::string& mask, std::string& folder) {
  const fs::path path(mask);
  // The folder is handed back with a trailing '/', so callers can join it to a bare name; for a
  // mask such as "Tunlet_*.ini" it stays empty and the listing below uses ".".
  folder = path.parent_path().string();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string pattern = path.filename().string();
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be listed, or an error part way through, ends the loop with the names
  // found so far, and no error is reported.
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) names.push_back(name);
  }
  // Sorted by bytes, so callers see the same order on every call, not the directory's order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string ReadIniValue(const std::string& Folder, const std::string& FileName,
                         const std::string& Section, const std::string& Key,
                         const std::string& Default) {
  if (FileName.empty()) return Default;
  return TIniFile(Folder + FileName).ReadString(Section, Key, Default);
}

std::string FindLangFileById(const std::string& Mask, int Id) {
  std::string folder;
  for (const std::string& name : MatchingFiles(Mask, folder)) {
    const TIniFile ini(folder + name);
    // A file without the id key reads as -1, so it never matches a real id.
    if (ini.SectionExists(kTitleSection) && ini.ReadInteger(kTitleSection, kLangIdKey, -1) == Id) {
      return name;
    }
  }
  return "";
}

void GetLangList(const std::string& Mask, TLangList& List) {
  List.clear();
  std::string folder;
  for (const std::string& name : MatchingFiles(Mask, folder)) {
    const TIniFile ini(folder + name);
    if (!ini.SectionExists(kTitleSection)) continue;
    // A missing name reads as "" and a missing id as 0.
    List.push_back(TLangRecord{name, ini.ReadString(kTitleSection, kLangNameKey, ""),
                               ini.ReadInteger(kTitleSection, kLangIdKey, 0)});
  }
}

bool FillLangCombo(int Id, const TLangList& List, QComboBox* Combo) {
  const QSignalBlocker quiet(Combo);
  Combo->clear();
  Combo->setCurrentIndex(0);
  bool found = false;
  for (const TLangRecord& entry : List) {
    Combo->addItem(QString::fromStdString(entry.LangName));
    if (entry.LangId == Id) {
      // The loop goes on after a match, so a later entry with the same id takes the selection.
      Combo->setCurrentIndex(Combo->count() - 1);
      found = true;
    }
  }
  // The toolkit selects the first item it adds; no match means no selection.
  if (!found) Combo->setCurrentIndex(-1);
  return found;
}

}  // namespace zelk
