// TfmConfig, the applet's settings window: a fixed-size modal dialog with eight pages of settings
// switched by a side bar, a note that changes take effect when the services restart, and the
// buttons "Сохранить" (modal result 1) and "Отменить" (2). The applet module fills it, shows it and
// saves what it holds (uCPLMain.h), reached by the window through TConfigModule (formmodule.h). The
// window keeps its controls (formcontrols.h), connects them and saves; the pages' own work is done
// by units of their own: the settings table (formsettings.h), the texts of the language
// (formtexts.h) and the choice of its file (formlanguage.h), the database page's connection test
// (connectiontest.h) and the services page's start and stop (servicecontrol.h).
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/uScheduleConst.h"
#include "formcontrols.h"
#include "formlanguage.h"
#include "formmessages.h"
#include "formsettings.h"
#include "formtexts.h"
#include "servicecontrol.h"
#include "uLangUtils.h"
#include "uZelkBaseForm.h"

class QListWidgetItem;

namespace zelk {

class TConfigModule;
class TConnectionTest;
class TSettingsValues;

// The fixed message when the import and the sharing folder would be the same.
inline constexpr const char* kSameExchangeFolder =
    "Каталог обмена не может совпадать с рабочим каталогом";

namespace test {
class FormAccess;
}

class TfmConfig : public TZelkBaseForm, public IFormMessages, private TfmConfigControls {
  Q_OBJECT

 public:
  // The form of one opening; module: the applet module it saves through. The creation step
  // (FormCreate) runs here.
  explicit TfmConfig(TConfigModule& module, QWidget* parent = nullptr);
  ~TfmConfig() override;

  // A message box in the form's language; every message of the form goes through it.
  int ShowMessageDlg(const QString& Msg, TMsgDlgType DlgType, unsigned Buttons) override;
  // A WORDS text as last read (messages, dialog buttons and titles).
  QString Word(const char* key) const override;

  // Every setting that the form edits, in the order in which they are saved (formsettings.h).
  static std::span<const TSettingBinding> Bindings();
  // The values into the controls (and the period count for the timetable frame), then the enable
  // rules that depend on them.
  void Load(const TSettingsValues& values);
  // Every value of the form, as "Сохранить" and the start buttons save it; the numeric texts are
  // converted first (a text that is not a 32-bit integer raises before anything is saved).
  TSettingsValues Values() const;
  // For "Сохранить": the schedule that the timetable frame shows, its period count taken into
  // values; and the key it is saved under.
  TSchedule TakeSchedule(TSettingsValues& values);
  const std::string& ScheduleKey() const;

  // Where a folder is chosen; by default the toolkit's folder dialog. Returns "" when cancelled.
  std::function<QString(const QString& caption, const QString& start)> BrowseFolder;

  const std::string& LanguageFolder() const { return language_.Folder(); }
  const std::string& CurrentLanguageFile() const { return language_.CurrentFile(); }
  const TLangList& LanguageList() const { return language_.List(); }
  // The connection test: whether its connection is open (between its connect and the end of its
  // version query), and the Oracle home it was last pointed at.
  bool TestConnected() const;
  int TestConnectionHome() const;

  // Closing with a modal result. "Сохранить" (1) is refused while FormCloseQuery says so, and
  // saves before the form closes: a save that fails keeps the form open with every edit, after a
  // message that says why. No result closes the form while a write of the settings is under way.
  void done(int result) override;
  // Whether a write of the settings is under way (the window answers meanwhile).
  bool Writing() const { return writing_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend class test::FormAccess;

  // The export period count, handed to the timetable frame when the form is shown.
  int IntervalWeb = 0;

  // ---- Handlers
  void FormCreate();
  void FormShow();
  bool FormCloseQuery();  // false: the form stays open
  // Every field that a save converts or refuses (formsettings.h), before anything is written:
  // false, after an error or a warning in the form's language that names the first refused
  // field, with that field's page shown and the focus on it.
  [[nodiscard]] bool CheckSaveFields();
  void sbTabsItemClick(QListWidgetItem* Item);
  void edShemaChange();
  void chkGenerateLoginClick();
  void chkGenerateLoginForFirmClick();
  void rgParamsOfGenerationClick();
  void chbUseAuthenticationClick();
  // The twelve folder buttons: choose (with the checks) and default.
  void ChooseFolder(QLineEdit* edit, QLineEdit* must_differ_from);
  void SetDefaultFolder(QLineEdit* edit, const char* subfolder);
  // Database page.
  void FillServerList();
  void cbOraHomeChange();
  // Services page.
  void btnOutStartClick();
  void btnOutStopClick();
  void btnInSrvcStartClick();
  void btnInSrvcStopClick();
  void TabSheet7Show();
  void tmrServicesTimer();
  // Language page.
  void cbLanguagesChange();

  // ---- Methods
  // Connects the controls to their handlers.
  void ConnectControls();
  void PrepareControls();
  [[nodiscard]] bool CheckFolderWritable(const QString& Folder);
  void UpdateCheckTrnExistsEnabled();
  // Runs a write of the settings beside the window (aside.h), the pages and buttons that would
  // start another write held meanwhile; false, after a message in the form's language that says
  // why, when it failed (nothing was written then). False at once while another write runs.
  [[nodiscard]] bool WriteAside(const std::function<void()>& job);
  // The message of a write that failed, in the form's language.
  QString WriteFailureText(std::exception_ptr failure) const;
  // The service starts with what the user sees: every setting but the timetable is saved first,
  // and a field that cannot be saved starts nothing and writes nothing.
  void StartService(const char* name);
  // The current language file's texts on every control, the window's title included.
  void ApplyLanguage();
  void ApplyTexts(const std::string& file);
  // Shows the page of a field and puts the focus on it, its text selected.
  void FocusField(QLineEdit* field);

  TConfigModule& module_;
  TFormTexts texts_;
  TFormLanguage language_;
  bool writing_ = false;
  // Declared last: destroyed first, their threads joined while the controls still exist.
  std::unique_ptr<TServicesControl> services_;
  std::unique_ptr<TConnectionTest> connection_;
};

}  // namespace zelk
