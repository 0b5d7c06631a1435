// TfmConfig, the applet's settings window: a fixed-size modal dialog with eight pages of settings
// switched by a side bar, a note that changes take effect when the services restart, and the
// buttons "Сохранить" (modal result 1) and "Отменить" (2). The applet module fills it, shows it and
// saves what it holds (uCPLMain.h). The database page tests the connection, the services page
// starts and stops both services, the language page switches the language files.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/uScheduleConst.h"
#include "uLangUtils.h"
#include "uZelkBaseForm.h"

class QComboBox;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace zelk {

namespace reg {
class Registry;
}

class TamDCOMConfig;
class TSettingsValues;
class TServiceWatch;
struct TServiceReading;
class TConnectionProbe;
struct TProbeOutcome;
class TBitmapCheckBox;
class TfrmTimetable;
class TOrvikEdit;
class TRadioGroup;
class TRoundGroupBox;
class TShape;
class TSpinEdit;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons of a message dialog (a set of bits) and the modal results they give.
enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
  mbAll = 1u << 7,
  mbNoToAll = 1u << 8,
  mbYesToAll = 1u << 9,
};
enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrAll = 8,
  mrNoToAll = 9,
  mrYesToAll = 10,
};

// The fixed message when the import and the sharing folder would be the same.
inline constexpr const char* kSameExchangeFolder =
    "Каталог обмена не может совпадать с рабочим каталогом";

class TfmConfig;
struct TfmConfigControls;
namespace test {
class FormAccess;
}

// How a control of the form shows a setting and gives it back.
enum class TBind {
  Text,         // a line edit's text
  ServerName,   // the server combo's text
  Decimal,      // a line edit's text as a signed 32-bit decimal number
  Check,        // a check box, ticked when the value is 1; saved as 0 or 1
  BitmapCheck,  // the same, for TBitmapCheckBox
  Choice,       // a radio group's item index; a value outside the items chooses none (-1)
  ComboIndex,   // a drop-down list's item index; a value outside the items shows none (-1)
  Spin,         // a spin edit's value
  PeriodCount,  // no control: handed to the timetable frame when shown, and taken back from it
  Language,     // no control: the applet module's current language
};

// One row of the form's settings table: the setting, how it is shown, its control, and the name
// that messages give the control (its label's text).
struct TSettingBinding {
  SettingId id;
  TBind bind;
  QWidget* (*control)(const TfmConfigControls&);  // null for PeriodCount and Language
  QString (*name)(const TfmConfigControls&);      // null: the control is not checked on saving
};

// The services that the services page controls.
inline constexpr const char* kExportServiceName = "DravexService";
inline constexpr const char* kImportServiceName = "srvIntavo";

// The form's components, by the names the form's description gives them. The form alone reaches
// them (and the tests, through their access class); everyone else goes through Load and Values.
struct TfmConfigControls {
  QLabel* StaticText3;
  QWidget* Panel1;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QListWidget* sbTabs;
  QStackedWidget* pcTabs;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QWidget* TabSheet4;
  QWidget* TabSheet5;
  QWidget* TabSheet6;
  QWidget* TabSheet7;
  QWidget* TabSheet8;
  QTimer* tmrServices;
  // Page 0, database.
  TRoundGroupBox* pgboxConfig;
  QLabel* laOraHome;
  QComboBox* cbOraHome;
  QLabel* laServerName;
  QComboBox* cbServerName;
  QLabel* laShema;
  QLineEdit* edShema;
  QPushButton* btConnect;
  TShape* shRed;
  TShape* shYellow;
  TShape* shGreen;
  QLabel* lblVersion;
  QLabel* lblVerNum;
  QLabel* laWebDBLogin;
  QLineEdit* edWebDBLogin;
  QLabel* laWebDBPass;
  QLineEdit* edWebDBPass;
  // Page 1, import.
  TRoundGroupBox* RoundGroupBox1;
  QLabel* Label2;
  QLineEdit* edFolderImport;
  QToolButton* bbtnFolderImport;
  QToolButton* bbtnFolderImportClear;
  QLabel* lblSharedFolder;
  QLineEdit* edSharingFolder;
  QToolButton* btnOpenSharing;
  QToolButton* btnClearSharing;
  QLabel* Label1;
  TOrvikEdit* orvikedIntervalWebInSrvc;
  QLabel* Label3;
  QCheckBox* chkGenerateLogin;
  TRadioGroup* rgParamsOfGeneration;
  QCheckBox* chkGenerateLoginForFirm;
  TRadioGroup* rgParamsOfGenerationFirm;
  QCheckBox* chkCheckTrnExists;
  QCheckBox* chkPasswordIsLogin;
  QCheckBox* chkPop3Enable;
  // Page 2, export.
  TRoundGroupBox* pgbExport;
  QLabel* Label5;
  QLineEdit* edFolderExport;
  QToolButton* bbtnFolderExport;
  QToolButton* bbtnFolderExportClear;
  // Page 3, schedule.
  TRoundGroupBox* gbExportOut;
  TfrmTimetable* frmTimetable;
  QGroupBox* grpUrgentSending;
  QLabel* lblUrgentRepeat;
  TSpinEdit* seUrgEveryNTime;
  QComboBox* cbUrgRepeatTime;
  QLabel* laHttpSecureKey;
  QLineEdit* edHttpSecureKey;
  // Page 4, journals.
  TRoundGroupBox* pgboxFolder;
  QLabel* laFolderIn;
  QLineEdit* edFolderIn;
  QToolButton* bbtnFolderIn;
  QToolButton* bbtnFolderInClear;
  QLabel* laFolderOut;
  QLineEdit* edFolderOut;
  QToolButton* bbtnFolderOut;
  QToolButton* bbtnFolderOutClear;
  QLabel* Label4;
  QLineEdit* edFolderInSrvcLog;
  QToolButton* bbtnFolderImportLog;
  QToolButton* bbtnFolderImportLogClear;
  QCheckBox* chbExtendedLogs;
  // Page 5, e-mail.
  TRoundGroupBox* gbSMTP;
  QLabel* Label6;
  TOrvikEdit* edSMTPServer;
  QLabel* Label7;
  TOrvikEdit* edSMTPPort;
  TBitmapCheckBox* chbUseAuthentication;
  TRoundGroupBox* gbUseAuthentication;
  QLabel* Label8;
  TOrvikEdit* edSMTPLogin;
  QLabel* Label9;
  TOrvikEdit* edSMTPPass;
  QLabel* Label10;
  TOrvikEdit* edSMTPSender;
  QLabel* laOutMailSubject;
  TOrvikEdit* edOutMailSubject;
  TRoundGroupBox* gbPOP3;
  QLabel* Label11;
  TOrvikEdit* edPOP3Get;
  QLabel* Label13;
  TOrvikEdit* edPOP3Server;
  QLabel* Label14;
  TOrvikEdit* edPOP3Port;
  QLabel* Label15;
  TOrvikEdit* edPOP3Login;
  QLabel* Label16;
  TOrvikEdit* edPOP3Pass;
  QLabel* laInMailSubject;
  TOrvikEdit* edInMailSubject;
  TRoundGroupBox* pgbTimeOut;
  QLabel* Label18;
  TOrvikEdit* orvikedTimeOutInterval;
  QLabel* Label19;
  TOrvikEdit* orvikedTimeOutCount;
  QLabel* Label20;
  // Page 6, services.
  TRoundGroupBox* RoundGroupBox2;
  QLabel* Label12;
  QWidget* pnlOut;
  QPushButton* btnOutStart;
  QPushButton* btnOutStop;
  QLabel* Label17;
  QWidget* Panel2;
  QPushButton* btnInSrvcStart;
  QPushButton* btnInSrvcStop;
  // What the page says of a service beside its buttons: nothing, or that it does not answer.
  QLabel* lblOutState;
  QLabel* lblInSrvcState;
  // Page 7, language.
  TRoundGroupBox* RoundGroupBox3;
  QLabel* Label21;
  QComboBox* cbLanguages;
};

class TfmConfig : public TZelkBaseForm, private TfmConfigControls {
  Q_OBJECT

 public:
  // The form of one opening; module: the applet module it saves through. The creation step
  // (FormCreate) runs here.
  explicit TfmConfig(TamDCOMConfig& module, QWidget* parent = nullptr);
  ~TfmConfig() override;

  // A message box in the form's language; every message of the form goes through it.
  int ShowMessageDlg(const QString& Msg, TMsgDlgType DlgType, unsigned Buttons);
  // A WORDS text as last read (messages, dialog buttons and titles).
  QString Word(const char* key) const;

  // Every setting that the form edits, in the order in which they are saved (by key: the settings
  // key, then the SMTP and the POP3 key). A setting is added to the form by one row here.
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

  const std::string& LanguageFolder() const { return language_folder_; }
  const std::string& CurrentLanguageFile() const { return current_language_file_; }
  const TLangList& LanguageList() const { return language_list_; }
  // The connection test: whether its connection is open (between its connect and the end of its
  // version query), and the Oracle home it was last pointed at.
  bool TestConnected() const { return test_connected_; }
  int TestConnectionHome() const { return oracle_home_; }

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
  // The two package mail subjects: false, after a warning that shows the refused one, when one
  // cannot be saved (see MailSubjectFault).
  [[nodiscard]] bool CheckMailSubjects();
  // Every field that a save converts or refuses (the numbers, the logins, passwords and key, the
  // mail subjects), before anything is written: false, after an error in the form's language that
  // names the first refused field, with that field's page shown and the focus on it.
  [[nodiscard]] bool CheckSaveFields();
  void sbTabsItemClick(QListWidgetItem* Item);
  void edShemaChange();
  void chkGenerateLoginClick();
  void chkGenerateLoginForFirmClick();
  void rgParamsOfGenerationClick();
  void chbUseAuthenticationClick();
  void orvikedTimeOutCountValueCondition(long double Value, bool& Accept);
  // The twelve folder buttons: choose (with the checks) and default.
  void ChooseFolder(QLineEdit* edit, QLineEdit* must_differ_from);
  void SetDefaultFolder(QLineEdit* edit, const char* subfolder);
  // Database page (connection test).
  void btConnectClick();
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
  void PrepareControls();
  void FillServerList();
  [[nodiscard]] bool CheckFolderWritable(const QString& Folder);
  void UpdateCheckTrnExistsEnabled();
  void ShowConnectionState(bool Connecting);
  void ConnectionTestConnected();
  void ConnectionTestDone(const TProbeOutcome& outcome);
  // Ends a test under way without a message (the form closes).
  void StopConnectionTest();
  void SetWaitCursor(bool on);
  // Runs a write of the settings beside the window (aside.h), the pages and buttons that would
  // start another write held meanwhile; false, after a message in the form's language that says
  // why, when it failed (nothing was written then). False at once while another write runs.
  [[nodiscard]] bool WriteAside(const std::function<void()>& job);
  // The message of a write that failed, in the form's language.
  QString WriteFailureText(std::exception_ptr failure) const;
  // Services: Action 0 start, 1 pause, 2 stop; failures are not reported.
  // Both run in the service's own worker (see servicewatch.h).
  static void ControlServiceByName(const std::string& Name, int Action);
  [[nodiscard]] static bool GetServiceState(const std::string& Name, int& State);
  static void ReadServiceState(TServiceReading& Reading);
  void ShowOutServiceState(int State);
  void ShowInSrvcServiceState(int State);
  // Languages.
  void ChooseLanguageFile();
  void ApplyLanguage();
  void WriteDefaultLanguageFile();
  void AlignLabelRight(QLabel* Label, int RightEdge);

  void BuildForm();
  void BuildDatabasePage();
  void BuildImportPage();
  void BuildExportPage();
  void BuildSchedulePage();
  void BuildJournalsPage();
  void BuildMailPage();
  void BuildServicesPage();
  void BuildLanguagePage();
  void ApplyTexts(bool from_file);
  void StartService(const char* name);
  void StopService(const char* name);
  void StartServiceWatch();
  void ShowServiceReading(const TServiceReading& reading);
  TServiceWatch& WatchOf(const std::string& name);
  void RefreshServiceButtons();
  // Shows the page of a field and puts the focus on it, its text selected.
  void FocusField(QLineEdit* field);

  TamDCOMConfig& module_;
  // The connection test: the Oracle home chosen, the account of the test under way, whether its
  // connection is open, and whether the wait pointer is shown.
  int oracle_home_ = 0;
  std::string test_login_;
  bool test_connected_ = false;
  bool wait_cursor_ = false;
  unsigned connection_test_number_ = 0;
  std::string language_folder_;
  std::string current_language_file_;
  TLangList language_list_;
  // The WORDS texts that the form keeps for messages and dialogs.
  std::map<std::string, QString, std::less<>> words_;
  bool shown_ = false;
  bool writing_ = false;
  // Declared last: destroyed first, their threads joined while the controls still exist.
  std::unique_ptr<TServiceWatch> out_watch_;
  std::unique_ptr<TServiceWatch> in_watch_;
  std::unique_ptr<TConnectionProbe> connection_test_;
};

}  // namespace zelk
