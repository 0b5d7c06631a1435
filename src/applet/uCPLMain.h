// TamDCOMConfig, the applet module of Tunlet: answers the host's inquiry with the applet's name and
// description from the current language file, and on opening reads every setting that the two
// services use, shows the settings form modally, and on "Сохранить" writes the export schedule and
// all settings back. The registry contract (names, types, defaults) is common/settings.h; this
// module only maps the values to the form and decides when they are written.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings.h"
#include "platform/applet/applet.h"

namespace zelk {

class TfmConfig;

// The fixed text of a registry that cannot be opened for writing.
inline constexpr const char* kNoRegistryAccess = "Нет прав записи в системный реестр!";
// What the host shows when no language file has the current language.
inline constexpr const char* kDefaultAppletName = "Zelk Web Utils settings";
inline constexpr const char* kDefaultAppletInfo = "Zelk Web Utils configuration utility";

// Every value that the settings form edits, as SaveSettings writes it. Logins and passwords are
// clear text here: they are scrambled as they are written.
struct TSettingsValues {
  std::string ServerNameWeb, ShemaWeb;
  std::int32_t IntervalWeb = 0, IntervalWebInSrvc = 0, SMTPUseAuthentication = 0, SMTPPort = 0,
               POP3Port = 0, GenerateLogin = 0, CardGrNumToLogin = 0, CurrentLanguageId = 0;
  std::string FolderInWeb, FolderOutWeb, FolderWebImport, FolderWebInSrvc, FolderWebExport,
      SMTPServer, SMTPLogin, SMTPPass, SMTPSender, POP3Server, POP3Login, POP3Pass, POP3Get;
  std::int32_t OraHomeWeb = 0, WebExtendedLogs = 0, TimeOutIntervalWeb = 0, TimeOutCountWeb = 0,
               GenerateLoginForFirm = 0, CardGrNumToLoginFirm = 0, CheckTrnExists = 0,
               PasswordIsLogin = 0, UrgentRepeatTime = 0, UrgentRepeatTimeHMS = 0;
  std::string FolderSharing;
  std::int32_t Pop3Enable = 0;
  // The database account of all three programs and the key of the urgent calls (secrets).
  std::string WebDBLogin, WebDBPass, HttpSecureKey;
  // The package mail subjects; a value built without a form keeps the contract's defaults, so
  // that it can be saved as it stands.
  std::string OutMailSubjectConst{kDefaultOutMailSubject};
  std::string InMailSubjectConst{kDefaultInMailSubject};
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

  // The fields: each holds its registry value as the module last read it. They fill the form;
  // what is saved comes from the form.
  std::int32_t OraHomeWeb = 0, IntervalWeb = 0, IntervalWebInSrvc = 0, SMTPUseAuthentication = 0,
               SMTPPort = 0, POP3Port = 0, TimeOutIntervalWeb = 0, TimeOutCountWeb = 0,
               GenerateLogin = 0, CardGrNumToLogin = 0, TypeChange = 0, GenerateLoginForFirm = 0,
               CardGrNumToLoginFirm = 0, CheckTrnExists = 0, Pop3Enable = 0;
  std::string ServerNameWeb, ShemaWeb, FolderInWeb, FolderOutWeb, FolderWebExport, SMTPServer,
      SMTPLogin, SMTPPass, SMTPSender, SMTPGet, POP3Get, POP3Server, POP3Login, POP3Pass,
      FolderWebImport, FolderWebInSrvc, FolderSharing;
  bool WebExtendedLogs = false;
  std::int32_t PasswordIsLogin = 0, UrgentRepeatTime = 0, UrgentRepeatTimeHMS = 0;
  std::string Path;  // the install folder
  // The database account of all three programs and the key of the urgent calls (clear text), and
  // the subjects of the package mails sent (SMTP key) and expected (POP3 key).
  std::string WebDBLogin, WebDBPass, HttpSecureKey;
  std::string OutMailSubjectConst{kDefaultOutMailSubject};
  std::string InMailSubjectConst{kDefaultInMailSubject};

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

  // The reading steps of an opening: Path, then every value of the settings key and its two mail
  // subkeys into the fields.
  void ReadSettings();
  // The fields into the form's controls.
  void FillForm(TfmConfig& form) const;
  // After "Сохранить": the timetable, then all other settings.
  void SaveForm(TfmConfig& form);

  // Writes every value of the form. A mail subject with a fault (std::invalid_argument, the text of
  // its message) or a secret without a stored form (reg::RegistryError) is refused before
  // anything is written.
  void SaveSettings(const TSettingsValues& values);
  // The refusals of SaveSettings alone, for a caller that writes something before it.
  static void CheckSettings(const TSettingsValues& values);
  void SaveLanguageId(int Id);

 private:
  const void* icon_ = nullptr;
};

// The language folder for an applet library in library_folder: that folder when it holds language
// files or may be written, else $XDG_DATA_HOME/zelk/ (~/.local/share/zelk/). Ends in "/".
std::string LanguageFolderOf(const std::string& library_folder);
// The folder of the library (or program) that holds this code, ending in "/".
std::string AppletLibraryFolder();

}  // namespace zelk
