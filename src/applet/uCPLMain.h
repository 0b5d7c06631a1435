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
#include "platform/applet/applet.h"

namespace zelk {

namespace reg {
class Registry;
}

class TfmConfig;

// The fixed text of a registry that cannot be opened for writing.
inline constexpr const char* kNoRegistryAccess = "Нет прав записи в системный реестр!";
// A registry that cannot be opened for writing; what() is kNoRegistryAccess.
class ENoRegistryAccess : public std::runtime_error {
 public:
  ENoRegistryAccess() : std::runtime_error(kNoRegistryAccess) {}
};
// How long a write of the applet waits for the settings file's lock while another program holds
// it; then reg::RegistryBusy, and nothing is written.
inline constexpr std::chrono::seconds kSettingsLockWait{5};
// Why a write of the settings failed, as a WORDS key of the language file, with the error's own
// text for the key that shows it ("rstrmsgsavefailed", its %1). key is null for an error that is
// no failed write (a value of another type, say): its own text says it.
struct TFailureWords {
  const char* key = nullptr;
  std::string detail;
};
TFailureWords FailureWords(const std::exception& failure);

// The settings that hold a TCP port, and the ports that the form lets them hold.
bool IsPortSetting(SettingId id);
inline constexpr std::int32_t kPortFirst = 1;
inline constexpr std::int32_t kPortLast = 65535;
// What the host shows when no language file has the current language.
inline constexpr const char* kDefaultAppletName = "Zelk Web Utils settings";
inline constexpr const char* kDefaultAppletInfo = "Zelk Web Utils configuration utility";

// The settings record: every value that the applet reads and the form edits, by setting, with the
// stored type of the settings contract (a number for D, a text for S, the clear text for B). A
// value never set is 0 or empty, but the package mail subjects, which keep the contract's defaults
// so that a record built without a form can be saved as it stands.
class TSettingsValues {
 public:
  TSettingsValues();

  std::int32_t Number(SettingId id) const;
  const std::string& Text(SettingId id) const;
  // Raise std::logic_error for a setting of the other stored type.
  void Set(SettingId id, std::int32_t number);
  void Set(SettingId id, std::string text);

 private:
  std::map<SettingId, std::int32_t> numbers_;
  std::map<SettingId, std::string> texts_;
};

// Why a package mail subject cannot be saved. The zip password of the packages is XorScramble1
// of the subject's Windows-1251 bytes, so a subject must have that form, and no character of it
// may equal the key character at its place: the password would hold a zero byte, where the zip
// library ends a password.
enum class TSubjectFault { None, Empty, NotCp1251, ZeroInPassword };
TSubjectFault MailSubjectFault(const std::string& subject_utf8);
// The WORDS key of the message for a fault other than None.
const char* MailSubjectFaultKey(TSubjectFault fault);

class TamDCOMConfig : public cpl::AppletModule {
 public:
  TamDCOMConfig();
  ~TamDCOMConfig() override;

  // Every value of the settings keys as the module last read it. It fills the form; what is saved
  // comes from the form.
  TSettingsValues Settings;
  std::string Path;  // the install folder

  // The current language (25 Russian) and the caption the form's language step last gave it.
  int CurrentLanguageId = 25;
  std::string FormCaption;
  // The folder of the language files: the applet library's own folder, or when that can neither
  // hold nor take them, the user's data folder (see LanguageFolderOf).
  std::string LanguageFolder;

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
  void SaveForm(TfmConfig& form);
  // The writes of SaveForm, from values taken from the form before: the schedule into its key,
  // then every other value. Touches no window, so it may run in any thread.
  void SaveAll(const TSettingsValues& values, const std::string& schedule_key,
               const TSchedule& schedule);

  // Writes every value of the form, in one update of the hive: a save that fails leaves every
  // value as it was. A mail subject with a fault (std::invalid_argument, the text of its message)
  // or a secret without a stored form (reg::RegistryError) is refused before anything is written. A
  // lock held by another program for longer than kSettingsLockWait raises reg::RegistryBusy.
  // Touches no window.
  void SaveSettings(const TSettingsValues& values);
  // The refusals of SaveSettings alone, for a caller that writes something before it.
  static void CheckSettings(const TSettingsValues& values);
  // Touches no window.
  void SaveLanguageId(int Id);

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
