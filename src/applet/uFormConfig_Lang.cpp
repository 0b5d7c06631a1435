// The language of the settings form: choosing the language file when the form is made, applying
// it to every text of the form and of the timetable frame, switching it on the language page, and
// writing the Russian default file.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <filesystem>

#include "aside.h"
#include "controls/BitmapCheckBox.h"
#include "controls/RoundGroupBox.h"
#include "inifile.h"
#include "langtexts.h"
#include "platform/applet/applet.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// Puts the text between double quotes with no escaping, so Quoted("Русский") yields "\"Русский\"";
// every string value of the default file is written through it.
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

// Writes the Russian default file into language_folder_, which ChooseLanguageFile sets beforehand
// with its trailing slash. The title section gets the language name and id, the WORDS section gets
// only the texts marked in_default_file, and the schedule section gets every schedule text. The
// same keys are overwritten each time it runs.
void TfmConfig::WriteDefaultLanguageFile() {
  TIniFile ini(language_folder_ + std::string(kDefaultLangFile));
  ini.WriteString(kTitleSection, kLangNameKey, Quoted(kRussianLangName));
  ini.WriteInteger(kTitleSection, kLangIdKey, kRussianLangId);
  for (const LangText& t : WordsTexts()) {
    if (t.in_default_file) ini.WriteString(kWordsSection, t.key, Quoted(t.text));
  }
  for (const LangText& t : ScheduleTexts())
    ini.WriteString(kScheduleSection, t.key, Quoted(t.text));
  // Called last, so the file holds the whole set before GetLangList, which the callers run next,
  // lists the folder.
  ini.UpdateFile();
}

// Chooses the language file by falling back step by step: the saved id, then the Russian id, then
// a freshly written default file. It ends by applying whatever file the combo box shows.
void TfmConfig::ChooseLanguageFile() {
  language_folder_ = module_.LanguageFolder;
  // Adds the slash so that file names can be appended. For example, "/opt/lang" becomes
  // "/opt/lang/". An empty folder stays empty, and the paths then become bare file names.
  if (!language_folder_.empty() && language_folder_.back() != '/') language_folder_ += '/';
  const std::string mask = language_folder_ + std::string(kLangFileMask);
  // The default file is written only when it is missing, so the list read next normally contains
  // at least the Russian file.
  if (!std::filesystem::exists(language_folder_ + std::string(kDefaultLangFile))) {
    WriteDefaultLanguageFile();
  }
  GetLangList(mask, language_list_);
  // An empty list means that even the default file was not found by the mask. The file is written
  // again and the Russian id is forced before the list is read a second time.
  if (language_list_.empty()) {
    WriteDefaultLanguageFile();
    module_.CurrentLanguageId = kRussianLangId;
    GetLangList(mask, language_list_);
  }
  // When the saved id cannot be selected, the Russian id is tried. If that also fails, the default
  // file is rewritten and the list reread; the result of the last fill is not checked.
  if (!FillLangCombo(module_.CurrentLanguageId, language_list_, cbLanguages)) {
    module_.CurrentLanguageId = kRussianLangId;
    if (!FillLangCombo(module_.CurrentLanguageId, language_list_, cbLanguages)) {
      WriteDefaultLanguageFile();
      GetLangList(mask, language_list_);
      FillLangCombo(kRussianLangId, language_list_, cbLanguages);
    }
  }
  // An index outside the list, such as -1 with nothing selected, leaves the file name empty.
  // ApplyLanguage takes an empty name to mean the built-in texts.
  const int selected = cbLanguages->currentIndex();
  current_language_file_ =
      selected >= 0 && selected < static_cast<int>(language_list_.size())
          ? language_folder_ + language_list_[static_cast<std::size_t>(selected)].FileName
          : std::string();
  ApplyLanguage();
}

// Uses the file only when it is named and exists. Otherwise the Russian id and the built-in texts
// are used. The timetable frame receives the same file, or an empty name, so both follow one
// language.
void TfmConfig::ApplyLanguage() {
  const bool from_file =
      !current_language_file_.empty() && std::filesystem::exists(current_language_file_);
  if (from_file) {
    // The file's own title section decides the id, with the Russian id when the key is absent.
    // This can replace an id set by the caller.
    module_.CurrentLanguageId =
        TIniFile(current_language_file_).ReadInteger(kTitleSection, kLangIdKey, kRussianLangId);
  } else {
    module_.CurrentLanguageId = kRussianLangId;
  }
  ApplyTexts(from_file);
  frmTimetable->GetLangStrs(from_file ? current_language_file_ : std::string());
}

// Rebuilds words_ from scratch, so that Word() answers only from this language. Every text is read
// from the WORDS section, falling back to WordsDefault. When from_file is false the ini object is
// built with an empty path and is never read.
void TfmConfig::ApplyTexts(bool from_file) {
  const TIniFile ini(from_file ? current_language_file_ : std::string());
  words_.clear();
  const auto W = [&](const char* key) -> QString {
    const std::string fallback = WordsDefault(key);
    const QString text =
        QString::fromStdString(from_file ? ini.ReadString(kWordsSection, key, fallback) : fallback);
    words_[key] = text;
    return text;
  };
  // The few texts that the built-in set has otherwise than the table.
  const auto B = [&](const char* key, const char* built_in) -> QString {
    if (from_file) return W(key);
    words_[key] = QString::fromUtf8(built_in);
    return words_[key];
  };

  gbExportOut->SetCaption(W("rstrExportSchedule"));
  setWindowTitle(W("rstrselfcaption"));
  // The module keeps the title just set, in the chosen language.
  module_.FormCaption = windowTitle().toStdString();
  btnOK->setText(W("rstrbtnok"));
  btnCancel->setText(W("rstrbtncancel"));
  // The side bar must have eight items, keyed "rstrsbtabs0" to "rstrsbtabs7". item(i) is used
  // without a check.
  for (int i = 0; i < 8; ++i) {
    const std::string key = "rstrsbtabs" + std::to_string(i);
    sbTabs->item(i)->setText(W(key.c_str()));
  }
  StaticText3->setText(W("rstrstattext3"));
  pgboxConfig->SetCaption(W("rstrpgboxconf"));
  laServerName->setText(W("rstrservername"));
  laShema->setText(W("rstrlashema"));
  btConnect->setText(W("rstrbtconnect"));
  RoundGroupBox1->SetCaption(W("rstrplusgrbox1"));
  Label1->setText(W("rstrlabel1"));
  Label3->setText(W("rstrlabel3"));
  Label2->setText(W("rstrlabel2"));
  chkGenerateLogin->setText(W("rstrrgparofgen"));
  // Both generation groups share one pair of item texts.
  const QString item0 = B("rstrrgparofgen0", "E-MAIL-адреса клиента");
  const QString item1 = B("rstrrgparofgen1", "Графический номер карты");
  rgParamsOfGeneration->SetItems({item0, item1});
  rgParamsOfGenerationFirm->SetItems({item0, item1});
  chkGenerateLoginForFirm->setText(
      B("rstrrgparofgenfirm", "Генерировать логин для фирм на основе  "));
  chkPop3Enable->setText(W("rstrPop3Enable"));
  lblSharedFolder->setText(W("rstrSharedFolder"));
  lblVersion->setText(W("rstrVersion"));
  chkCheckTrnExists->setText(W("rstrchkchecktrnexists"));
  pgbExport->SetCaption(W("rstrpgbexport"));
  Label5->setText(W("rstrlabel5"));
  pgboxFolder->SetCaption(W("rstrpgboxfolder"));
  laFolderIn->setText(W("rstrlafoldin"));
  Label4->setText(W("rstrlabel4"));
  laFolderOut->setText(W("rstrlafoldout"));
  chbExtendedLogs->setText(W("rstrchbextendlogs"));
  Label6->setText(W("rstrlabel6"));
  Label7->setText(W("rstrlabel7"));
  chbUseAuthentication->SetCaption(W("rstrchbauthent"));
  Label8->setText(W("rstrlabel8"));
  Label9->setText(W("rstrlabel9"));
  Label10->setText(W("rstrlabel10"));
  Label13->setText(W("rstrlabel13"));
  Label14->setText(W("rstrlabel14"));
  Label15->setText(W("rstrlabel15"));
  Label16->setText(W("rstrlabel16"));
  Label11->setText(W("rstrlabel11"));
  pgbTimeOut->SetCaption(W("rstrpgbtimeout"));
  Label18->setText(W("rstrlabel18"));
  Label19->setText(W("rstrlabel19"));
  Label20->setText(W("rstrlabel20"));
  RoundGroupBox2->SetCaption(W("rstrplusgroupbox2"));
  Label12->setText(W("rstrlabel12"));
  btnOutStart->setText(W("rstrbtnoutstart"));
  btnOutStop->setText(W("rstrbtnoutstop"));
  Label17->setText(W("rstrlabel17"));
  btnInSrvcStart->setText(W("rstrbtninsrvcstart"));
  btnInSrvcStop->setText(W("rstrbtninsrvcstop"));
  RoundGroupBox3->SetCaption(W("rstrplusgroupbox3"));
  Label21->setText(W("rstrlabel21"));
  grpUrgentSending->setTitle(W("rstrUrgentSending"));
  lblUrgentRepeat->setText(W("rstrRepeatPeriod"));
  chkPasswordIsLogin->setText(W("rstrPasswordIsLogin"));
  laWebDBLogin->setText(W("rstrWebDBLogin"));
  laWebDBPass->setText(W("rstrWebDBPass"));
  laHttpSecureKey->setText(W("rstrHttpSecureKey"));
  laOutMailSubject->setText(W("rstrOutMailSubject"));
  laInMailSubject->setText(W("rstrInMailSubject"));
  // Hints of the system's own: the Oracle home has no effect here, the server is a libpq
  // connection; the side bar's and the sharing folder's hints.
  const QString home_hint = W("rstrOraHomeHint");
  cbOraHome->setToolTip(home_hint);
  laOraHome->setToolTip(home_hint);
  cbServerName->setToolTip(W("rstrServerNameHint"));
  // Only pages 6 and 7 of the side bar get hints.
  sbTabs->item(6)->setToolTip(W("rstrsbtabs6hint"));
  sbTabs->item(7)->setToolTip(W("rstrsbtabs7hint"));
  btnOpenSharing->setToolTip(W("rstrbtnopensharing"));
  btnClearSharing->setToolTip(W("rstrbtnclearsharing"));
  // Messages, dialog buttons and titles, kept for later.
  for (const char* key : {"rstrmsgcat",
                          "rstrmsgcatdenied",
                          "rstrmsgoraerr1017",
                          "rstrmsgoraerr6550",
                          "rstrmsgoraerrother",
                          "rstrmsgoraconn",
                          "rstrmsgyes",
                          "rstrmsgno",
                          "rstrmsgall",
                          "rstrmsgnotall",
                          "rstrmsgyesall",
                          "rstrmsgignore",
                          "rstrmsgretry",
                          "rstrmsgabort",
                          "rstrmsgcancel",
                          "rstrmsgok",
                          "rstrmsgwarning",
                          "rstrmsgerror",
                          "rstrmsginform",
                          "rstrmsgconfirm",
                          "rstrScheduleCannotBeEmpty",
                          "rstrmsgsubjectempty",
                          "rstrmsgsubjectcp1251",
                          "rstrmsgsubjectzero",
                          "rstrmsgnotinteger",
                          "rstrmsgsecretlong",
                          "rstrmsgsecretcp1251",
                          "rstrmsgnotport",
                          "rstrmsgnoregaccess",
                          "rstrmsgsettingsbusy",
                          "rstrmsgdiskfull",
                          "rstrmsgfilelimit",
                          "rstrmsgsavefailed",
                          "rstrsrvcnotanswering"}) {
    // Read only for their side effect of filling words_, so that later messages and dialog buttons
    // can be found through Word(). The returned text is dropped.
    W(key);
  }
  // The hints; the built-in set leaves the form's own, which are the same texts.
  if (from_file) {
    // Widget and key pairs for the folder and service button hints. They are applied only from a
    // file, so the built-in set keeps the hints from the form's design.
    const std::pair<QWidget*, const char*> hints[] = {
        {bbtnFolderImport, "rstrbbtnfoldimp"},
        {bbtnFolderImportClear, "rstrbbtnfoldimpclear"},
        {bbtnFolderExport, "rstrbbtnfoldexp"},
        {bbtnFolderExportClear, "rstrbbtnexpclear"},
        {bbtnFolderIn, "rstrbbtnfoldin"},
        {bbtnFolderInClear, "rstrbbtnfoldinclear"},
        {bbtnFolderImportLog, "rstrbbtnfoldimplog"},
        {bbtnFolderImportLogClear, "rstrbbtnfoldimplogclear"},
        {bbtnFolderOut, "rstrbbtnfoldout"},
        {bbtnFolderOutClear, "rstrbbtnfoldoutclear"},
        {btnOutStart, "rstroutstart"},
        {btnOutStop, "rstroutstop"},
        {btnInSrvcStart, "rstrinsrvcstart"},
        {btnInSrvcStop, "rstrinsrvcstop"},
    };
    for (const auto& [widget, key] : hints) widget->setToolTip(W(key));
  }

  // These texts are the same in every language and are not read from the file.
  laOraHome->setText("Oracle Home");
  gbSMTP->SetCaption("  SMTP  ");
  gbPOP3->SetCaption("  POP3  ");
  for (QLabel* label : {Label6, Label7, Label10, Label11, Label13, Label14, Label15, Label16,
                        laOutMailSubject, laInMailSubject}) {
    // AlignLabelRight does not use its number, so the edges given here only document the layout.
    // Each label is right-aligned whatever its text.
    AlignLabelRight(label, 177);
  }
  AlignLabelRight(Label8, 169);
  AlignLabelRight(Label9, 169);
  AlignLabelRight(Label18, 175);
  AlignLabelRight(Label19, 328);
  // The server and schema labels are aligned only with the built-in texts. With a file they keep
  // their current alignment.
  if (!from_file) {
    AlignLabelRight(laServerName, 137);
    AlignLabelRight(laShema, 137);
  }

  // The urgent period's unit keeps its choice under its new text.
  const TIniFile* schedule = from_file ? &ini : nullptr;
  const auto unit_text = [&](const char* key) {
    const std::string fallback = ScheduleDefault(key);
    // Unit names come from the schedule section of the same file, falling back to ScheduleDefault.
    return QString::fromStdString(schedule ? schedule->ReadString(kScheduleSection, key, fallback)
                                           : fallback);
  };
  // The index is taken before clear() resets it, so the chosen unit survives the new texts. For
  // example, with minutes chosen the index is 1, and item 1 is selected again after the three
  // items are added. An index of -1 stays unselected.
  const int unit = cbUrgRepeatTime->currentIndex();
  cbUrgRepeatTime->clear();
  cbUrgRepeatTime->addItems(
      {unit_text("vrstrSecond"), unit_text("vrstrMinute"), unit_text("vrstrHour")});
  cbUrgRepeatTime->setCurrentIndex(unit);
}

// The labels sit in layout cells that keep their right edges, whatever their texts: right-aligned
// text in its cell is what keeps the right edge in place.
void TfmConfig::AlignLabelRight(QLabel* Label, int RightEdge) {
  (void)RightEdge;
  Label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void TfmConfig::cbLanguagesChange() {
  const int selected = cbLanguages->currentIndex();
  // A change that leaves no valid entry selected, such as a cleared box, changes nothing.
  if (selected < 0 || selected >= static_cast<int>(language_list_.size())) return;
  const TLangRecord& entry = language_list_[static_cast<std::size_t>(selected)];
  current_language_file_ = language_folder_ + entry.FileName;
  module_.CurrentLanguageId = entry.LangId;
  // ApplyLanguage may replace the entry's LangId with the id in the file's title section, or with
  // the Russian id if the file has gone. The id saved next is the one left after this call.
  ApplyLanguage();
  // The choice is saved beside the window: a lock that another program holds keeps the window
  // answering, and ends in a message.
  const int id = module_.CurrentLanguageId;
  (void)WriteAside([&] { RunAside([&] { module_.SaveLanguageId(id); }); });
}

}  // namespace zelk
