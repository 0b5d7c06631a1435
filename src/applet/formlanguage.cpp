/*
 * Tracks the settings window's language file inside one folder. Choose lists the folder's language
 * files into the combo box and records the selected entry's full path. It writes the built-in
 * Russian default file when that file is absent, or when nothing usable can be listed or selected.
 * Select later switches that path by list index. ExistingFile and LanguageOf read what Choose or
 * Select left. Choose must run first, because Select and ExistingFile rely on the folder_ and
 * list_ it fills.
 */
#include "formlanguage.h"

#include <QComboBox>
#include <filesystem>

#include "inifile.h"
#include "langtexts.h"

namespace zelk {

namespace {

// Wraps a value in double quotes for the ini file; for example, Ab is written as "Ab".
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

// Writes the title section (Russian name and id), only the WORDS texts marked in_default_file, and
// every schedule text, then calls UpdateFile once, after all the writes.
void TFormLanguage::WriteDefaultFile() const {
  TIniFile ini(folder_ + std::string(kDefaultLangFile));
  ini.WriteString(kTitleSection, kLangNameKey, Quoted(kRussianLangName));
  ini.WriteInteger(kTitleSection, kLangIdKey, kRussianLangId);
  for (const LangText& t : WordsTexts()) {
    if (t.in_default_file) ini.WriteString(kWordsSection, t.key, Quoted(t.text));
  }
  for (const LangText& t : ScheduleTexts())
    ini.WriteString(kScheduleSection, t.key, Quoted(t.text));
  ini.UpdateFile();
}

void TFormLanguage::Choose(const std::string& Folder, int& Id, QComboBox* Combo) {
  folder_ = Folder;
  // The trailing slash lets folder_ + file name form a path; an empty folder stays empty, so names
  // resolve against the current directory.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  const std::string mask = folder_ + std::string(kLangFileMask);
  // Writing the default file before listing makes it part of the list.
  if (!std::filesystem::exists(folder_ + std::string(kDefaultLangFile))) WriteDefaultFile();
  GetLangList(mask, list_);
  if (list_.empty()) {
    WriteDefaultFile();
    Id = kRussianLangId;
    GetLangList(mask, list_);
  }
  // Falls back in order: the entry of Id, then the Russian entry, then a rewritten default file
  // listed again.
  if (!FillLangCombo(Id, list_, Combo)) {
    Id = kRussianLangId;
    if (!FillLangCombo(Id, list_, Combo)) {
      WriteDefaultFile();
      GetLangList(mask, list_);
      FillLangCombo(kRussianLangId, list_, Combo);
    }
  }
  // With no selection (-1) or an index past the list, current_file_ is "", so ExistingFile gives
  // "" and the built-in texts are used.
  const int selected = Combo->currentIndex();
  current_file_ = selected >= 0 && selected < static_cast<int>(list_.size())
                      ? folder_ + list_[static_cast<std::size_t>(selected)].FileName
                      : std::string();
}

bool TFormLanguage::Select(int Index, int& Id) {
  if (Index < 0 || Index >= static_cast<int>(list_.size())) return false;
  const TLangRecord& entry = list_[static_cast<std::size_t>(Index)];
  current_file_ = folder_ + entry.FileName;
  Id = entry.LangId;
  return true;
}

std::string TFormLanguage::ExistingFile() const {
  return !current_file_.empty() && std::filesystem::exists(current_file_) ? current_file_
                                                                          : std::string();
}

int TFormLanguage::LanguageOf(const std::string& File) {
  return File.empty() ? kRussianLangId
                      : TIniFile(File).ReadInteger(kTitleSection, kLangIdKey, kRussianLangId);
}

}  // namespace zelk
