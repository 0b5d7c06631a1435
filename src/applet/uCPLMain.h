// TamDCOMConfig, the applet module of Tunlet: answers the host's inquiry with the applet's name and
// description from the current language file, and on opening reads every setting that the two
// services use, shows the settings form modally, and on "Сохранить" writes the export schedule and
// all settings back. The registry contract (names, types, defaults) is common/settings.h; this
// module only maps the values to the form and decides when they are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "common/settings.h"
#include "common/uScheduleConst.h"
#include "formmodule.h"
#include "platform/applet/applet.h"
#include "settingsvalues.h"

namespace zelk {

namespace reg {
class Registry;
}

class TfmConfig;

// What the host shows when no language file has the current language.
inline constexpr const char* kDefaultAppletName = "Zelk Web Utils settings";
inline constexpr const char* kDefaultAppletInfo = "Zelk Web Utils configuration utility";

class TamDCOMConfig : public cpl::AppletModule, public TConfigModule {
 public:
  TamDCOMConfig();
  ~TamDCOMConfig() override;

  // Every value of the settings keys as the module last read it. It fills the form; what is saved
  // comes from the form.
  TSettingsValues Settings;
  // Path, CurrentLanguageId, FormCaption and LanguageFolder: see TConfigModule.

  // The host's inquiry (AppletModuleNewInquire). Raises kNoRegistryAccess when the settings key
  // cannot be opened for writing.
  void NewInquire(std::intptr_t& data, const void*& icon, std::string& name,
                  std::string& info) override;
  // One opening (AppletModuleActivate): read, show, save on "Сохранить".
  void Activate(std::intptr_t data) override;
  // The host's error box in the current language, titled with the applet's name.
  void ShowError(void* parent, const std::exception& error) noexcept override;
  // The text of a WORDS key in the current language file; fallback when it has none.
  std::string LanguageWord(const char* key, const std::string& fallback) const;

  // The reading steps of an opening: Path, then every value of the settings key and its two mail
  // subkeys that the applet reads, into Settings.
  void ReadSettings();
  // Settings into the form's controls.
  void FillForm(TfmConfig& form) const;
  // After "Сохранить": the timetable, then all other settings, in one update of the hive, written
  // beside the window (which answers meanwhile). Raises when the save failed; nothing is written
  // then.
  void SaveForm(TfmConfig& form) override;
  // The writes of SaveForm, from values taken from the form before: the schedule into its key,
  // then every other value. Touches no window, so it may run in any thread.
  void SaveAll(const TSettingsValues& values, const std::string& schedule_key,
               const TSchedule& schedule);

  // Writes every value of the form, in one update of the hive: a save that fails leaves every
  // value as it was. A mail subject with a fault (std::invalid_argument, the text of its message)
  // or a secret without a stored form (reg::RegistryError) is refused before anything is written. A
  // lock held by another program for longer than kSettingsLockWait raises reg::RegistryBusy.
  // Touches no window.
  void SaveSettings(const TSettingsValues& values) override;
  // The refusals of SaveSettings alone, for a caller that writes something before it.
  static void CheckSettings(const TSettingsValues& values);
  // Touches no window.
  void SaveLanguageId(int Id) override;

 private:
  // The writes of SaveSettings, through a registry that gathers them into one update.
  static void WriteSettings(reg::Registry& registry, const TSettingsValues& values);

  const void* icon_ = nullptr;
};

// The language folder for an applet library in library_folder: that folder when it holds language
// files or may be written, else $XDG_DATA_HOME/zelk/ (~/.local/share/zelk/). Ends in "/".
std::string LanguageFolderOf(const std::string& library_folder);
// The folder of the library (or program) that holds this code, ending in "/".
std::string AppletLibraryFolder();

}  // namespace zelk
