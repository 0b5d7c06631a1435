// The applet module's round trip: what an opening shows from the registry, what "Сохранить" writes
// (every value with the type of the settings contract, logins and passwords scrambled binary),
// what "Отменить" leaves, and a registry that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "../support/filesystem.h"
#include "applet_fixture.h"
#include "base/codepage/codepage.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "inifile.h"
#include "langtexts.h"
#include "platform/applet/applet.h"
#include "spinedit.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using Value = std::variant<std::int32_t, std::string>;

// The registry key paths are held as std::string so they can be used as map keys, compared with
// the key that SettingOf gives for a setting, and passed to Key and Read.
const std::string kDB(DBServerKey);
const std::string kSMTP(SMTPWebKey);
const std::string kPOP3(POP3WebKey);
const std::string kSchedule(WebScheduleKey);

// Casts the applet's modal window to the settings form. If the cast fails, it records a non-fatal
// failure and returns nullptr, so the caller can close whatever window came up.
TfmConfig* FormOf(QWidget* modal) {
  auto* form = qobject_cast<TfmConfig*>(modal);
  if (form == nullptr) ADD_FAILURE() << "the settings form is not the modal window";
  return form;
}

// Maps the contract's stored kind of a setting to the registry type the save must produce: D gives
// DWord, S gives Sz and B gives Binary. The fallback after the switch is reached only for a
// StoredType outside those three cases.
reg::ValueType StoredTypeOf(SettingId id) {
  switch (SettingOf(id).type) {
    case StoredType::D:
      return reg::ValueType::DWord;
    case StoredType::S:
      return reg::ValueType::Sz;
    case StoredType::B:
      return reg::ValueType::Binary;
  }
  return reg::ValueType::None;
}

// Every value that "Сохранить" writes, by key.
const std::map<std::string, std::vector<SettingId>>& WrittenValues() {
  using enum SettingId;
  // Built once, on first use, and returned by reference. Within each vector, the order is the one
  // the save must write the names in, as the hive-order test checks against the file. The bindings
  // test sorts both sides, so only membership counts there.
  static const std::map<std::string, std::vector<SettingId>> values = {
      {kDB, {ServerNameWeb,        ShemaWeb,
             IntervalWeb,          IntervalWebInSrvc,
             FolderInWeb,          FolderOutWeb,
             FolderWebImport,      FolderSharing,
             FolderWebInSrvc,      FolderWebExport,
             WebExtendedLogs,      OraHomeWeb,
             GenerateLogin,        CardGrNumToLogin,
             TimeOutIntervalWeb,   TimeOutCountWeb,
             CurrentLanguageId,    GenerateLoginForFirm,
             CardGrNumToLoginFirm, CheckTrnExists,
             PasswordIsLogin,      UrgentRepeatTime,
             UrgentRepeatTimeHMS,  Pop3Enable,
             WebDBLogin,           WebDBPass,
             HttpSecureKey}},
      {kSMTP,
       {SMTPUseAuthentication, SMTPPort, SMTPServer, SMTPLogin, SMTPPass, SMTPSender,
        OutMailSubjectConst}},
      {kPOP3, {POP3Port, POP3Server, POP3Login, POP3Pass, POP3Get, InMailSubjectConst}},
  };
  return values;
}

// A fixture that fills the registry, opens the applet with a handler for its modal form, and reads
// values back from the hive file hive_. module_ keeps the module alive for the whole test, and
// each Open or MakeModule replaces it.
class SettingsRoundTrip : public AppletTest {
 protected:
  // A registry that holds a value of every kind, none of them a default.
  void StoreSettings() {
    // Writes through a Key handle that is released when this method ends. This comes before Open,
    // so the applet reads a finished file.
    auto db = Key(kDB);
    db->WriteString("ServerNameWeb", "host=db.example port=6543 dbname=web");
    db->WriteString("ShemaWeb", "WEBZ");
    db->WriteInteger("IntervalWeb", 7);
    db->WriteInteger("IntervalWebInSrvc", 120);
    db->WriteString("FolderInWeb", "/srv/in");
    db->WriteString("FolderOutWeb", "/srv/out");
    db->WriteString("FolderWebExport", "/srv/export");
    db->WriteString("FolderWebImport", "/srv/import");
    db->WriteString("FolderSharing", "/srv/sharing");
    db->WriteString("FolderWebInSrvc", "/srv/log");
    db->WriteInteger("WebExtendedLogs", 1);
    db->WriteInteger("OraHomeWeb", 2);
    db->WriteInteger("GenerateLogin", 1);
    db->WriteInteger("CardGrNumToLogin", 1);
    db->WriteInteger("GenerateLoginForFirm", 0);
    db->WriteInteger("CardGrNumToLoginFirm", 1);
    db->WriteInteger("CheckTrnExists", 1);
    db->WriteInteger("PasswordIsLogin", 1);
    db->WriteInteger("Pop3Enable", 1);
    db->WriteInteger("TimeOutIntervalWeb", 45);
    db->WriteInteger("TimeOutCountWeb", 7);
    db->WriteInteger("UrgentRepeatTime", 30);
    db->WriteInteger("UrgentRepeatTimeHMS", 1);
    db->WriteInteger("CurrentLanguageId", 25);
    auto smtp = Key(kSMTP);
    smtp->WriteInteger("SMTPUseAuthentication", 1);
    smtp->WriteInteger("SMTPPort", 2525);
    smtp->WriteString("SMTPServer", "smtp.example");
    // The SMTP login is stored scrambled and binary, while the password on the next line is clear
    // text. One opening therefore exercises both ways a secret can be read.
    WriteBinaryString(*smtp, "SMTPLogin", ScrambleSecret("рассыльщик"));
    smtp->WriteString("SMTPPass", "пароль-1");  // a legacy clear text
    smtp->WriteString("SMTPSender", "export@example");
    auto pop3 = Key(kPOP3);
    pop3->WriteInteger("POP3Port", 1110);
    pop3->WriteString("POP3Server", "pop.example");
    WriteBinaryString(*pop3, "POP3Login", ScrambleSecret("box"));
    WriteBinaryString(*pop3, "POP3Pass", ScrambleSecret("box-pass"));
    pop3->WriteString("POP3Get", "inbox@example");
    auto schedule = Key(kSchedule);
    // ScheduleType 0 shows as the planned mode. The times are stored out of time order, so the
    // opening and the save both show the form's sorting. No RepeatEveryTime is stored, so the
    // period count comes from IntervalWeb.
    schedule->WriteInteger("IsAutoStart", 0);
    schedule->WriteInteger("ScheduleType", 0);
    schedule->WriteInteger("RepeatEveryTimeHMS", 1);
    schedule->WriteString("TimeList", "12:30;08:00;");
  }

  // Opens the applet; the handler sees the shown form and closes it.
  void Open(std::function<void(TfmConfig&)> handler) {
    // Any earlier module is dropped first. The handler is registered before Activate because the
    // form is shown during Activate, so the handler must already be waiting when it appears.
    module_ = MakeModule();
    OnNextModal([handler](QWidget* modal) {
      // If the handler returns with the form still visible, the form is ended with mrCancel, so a
      // failed expectation cannot leave it open. Any window that is not the form is simply closed.
      if (TfmConfig* form = FormOf(modal)) {
        handler(*form);
        if (form->isVisible()) form->done(mrCancel);  // a handler that did not close it
      } else {
        modal->close();
      }
    });
    module_->Activate(0);
  }

  // Opens a fresh read-only registry over hive_ on every call, so it sees what is in the file, not
  // state held inside the module. The variant alternative follows the contract: int32 for D, text
  // for S, and the raw bytes as a string for B. A key that cannot be opened records a failure, but
  // the read still goes on.
  Value Read(const std::string& key, SettingId id) {
    reg::Registry registry(reg::Access::Read, hive_);
    EXPECT_TRUE(registry.OpenKey(key, false)) << key;
    const std::string name(SettingOf(id).name);
    switch (SettingOf(id).type) {
      case StoredType::D:
        return registry.ReadInteger(name);
      case StoredType::S:
        return registry.ReadString(name);
      case StoredType::B:
        return registry.ReadBinaryData(name);
    }
    return 0;
  }

  // Holds the module of the latest Open or MakeModule. Tests that call SaveSettings directly also
  // put their module here.
  std::unique_ptr<TamDCOMConfig> module_;
};

TEST_F(SettingsRoundTrip, ShowsEveryStoredValue) {
  StoreSettings();
  Open([](TfmConfig& f) {
    EXPECT_EQ(Ui(f).cbServerName->currentText(), "host=db.example port=6543 dbname=web");
    EXPECT_EQ(Ui(f).edShema->text(), "WEBZ");
    EXPECT_EQ(Ui(f).edFolderIn->text(), "/srv/in");
    EXPECT_EQ(Ui(f).edFolderOut->text(), "/srv/out");
    EXPECT_EQ(Ui(f).edFolderExport->text(), "/srv/export");
    EXPECT_EQ(Ui(f).edFolderImport->text(), "/srv/import");
    EXPECT_EQ(Ui(f).edSharingFolder->text(), "/srv/sharing");
    EXPECT_EQ(Ui(f).edFolderInSrvcLog->text(), "/srv/log");
    EXPECT_EQ(Ui(f).orvikedIntervalWebInSrvc->text(), "120");
    EXPECT_TRUE(Ui(f).chbExtendedLogs->isChecked());
    EXPECT_EQ(Ui(f).cbOraHome->currentIndex(), 2);
    EXPECT_TRUE(Ui(f).chkGenerateLogin->isChecked());
    // CardGrNumToLogin 1 selects the second item of the radio group.
    EXPECT_EQ(Ui(f).rgParamsOfGeneration->ItemIndex(), 1);
    EXPECT_FALSE(Ui(f).chkGenerateLoginForFirm->isChecked());
    EXPECT_EQ(Ui(f).rgParamsOfGenerationFirm->ItemIndex(), 1);
    // The firm group is disabled because the stored GenerateLoginForFirm is 0.
    EXPECT_FALSE(Ui(f).rgParamsOfGenerationFirm->isEnabled());
    EXPECT_TRUE(Ui(f).chkCheckTrnExists->isChecked());
    EXPECT_TRUE(Ui(f).chkPasswordIsLogin->isChecked());
    // Enabled here, with both GenerateLogin and CardGrNumToLogin at 1. The default opening and the
    // firm-settings test show it disabled with other combinations.
    EXPECT_TRUE(Ui(f).chkPasswordIsLogin->isEnabled());
    EXPECT_TRUE(Ui(f).chkPop3Enable->isChecked());
    EXPECT_EQ(Ui(f).seUrgEveryNTime->value(), 30);
    // The stored UrgentRepeatTimeHMS of 1 selects the second unit.
    EXPECT_EQ(Ui(f).cbUrgRepeatTime->currentIndex(), 1);
    EXPECT_EQ(Ui(f).edSMTPServer->text(), "smtp.example");
    EXPECT_EQ(Ui(f).edSMTPPort->text(), "2525");
    EXPECT_TRUE(Ui(f).chbUseAuthentication->Checked());
    // The login edit follows the authentication box, which is ticked here; the default opening
    // shows it disabled.
    EXPECT_TRUE(Ui(f).edSMTPLogin->isEnabled());
    // The scrambled binary login is shown unscrambled.
    EXPECT_EQ(Ui(f).edSMTPLogin->text(), "рассыльщик");
    // The legacy clear-text password is shown as it is stored.
    EXPECT_EQ(Ui(f).edSMTPPass->text(), "пароль-1");
    EXPECT_EQ(Ui(f).edSMTPSender->text(), "export@example");
    EXPECT_EQ(Ui(f).edPOP3Server->text(), "pop.example");
    EXPECT_EQ(Ui(f).edPOP3Port->text(), "1110");
    EXPECT_EQ(Ui(f).edPOP3Login->text(), "box");
    EXPECT_EQ(Ui(f).edPOP3Pass->text(), "box-pass");
    EXPECT_EQ(Ui(f).edPOP3Get->text(), "inbox@example");
    EXPECT_EQ(Ui(f).orvikedTimeOutInterval->text(), "45");
    EXPECT_EQ(Ui(f).orvikedTimeOutCount->text(), "7");
    // Passwords are never shown.
    EXPECT_EQ(Ui(f).edSMTPPass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ui(f).edPOP3Pass->echoMode(), QLineEdit::Password);
    // The schedule: planned, the times in time order with the ids of the stored order.
    EXPECT_TRUE(Ui(f).frmTimetable->rbPlanned->isChecked());
    // IsAutoStart 0 leaves the box unticked.
    EXPECT_FALSE(Ui(f).frmTimetable->chkAutoStart->isChecked());
    // The count 7 is the stored IntervalWeb, and the unit index 1 comes from RepeatEveryTimeHMS 1.
    EXPECT_EQ(Ui(f).frmTimetable->seEveryNTime->value(), 7);
    EXPECT_EQ(Ui(f).frmTimetable->cbRepeatTime->currentIndex(), 1);
    // Two times are parsed from "12:30;08:00;". After sorting, 08:00 comes first and keeps id 2,
    // because it is second in the stored text.
    ASSERT_EQ(Ui(f).frmTimetable->cdsTime->Count(), 2);
    EXPECT_EQ(Ui(f).frmTimetable->cdsTime->At(0).time, "08:00");
    EXPECT_EQ(Ui(f).frmTimetable->cdsTime->At(0).id, 2);
  });
}

// The form's settings table holds every written value once, the keys in their save order.
TEST(SettingBindings, HoldEveryWrittenValueOnceInTheSaveOrderOfTheKeys) {
  std::map<std::string, std::vector<SettingId>> bound;
  std::vector<std::string> key_order;
  // Walks the form's bindings in their order. A key is added to key_order each time it differs
  // from the one just before, so a key that came back after another key would appear twice and
  // fail the comparison.
  for (const TSettingBinding& b : TfmConfig::Bindings()) {
    const std::string key(SettingOf(b.id).key);
    if (key_order.empty() || key_order.back() != key) key_order.push_back(key);
    bound[key].push_back(b.id);
  }
  EXPECT_EQ(key_order, (std::vector<std::string>{kDB, kSMTP, kPOP3}));
  // Sorting both sides means only which settings are bound to each key is compared. A duplicate
  // binding leaves an extra id and fails the comparison.
  for (const auto& [key, ids] : WrittenValues()) {
    auto sorted_bound = bound[key];
    auto sorted_written = ids;
    std::sort(sorted_bound.begin(), sorted_bound.end());
    std::sort(sorted_written.begin(), sorted_written.end());
    EXPECT_EQ(sorted_bound, sorted_written) << key;
  }
}

TEST_F(SettingsRoundTrip, SaveWritesEveryValueWithTheContractsType) {
  StoreSettings();
  // Only OK is clicked, so each value written is the one read at the opening. The checks below
  // therefore test the types and the conversion of secrets, not edits.
  Open([](TfmConfig& f) { Ui(f).btnOK->click(); });

  // The type is checked by name with GetDataType for every written value. A value written with the
  // wrong kind fails here even when its text would compare equal.
  for (const auto& [key, ids] : WrittenValues()) {
    reg::Registry registry(reg::Access::Read, hive_);
    ASSERT_TRUE(registry.OpenKey(key, false));
    for (SettingId id : ids) {
      EXPECT_EQ(registry.GetDataType(std::string(SettingOf(id).name)), StoredTypeOf(id))
          << SettingOf(id).name;
    }
  }
  using enum SettingId;
  EXPECT_EQ(Read(kDB, ServerNameWeb), Value("host=db.example port=6543 dbname=web"));
  EXPECT_EQ(Read(kDB, ShemaWeb), Value("WEBZ"));
  EXPECT_EQ(Read(kDB, IntervalWeb), Value(7));
  EXPECT_EQ(Read(kDB, IntervalWebInSrvc), Value(120));
  EXPECT_EQ(Read(kDB, FolderWebImport), Value("/srv/import"));
  EXPECT_EQ(Read(kDB, FolderSharing), Value("/srv/sharing"));
  EXPECT_EQ(Read(kDB, WebExtendedLogs), Value(1));
  EXPECT_EQ(Read(kDB, OraHomeWeb), Value(2));
  EXPECT_EQ(Read(kDB, CardGrNumToLogin), Value(1));
  EXPECT_EQ(Read(kDB, GenerateLoginForFirm), Value(0));
  EXPECT_EQ(Read(kDB, CardGrNumToLoginFirm), Value(1));
  EXPECT_EQ(Read(kDB, TimeOutIntervalWeb), Value(45));
  EXPECT_EQ(Read(kDB, TimeOutCountWeb), Value(7));
  EXPECT_EQ(Read(kDB, UrgentRepeatTime), Value(30));
  EXPECT_EQ(Read(kDB, UrgentRepeatTimeHMS), Value(1));
  EXPECT_EQ(Read(kDB, CurrentLanguageId), Value(25));
  EXPECT_EQ(Read(kDB, Pop3Enable), Value(1));
  EXPECT_EQ(Read(kSMTP, SMTPPort), Value(2525));
  EXPECT_EQ(Read(kPOP3, POP3Get), Value("inbox@example"));
  // Secrets: scrambled binary; the binary login comes back as the same bytes, the legacy clear
  // text is now scrambled too.
  EXPECT_EQ(Read(kSMTP, SMTPLogin), Value(ScrambleSecret("рассыльщик")));
  EXPECT_EQ(Read(kSMTP, SMTPPass), Value(ScrambleSecret("пароль-1")));
  EXPECT_EQ(Read(kPOP3, POP3Login), Value(ScrambleSecret("box")));
  EXPECT_EQ(Read(kPOP3, POP3Pass), Value(ScrambleSecret("box-pass")));
  // Searches the raw hive text for the clear legacy password, which must be gone after the save.
  EXPECT_EQ(ReadFile(hive_).find("пароль-1"), std::string::npos);
  // The schedule, cleaned and in time order; the period count is not part of it.
  auto schedule = Key(kSchedule);
  // The stored "12:30;08:00;" comes back as "08:00;12:30;".
  EXPECT_EQ(schedule->ReadString("TimeList"), "08:00;12:30;");
  EXPECT_EQ(schedule->ReadInteger("ScheduleType"), 0);
  EXPECT_EQ(schedule->ReadInteger("IsAutoStart"), 0);
  EXPECT_EQ(schedule->ReadInteger("RepeatEveryTimeHMS"), 1);
  // The period count is saved as IntervalWeb under the DB key, not as a schedule value.
  EXPECT_FALSE(schedule->ValueExists("RepeatEveryTime"));
  // Never written: SMTPGet, TypeChange.
  EXPECT_FALSE(Key(kSMTP)->ValueExists("SMTPGet"));
  EXPECT_FALSE(Key(kDB)->ValueExists("TypeChange"));
}

TEST_F(SettingsRoundTrip, SavesWhatTheUserChanged) {
  StoreSettings();
  Open([](TfmConfig& f) {
    // The spaces around the schema are trimmed when it is saved.
    Ui(f).edShema->setText(" NEWZ ");
    Ui(f).edSMTPPass->setText("новый пароль");
    Ui(f).chkPop3Enable->setChecked(false);
    // The bitmap check box has its own SetChecked, distinct from Qt's setChecked.
    Ui(f).chbUseAuthentication->SetChecked(false);
    Ui(f).frmTimetable->rbRepeat->setChecked(true);
    Ui(f).frmTimetable->cbRepeatTime->setCurrentIndex(2);
    Ui(f).frmTimetable->seEveryNTime->setValue(100);  // hours: at most 24
    Ui(f).cbOraHome->setCurrentIndex(0);
    Ui(f).btnOK->click();
  });
  using enum SettingId;
  // The trimmed schema text is saved.
  EXPECT_EQ(Read(kDB, ShemaWeb), Value("NEWZ"));
  EXPECT_EQ(Read(kSMTP, SMTPPass), Value(ScrambleSecret("новый пароль")));
  EXPECT_EQ(Read(kDB, Pop3Enable), Value(0));
  EXPECT_EQ(Read(kSMTP, SMTPUseAuthentication), Value(0));
  EXPECT_EQ(Read(kDB, OraHomeWeb), Value(0));
  // The count 100 with the hours unit (index 2) is limited to 24 and saved as IntervalWeb.
  EXPECT_EQ(Read(kDB, IntervalWeb), Value(24));
  auto schedule = Key(kSchedule);
  // rbRepeat saves ScheduleType 1, and cbRepeatTime index 2 is saved as RepeatEveryTimeHMS 2.
  EXPECT_EQ(schedule->ReadInteger("ScheduleType"), 1);
  EXPECT_EQ(schedule->ReadInteger("RepeatEveryTimeHMS"), 2);
  EXPECT_EQ(schedule->ReadString("TimeList"), "08:00;12:30;");  // kept in periodic mode
}

TEST_F(SettingsRoundTrip, FirstOpeningShowsDefaultsAndMakesTheDefaultFolders) {
  // Nothing is stored, so every control shows the default the form supplies.
  Open([this](TfmConfig& f) {
    EXPECT_EQ(Ui(f).cbServerName->currentText().toStdString(), kDefaultServerNameWeb);
    EXPECT_EQ(Ui(f).edShema->text(), "ZELK");
    // The default folders lie under the install path *dir_/install.
    EXPECT_EQ(Ui(f).edFolderImport->text().toStdString(), *dir_ / "install/Import");
    EXPECT_EQ(Ui(f).edSharingFolder->text().toStdString(), *dir_ / "install/Sharing");
    EXPECT_EQ(Ui(f).edFolderExport->text(), "");
    EXPECT_EQ(Ui(f).orvikedIntervalWebInSrvc->text(), "300");
    EXPECT_TRUE(Ui(f).chkGenerateLogin->isChecked());
    EXPECT_TRUE(Ui(f).chkGenerateLoginForFirm->isChecked());
    EXPECT_EQ(Ui(f).rgParamsOfGeneration->ItemIndex(), 0);
    EXPECT_FALSE(Ui(f).chkPasswordIsLogin->isEnabled());
    EXPECT_EQ(Ui(f).edSMTPPort->text(), "25");
    EXPECT_EQ(Ui(f).edPOP3Port->text(), "110");
    EXPECT_FALSE(Ui(f).chbUseAuthentication->Checked());
    EXPECT_FALSE(Ui(f).edSMTPLogin->isEnabled());
    EXPECT_EQ(Ui(f).orvikedTimeOutInterval->text(), "90");
    EXPECT_EQ(Ui(f).orvikedTimeOutCount->text(), "3");
    EXPECT_EQ(Ui(f).seUrgEveryNTime->value(), 60);
    EXPECT_EQ(Ui(f).cbUrgRepeatTime->currentIndex(), 0);
    EXPECT_EQ(Ui(f).cbOraHome->currentIndex(), 0);
    EXPECT_EQ(Ui(f).edWebDBLogin->text(), "VANTRIMQUOSHEL");
    EXPECT_EQ(Ui(f).edWebDBPass->text(), "VANTRIMQUOSHEL");
    EXPECT_EQ(Ui(f).edHttpSecureKey->text(), "GLIDORAFUMEK");
    EXPECT_EQ(Ui(f).edOutMailSubject->text(), "ZelkWebData");
    EXPECT_EQ(Ui(f).edInMailSubject->text(), "ZelkOCData");
    // No schedule stored: auto start, periodic in seconds, the count of IntervalWeb.
    EXPECT_TRUE(Ui(f).frmTimetable->rbRepeat->isChecked());
    EXPECT_TRUE(Ui(f).frmTimetable->chkAutoStart->isChecked());
    EXPECT_EQ(Ui(f).frmTimetable->seEveryNTime->value(), 5);
    // The form is cancelled, so the checks below show that the opening alone creates the default
    // folders and writes no default into the DB key.
    Ui(f).btnCancel->click();
  });
  EXPECT_TRUE(fs::is_directory(*dir_ / "install/Import"));
  EXPECT_TRUE(fs::is_directory(*dir_ / "install/Sharing"));
  // An empty name list means no setting was written, not even a default.
  EXPECT_TRUE(Key(kDB)->GetValueNames().empty());
}

// Whether widget lies inside container.
bool Inside(const QWidget* widget, const QWidget* container) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w == container) return true;
  }
  return false;
}

TEST_F(SettingsRoundTrip, TheAccountTheKeyAndTheSubjectsGoBothWays) {
  {
    // This block releases its handles before the applet opens the registry.
    auto db = Key(kDB);
    WriteBinaryString(*db, "WebDBLogin", ScrambleSecret("web_user"));
    // A clear-text legacy password, which the save must turn into its scrambled binary form.
    db->WriteString("WebDBPass", "старый пароль");  // a legacy clear text
    WriteBinaryString(*db, "HttpSecureKey", ScrambleSecret("KEY-OF-2024"));
    Key(kSMTP)->WriteString("OutMailSubjectConst", "WebOut");
    Key(kPOP3)->WriteString("InMailSubjectConst", "OCIn");
  }
  Open([](TfmConfig& f) {
    EXPECT_EQ(Ui(f).edWebDBLogin->text(), "web_user");
    // The legacy clear text is shown as it is stored.
    EXPECT_EQ(Ui(f).edWebDBPass->text(), "старый пароль");
    EXPECT_EQ(Ui(f).edHttpSecureKey->text(), "KEY-OF-2024");
    EXPECT_EQ(Ui(f).edOutMailSubject->text(), "WebOut");
    EXPECT_EQ(Ui(f).edInMailSubject->text(), "OCIn");
    // The password and the key are never shown; each value is on its page.
    EXPECT_EQ(Ui(f).edWebDBPass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ui(f).edHttpSecureKey->echoMode(), QLineEdit::Password);
    // Inside checks the page or group that holds each edit, so moving an edit elsewhere fails
    // here.
    EXPECT_TRUE(Inside(Ui(f).edWebDBLogin, Ui(f).TabSheet1));
    EXPECT_TRUE(Inside(Ui(f).edWebDBPass, Ui(f).TabSheet1));
    EXPECT_TRUE(Inside(Ui(f).edHttpSecureKey, Ui(f).grpUrgentSending));
    EXPECT_TRUE(Inside(Ui(f).edOutMailSubject, Ui(f).gbSMTP));
    EXPECT_TRUE(Inside(Ui(f).edInMailSubject, Ui(f).gbPOP3));
    EXPECT_EQ(Ui(f).laWebDBLogin->text(), "Пользователь БД");
    EXPECT_EQ(Ui(f).laHttpSecureKey->text(), "Ключ подписи срочных запросов");
    EXPECT_EQ(Ui(f).laOutMailSubject->text(), "Тема писем с пакетами");

    // Cyrillic values, so the save must convert the secrets to Windows-1251 before scrambling
    // them.
    Ui(f).edWebDBLogin->setText("учётка");
    Ui(f).edWebDBPass->setText("новый пароль");
    Ui(f).edHttpSecureKey->setText("НОВЫЙКЛЮЧ");
    Ui(f).edOutMailSubject->setText("ЗелкВыгрузка");
    Ui(f).edInMailSubject->setText("Zelk OC 2");
    Ui(f).btnOK->click();
  });
  using enum SettingId;
  // Each of the three DB secrets must be Binary, while the two subjects stay plain strings.
  for (const auto& [key, id] :
       {std::pair{kDB, WebDBLogin}, std::pair{kDB, WebDBPass}, std::pair{kDB, HttpSecureKey}}) {
    EXPECT_EQ(Key(key)->GetDataType(std::string(SettingOf(id).name)), reg::ValueType::Binary);
  }
  EXPECT_EQ(Key(kSMTP)->GetDataType("OutMailSubjectConst"), reg::ValueType::Sz);
  EXPECT_EQ(Key(kPOP3)->GetDataType("InMailSubjectConst"), reg::ValueType::Sz);
  // Secrets: key 2 over the Windows-1251 bytes, as the services unscramble them.
  EXPECT_EQ(Read(kDB, WebDBLogin), Value(XorScramble2(cp::Utf8ToCp1251("учётка"))));
  EXPECT_EQ(Read(kDB, WebDBPass), Value(XorScramble2(cp::Utf8ToCp1251("новый пароль"))));
  EXPECT_EQ(Read(kDB, HttpSecureKey), Value(XorScramble2(cp::Utf8ToCp1251("НОВЫЙКЛЮЧ"))));
  EXPECT_EQ(Read(kSMTP, OutMailSubjectConst), Value("ЗелкВыгрузка"));
  EXPECT_EQ(Read(kPOP3, InMailSubjectConst), Value("Zelk OC 2"));
  const std::string hive = ReadFile(hive_);
  // None of the clear texts may appear in the raw hive file, including the replaced legacy
  // password.
  for (const char* clear : {"учётка", "новый пароль", "НОВЫЙКЛЮЧ", "старый пароль"}) {
    EXPECT_EQ(hive.find(clear), std::string::npos) << clear;
  }
  // What the services read back.
  reg::Registry db(reg::Access::Read, hive_);
  ASSERT_TRUE(db.OpenKey(kDB, false));
  // Each reader kind unscrambles the value the form saved back to the text that was typed.
  EXPECT_EQ(SettingsReader(db, Reader::Export).Secret(HttpSecureKey), "НОВЫЙКЛЮЧ");
  EXPECT_EQ(SettingsReader(db, Reader::Import).Secret(WebDBPass), "новый пароль");
}

// One mail subject the save must refuse. name labels the test instance, subject is the text put
// into the chosen edit, and message is the exact warning expected.
struct RefusedSubject {
  const char* name;
  bool outgoing;  // the SMTP subject, else the POP3 one
  const char* subject;
  const char* message;
};

// Shared expected texts: the form shows them in its warning box, and SaveSettings throws them as
// the what() of std::invalid_argument.
const char* const kEmptySubject = "Тема писем с пакетами не может быть пустой!";
const char* const kZeroInPassword =
    "Из этой темы писем нельзя получить пароль архивов: один из её символов совпадает с символом "
    "ключа на том же месте. Измените тему!";

// Key 1 is "!#=<%&,18203wqpomz": a subject character equal to the key character at its place
// scrambles to a zero byte.
const RefusedSubject kRefusedSubjects[] = {
    {"EmptyOut", true, "", kEmptySubject},
    {"EmptyIn", false, "", kEmptySubject},
    {"FirstCharacterOut", true, "!ZelkWebData", kZeroInPassword},
    {"ThirdCharacterIn", false, "Ze=kOCData", kZeroInPassword},
    {"KeyRepeatsIn", false, "ZelkOCDataZelkOCDa!", kZeroInPassword},  // place 18: key place 0
    {"NoWindows1251Out", true, "Тема 日本",
     "Тема писем с пакетами может содержать только символы кодировки Windows-1251!"},
};

// gtest uses this to print a parameter in failure output, so only the case's name is printed, not
// the subject's bytes.
void PrintTo(const RefusedSubject& c, std::ostream* out) {
  *out << c.name;
}

// The RefusedSubject cases run with the fixture's registry and form helpers.
class RefusedSubjects : public SettingsRoundTrip,
                        public ::testing::WithParamInterface<RefusedSubject> {};

TEST_P(RefusedSubjects, AreRefusedOnSaveAndNothingIsWritten) {
  const RefusedSubject& c = GetParam();
  Open([&](TfmConfig& f) {
    // The periodic mode is chosen, so the empty-schedule refusal cannot be the one shown. No times
    // are stored in this test.
    Ui(f).frmTimetable->rbRepeat->setChecked(true);
    Ui(f).edShema->setText("CHANGED");
    // The form starts on the first page, so the checks below prove the refusal moved it to the
    // mail page: TabSheet6, list row 5.
    Handlers(f).sbTabsItemClick(Ui(f).sbTabs->item(0));
    QLineEdit* edit = c.outgoing ? static_cast<QLineEdit*>(Ui(f).edOutMailSubject)
                                 : static_cast<QLineEdit*>(Ui(f).edInMailSubject);
    edit->setText(QString::fromUtf8(c.subject));
    QString text, title;
    // Registered just before the click, because the warning box appears while the click is
    // handled.
    OnNextModal([&](QWidget* box) {
      text = MessageText(box);
      title = MessageTitle(box);
      PressButton(box, "OK");
    });
    Ui(f).btnOK->click();
    EXPECT_EQ(text, QString::fromUtf8(c.message));
    EXPECT_EQ(title, "Предупреждение");
    // The form is still shown after the warning is dismissed.
    EXPECT_TRUE(f.isVisible());  // the form stays, on the mail page
    EXPECT_EQ(Ui(f).pcTabs->currentWidget(), Ui(f).TabSheet6);
    EXPECT_EQ(Ui(f).sbTabs->currentRow(), 5);
    // Once corrected, the save goes through.
    edit->setText("Subject");
    Ui(f).btnOK->click();
    EXPECT_FALSE(f.isVisible());
  });
  // The other edit and the corrected subject both reach the registry, so the refused attempt kept
  // every edit.
  EXPECT_EQ(Read(kDB, SettingId::ShemaWeb), Value("CHANGED"));
  EXPECT_EQ(Read(c.outgoing ? kSMTP : kPOP3,
                 c.outgoing ? SettingId::OutMailSubjectConst : SettingId::InMailSubjectConst),
            Value("Subject"));
}

TEST_P(RefusedSubjects, TheRefusalWritesNeitherScheduleNorSettings) {
  const RefusedSubject& c = GetParam();
  Open([&](TfmConfig& f) {
    Ui(f).frmTimetable->rbRepeat->setChecked(true);
    // A second change that the refused save must not write either.
    Ui(f).edShema->setText("CHANGED");
    (c.outgoing ? Ui(f).edOutMailSubject : Ui(f).edInMailSubject)
        ->setText(QString::fromUtf8(c.subject));
    bool warned = false;
    OnNextModal([&warned](QWidget* box) {
      warned = true;
      PressButton(box, "OK");
    });
    // The warning handler records that a box came up and dismisses it.
    Ui(f).btnOK->click();
    EXPECT_TRUE(warned);
    EXPECT_TRUE(f.isVisible());
    Ui(f).btnCancel->click();
  });
  // Nothing was stored before, so each value the refused save might have written must be absent.
  EXPECT_FALSE(Key(kSchedule)->ValueExists("ScheduleType"));
  EXPECT_FALSE(Key(kDB)->ValueExists("ShemaWeb"));
  EXPECT_FALSE(Key(kSMTP)->ValueExists("OutMailSubjectConst"));
  EXPECT_FALSE(Key(kPOP3)->ValueExists("InMailSubjectConst"));
}

TEST_P(RefusedSubjects, TheModuleRefusesThemBeforeAnythingIsWritten) {
  const RefusedSubject& c = GetParam();
  StoreSettings();
  const std::string before = ReadFile(hive_);
  // The module is used without a form. SaveSettings must throw before touching the file, as the
  // comparison of the whole hive text shows.
  module_ = MakeModule();
  TSettingsValues values;
  values.Set(SettingId::ShemaWeb, "CHANGED");
  values.Set(c.outgoing ? SettingId::OutMailSubjectConst : SettingId::InMailSubjectConst,
             std::string(c.subject));
  try {
    module_->SaveSettings(values);
    // Reached only if SaveSettings returned without throwing.
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  // The hive text is unchanged, including the ShemaWeb change that was valid.
  EXPECT_EQ(ReadFile(hive_), before);
}

// Each case's name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Subjects, RefusedSubjects, ::testing::ValuesIn(kRefusedSubjects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MailSubjectFault, AcceptsEverySubjectWithoutAZeroInItsPassword) {
  EXPECT_EQ(MailSubjectFault("ZelkWebData"), TSubjectFault::None);
  EXPECT_EQ(MailSubjectFault("ZelkOCData"), TSubjectFault::None);
  EXPECT_EQ(MailSubjectFault("Тема пакетов"), TSubjectFault::None);  // Cyrillic meets no key byte
  // A single space is accepted.
  EXPECT_EQ(MailSubjectFault(" "), TSubjectFault::None);
  // The key itself, shifted by one place, meets none of its characters.
  EXPECT_EQ(MailSubjectFault("#=<%&,18203wqpomz!"), TSubjectFault::None);
  // A 19th character uses key place 0 again. The '!' there equals that key character, so it
  // scrambles to a zero byte.
  EXPECT_EQ(MailSubjectFault("#=<%&,18203wqpomz!!"), TSubjectFault::ZeroInPassword);
}

TEST_F(SettingsRoundTrip, CancelWritesNothing) {
  StoreSettings();
  const std::string before = ReadFile(hive_);
  Open([](TfmConfig& f) {
    Ui(f).edShema->setText("OTHER");
    Ui(f).edSMTPPass->setText("x");
    // Adds a time to the timetable, so any write of the schedule would change the file.
    Ui(f).frmTimetable->InsertTime("10:00");
    Ui(f).btnCancel->click();
  });
  // The legacy password was converted on reading; nothing else changed.
  auto smtp = Key(kSMTP);
  EXPECT_EQ(smtp->ReadBinaryData("SMTPPass"), ScrambleSecret("пароль-1"));
  // Writing the clear text back undoes the one conversion made while reading, so the whole file
  // must then equal its text from before the opening.
  smtp->WriteString("SMTPPass", "пароль-1");
  EXPECT_EQ(ReadFile(hive_), before);
}

TEST_F(SettingsRoundTrip, ValuesOutsideTheControlsAreSavedAsNoChoice) {
  auto db = Key(kDB);
  db->WriteInteger("OraHomeWeb", 9);
  db->WriteInteger("UrgentRepeatTimeHMS", 5);
  db->WriteInteger("CardGrNumToLogin", 3);
  db->WriteInteger("WebExtendedLogs", 2);
  db->WriteInteger("GenerateLogin", 2);
  // The handle is released before the applet opens the registry.
  db.reset();
  Open([](TfmConfig& f) {
    // None of the stored 9, 5 or 3 matches an item, so nothing is selected and the index is -1.
    EXPECT_EQ(Ui(f).cbOraHome->currentIndex(), -1);
    EXPECT_EQ(Ui(f).cbUrgRepeatTime->currentIndex(), -1);
    EXPECT_EQ(Ui(f).rgParamsOfGeneration->ItemIndex(), -1);
    // A stored 2 is neither 0 nor 1, and it shows unticked.
    EXPECT_FALSE(Ui(f).chbExtendedLogs->isChecked());
    EXPECT_FALSE(Ui(f).chkGenerateLogin->isChecked());
    // GenerateLoginForFirm follows the stored GenerateLogin (2: not ticked).
    EXPECT_FALSE(Ui(f).chkGenerateLoginForFirm->isChecked());
    // Disabled in this state, with GenerateLogin unticked.
    EXPECT_FALSE(Ui(f).chkCheckTrnExists->isEnabled());
    Ui(f).btnOK->click();
  });
  using enum SettingId;
  // No selection is written back as -1, not as the stored 9, 5 or 3. The check boxes write 0 where
  // 2 was stored.
  EXPECT_EQ(Read(kDB, OraHomeWeb), Value(-1));
  EXPECT_EQ(Read(kDB, UrgentRepeatTimeHMS), Value(-1));
  EXPECT_EQ(Read(kDB, CardGrNumToLogin), Value(-1));
  EXPECT_EQ(Read(kDB, WebExtendedLogs), Value(0));
  EXPECT_EQ(Read(kDB, GenerateLogin), Value(0));
}

TEST_F(SettingsRoundTrip, FirmLoginSettingsFollowThePrivateOnesWhenMissing) {
  auto db = Key(kDB);
  // Only the individual login values are stored; the firm values are missing and take these.
  db->WriteInteger("GenerateLogin", 0);
  db->WriteInteger("CardGrNumToLogin", 1);
  db.reset();
  Open([](TfmConfig& f) {
    EXPECT_FALSE(Ui(f).chkGenerateLoginForFirm->isChecked());
    // The firm radio group shows the stored CardGrNumToLogin 1.
    EXPECT_EQ(Ui(f).rgParamsOfGenerationFirm->ItemIndex(), 1);
    // Disabled with GenerateLogin 0.
    EXPECT_FALSE(Ui(f).rgParamsOfGeneration->isEnabled());
    EXPECT_FALSE(Ui(f).chkPasswordIsLogin->isEnabled());
  });
}

TEST_F(SettingsRoundTrip, APlannedScheduleWithoutTimesIsRefused) {
  Open([](TfmConfig& f) {
    // No times are stored, so the planned mode has an empty list.
    Ui(f).frmTimetable->rbPlanned->setChecked(true);
    OnNextModal([](QWidget* box) {
      EXPECT_EQ(MessageText(box), "Расписание не может быть пустым!");
      EXPECT_EQ(MessageTitle(box), "Предупреждение");
      PressButton(box, "OK");
    });
    Ui(f).btnOK->click();
    EXPECT_TRUE(f.isVisible());  // the form stays
    Ui(f).btnCancel->click();
    EXPECT_FALSE(f.isVisible());
  });
  EXPECT_FALSE(Key(kSchedule)->ValueExists("ScheduleType"));
  // The refused save wrote neither the schedule nor any setting.
  EXPECT_FALSE(Key(kDB)->ValueExists("ShemaWeb"));
}

// A save checks every field before it writes: a refused one names the field in the form's
// language, takes the focus, keeps the form open with every edit, and nothing is written, the
// timetable included. Corrected, the same form saves.
TEST_F(SettingsRoundTrip, ARefusedFieldKeepsTheFormOpenAndWritesNothing) {
  // good is a text the field accepts, so the same form can save after the refusal.
  struct Case {
    const char* what;
    std::function<QLineEdit*(TfmConfig&)> spoil;  // returns the field that is refused
    QString message;
    QString title;
    QString good;  // a value that the field accepts
  } cases[] = {
      {"a port above 32 bits",
       [](TfmConfig& f) {
         // Ten digits do not fit in 32 bits, so this refusal is the integer message, not the
         // port-range one.
         Ui(f).edSMTPPort->setText("9999999999");
         return Ui(f).edSMTPPort;
       },
       "SMTP: Порт: «9999999999» не является целым числом от -2147483648 до 2147483647!", "Ошибка",
       "25"},
      {"a port above 65535",
       [](TfmConfig& f) {
         // Fits in 32 bits but is above 65535, so the port-range message is shown.
         Ui(f).edPOP3Port->setText("88156");
         return Ui(f).edPOP3Port;
       },
       "POP3: Порт: «88156» не является номером порта от 1 до 65535!", "Ошибка", "110"},
      {"a port of 0",
       [](TfmConfig& f) {
         // 0 is below the lower bound of 1. The accepted value given for this case is the upper
         // bound, 65535.
         Ui(f).edSMTPPort->setText("0");
         return Ui(f).edSMTPPort;
       },
       "SMTP: Порт: «0» не является номером порта от 1 до 65535!", "Ошибка", "65535"},
      {"an empty interval",
       [](TfmConfig& f) {
         // Empty text is not an integer at all, so the message quotes an empty value.
         Ui(f).orvikedIntervalWebInSrvc->setText("");
         return Ui(f).orvikedIntervalWebInSrvc;
       },
       "Интервал между проверками почты: «» не является целым числом от -2147483648 до "
       "2147483647!",
       "Ошибка", "300"},
      {"a password without a Windows-1251 form",
       [](TfmConfig& f) {
         // The Japanese characters have no Windows-1251 form.
         Ui(f).edPOP3Pass->setText("пароль 日本");
         return Ui(f).edPOP3Pass;
       },
       "POP3: Пароль: допустимы только символы кодировки Windows-1251!", "Ошибка", "box-pass"},
      {"a key without a Windows-1251 form",
       [](TfmConfig& f) {
         Ui(f).edHttpSecureKey->setText("ключ ✓");
         return Ui(f).edHttpSecureKey;
       },
       "Ключ подписи срочных запросов: допустимы только символы кодировки Windows-1251!", "Ошибка",
       "key"},
      {"an empty mail subject",
       [](TfmConfig& f) {
         // An empty subject is refused with a warning, titled differently from the errors above.
         Ui(f).edOutMailSubject->setText("");
         return Ui(f).edOutMailSubject;
       },
       "Тема писем с пакетами не может быть пустой!", "Предупреждение", "ZelkWebData"},
  };
  // Stored once here; each pass stores the set again after its save.
  StoreSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open([&](TfmConfig& f) {
      // After the opening, which may have converted a legacy secret.
      const std::string before = ReadFile(hive_);
      // The form starts on the first page, so the focus and page checks below prove the form moved
      // to the refused field.
      Handlers(f).sbTabsItemClick(Ui(f).sbTabs->item(0));
      Ui(f).edShema->setText("CHANGED");
      Ui(f).frmTimetable->rbRepeat->setChecked(true);
      // Spoils one field and returns the edit whose refusal is expected.
      QLineEdit* field = c.spoil(f);
      const QString spoilt = field->text();
      QString text, title;
      OnNextModal([&](QWidget* box) {
        text = MessageText(box);
        title = MessageTitle(box);
        PressButton(box, "OK");
      });
      Ui(f).btnOK->click();
      EXPECT_EQ(text, c.message);
      EXPECT_EQ(title, c.title);
      EXPECT_TRUE(f.isVisible());
      // The refused field takes the focus, and the current page of pcTabs holds it.
      EXPECT_EQ(f.focusWidget(), field);
      EXPECT_TRUE(field->parentWidget() != nullptr &&
                  Ui(f).pcTabs->currentWidget()->isAncestorOf(field));
      EXPECT_EQ(field->text(), spoilt);
      EXPECT_EQ(Ui(f).edShema->text(), "CHANGED");
      EXPECT_TRUE(Ui(f).frmTimetable->rbRepeat->isChecked());
      EXPECT_EQ(ReadFile(hive_), before);  // not even the timetable

      // Corrected, the same form saves everything.
      field->setText(c.good);
      Ui(f).btnOK->click();
      EXPECT_FALSE(f.isVisible());
    });
    EXPECT_EQ(Read(kDB, SettingId::ShemaWeb), Value("CHANGED"));
    // ScheduleType 1 comes from the corrected save, because the refused one wrote nothing.
    EXPECT_EQ(Key(kSchedule)->ReadInteger("ScheduleType"), 1);
    // Restores the stored set before the next case, because this case's save changed it.
    StoreSettings();
    Key(kDB)->WriteString("ShemaWeb", "WEBZ");
  }
}

// Every number field refuses, with a message, a value outside what it may hold, however the value
// was entered: typing stops at the field's length and at the retry count's veto, and a pasted
// number is never cut to a shorter one that fits.
TEST_F(SettingsRoundTrip, EveryNumberFieldRefusesAValueOutsideItsRange) {
  using enum SettingId;
  enum How { Typed, Pasted };
  struct Case {
    // Returns the edit under test from the opened form.
    QLineEdit* (*field)(TfmConfig&);
    const char* key;
    SettingId id;
    How how;
    QString text;
    QString message;  // a part of the refusal; empty: saved as shown in `stored`
    // The value expected in the registry after a successful save.
    int stored;
  } cases[] = {
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutCount; }, "count",
       TimeOutCountWeb, Pasted, "99", "«99» вне допустимых значений от 0 до 10!", 0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutCount; }, "count",
       TimeOutCountWeb, Pasted, "65536", "«65536» вне допустимых значений от 0 до 10!", 0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutCount; }, "count",
       TimeOutCountWeb, Typed, "11", "", 1},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutCount; }, "count",
       TimeOutCountWeb, Pasted, "10", "", 10},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).edPOP3Port; }, "pop3 port", POP3Port, Pasted,
       "88156", "«88156» не является номером порта от 1 до 65535!", 0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedIntervalWebInSrvc; }, "mail check",
       IntervalWebInSrvc, Typed, "0", "«0» вне допустимых значений от 1 до 9999999!", 0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedIntervalWebInSrvc; }, "mail check",
       IntervalWebInSrvc, Pasted, "10000000", "«10000000» вне допустимых значений от 1 до 9999999!",
       0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedIntervalWebInSrvc; }, "mail check",
       IntervalWebInSrvc, Typed, "99999999", "", 9999999},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutInterval; }, "retry interval",
       TimeOutIntervalWeb, Pasted, "0", "«0» вне допустимых значений от 1 до 9999999!", 0},
      {[](TfmConfig& f) -> QLineEdit* { return Ui(f).orvikedTimeOutInterval; }, "retry interval",
       TimeOutIntervalWeb, Pasted, "1", "", 1},
  };
  StoreSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.how == Typed ? "typed " : "pasted ") +
                 c.text.toStdString());
    // The value before the opening; a refused case must leave it unchanged.
    const Value before = Read(c.id == POP3Port ? kPOP3 : kDB, c.id);
    Open([&](TfmConfig& f) {
      QLineEdit* field = c.field(f);
      field->setFocus();
      field->selectAll();
      // selectAll then del clears the field, and each typed key goes through the field's own
      // checks. Typing "11" into the count keeps only the first "1", because 11 is above 10.
      // Typing "99999999" keeps seven nines, which are saved as 9999999.
      if (c.how == Typed) {
        field->del();
        QTest::keyClicks(field, c.text);
      } else {
        // Pasted with Ctrl+V from the clipboard, so the field receives the whole text at once.
        QGuiApplication::clipboard()->setText(c.text);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text(), c.text);  // whole, never cut
      }
      QString text;
      // A box handler is set only when a refusal is expected.
      if (!c.message.isEmpty()) {
        OnNextModal([&](QWidget* box) {
          text = MessageText(box);
          PressButton(box, "OK");
        });
      }
      Ui(f).btnOK->click();
      if (c.message.isEmpty()) {
        EXPECT_FALSE(f.isVisible());
      } else {
        // Only a part is compared, because the full message begins with the field's name.
        EXPECT_TRUE(text.contains(c.message)) << text.toStdString();
        EXPECT_TRUE(f.isVisible());
      }
    });
    // POP3Port lives under the POP3 key, and every other case under the DB key.
    EXPECT_EQ(Read(c.id == POP3Port ? kPOP3 : kDB, c.id),
              c.message.isEmpty() ? Value(c.stored) : before);
    // Restores the stored set for the next case.
    StoreSettings();
  }
}

// The names of the values of one key in the hive file, in their stored order.
std::vector<std::string> StoredNames(const std::string& hive_text, const std::string& key) {
  std::vector<std::string> names;
  std::string path = key;
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const std::string header = "[HKEY_LOCAL_MACHINE\\" + path + "]\n";
  std::size_t at = hive_text.find(header);
  if (at == std::string::npos) return names;
  at += header.size();
  // Stops at the first line that does not start with a quote, such as a blank line or the next
  // header.
  while (at < hive_text.size() && hive_text[at] == '"') {
    const std::size_t end = hive_text.find('"', at + 1);
    names.push_back(hive_text.substr(at + 1, end - at - 1));
    at = hive_text.find('\n', end) + 1;
  }
  return names;
}

TEST_F(SettingsRoundTrip, ASaveIsOneWriteOfTheHiveWithTheValuesInTheirOrder) {
  std::unique_ptr<RenameCounter> renames;
  Open([&](TfmConfig& f) {
    // Created after the opening, so it counts only the renames onto HKLM.reg made by the save. A
    // count of one means the schedule and every setting went in one rewrite.
    renames = std::make_unique<RenameCounter>(dir_->string(), "HKLM.reg");
    Ui(f).edShema->setText("ONCE");
    Ui(f).frmTimetable->rbRepeat->setChecked(true);
    Ui(f).btnOK->click();
  });
  // A null pointer would mean the handler never ran.
  ASSERT_NE(renames, nullptr);
  EXPECT_EQ(renames->Count(), 1);
  // The schedule and every setting, in the order of the save.
  EXPECT_EQ(Key(kSchedule)->ReadInteger("ScheduleType"), 1);
  EXPECT_EQ(Read(kDB, SettingId::ShemaWeb), Value("ONCE"));
  const std::string text = ReadFile(hive_);
  // For each key, the value names in the file must appear in the same order as in WrittenValues.
  for (const auto& [key, ids] : WrittenValues()) {
    std::vector<std::string> expected;
    for (const SettingId id : ids) expected.emplace_back(SettingOf(id).name);
    EXPECT_EQ(StoredNames(text, key), expected) << key;
  }
}

// A mount on a folder of the test's, undone with the object; empty when the system refuses it
// (no root rights), and the case is skipped then.
class Mount {
 public:
  // Calls mount once. On any failure the object records that nothing is mounted, and its
  // destructor then does nothing.
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
        const char* data)
      : target_(target) {
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, data) == 0;
  }
  ~Mount() {
    // MNT_DETACH unmounts even while files on the mount are still open.
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // False when the system refused the mount, which makes the caller skip its case.
  bool Mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

// Files of this process may grow to `bytes` at most while it lives, the signal of a larger write
// left as it is: the applet itself must make it an ordinary write error.
class BareFileSizeLimit {
 public:
  // Lowers only the soft RLIMIT_FSIZE limit and keeps the hard one, so the destructor can raise it
  // back.
  explicit BareFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limits read at construction.
  ~BareFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  BareFileSizeLimit(const BareFileSizeLimit&) = delete;
  BareFileSizeLimit& operator=(const BareFileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

// A condition under which the hive in the folder box cannot be rewritten: prepared before the
// settings are stored (a file system of its own), and set while the form is open.
struct WriteBlock {
  const char* name;
  const char* message_key;  // the message the save shows
  // Runs before any setting is stored. A null result skips the case, and the result is held for
  // the whole test.
  std::function<std::shared_ptr<void>(const std::string& box)> prepare;
  // Runs with the form open. The returned object holds the block, and releasing it lifts the
  // block; a null result skips the case.
  std::function<std::shared_ptr<void>(const std::string& box, const std::string& hive)> block;
};

// A non-null token for blocks that need no preparation, because only a null result skips.
std::shared_ptr<void> Nothing(const std::string&) {
  return std::make_shared<int>(0);
}

// The file at path moved aside and something else made in its place by make, until the object
// goes; then the file is back (a missing one stays missing).
std::shared_ptr<void> Replaced(const std::string& path,
                               const std::function<void(const std::string&)>& make) {
  // The undo runs in the destructor: it removes whatever make put at the path, then renames the
  // saved file back if there was one.
  struct Swap {
    std::string path;
    bool had = false;
    ~Swap() {
      // Errors are ignored, so the undo never throws from a destructor.
      std::error_code ignored;
      fs::remove_all(path, ignored);
      if (had) fs::rename(path + ".aside", path, ignored);
    }
  };
  auto swap = std::make_shared<Swap>();  // made in place: a copy's end would restore early
  swap->path = path;
  swap->had = fs::exists(path);
  // The original is moved to path plus ".aside", so make can create something else under the name.
  if (swap->had) fs::rename(path, path + ".aside");
  make(path);
  return swap;
}

const WriteBlock kWriteBlocks[] = {
    {"FileSizeLimit", "rstrmsgfilelimit", Nothing,
     [](const std::string&, const std::string& hive) -> std::shared_ptr<void> {
       // Half the current hive size, so writing a full new copy of the file exceeds the limit.
       return std::make_shared<BareFileSizeLimit>(fs::file_size(hive) / 2);
     }},
    {"FullFileSystem", "rstrmsgdiskfull",
     [](const std::string& box) -> std::shared_ptr<void> {
       // A 256k tmpfs over the box, small enough to fill quickly. Without the right to mount, the
       // case is skipped.
       auto mount = std::make_shared<Mount>("tmpfs", box, "tmpfs", 0, "size=256k");
       if (!mount->Mounted()) return nullptr;
       return mount;
     },
     [](const std::string& box, const std::string&) -> std::shared_ptr<void> {
       // Every block of the file system taken, until the filler goes.
       struct Filler {
         std::string path;
         ~Filler() { ::unlink(path.c_str()); }
       };
       auto filler = std::make_shared<Filler>(Filler{box + "/filler"});
       const int fd = ::open(filler->path.c_str(), O_WRONLY | O_CREAT, 0600);
       const std::string chunk(4096, 'x');
       // Writes 4096-byte chunks until write fails or writes nothing, which leaves no free block
       // on the tmpfs.
       while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
       }
       if (fd >= 0) ::close(fd);
       return filler;
     }},
    // Something other than a regular file where the registry keeps its file or its lock file is
    // refused by the registry; root, who has every right, is told what stands there.
    {"HiveIsAFolder", "rstrmsghivenotfile", Nothing,
     [](const std::string&, const std::string& hive) -> std::shared_ptr<void> {
       return Replaced(hive, [](const std::string& path) { fs::create_directory(path); });
     }},
    {"HiveIsAFifo", "rstrmsghivenotfile", Nothing,
     [](const std::string&, const std::string& hive) -> std::shared_ptr<void> {
       return Replaced(hive, [](const std::string& path) { ::mkfifo(path.c_str(), 0600); });
     }},
    {"LockFileIsAFifo", "rstrmsglocknotfile", Nothing,
     [](const std::string&, const std::string& hive) -> std::shared_ptr<void> {
       // Replaces the lock file beside the hive.
       return Replaced(hive + ".lock",
                       [](const std::string& path) { ::mkfifo(path.c_str(), 0600); });
     }},
    {"ReadOnlyFile", "rstrmsgnoregaccess", Nothing,
     [](const std::string& box, const std::string&) -> std::shared_ptr<void> {
       // Bind-mounts the box onto itself, then remounts that bind read-only. If the remount fails,
       // bind goes out of scope at the return and is unmounted.
       auto bind = std::make_shared<Mount>(box, box, nullptr, MS_BIND, nullptr);
       if (!bind->Mounted()) return nullptr;
       if (::mount(nullptr, box.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
         return nullptr;
       return bind;
     }},
};

class SaveThatCannotBeWritten : public SettingsRoundTrip,
                                public ::testing::WithParamInterface<WriteBlock> {};

INSTANTIATE_TEST_SUITE_P(Blocks, SaveThatCannotBeWritten, ::testing::ValuesIn(kWriteBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

// The form stays open with every edit and says why in its language; the file keeps the old
// settings whole and no temporary file is left. Once the block is gone, the same form saves.
TEST_P(SaveThatCannotBeWritten, KeepsTheFormWithEveryEditAndLeavesTheFileWhole) {
  const WriteBlock& block = GetParam();
  // A folder of its own, so a mount can be placed over it without touching the rest of *dir_.
  const std::string box = *dir_ / "box";
  fs::create_directories(box);
  const std::shared_ptr<void> prepared = block.prepare(box);
  // Skipped before anything is stored in the box.
  if (!prepared) GTEST_SKIP() << "no mount allowed here";
  // The hive moves into the box, and ZELK_REGISTRY points the applet and Key at the new path.
  hive_ = box + "/HKLM.reg";
  registry_env_.reset();  // the old value back first, then the new one
  registry_env_ = std::make_unique<ScopedEnv>("ZELK_REGISTRY", hive_);
  // The install path is written into the new hive under WebKey.
  Key(std::string(WebKey))->WriteString("Path", *dir_ / "install");
  StoreSettings();
  Open([](TfmConfig&) {});  // the language file is written now, not under the block below
  // The file text before the edits; the last check shows that the save made after the block was
  // lifted changed it.
  const std::string before = ReadFile(hive_);

  bool skipped = false;
  QString shown;
  bool kept = false;
  Open([&](TfmConfig& f) {
    Ui(f).edShema->setText("LOST");
    Ui(f).frmTimetable->rbRepeat->setChecked(true);
    {
      const std::shared_ptr<void> blocked = block.block(box, hive_);
      // The handler returns with the form open, and Open then cancels it.
      if (!blocked) {
        skipped = true;
        return;
      }
      OnNextModal([&](QWidget* box_window) {
        shown = MessageText(box_window);
        PressButton(box_window);
      });
      Ui(f).btnOK->click();
      // Read while the block still holds: the form must be open with both edits in place.
      kept = f.isVisible() && Ui(f).edShema->text() == "LOST" &&
             Ui(f).frmTimetable->rbRepeat->isChecked();
    }
    Ui(f).btnOK->click();  // the block gone: the same edits are saved
  });
  if (skipped) GTEST_SKIP() << "no mount allowed here";
  // The expected text is the applet's default wording for the block's message key.
  EXPECT_EQ(shown, QString::fromStdString(WordsDefault(block.message_key)));
  EXPECT_TRUE(kept);
  // Only the hive and its lock file may remain in the box, so a temporary file left by the failed
  // write fails here.
  for (const auto& entry : fs::directory_iterator(box)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "HKLM.reg" || name == "HKLM.reg.lock") << name;
  }
  // The edit kept through the refusal was saved by the second OK.
  EXPECT_EQ(Read(kDB, SettingId::ShemaWeb), Value("LOST"));
  EXPECT_EQ(Key(kSchedule)->ReadInteger("ScheduleType"), 1);
  EXPECT_NE(ReadFile(hive_), before);
}

// Another process holding the settings file's lock until the object goes.
class LockHolder {
 public:
  // Forks a child that creates the lock file beside the hive and takes an exclusive flock on it.
  // The child then reports on the ready pipe and blocks reading the release pipe. The parent waits
  // for that report, so Held is true only once the lock is taken.
  explicit LockHolder(const std::string& hive) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open((hive + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      // The child exits with status 1. Once the parent has closed its own write end, its read sees
      // end of file and Held stays false.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::close(release_[1]);
      (void)::read(release_[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char byte = 0;
    // A byte arrives only after the child holds the lock.
    held_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // Closing the release write end ends the child's read with end of file. The child exits, its
  // lock goes with its descriptor, and waitpid reaps it.
  ~LockHolder() {
    ::close(release_[1]);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

// While another program holds the settings file's lock, a write of the form waits beside the
// window: the window switches pages at once, the wait ends within its bound with a message that
// the settings are busy, nothing is written, and the form stays with every edit.
TEST_F(SettingsRoundTrip, WithTheLockHeldElsewhereTheWindowAnswersAndTheWriteSaysBusy) {
  struct Case {
    const char* what;
    std::function<void(TfmConfig&)> write;
  } cases[] = {
      {"Сохранить", [](TfmConfig& f) { Ui(f).btnOK->click(); }},
      {"the language", [](TfmConfig& f) { Handlers(f).cbLanguagesChange(); }},
      {"a service start", [](TfmConfig& f) { Handlers(f).btnOutStartClick(); }},
  };
  StoreSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open([&](TfmConfig& f) {
      const std::string before = ReadFile(hive_);
      Ui(f).edShema->setText("WAITING");
      const LockHolder lock(hive_);
      ASSERT_TRUE(lock.Held());
      using Clock = std::chrono::steady_clock;
      // The timer is due 200 ms from now. late measures how long after that the window ran it
      // while the write was waiting.
      const auto due = Clock::now() + std::chrono::milliseconds(200);
      Clock::duration late{};
      QTimer::singleShot(200, &f, [&] {
        late = Clock::now() - due;
        // A real mouse click on the fourth list item, through the viewport, which must switch the
        // stack to TabSheet4.
        QListWidgetItem* schedule = Ui(f).sbTabs->item(3);
        QTest::mouseClick(Ui(f).sbTabs->viewport(), Qt::LeftButton, {},
                          Ui(f).sbTabs->visualItemRect(schedule).center());
      });
      QString shown;
      OnNextModal([&](QWidget* box) {
        shown = MessageText(box);
        PressButton(box);
      });
      const auto begin = Clock::now();
      // Each case makes a different kind of write while the lock is held elsewhere.
      c.write(f);
      const auto waited = Clock::now() - begin;
      EXPECT_EQ(Ui(f).pcTabs->currentWidget(), Ui(f).TabSheet4);
      // A window held by the write would take its timer only after the whole wait.
      EXPECT_LT(late, kSettingsLockWait - std::chrono::seconds(2));
      // The busy message in the applet's default wording.
      EXPECT_EQ(shown, QString::fromStdString(WordsDefault("rstrmsgsettingsbusy")));
      // The write waited at least the whole bound, and gave up within five seconds after it.
      EXPECT_GE(waited, kSettingsLockWait);
      EXPECT_LT(waited, kSettingsLockWait + std::chrono::seconds(5));
      EXPECT_TRUE(f.isVisible());
      EXPECT_EQ(Ui(f).edShema->text(), "WAITING");
      // Nothing reached the file, and the form kept the edit.
      EXPECT_EQ(ReadFile(hive_), before);
    });
  }
}

TEST_F(SettingsRoundTrip, AValueOfAnotherTypeEndsTheOpeningBeforeTheForm) {
  // ShemaWeb is stored as an integer although the contract says string.
  Key(kDB)->WriteInteger("ShemaWeb", 5);
  module_ = MakeModule();
  // The reading throws reg::RegistryError out of Activate before any form is shown, so no modal
  // handler is needed.
  EXPECT_THROW(module_->Activate(0), reg::RegistryError);
}

TEST_F(SettingsRoundTrip, ASecretWithoutAStoredFormIsRefusedBeforeAnythingIsWritten) {
  StoreSettings();
  const std::string before = ReadFile(hive_);
  module_ = MakeModule();
  TSettingsValues values;
  values.Set(SettingId::ShemaWeb, "CHANGED");
  values.Set(SettingId::POP3Pass, "пароль 日本");  // no Windows-1251 form
  EXPECT_ANY_THROW(module_->SaveSettings(values));
  // 251 characters, one too many for a stored secret.
  values.Set(SettingId::POP3Pass, std::string(251, 'x'));  // longer than a stored secret may be
  EXPECT_THROW(module_->SaveSettings(values), reg::RegistryError);
  // Cleared before the next call, so each call has exactly one faulty secret.
  values.Set(SettingId::POP3Pass, "");
  values.Set(SettingId::HttpSecureKey, std::string(251, 'k'));
  EXPECT_THROW(module_->SaveSettings(values), reg::RegistryError);
  values.Set(SettingId::HttpSecureKey, "");
  values.Set(SettingId::WebDBPass, "日本");
  EXPECT_ANY_THROW(module_->SaveSettings(values));
  // None of the four refused calls changed the file.
  EXPECT_EQ(ReadFile(hive_), before);
}

// The registry that cannot be written: a hive below a regular file, which no one can create (root
// passes every permission test).
class NoRegistryRights : public AppletTest {
 protected:
  // The hive path runs through the regular file blocker, so no folder can be made for it.
  // ZELK_REGISTRY is overwritten with that path.
  void SetUp() override {
    AppletTest::SetUp();
    WriteFile(*dir_ / "blocker", "a file, not a folder");
    hive_ = *dir_ / "blocker/HKLM.reg";
    ::setenv("ZELK_REGISTRY", hive_.c_str(), 1);
  }
};

TEST_F(NoRegistryRights, EveryWriteOfTheModuleRaisesTheFixedText) {
  auto module = MakeModule();
  // Each call must throw a std::runtime_error, or a type derived from it, carrying the fixed text.
  // Returning normally records a failure.
  const auto expect_refused = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Нет прав записи в системный реестр!");
    }
  };
  expect_refused([&] { module->Activate(0); });
  expect_refused([&] { module->SaveSettings(TSettingsValues{}); });
  expect_refused([&] { module->SaveLanguageId(25); });
  expect_refused([&] {
    // NewInquire's output arguments; only the exception is checked.
    std::intptr_t data = 0;
    const void* icon = nullptr;
    std::string name, info;
    module->NewInquire(data, icon, name, info);
  });
}

// Opens the applet through the host, which must show an error box and go on: the box's text.
QString ErrorBoxOfOpening(cpl::AppletApplication& application) {
  // Registers a handler that records the box's text and presses its button, then sends CPL_DBLCLK
  // for applet 0.
  QString shown;
  OnNextModal([&](QWidget* box) {
    shown = MessageText(box);
    PressButton(box);
  });
  EXPECT_EQ(application.Dispatch(nullptr, cpl::CPL_DBLCLK, 0, 0), 1);
  return shown;
}

TEST_F(NoRegistryRights, TheHostGoesOnAfterTheErrorBox) {
  auto module = MakeModule();
  cpl::AppletApplication application({module.get()});
  EXPECT_EQ(ErrorBoxOfOpening(application), "Нет прав записи в системный реестр!");
  // The host still answers CPL_GETCOUNT with its one applet after the error.
  EXPECT_EQ(application.Dispatch(nullptr, cpl::CPL_GETCOUNT, 0, 0), 1);
}

// The host's error box speaks the applet's language and carries its title, not the host's.
TEST_F(NoRegistryRights, TheHostsErrorBoxIsInTheAppletsLanguage) {
  // A language file in lang_dir_ that supplies the caption, the no-rights message and the button
  // text.
  WriteFile(lang_dir_ + "Tunlet_Test.ini",
            "[TITLE]\nrstrLangName=Test\nrstrLangId=25\n[WORDS]\nrstrselfcaption=Test applet\n"
            "rstrmsgnoregaccess=No right to write the settings\nrstrmsgok=Fine\n");
  auto module = MakeModule();
  cpl::AppletApplication application({module.get()});
  QString text, title, button;
  OnNextModal([&](QWidget* box) {
    text = MessageText(box);
    title = MessageTitle(box);
    // The button text is taken only from a QMessageBox with a single button.
    if (auto* message = qobject_cast<QMessageBox*>(box); message && message->buttons().size() == 1)
      button = message->buttons().front()->text();
    PressButton(box);
  });
  EXPECT_EQ(application.Dispatch(nullptr, cpl::CPL_DBLCLK, 0, 0), 1);
  EXPECT_EQ(text, "No right to write the settings");
  EXPECT_EQ(title, "Test applet");
  EXPECT_EQ(button, "Fine");
}

// An opening that finds something other than a regular file where the settings file belongs says
// so in the host's box, in the applet's words, whoever opens it.
TEST_F(AppletTest, AnOpeningThatFindsNoSettingsFileSaysWhatStandsThere) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hive is restored when replaced goes, at the end of each pass.
    const std::shared_ptr<void> replaced = Replaced(hive_, c.make);
    auto module = MakeModule();
    cpl::AppletApplication application({module.get()});
    EXPECT_EQ(ErrorBoxOfOpening(application),
              QString::fromStdString(WordsDefault("rstrmsghivenotfile")));
  }
}

// A language file that exists and cannot be read is an error, not an empty file.
TEST(LanguageFile, AFileThatCannotBeReadIsAnErrorAMissingOneIsEmpty) {
  TempDir dir;
  // A missing file reads as empty, with no WORDS section.
  EXPECT_FALSE(TIniFile(dir / "missing.ini").SectionExists("WORDS"));
  // Opening a folder where the file should be throws EIniFileError.
  EXPECT_THROW(TIniFile{dir.string()}, EIniFileError);  // a folder where the file should be
}

TEST_F(NoRegistryRights, TheTimetableReportsAndWritesNothing) {
  EnsureApplication();
  TfrmTimetable frame;
  frame.SetKeys(std::string(WebScheduleKey));
  // EveryNTime 9 is the loaded count. The spin box is moved to 40, so any write would change it.
  frame.EveryNTime = 9;
  frame.seEveryNTime->setValue(40);
  QString text, title;
  OnNextModal([&](QWidget* box) {
    text = MessageText(box);
    title = MessageTitle(box);
    PressButton(box);
  });
  // WriteSchedule shows the error in a box itself; the handler records its text and title and
  // dismisses it.
  frame.WriteSchedule();
  EXPECT_EQ(text, "Нет прав записи в системный реестр!");
  EXPECT_EQ(title, "Ошибка");
  EXPECT_EQ(frame.EveryNTime, 9);  // the count that was loaded stays
}

}  // namespace
}  // namespace zelk::test
