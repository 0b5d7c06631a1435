// The settings window's components, by the names the form's description gives them, and the
// building of the window's content: the side bar, the eight pages and the buttons. The window
// alone reaches them (and the tests, through their access class); everyone else goes through its
// Load and Values. Building makes the controls only: the window connects them.
#pragma once

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QWidget;

namespace zelk {

class TBitmapCheckBox;
class TfrmTimetable;
class TOrvikEdit;
class TRadioGroup;
class TRoundGroupBox;
class TShape;
class TSpinEdit;

struct TfmConfigControls {
  // Makes every control, Window's layout holding them; the texts are left to the language.
  void Build(QWidget* Window);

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
  QLabel* lblOutStatus;  // the state of the service, right of its buttons
  QLabel* lblInSrvcStatus;
  // Page 7, language.
  TRoundGroupBox* RoundGroupBox3;
  QLabel* Label21;
  QComboBox* cbLanguages;

 private:
  void BuildSideBar(QWidget* Window);
  void BuildDatabasePage();
  void BuildImportPage();
  void BuildExportPage();
  void BuildSchedulePage();
  void BuildJournalsPage();
  void BuildMailPage();
  void BuildServicesPage(QWidget* Window);
  void BuildLanguagePage();
};

}  // namespace zelk
