// What the settings window needs of the applet module that opens it: the install folder, the
// language state it shares with the module, and the module's writes. The module makes the window;
// the window reaches the module only through this, so neither depends on the other's header.
#pragma once

#include <string>

namespace zelk {

class TfmConfig;
class TSettingsValues;

class TConfigModule {
 public:
  virtual ~TConfigModule() = default;

  std::string Path;  // the install folder

  // The current language (25 Russian) and the caption the form's language step last gave it.
  int CurrentLanguageId = 25;
  std::string FormCaption;
  // The folder of the language files: the applet library's own folder, or when that can neither
  // hold nor take them, the user's data folder (see LanguageFolderOf).
  std::string LanguageFolder;

  // After "Сохранить": the timetable, then all other settings, in one update of the hive, written
  // beside the window (which answers meanwhile). Raises when the save failed; nothing is written
  // then.
  virtual void SaveForm(TfmConfig& form) = 0;
  // Writes every value of the form, in one update of the hive: a save that fails leaves every
  // value as it was. Touches no window.
  virtual void SaveSettings(const TSettingsValues& values) = 0;
  // Touches no window.
  virtual void SaveLanguageId(int Id) = 0;

 protected:
  TConfigModule() = default;
  TConfigModule(const TConfigModule&) = default;
  TConfigModule& operator=(const TConfigModule&) = default;
};

}  // namespace zelk
