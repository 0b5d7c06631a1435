/*
 * The settings dialog: it builds its controls, wires each signal to a handler, fills the controls
 * from the module's values, and checks and saves them. The constructor builds and connects
 * everything and applies the built-in texts; FormCreate then applies the chosen language and
 * starts the services timer, and each non-spontaneous show resets the pages in FormShow. OK goes
 * through done, which checks every field with FormCloseQuery and saves through WriteAside.
 * WriteAside disables the pages and OK while a write runs, and turns its exception into a message.
 * The form shares module_ (Path, CurrentLanguageId, FormCaption) with the module, and the writing_
 * flag with every handler that writes.
 */
#include "uFormConfig.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include "aside.h"
#include "base/posix/file.h"
#include "connectiontest.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "formmodule.h"
#include "pictures.h"
#include "settingsvalues.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

// ---------------------------------------------------------------------------------------------
// Building

TfmConfig::TfmConfig(TConfigModule& module, QWidget* parent)
    : TZelkBaseForm(parent), module_(module) {
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(QIcon(QPixmap::fromImage(AppletImage())));
  Build(this);
  // Made after Build, which creates the controls it is handed; FormShow and the connect button
  // call through connection_, so it must be set before either can run.
  connection_ = std::make_unique<TConnectionTest>(
      TConnectionTest::Controls{cbOraHome, cbServerName, edShema, edWebDBLogin, edWebDBPass,
                                btConnect, shRed, shYellow, shGreen, lblVerNum},
      *this);
  ConnectControls();
  // The built-in texts, until a language file is applied.
  ApplyTexts(std::string());
  // The laid-out size, grown to at least 561 by 541 and then fixed: a hint of 600 by 500 gives 600
  // by 541.
  setFixedSize(sizeHint().expandedTo(QSize(561, 541)));

  // ChooseFolder calls this only when it is set, so an empty function yields no folder and leaves
  // the edit as it was.
  BrowseFolder = [this](const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(this, caption, start, QFileDialog::ShowDirsOnly);
  };
  // Runs last so that the language file's texts replace the built-in ones applied above.
  FormCreate();
}

TfmConfig::~TfmConfig() = default;

void TfmConfig::ConnectControls() {
  connect(sbTabs, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { sbTabsItemClick(item); });
  // Covers keyboard moves in the side bar; the item is null when the list loses its current item,
  // and sbTabsItemClick blocks this signal while it sets the item itself, so the two never loop.
  connect(sbTabs, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (item != nullptr) sbTabsItemClick(item);
  });
  connect(pcTabs, &QStackedWidget::currentChanged, this, [this](int index) {
    if (pcTabs->widget(index) == TabSheet7) TabSheet7Show();
  });
  // Both buttons close through done: OK checks and saves first, Cancel only stops the connection
  // test.
  connect(btnOK, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
  connect(tmrServices, &QTimer::timeout, this, [this] { tmrServicesTimer(); });

  // Database page.
  connect(edShema, &QLineEdit::textChanged, this, [this] { edShemaChange(); });
  connect(btConnect, &QPushButton::clicked, this, [this] { connection_->Start(); });
  // activated fires only on the user's choice, not when code sets the index.
  connect(cbOraHome, &QComboBox::activated, this, [this] { cbOraHomeChange(); });

  // Import page.
  connect(chkGenerateLogin, &QCheckBox::clicked, this, [this] { chkGenerateLoginClick(); });
  connect(chkCheckTrnExists, &QCheckBox::clicked, this, [this] { chkGenerateLoginClick(); });
  connect(chkGenerateLoginForFirm, &QCheckBox::clicked, this,
          [this] { chkGenerateLoginForFirmClick(); });
  connect(rgParamsOfGeneration, &TRadioGroup::Click, this, [this] { rgParamsOfGenerationClick(); });

  // The folders of the import, export and journals pages, each with its default button: the
  // import and the sharing folder may not be the same, and their defaults are made in the
  // install folder.
  struct FolderRow {
    QToolButton* choose;
    QToolButton* clear;
    QLineEdit* edit;
    QLineEdit* must_differ_from;
    const char* subfolder;
  };
  const FolderRow folders[] = {
      {bbtnFolderImport, bbtnFolderImportClear, edFolderImport, edSharingFolder, "Import"},
      {btnOpenSharing, btnClearSharing, edSharingFolder, edFolderImport, "Sharing"},
      {bbtnFolderExport, bbtnFolderExportClear, edFolderExport, nullptr, nullptr},
      {bbtnFolderIn, bbtnFolderInClear, edFolderIn, nullptr, nullptr},
      {bbtnFolderOut, bbtnFolderOutClear, edFolderOut, nullptr, nullptr},
      {bbtnFolderImportLog, bbtnFolderImportLogClear, edFolderInSrvcLog, nullptr, nullptr},
  };
  for (const FolderRow& row : folders) {
    // The row is captured by value because the array is gone when the button is clicked.
    connect(row.choose, &QToolButton::clicked, this,
            [this, row] { ChooseFolder(row.edit, row.must_differ_from); });
    connect(row.clear, &QToolButton::clicked, this,
            [this, row] { SetDefaultFolder(row.edit, row.subfolder); });
  }

  // Mail page.
  connect(chbUseAuthentication, &TBitmapCheckBox::Click, this,
          [this] { chbUseAuthenticationClick(); });

  // Services page.
  connect(btnOutStart, &QPushButton::clicked, this, [this] { btnOutStartClick(); });
  connect(btnOutStop, &QPushButton::clicked, this, [this] { btnOutStopClick(); });
  connect(btnInSrvcStart, &QPushButton::clicked, this, [this] { btnInSrvcStartClick(); });
  connect(btnInSrvcStop, &QPushButton::clicked, this, [this] { btnInSrvcStopClick(); });

  // Language page: only the user's choice switches the language.
  connect(cbLanguages, &QComboBox::activated, this, [this] { cbLanguagesChange(); });
}

// ---------------------------------------------------------------------------------------------
// Creation, showing, closing

void TfmConfig::FormCreate() {
  // A failure here is shown and the form still opens, with whatever texts were applied so far.
  try {
    TZelkBaseForm::FormCreate();
    language_.Choose(module_.LanguageFolder, module_.CurrentLanguageId, cbLanguages);
    ApplyLanguage();
    UpdateCheckTrnExistsEnabled();
  } catch (const std::exception& e) {
    ShowMessageDlg(QString::fromStdString(e.what()), mtError, mbOK);
  }
  // Made outside the try, so it exists even when the language failed; the timer started next calls
  // it on every tick.
  services_ = std::make_unique<TServicesControl>(
      TServicesControl::Controls{btnOutStart, btnOutStop, lblOutState, btnInSrvcStart,
                                 btnInSrvcStop, lblInSrvcState, lblOutStatus, lblInSrvcStatus},
      *this);
  tmrServices->start();
}

void TfmConfig::showEvent(QShowEvent* event) {
  TZelkBaseForm::showEvent(event);
  // A show from the window system, such as a restore after minimizing, keeps the page and edits as
  // they were.
  if (event->spontaneous()) return;
  try {
    FormShow();
  } catch (const std::exception& e) {
    ShowMessageDlg(QString::fromStdString(e.what()), mtError, mbOK);
  }
}

void TfmConfig::FormShow() {
  // Each show starts on the first page with the connection state hidden, and the side bar is moved
  // back to match.
  pcTabs->setCurrentIndex(0);
  connection_->ShowState(false);
  PrepareControls();
  sbTabs->setCurrentRow(0);
  sbTabsItemClick(sbTabs->item(0));
  frmTimetable->actAdd->setEnabled(false);
}

void TfmConfig::done(int result) {
  // While a write runs the event loop still answers, so OK, Cancel and closing are ignored until
  // it ends.
  if (writing_) return;
  if (result == mrOk) {
    if (!FormCloseQuery()) return;
    // A failed save has already shown its message; the form stays open with every edit.
    if (!WriteAside([this] { module_.SaveForm(*this); })) return;
  }
  connection_->Stop();
  TZelkBaseForm::done(result);
}

bool TfmConfig::WriteAside(const std::function<void()>& job) {
  // A second write while one runs is refused without running its job.
  if (writing_) return false;
  writing_ = true;
  // The side bar still switches pages; what would change or write the settings waits.
  const bool pages = pcTabs->isEnabled();
  const bool ok = btnOK->isEnabled();
  pcTabs->setEnabled(false);
  btnOK->setEnabled(false);
  // The exception is kept so the controls come back and writing_ is cleared before the message box
  // opens.
  std::exception_ptr failure;
  try {
    job();
  } catch (...) {
    failure = std::current_exception();
  }
  pcTabs->setEnabled(pages);
  btnOK->setEnabled(ok);
  writing_ = false;
  if (!failure) return true;
  ShowMessageDlg(WriteFailureText(failure), mtError, mbOK);
  return false;
}

QString TfmConfig::WriteFailureText(std::exception_ptr failure) const {
  // Used as is when the failure is not a std::exception.
  TFailureWords words{"rstrmsgsavefailed", "Unknown error"};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    words = FailureWords(e);
  } catch (...) {
  }
  // A failure of another kind (a refused value) is not saved either, in its own words.
  if (words.key == nullptr) words.key = "rstrmsgsavefailed";
  const QString text = Word(words.key);
  // With the text "Save failed: %1" and the detail "disk full" this gives "Save failed: disk
  // full"; a text without %1 is shown alone.
  return text.contains("%1") ? text.arg(QString::fromStdString(words.detail)) : text;
}

bool TfmConfig::FormCloseQuery() {
  // A timetable without a data set counts as empty.
  const bool empty = frmTimetable->cdsTime == nullptr || frmTimetable->cdsTime->Count() == 0;
  if (frmTimetable->rbPlanned->isChecked() && empty) {
    ShowMessageDlg(Word("rstrScheduleCannotBeEmpty"), mtWarning, mbOK);
    return false;
  }
  // The form closes only with values that can all be saved: a refused field keeps the form open
  // with every edit, and nothing, not even the timetable, is written.
  return CheckSaveFields();
}

void TfmConfig::FocusField(QLineEdit* field) {
  for (int i = 0; i < sbTabs->count(); ++i) {
    // Each item's UserRole holds its page index; the page that holds the field is shown before
    // focusing, and a field on no listed page is focused without a switch.
    if (pcTabs->widget(sbTabs->item(i)->data(Qt::UserRole).toInt())->isAncestorOf(field)) {
      sbTabsItemClick(sbTabs->item(i));
      break;
    }
  }
  field->setFocus();
  field->selectAll();
}

bool TfmConfig::CheckSaveFields() {
  const std::optional<TRefusedField> refused = RefusedField(*this, *this);
  if (!refused) return true;
  FocusField(refused->field);
  ShowMessageDlg(refused->message, refused->type, mbOK);
  return false;
}

void TfmConfig::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The keypad bit is masked out so keypad Enter counts; Enter with Shift, Ctrl or Alt goes to the
  // base form.
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // A focused button takes Enter as a click; anywhere else Enter runs the default button, the
    // connection test, whichever page is shown.
    if (auto* button = qobject_cast<QAbstractButton*>(focusWidget())) {
      button->click();
    } else if (btConnect->isEnabled()) {
      // With the connect button disabled, Enter does nothing but is still accepted.
      btConnect->click();
    }
    event->accept();
    return;
  }
  TZelkBaseForm::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Side bar, enable rules, folders

void TfmConfig::sbTabsItemClick(QListWidgetItem* Item) {
  if (Item == nullptr) return;
  {
    const QSignalBlocker quiet(sbTabs);
    sbTabs->setCurrentItem(Item);
  }
  pcTabs->setCurrentIndex(Item->data(Qt::UserRole).toInt());
  frmTimetable->SetPageActive(pcTabs->currentWidget() == TabSheet4);
  for (int i = 0; i < sbTabs->count(); ++i) {
    QListWidgetItem* item = sbTabs->item(i);
    const bool selected = item == Item;
    // Every item is repainted: image 1 for the selected one and 0 for the rest.
    item->setIcon(QIcon(QPixmap::fromImage(SideBarImage(selected ? 1 : 0))));
    item->setData(Qt::UserRole + 1, selected ? 1 : 0);  // the image index shown
  }
}

void TfmConfig::edShemaChange() {
  const QString trimmed = edShema->text().trimmed();
  // Sets the text only when trimming changed it; the textChanged that this fires finds nothing
  // left to trim and stops. " abc " becomes "abc".
  if (trimmed != edShema->text()) edShema->setText(trimmed);
}

void TfmConfig::chkGenerateLoginClick() {
  rgParamsOfGeneration->setEnabled(chkGenerateLogin->isChecked());
  UpdateCheckTrnExistsEnabled();
  // The password rule also depends on chkGenerateLogin, so it is evaluated again here.
  rgParamsOfGenerationClick();
}

void TfmConfig::chkGenerateLoginForFirmClick() {
  rgParamsOfGenerationFirm->setEnabled(chkGenerateLoginForFirm->isChecked());
  UpdateCheckTrnExistsEnabled();
}

void TfmConfig::UpdateCheckTrnExistsEnabled() {
  chkCheckTrnExists->setEnabled(chkGenerateLogin->isChecked() ||
                                chkGenerateLoginForFirm->isChecked());
}

void TfmConfig::rgParamsOfGenerationClick() {
  // Enabled only for the second generation option (index 1) while login generation is on.
  chkPasswordIsLogin->setEnabled(rgParamsOfGeneration->ItemIndex() == 1 &&
                                 chkGenerateLogin->isChecked());
}

void TfmConfig::chbUseAuthenticationClick() {
  const bool on = chbUseAuthentication->Checked();
  for (QLineEdit* edit :
       {static_cast<QLineEdit*>(edSMTPLogin), static_cast<QLineEdit*>(edSMTPPass)}) {
    edit->setEnabled(on);
    QPalette p = edit->palette();
    // A disabled edit takes the form's button colour so that it looks inactive.
    p.setColor(QPalette::Base, on ? QColor(Qt::white) : palette().color(QPalette::Button));
    edit->setPalette(p);
  }
}

bool TfmConfig::CheckFolderWritable(const QString& Folder) {
  // A probe file of a name of its own, so that a file the folder already holds is never touched;
  // it goes again with the probe.
  try {
    const posix::TempFile probe(QDir(Folder).filePath("temp.tmp").toStdString());
  } catch (const posix::FileError&) {
    // Any file error, not only a refused permission, is reported as a denied folder.
    ShowMessageDlg(Word("rstrmsgcatdenied"), mtError, mbOK);
    return false;
  }
  return true;
}

void TfmConfig::ChooseFolder(QLineEdit* edit, QLineEdit* must_differ_from) {
  QString start = edit->text();
  // An empty or missing folder is replaced by an empty start, and the dialog picks its own.
  if (start.isEmpty() || !QDir(start).exists()) start.clear();
  const QString folder = BrowseFolder ? BrowseFolder(Word("rstrmsgcat"), start) : QString();
  if (!folder.isEmpty()) {
    if (must_differ_from != nullptr && folder == must_differ_from->text()) {
      ShowMessageDlg(kSameExchangeFolder, mtError, mbOK);
    } else if (CheckFolderWritable(folder)) {
      edit->setText(folder);
    }
  }
  // The form is brought back to the front after the dialog, whether a folder was chosen or not.
  raise();
  activateWindow();
}

void TfmConfig::SetDefaultFolder(QLineEdit* edit, const char* subfolder) {
  QString path = QString::fromStdString(module_.Path);
  if (subfolder != nullptr) {
    // Path "/opt/zelk" and subfolder "Import" give "/opt/zelk/Import"; an empty Path gives
    // "/Import".
    if (!path.endsWith('/')) path += '/';
    path += subfolder;
    QDir().mkdir(path);  // a folder that cannot be made is shown all the same
  }
  edit->setText(path);
}

// ---------------------------------------------------------------------------------------------
// Messages and language

int TfmConfig::ShowMessageDlg(const QString& Msg, TMsgDlgType DlgType, unsigned Buttons) {
  // The box's buttons use the texts of the applied language.
  return MessageDlg(this, texts_, Msg, DlgType, Buttons);
}

QString TfmConfig::Word(const char* key) const {
  return texts_.Word(key);
}

void TfmConfig::ApplyLanguage() {
  const std::string file = language_.ExistingFile();
  // The module takes the id of the file actually applied, so the saved id matches the texts shown.
  module_.CurrentLanguageId = TFormLanguage::LanguageOf(file);
  ApplyTexts(file);
}

void TfmConfig::ApplyTexts(const std::string& file) {
  texts_.Apply(*this, file);
  setWindowTitle(Word("rstrselfcaption"));
  // The module keeps the caption; Activate sets it as the window title.
  module_.FormCaption = windowTitle().toStdString();
}

void TfmConfig::cbLanguagesChange() {
  // Select returns false when it changes nothing, so nothing is applied or saved.
  if (!language_.Select(cbLanguages->currentIndex(), module_.CurrentLanguageId)) return;
  ApplyLanguage();
  // The choice is saved beside the window: a lock that another program holds keeps the window
  // answering, and ends in a message.
  const int id = module_.CurrentLanguageId;
  (void)WriteAside([&] { RunAside([&] { module_.SaveLanguageId(id); }); });
}

// ---------------------------------------------------------------------------------------------
// Database page

void TfmConfig::PrepareControls() {
  // The Oracle homes have no client to name them here: the items keep their design texts and the
  // chosen index, which is only kept with the settings.
  FillServerList();
  // The timetable's interval is the one Load read from the settings.
  frmTimetable->EveryNTime = IntervalWeb;
  frmTimetable->SetKeys(std::string(WebScheduleKey));
}

void TfmConfig::FillServerList() {
  connection_->FillServerList();
}

void TfmConfig::cbOraHomeChange() {
  connection_->HomeChanged();
}

bool TfmConfig::TestConnected() const {
  return connection_->Connected();
}

int TfmConfig::TestConnectionHome() const {
  return connection_->Home();
}

// ---------------------------------------------------------------------------------------------
// Services page

void TfmConfig::StartService(const char* name) {
  // A service starts only after the form's values pass the checks and are saved, so it reads what
  // the form shows; a failed save leaves the service stopped.
  if (!CheckSaveFields()) return;
  const TSettingsValues values = Values();
  if (!WriteAside([&] { RunAside([&] { module_.SaveSettings(values); }); })) return;
  services_->Start(name);
}

void TfmConfig::btnOutStartClick() {
  StartService(kExportServiceName);
}

void TfmConfig::btnOutStopClick() {
  // Stopping a service saves nothing.
  services_->Stop(kExportServiceName);
}

void TfmConfig::btnInSrvcStartClick() {
  StartService(kImportServiceName);
}

void TfmConfig::btnInSrvcStopClick() {
  services_->Stop(kImportServiceName);
}

void TfmConfig::TabSheet7Show() {
  services_->Refresh();
}

void TfmConfig::tmrServicesTimer() {
  services_->Refresh();
}

// ---------------------------------------------------------------------------------------------
// Values

std::span<const TSettingBinding> TfmConfig::Bindings() {
  return FormBindings();
}

void TfmConfig::Load(const TSettingsValues& values) {
  // LoadControls fills every bound control and returns the timetable interval kept for
  // PrepareControls.
  IntervalWeb = LoadControls(*this, values);
  // The enable rules of the controls that depend on the values.
  chkGenerateLoginClick();
  chkGenerateLoginForFirmClick();
  rgParamsOfGenerationClick();
  chbUseAuthenticationClick();
}

TSettingsValues TfmConfig::Values() const {
  // The language is passed from the module because it is chosen live rather than read from a
  // control.
  return ControlValues(*this, module_.CurrentLanguageId);
}

TSchedule TfmConfig::TakeSchedule(TSettingsValues& values) {
  // The timetable's interval is written into values and kept on the timetable, so the saved
  // IntervalWeb matches the timetable that is saved.
  const TSchedule schedule = frmTimetable->Shown();
  frmTimetable->EveryNTime = schedule.FRepeatEveryTime;
  values.Set(SettingId::IntervalWeb, schedule.FRepeatEveryTime);
  return schedule;
}

const std::string& TfmConfig::ScheduleKey() const {
  return frmTimetable->Key();
}

}  // namespace zelk
