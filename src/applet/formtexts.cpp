/*
 * Holds the settings window's texts in one language. Apply opens the language file once, then sets
 * each caption, label, button, tab and hint through W. W reads a key from the WORDS section, falls
 * back to the built-in table's text, and records the result in words_. For a few keys with no
 * file, B uses its own literal instead. Apply then fixes the status column's width and refills the
 * urgent unit list from the SCHEDULE section, keeping the chosen unit. It hands the timetable
 * frame the same file last. Word later returns the recorded texts for messages and dialogs.
 */
#include "formtexts.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <utility>

#include "controls/BitmapCheckBox.h"
#include "controls/RoundGroupBox.h"
#include "formcontrols.h"
#include "inifile.h"
#include "langtexts.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// The labels sit in layout cells that keep their right edges, whatever their texts: right-aligned
// text in its cell is what keeps the right edge in place.
void AlignLabelRight(QLabel* Label, int RightEdge) {
  (void)RightEdge;
  // Only the alignment changes: text flush right and vertically centred in its cell, so a longer
  // or shorter translation grows leftwards while its right edge stays next to its field.
  Label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

}  // namespace

void TFormTexts::Apply(TfmConfigControls& c, const std::string& File) {
  // An empty File selects the built-in texts: W then skips the file, and B uses its literal.
  const bool from_file = !File.empty();
  // A TIniFile of "" or of a missing file is empty. A file that exists but cannot be read raises
  // EIniFileError here, so Apply leaves before any control or words_ changes.
  const TIniFile ini(File);
  // Cleared so that Word cannot return an earlier language's text for a key this call skips, such
  // as the button hints that only a file sets; such keys fall back to the built-in text.
  words_.clear();
  // A file lacking the key gives the table's text. WordsDefault raises std::logic_error for a key
  // missing from the table, so each key used here needs a row there, even when a file has it.
  const auto W = [&](const char* key) -> QString {
    const std::string fallback = WordsDefault(key);
    const QString text =
        QString::fromStdString(from_file ? ini.ReadString(kWordsSection, key, fallback) : fallback);
    words_[key] = text;
    return text;
  };
  // The few texts that the built-in set has otherwise than the table.
  const auto B = [&](const char* key, const char* built_in) -> QString {
    // With a file, a B key is read like any W key, table default included; the literal counts only
    // for the built-in set. For example, rstrrgparofgenfirm with no file shows the literal with
    // its two trailing blanks.
    if (from_file) return W(key);
    words_[key] = QString::fromUtf8(built_in);
    return words_[key];
  };

  c.gbExportOut->SetCaption(W("rstrExportSchedule"));
  W("rstrselfcaption");  // the window's title, which the window takes
  c.btnOK->setText(W("rstrbtnok"));
  c.btnCancel->setText(W("rstrbtncancel"));
  // item(i) is null for a row that does not exist, so the side bar must already have the eight
  // rows rstrsbtabs0 to rstrsbtabs7 when Apply runs.
  for (int i = 0; i < 8; ++i) {
    const std::string key = "rstrsbtabs" + std::to_string(i);
    c.sbTabs->item(i)->setText(W(key.c_str()));
  }
  c.StaticText3->setText(W("rstrstattext3"));
  c.pgboxConfig->SetCaption(W("rstrpgboxconf"));
  c.laServerName->setText(W("rstrservername"));
  c.laShema->setText(W("rstrlashema"));
  c.btConnect->setText(W("rstrbtconnect"));
  c.RoundGroupBox1->SetCaption(W("rstrplusgrbox1"));
  c.Label1->setText(W("rstrlabel1"));
  c.Label3->setText(W("rstrlabel3"));
  c.Label2->setText(W("rstrlabel2"));
  c.chkGenerateLogin->setText(W("rstrrgparofgen"));
  const QString item0 = B("rstrrgparofgen0", "E-MAIL-адреса клиента");
  const QString item1 = B("rstrrgparofgen1", "Графический номер карты");
  // Both generation groups get the same two items, read once.
  c.rgParamsOfGeneration->SetItems({item0, item1});
  c.rgParamsOfGenerationFirm->SetItems({item0, item1});
  c.chkGenerateLoginForFirm->setText(
      B("rstrrgparofgenfirm", "Генерировать логин для фирм на основе  "));
  c.chkPop3Enable->setText(W("rstrPop3Enable"));
  c.lblSharedFolder->setText(W("rstrSharedFolder"));
  c.lblVersion->setText(W("rstrVersion"));
  c.chkCheckTrnExists->setText(W("rstrchkchecktrnexists"));
  c.pgbExport->SetCaption(W("rstrpgbexport"));
  c.Label5->setText(W("rstrlabel5"));
  c.pgboxFolder->SetCaption(W("rstrpgboxfolder"));
  c.laFolderIn->setText(W("rstrlafoldin"));
  c.Label4->setText(W("rstrlabel4"));
  c.laFolderOut->setText(W("rstrlafoldout"));
  c.chbExtendedLogs->setText(W("rstrchbextendlogs"));
  c.Label6->setText(W("rstrlabel6"));
  c.Label7->setText(W("rstrlabel7"));
  c.chbUseAuthentication->SetCaption(W("rstrchbauthent"));
  c.Label8->setText(W("rstrlabel8"));
  c.Label9->setText(W("rstrlabel9"));
  c.Label10->setText(W("rstrlabel10"));
  c.Label13->setText(W("rstrlabel13"));
  c.Label14->setText(W("rstrlabel14"));
  c.Label15->setText(W("rstrlabel15"));
  c.Label16->setText(W("rstrlabel16"));
  c.Label11->setText(W("rstrlabel11"));
  c.pgbTimeOut->SetCaption(W("rstrpgbtimeout"));
  c.Label18->setText(W("rstrlabel18"));
  c.Label19->setText(W("rstrlabel19"));
  c.Label20->setText(W("rstrlabel20"));
  c.RoundGroupBox2->SetCaption(W("rstrplusgroupbox2"));
  c.Label12->setText(W("rstrlabel12"));
  c.btnOutStart->setText(W("rstrbtnoutstart"));
  c.btnOutStop->setText(W("rstrbtnoutstop"));
  c.Label17->setText(W("rstrlabel17"));
  c.btnInSrvcStart->setText(W("rstrbtninsrvcstart"));
  c.btnInSrvcStop->setText(W("rstrbtninsrvcstop"));
  c.RoundGroupBox3->SetCaption(W("rstrplusgroupbox3"));
  c.Label21->setText(W("rstrlabel21"));
  c.grpUrgentSending->setTitle(W("rstrUrgentSending"));
  c.lblUrgentRepeat->setText(W("rstrRepeatPeriod"));
  c.chkPasswordIsLogin->setText(W("rstrPasswordIsLogin"));
  c.laWebDBLogin->setText(W("rstrWebDBLogin"));
  c.laWebDBPass->setText(W("rstrWebDBPass"));
  c.laHttpSecureKey->setText(W("rstrHttpSecureKey"));
  c.laOutMailSubject->setText(W("rstrOutMailSubject"));
  c.laInMailSubject->setText(W("rstrInMailSubject"));
  // Hints of the system's own: the Oracle home has no effect here, the server is a libpq
  // connection; the side bar's and the sharing folder's hints.
  const QString home_hint = W("rstrOraHomeHint");
  // One hint text serves both the combo and its label.
  c.cbOraHome->setToolTip(home_hint);
  c.laOraHome->setToolTip(home_hint);
  c.cbServerName->setToolTip(W("rstrServerNameHint"));
  // Only the last two tabs, at indexes 6 and 7, carry a hint.
  c.sbTabs->item(6)->setToolTip(W("rstrsbtabs6hint"));
  c.sbTabs->item(7)->setToolTip(W("rstrsbtabs7hint"));
  c.btnOpenSharing->setToolTip(W("rstrbtnopensharing"));
  c.btnClearSharing->setToolTip(W("rstrbtnclearsharing"));
  // Messages, dialog buttons and titles, kept for later.
  for (const char* key : {"rstrmsgcat",
                          "rstrmsgcatdenied",
                          "rstrmsgoraerr1017",
                          "rstrmsgoraerr6550",
                          "rstrmsgoraerrother",
                          "rstrmsgoraconn",
                          "rstrmsgoraconnhost",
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
                          "rstrmsgoutofrange",
                          "rstrmsgnoregaccess",
                          "rstrmsgsettingsbusy",
                          "rstrmsgdiskfull",
                          "rstrmsgfilelimit",
                          "rstrmsgsavefailed",
                          "rstrmsghivenotfile",
                          "rstrmsglocknotfile",
                          "rstrmsgwritefailed",
                          "rstrsrvcnotanswering",
                          "rstrsrvcstate1",
                          "rstrsrvcstate2",
                          "rstrsrvcstate3",
                          "rstrsrvcstate4",
                          "rstrsrvcstate5",
                          "rstrsrvcstate6",
                          "rstrsrvcstate7",
                          "rstrsrvcnotdelivered"}) {
    // Called only to store each text in words_, for Word and the window's messages.
    W(key);
  }
  // The hints; the built-in set leaves the form's own, which are the same texts.
  if (from_file) {
    const std::pair<QWidget*, const char*> hints[] = {
        {c.bbtnFolderImport, "rstrbbtnfoldimp"},
        {c.bbtnFolderImportClear, "rstrbbtnfoldimpclear"},
        {c.bbtnFolderExport, "rstrbbtnfoldexp"},
        {c.bbtnFolderExportClear, "rstrbbtnexpclear"},
        {c.bbtnFolderIn, "rstrbbtnfoldin"},
        {c.bbtnFolderInClear, "rstrbbtnfoldinclear"},
        {c.bbtnFolderImportLog, "rstrbbtnfoldimplog"},
        {c.bbtnFolderImportLogClear, "rstrbbtnfoldimplogclear"},
        {c.bbtnFolderOut, "rstrbbtnfoldout"},
        {c.bbtnFolderOutClear, "rstrbbtnfoldoutclear"},
        {c.btnOutStart, "rstroutstart"},
        {c.btnOutStop, "rstroutstop"},
        {c.btnInSrvcStart, "rstrinsrvcstart"},
        {c.btnInSrvcStop, "rstrinsrvcstop"},
    };
    // Each widget gets the hint stored under its key; without a file these widgets keep the
    // tooltips they already have.
    for (const auto& [widget, key] : hints) widget->setToolTip(W(key));
  }

  // These three texts are the same in every language and are never read from the file.
  c.laOraHome->setText("Oracle Home");
  c.gbSMTP->SetCaption("  SMTP  ");
  c.gbPOP3->SetCaption("  POP3  ");
  for (QLabel* label : {c.Label6, c.Label7, c.Label10, c.Label11, c.Label13, c.Label14, c.Label15,
                        c.Label16, c.laOutMailSubject, c.laInMailSubject}) {
    AlignLabelRight(label, 177);
  }
  AlignLabelRight(c.Label8, 169);
  AlignLabelRight(c.Label9, 169);
  AlignLabelRight(c.Label18, 175);
  AlignLabelRight(c.Label19, 328);
  // The services' state column takes the longest state of this language.
  int state_width = 0;
  for (const char* key : {"rstrsrvcstate1", "rstrsrvcstate2", "rstrsrvcstate3", "rstrsrvcstate4",
                          "rstrsrvcstate5", "rstrsrvcstate6", "rstrsrvcstate7"}) {
    // Every state is measured in lblOutStatus's font, and the widest plus 4 pixels fixes both
    // status labels, so the column does not shift as a state changes: widths 80, 95 and 120 give
    // 124.
    state_width = std::max(state_width, c.lblOutStatus->fontMetrics().horizontalAdvance(W(key)));
  }
  for (QLabel* status : {c.lblOutStatus, c.lblInSrvcStatus}) status->setFixedWidth(state_width + 4);
  // Only the built-in set right-aligns the two server labels.
  if (!from_file) {
    AlignLabelRight(c.laServerName, 137);
    AlignLabelRight(c.laShema, 137);
  }

  // The urgent period's unit keeps its choice under its new text.
  const TIniFile* schedule = from_file ? &ini : nullptr;
  const auto unit_text = [&](const char* key) {
    const std::string fallback = ScheduleDefault(key);
    return QString::fromStdString(schedule ? schedule->ReadString(kScheduleSection, key, fallback)
                                           : fallback);
  };
  // QComboBox::clear sets the current index to -1, so it is saved first. Because the items are
  // re-added as second, minute, hour, index 1 still means minutes in the new language. An index of
  // -1 stays unselected.
  const int unit = c.cbUrgRepeatTime->currentIndex();
  c.cbUrgRepeatTime->clear();
  c.cbUrgRepeatTime->addItems(
      {unit_text("vrstrSecond"), unit_text("vrstrMinute"), unit_text("vrstrHour")});
  c.cbUrgRepeatTime->setCurrentIndex(unit);

  // The timetable frame reads its own texts from the same file.
  c.frmTimetable->GetLangStrs(File);
}

QString TFormTexts::Word(const char* key) const {
  const auto it = words_.find(key);
  // A key Apply has not stored gives its built-in text, and an unknown key raises
  // std::logic_error. find takes the const char* directly because words_ compares with
  // std::less<>.
  return it != words_.end() ? it->second : QString::fromStdString(WordsDefault(key));
}

}  // namespace zelk
