#include "uFormConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/number/integer.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "dbprobe.h"
#include "langtexts.h"
#include "pictures.h"
#include "platform/applet/applet.h"
#include "platform/registry/registry.h"
#include "servicewatch.h"
#include "sidebar.h"
#include "spinedit.h"
#include "uCPLMain.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// The folder edits change only through their buttons.
QLineEdit* FolderEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  QPalette face = edit->palette();
  face.setColor(QPalette::Base, edit->palette().color(QPalette::Button));
  edit->setPalette(face);
  return edit;
}

QToolButton* FolderButton(QWidget* parent, bool choose, const QString& hint) {
  auto* button = new QToolButton(parent);
  button->setIcon(parent->style()->standardIcon(choose ? QStyle::SP_DirOpenIcon
                                                       : QStyle::SP_DialogResetButton));
  button->setToolTip(hint);
  button->setAutoRaise(false);
  return button;
}

QPushButton* Button(QWidget* parent) {
  auto* button = new QPushButton(parent);
  // Enter is the form's: it runs the connection test unless a button has the focus.
  button->setAutoDefault(false);
  return button;
}

TRoundGroupBox* PageBox(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* box = new TRoundGroupBox(page);
  box->SetBorderColor(clGradientActiveCaption);
  box->SetBorderWidth(1);
  box->SetCornersOffset(10);
  box->SetCaptionOffset(10);
  layout->addWidget(box);
  return box;
}

TOrvikEdit* NumberEdit(QWidget* parent, int max_length) {
  auto* edit = new TOrvikEdit(parent);
  edit->SetEditMode(teNumber);
  edit->setMaxLength(max_length);
  return edit;
}

TOrvikEdit* TextEdit(QWidget* parent, int max_length) {
  auto* edit = new TOrvikEdit(parent);
  edit->setMaxLength(max_length);
  return edit;
}

QLabel* RightLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

// StrToInt: leading blanks, an optional sign and decimal digits, within 32 bits.
std::optional<std::int32_t> ToInt32(const QString& text) {
  return TryParseInteger<std::int32_t>(text.toStdString(), {.blanks = Blanks::Leading});
}

std::int32_t StrToInt(const QString& text) {
  const auto value = ToInt32(text);
  if (!value) throw EConvertError(NotAnInteger(text.toStdString()));
  return *value;
}

// A row's control as the kind its binding needs; a row that names another kind is a fault of the
// table, caught by the first Load.
template <class W>
W* As(QWidget* control, SettingId id) {
  auto* typed = qobject_cast<W*>(control);
  if (typed == nullptr) {
    throw std::logic_error("the control of " + std::string(SettingOf(id).name) +
                           " does not fit its binding");
  }
  return typed;
}

// How a field is named in a message: its label's text without the colon.
QString LabelName(const QLabel* label) {
  QString name = label->text().trimmed();
  while (name.endsWith(':')) name.chop(1);
  return name.trimmed();
}

// The caption of the nearest group box around a control that has one.
QString GroupCaptionOf(const QWidget* control) {
  for (const QWidget* w = control->parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (const auto* box = qobject_cast<const TRoundGroupBox*>(w)) {
      const QString caption = box->Caption().trimmed();
      if (!caption.isEmpty()) return caption;
    }
  }
  return {};
}

std::string Std(const QString& s) {
  return s.toStdString();
}

std::int32_t Flag(bool on) {
  return on ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

TfmConfig::TfmConfig(TamDCOMConfig& module, QWidget* parent)
    : TZelkBaseForm(parent), module_(module) {
  BuildForm();
  BrowseFolder = [this](const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(this, caption, start, QFileDialog::ShowDirsOnly);
  };
  FormCreate();
}

TfmConfig::~TfmConfig() {
  connection_test_.reset();  // stopped where it is, before the form goes
  SetWaitCursor(false);
}

void TfmConfig::BuildForm() {
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(QIcon(QPixmap::fromImage(AppletImage())));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  StaticText3 = new QLabel(this);
  StaticText3->setAlignment(Qt::AlignCenter);
  StaticText3->setFixedHeight(22);
  StaticText3->setAutoFillBackground(true);
  StaticText3->setBackgroundRole(QPalette::ToolTipBase);
  StaticText3->setForegroundRole(QPalette::ToolTipText);
  StaticText3->setFrameShape(QFrame::Box);
  root->addWidget(StaticText3);

  auto* middle = new QHBoxLayout();
  middle->setSpacing(0);
  root->addLayout(middle, 1);

  sbTabs = new QListWidget(this);
  sbTabs->setFixedWidth(115);
  sbTabs->setViewMode(QListView::ListMode);
  sbTabs->setFlow(QListView::TopToBottom);
  sbTabs->setMovement(QListView::Static);
  sbTabs->setUniformItemSizes(true);
  sbTabs->setIconSize(QSize(32, 32));
  sbTabs->setWordWrap(true);
  sbTabs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sbTabs->setSelectionMode(QAbstractItemView::SingleSelection);
  {
    const TSideBarColours colours = SideBarColours(palette());
    sbTabs->setItemDelegate(new TSideBarDelegate(colours, sbTabs));
    QPalette p = sbTabs->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      p.setColor(group, QPalette::Base, colours.background);
      p.setColor(group, QPalette::Window, colours.background);
      p.setColor(group, QPalette::Text, colours.text);
    }
    sbTabs->setPalette(p);
    sbTabs->setAutoFillBackground(true);
  }
  for (int i = 0; i < 8; ++i) {
    auto* item = new QListWidgetItem(sbTabs);
    item->setData(Qt::UserRole, i);  // the page it shows
    item->setIcon(QIcon(QPixmap::fromImage(SideBarImage(0))));
    item->setTextAlignment(Qt::AlignHCenter);
  }
  connect(sbTabs, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { sbTabsItemClick(item); });
  connect(sbTabs, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (item != nullptr) sbTabsItemClick(item);
  });
  middle->addWidget(sbTabs);

  pcTabs = new QStackedWidget(this);
  middle->addWidget(pcTabs, 1);
  QWidget** sheets[] = {&TabSheet1, &TabSheet2, &TabSheet3, &TabSheet4,
                        &TabSheet5, &TabSheet6, &TabSheet7, &TabSheet8};
  for (QWidget** sheet : sheets) {
    *sheet = new QWidget(pcTabs);
    pcTabs->addWidget(*sheet);
  }
  connect(pcTabs, &QStackedWidget::currentChanged, this, [this](int index) {
    if (pcTabs->widget(index) == TabSheet7) TabSheet7Show();
  });

  BuildDatabasePage();
  BuildImportPage();
  BuildExportPage();
  BuildSchedulePage();
  BuildJournalsPage();
  BuildMailPage();
  BuildServicesPage();
  BuildLanguagePage();

  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(36);
  auto* buttons = new QHBoxLayout(Panel1);
  buttons->addStretch(1);
  btnOK = Button(Panel1);
  btnCancel = Button(Panel1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  connect(btnOK, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
  root->addWidget(Panel1);

  tmrServices = new QTimer(this);
  tmrServices->setInterval(1000);
  connect(tmrServices, &QTimer::timeout, this, [this] { tmrServicesTimer(); });

  // The built-in texts, until a language file is applied.
  ApplyTexts(false);
  frmTimetable->GetLangStrs("");

  const QSize size = sizeHint().expandedTo(QSize(561, 541));
  setFixedSize(size);
}

void TfmConfig::BuildDatabasePage() {
  pgboxConfig = PageBox(TabSheet1);
  auto* grid = new QGridLayout(pgboxConfig);
  laOraHome = RightLabel(pgboxConfig);
  cbOraHome = new QComboBox(pgboxConfig);
  cbOraHome->addItems({"Default", "Home0", "Home1", "Home2", "Home3", "Home4", "Home5"});
  laServerName = RightLabel(pgboxConfig);
  cbServerName = new QComboBox(pgboxConfig);
  // A free connection string (host=... port=... dbname=..., a postgresql:// address) or the name
  // of a connection service; the list offers the services that the client knows.
  cbServerName->setEditable(true);
  cbServerName->setInsertPolicy(QComboBox::NoInsert);
  laShema = RightLabel(pgboxConfig);
  edShema = new QLineEdit(pgboxConfig);
  edShema->setMaxLength(30);
  connect(edShema, &QLineEdit::textChanged, this, [this] { edShemaChange(); });

  grid->addWidget(laOraHome, 0, 0);
  grid->addWidget(cbOraHome, 0, 1, 1, 4);
  grid->addWidget(laServerName, 1, 0);
  grid->addWidget(cbServerName, 1, 1, 1, 4);
  grid->addWidget(laShema, 2, 0);
  grid->addWidget(edShema, 2, 1, 1, 4);
  // The account of all three programs, which the connection test uses as well. At most 250
  // characters: a login or password is stored as at most 250 bytes.
  laWebDBLogin = RightLabel(pgboxConfig);
  edWebDBLogin = new QLineEdit(pgboxConfig);
  edWebDBLogin->setMaxLength(250);
  laWebDBPass = RightLabel(pgboxConfig);
  edWebDBPass = new QLineEdit(pgboxConfig);
  edWebDBPass->setMaxLength(250);
  edWebDBPass->setEchoMode(QLineEdit::Password);
  grid->addWidget(laWebDBLogin, 3, 0);
  grid->addWidget(edWebDBLogin, 3, 1, 1, 4);
  grid->addWidget(laWebDBPass, 4, 0);
  grid->addWidget(edWebDBPass, 4, 1, 1, 4);
  lblVersion = RightLabel(pgboxConfig);
  lblVerNum = new QLabel(pgboxConfig);
  QFont bold = lblVerNum->font();
  bold.setBold(true);
  lblVerNum->setFont(bold);
  grid->addWidget(lblVersion, 5, 0);
  grid->addWidget(lblVerNum, 5, 1, 1, 4);
  grid->setRowStretch(6, 1);

  shRed = new TShape(QColor(255, 0, 0), pgboxConfig);
  shYellow = new TShape(QColor(255, 255, 0), pgboxConfig);
  shGreen = new TShape(QColor(0, 128, 0), pgboxConfig);
  btConnect = Button(pgboxConfig);
  btConnect->setDefault(true);
  auto* lights = new QHBoxLayout();
  lights->addStretch(1);
  lights->addWidget(shRed);
  lights->addWidget(shYellow);
  lights->addWidget(shGreen);
  lights->addWidget(btConnect);
  grid->addLayout(lights, 7, 0, 1, 5);
  grid->setColumnStretch(1, 1);

  connect(btConnect, &QPushButton::clicked, this, [this] { btConnectClick(); });
  connect(cbOraHome, &QComboBox::activated, this, [this] { cbOraHomeChange(); });
}

void TfmConfig::BuildImportPage() {
  RoundGroupBox1 = PageBox(TabSheet2);
  auto* grid = new QGridLayout(RoundGroupBox1);
  Label2 = new QLabel(RoundGroupBox1);
  edFolderImport = FolderEdit(RoundGroupBox1);
  bbtnFolderImport = FolderButton(RoundGroupBox1, true, WordsDefault("rstrbbtnfoldimp").c_str());
  bbtnFolderImportClear =
      FolderButton(RoundGroupBox1, false, WordsDefault("rstrbbtnfoldimpclear").c_str());
  lblSharedFolder = new QLabel(RoundGroupBox1);
  edSharingFolder = FolderEdit(RoundGroupBox1);
  btnOpenSharing = FolderButton(RoundGroupBox1, true, WordsDefault("rstrbtnopensharing").c_str());
  btnClearSharing =
      FolderButton(RoundGroupBox1, false, WordsDefault("rstrbtnclearsharing").c_str());
  Label1 = new QLabel(RoundGroupBox1);
  orvikedIntervalWebInSrvc = NumberEdit(RoundGroupBox1, 7);
  Label3 = new QLabel(RoundGroupBox1);
  chkGenerateLogin = new QCheckBox(RoundGroupBox1);
  rgParamsOfGeneration = new TRadioGroup(RoundGroupBox1);
  chkGenerateLoginForFirm = new QCheckBox(RoundGroupBox1);
  rgParamsOfGenerationFirm = new TRadioGroup(RoundGroupBox1);
  chkCheckTrnExists = new QCheckBox(RoundGroupBox1);
  chkPasswordIsLogin = new QCheckBox(RoundGroupBox1);
  chkPop3Enable = new QCheckBox(RoundGroupBox1);

  grid->addWidget(Label2, 0, 0, 1, 4);
  grid->addWidget(edFolderImport, 1, 0, 1, 2);
  grid->addWidget(bbtnFolderImport, 1, 2);
  grid->addWidget(bbtnFolderImportClear, 1, 3);
  grid->addWidget(lblSharedFolder, 2, 0, 1, 4);
  grid->addWidget(edSharingFolder, 3, 0, 1, 2);
  grid->addWidget(btnOpenSharing, 3, 2);
  grid->addWidget(btnClearSharing, 3, 3);
  auto* interval = new QHBoxLayout();
  interval->addWidget(Label1);
  interval->addWidget(orvikedIntervalWebInSrvc);
  interval->addWidget(Label3);
  interval->addStretch(1);
  grid->addLayout(interval, 4, 0, 1, 4);
  grid->addWidget(chkPop3Enable, 5, 0, 1, 4);
  grid->addWidget(chkGenerateLogin, 6, 0, 1, 4);
  grid->addWidget(rgParamsOfGeneration, 7, 0, 1, 4);
  grid->addWidget(chkPasswordIsLogin, 8, 0, 1, 4);
  grid->addWidget(chkGenerateLoginForFirm, 9, 0, 1, 4);
  grid->addWidget(rgParamsOfGenerationFirm, 10, 0, 1, 4);
  grid->addWidget(chkCheckTrnExists, 11, 0, 1, 4);
  grid->setRowStretch(12, 1);
  grid->setColumnStretch(0, 1);

  connect(bbtnFolderImport, &QToolButton::clicked, this,
          [this] { ChooseFolder(edFolderImport, edSharingFolder); });
  connect(btnOpenSharing, &QToolButton::clicked, this,
          [this] { ChooseFolder(edSharingFolder, edFolderImport); });
  connect(bbtnFolderImportClear, &QToolButton::clicked, this,
          [this] { SetDefaultFolder(edFolderImport, "Import"); });
  connect(btnClearSharing, &QToolButton::clicked, this,
          [this] { SetDefaultFolder(edSharingFolder, "Sharing"); });
  connect(chkGenerateLogin, &QCheckBox::clicked, this, [this] { chkGenerateLoginClick(); });
  connect(chkCheckTrnExists, &QCheckBox::clicked, this, [this] { chkGenerateLoginClick(); });
  connect(chkGenerateLoginForFirm, &QCheckBox::clicked, this,
          [this] { chkGenerateLoginForFirmClick(); });
  connect(rgParamsOfGeneration, &TRadioGroup::Click, this, [this] { rgParamsOfGenerationClick(); });
}

void TfmConfig::BuildExportPage() {
  pgbExport = PageBox(TabSheet3);
  auto* grid = new QGridLayout(pgbExport);
  Label5 = new QLabel(pgbExport);
  edFolderExport = FolderEdit(pgbExport);
  bbtnFolderExport = FolderButton(pgbExport, true, WordsDefault("rstrbbtnfoldexp").c_str());
  bbtnFolderExportClear = FolderButton(pgbExport, false, WordsDefault("rstrbbtnexpclear").c_str());
  grid->addWidget(Label5, 0, 0, 1, 3);
  grid->addWidget(edFolderExport, 1, 0);
  grid->addWidget(bbtnFolderExport, 1, 1);
  grid->addWidget(bbtnFolderExportClear, 1, 2);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);
  connect(bbtnFolderExport, &QToolButton::clicked, this,
          [this] { ChooseFolder(edFolderExport, nullptr); });
  connect(bbtnFolderExportClear, &QToolButton::clicked, this,
          [this] { SetDefaultFolder(edFolderExport, nullptr); });
}

void TfmConfig::BuildSchedulePage() {
  gbExportOut = PageBox(TabSheet4);
  auto* grid = new QVBoxLayout(gbExportOut);
  frmTimetable = new TfrmTimetable(gbExportOut);
  grid->addWidget(frmTimetable, 1);
  grpUrgentSending = new QGroupBox(TabSheet4);
  auto* urgent = new QGridLayout(grpUrgentSending);
  lblUrgentRepeat = new QLabel(grpUrgentSending);
  seUrgEveryNTime = new TSpinEdit(grpUrgentSending);
  seUrgEveryNTime->setRange(1, 86400);
  cbUrgRepeatTime = new QComboBox(grpUrgentSending);
  cbUrgRepeatTime->addItems({"", "", ""});
  // The key that signs the urgent calls: a secret, stored as at most 250 bytes.
  laHttpSecureKey = new QLabel(grpUrgentSending);
  edHttpSecureKey = new QLineEdit(grpUrgentSending);
  edHttpSecureKey->setMaxLength(250);
  edHttpSecureKey->setEchoMode(QLineEdit::Password);
  urgent->addWidget(lblUrgentRepeat, 0, 0);
  urgent->addWidget(seUrgEveryNTime, 0, 1);
  urgent->addWidget(cbUrgRepeatTime, 0, 2);
  urgent->addWidget(laHttpSecureKey, 1, 0);
  urgent->addWidget(edHttpSecureKey, 1, 1, 1, 3);
  urgent->setColumnStretch(3, 1);
  TabSheet4->layout()->addWidget(grpUrgentSending);
}

void TfmConfig::BuildJournalsPage() {
  pgboxFolder = PageBox(TabSheet5);
  auto* grid = new QGridLayout(pgboxFolder);
  struct Row {
    QLabel** label;
    QLineEdit** edit;
    QToolButton** choose;
    QToolButton** clear;
    const char* choose_hint;
    const char* clear_hint;
  };
  const Row rows[] = {
      {&laFolderIn, &edFolderIn, &bbtnFolderIn, &bbtnFolderInClear, "rstrbbtnfoldin",
       "rstrbbtnfoldinclear"},
      {&laFolderOut, &edFolderOut, &bbtnFolderOut, &bbtnFolderOutClear, "rstrbbtnfoldout",
       "rstrbbtnfoldoutclear"},
      {&Label4, &edFolderInSrvcLog, &bbtnFolderImportLog, &bbtnFolderImportLogClear,
       "rstrbbtnfoldimplog", "rstrbbtnfoldimplogclear"},
  };
  int line = 0;
  for (const Row& row : rows) {
    *row.label = new QLabel(pgboxFolder);
    *row.edit = FolderEdit(pgboxFolder);
    *row.choose = FolderButton(pgboxFolder, true, WordsDefault(row.choose_hint).c_str());
    *row.clear = FolderButton(pgboxFolder, false, WordsDefault(row.clear_hint).c_str());
    grid->addWidget(*row.label, line++, 0, 1, 3);
    grid->addWidget(*row.edit, line, 0);
    grid->addWidget(*row.choose, line, 1);
    grid->addWidget(*row.clear, line++, 2);
    QLineEdit* edit = *row.edit;
    connect(*row.choose, &QToolButton::clicked, this,
            [this, edit] { ChooseFolder(edit, nullptr); });
    connect(*row.clear, &QToolButton::clicked, this,
            [this, edit] { SetDefaultFolder(edit, nullptr); });
  }
  chbExtendedLogs = new QCheckBox(pgboxFolder);
  grid->addWidget(chbExtendedLogs, line++, 0, 1, 3);
  grid->setRowStretch(line, 1);
  grid->setColumnStretch(0, 1);
}

void TfmConfig::BuildMailPage() {
  auto* page = new QVBoxLayout(TabSheet6);
  page->setContentsMargins(4, 4, 4, 4);
  auto box = [this, page]() {
    auto* b = new TRoundGroupBox(TabSheet6);
    b->SetBorderColor(clGradientActiveCaption);
    page->addWidget(b);
    return b;
  };
  gbSMTP = box();
  gbPOP3 = box();
  pgbTimeOut = box();
  page->addStretch(1);

  auto* smtp = new QGridLayout(gbSMTP);
  Label6 = RightLabel(gbSMTP);
  edSMTPServer = TextEdit(gbSMTP, 255);
  Label7 = RightLabel(gbSMTP);
  edSMTPPort = NumberEdit(gbSMTP, 10);
  chbUseAuthentication = new TBitmapCheckBox(gbSMTP);
  gbUseAuthentication = new TRoundGroupBox(gbSMTP);
  gbUseAuthentication->SetBorderColor(clGradientActiveCaption);
  auto* auth = new QGridLayout(gbUseAuthentication);
  Label8 = RightLabel(gbUseAuthentication);
  // At most 250 characters: a login or password is stored as at most 250 bytes.
  edSMTPLogin = TextEdit(gbUseAuthentication, 250);
  Label9 = RightLabel(gbUseAuthentication);
  edSMTPPass = TextEdit(gbUseAuthentication, 250);
  edSMTPPass->setEchoMode(QLineEdit::Password);
  auth->addWidget(Label8, 0, 0);
  auth->addWidget(edSMTPLogin, 0, 1);
  auth->addWidget(Label9, 1, 0);
  auth->addWidget(edSMTPPass, 1, 1);
  Label10 = RightLabel(gbSMTP);
  edSMTPSender = TextEdit(gbSMTP, 255);
  laOutMailSubject = RightLabel(gbSMTP);
  edOutMailSubject = TextEdit(gbSMTP, 255);
  smtp->addWidget(Label6, 0, 0);
  smtp->addWidget(edSMTPServer, 0, 1);
  smtp->addWidget(Label7, 1, 0);
  smtp->addWidget(edSMTPPort, 1, 1);
  smtp->addWidget(chbUseAuthentication, 2, 1);
  smtp->addWidget(gbUseAuthentication, 3, 0, 1, 2);
  smtp->addWidget(Label10, 4, 0);
  smtp->addWidget(edSMTPSender, 4, 1);
  smtp->addWidget(laOutMailSubject, 5, 0);
  smtp->addWidget(edOutMailSubject, 5, 1);
  smtp->setColumnStretch(1, 1);
  connect(chbUseAuthentication, &TBitmapCheckBox::Click, this,
          [this] { chbUseAuthenticationClick(); });

  auto* pop3 = new QGridLayout(gbPOP3);
  Label11 = RightLabel(gbPOP3);
  edPOP3Get = TextEdit(gbPOP3, 255);
  Label13 = RightLabel(gbPOP3);
  edPOP3Server = TextEdit(gbPOP3, 255);
  Label14 = RightLabel(gbPOP3);
  edPOP3Port = NumberEdit(gbPOP3, 10);
  Label15 = RightLabel(gbPOP3);
  edPOP3Login = TextEdit(gbPOP3, 250);
  Label16 = RightLabel(gbPOP3);
  edPOP3Pass = TextEdit(gbPOP3, 250);
  edPOP3Pass->setEchoMode(QLineEdit::Password);
  laInMailSubject = RightLabel(gbPOP3);
  edInMailSubject = TextEdit(gbPOP3, 255);
  QLabel* pop3_labels[] = {Label11, Label13, Label14, Label15, Label16, laInMailSubject};
  QLineEdit* pop3_edits[] = {edPOP3Get,   edPOP3Server, edPOP3Port,
                             edPOP3Login, edPOP3Pass,   edInMailSubject};
  for (int i = 0; i < 6; ++i) {
    pop3->addWidget(pop3_labels[i], i, 0);
    pop3->addWidget(pop3_edits[i], i, 1);
  }
  pop3->setColumnStretch(1, 1);

  auto* timeout = new QHBoxLayout(pgbTimeOut);
  Label18 = RightLabel(pgbTimeOut);
  orvikedTimeOutInterval = NumberEdit(pgbTimeOut, 7);
  Label19 = RightLabel(pgbTimeOut);
  orvikedTimeOutCount = NumberEdit(pgbTimeOut, 2);
  orvikedTimeOutCount->OnValueCondition = [this](long double value, bool& accept) {
    orvikedTimeOutCountValueCondition(value, accept);
  };
  Label20 = new QLabel(pgbTimeOut);
  timeout->addWidget(Label18);
  timeout->addWidget(orvikedTimeOutInterval);
  timeout->addWidget(Label19);
  timeout->addWidget(orvikedTimeOutCount);
  timeout->addWidget(Label20);
  timeout->addStretch(1);
  for (TOrvikEdit* e : {orvikedIntervalWebInSrvc, orvikedTimeOutInterval, orvikedTimeOutCount,
                        edPOP3Login, edPOP3Pass}) {
    QPalette white = e->palette();
    white.setColor(QPalette::Base, Qt::white);
    e->setPalette(white);
  }
}

void TfmConfig::BuildServicesPage() {
  RoundGroupBox2 = PageBox(TabSheet7);
  auto* grid = new QGridLayout(RoundGroupBox2);
  auto line = [&](QLabel*& label, QWidget*& panel, QPushButton*& start, QPushButton*& stop,
                  int row) {
    label = new QLabel(RoundGroupBox2);
    panel = new QWidget(RoundGroupBox2);
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(0, 0, 0, 0);
    start = Button(panel);
    start->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    stop = Button(panel);
    stop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    buttons->addWidget(start);
    buttons->addWidget(stop);
    grid->addWidget(label, row, 0);
    grid->addWidget(panel, row, 1);
  };
  line(Label12, pnlOut, btnOutStart, btnOutStop, 0);
  line(Label17, Panel2, btnInSrvcStart, btnInSrvcStop, 1);
  for (QLabel** note : {&lblOutState, &lblInSrvcState}) {
    *note = new QLabel(RoundGroupBox2);
    QPalette red = (*note)->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    (*note)->setPalette(red);
  }
  grid->addWidget(lblOutState, 0, 2);
  grid->addWidget(lblInSrvcState, 1, 2);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);
  btnOutStart->setToolTip(WordsDefault("rstroutstart").c_str());
  btnOutStop->setToolTip(WordsDefault("rstroutstop").c_str());
  btnInSrvcStart->setToolTip(WordsDefault("rstrinsrvcstart").c_str());
  btnInSrvcStop->setToolTip(WordsDefault("rstrinsrvcstop").c_str());
  connect(btnOutStart, &QPushButton::clicked, this, [this] { btnOutStartClick(); });
  connect(btnOutStop, &QPushButton::clicked, this, [this] { btnOutStopClick(); });
  connect(btnInSrvcStart, &QPushButton::clicked, this, [this] { btnInSrvcStartClick(); });
  connect(btnInSrvcStop, &QPushButton::clicked, this, [this] { btnInSrvcStopClick(); });
}

void TfmConfig::BuildLanguagePage() {
  RoundGroupBox3 = PageBox(TabSheet8);
  auto* grid = new QGridLayout(RoundGroupBox3);
  Label21 = new QLabel(RoundGroupBox3);
  cbLanguages = new QComboBox(RoundGroupBox3);
  grid->addWidget(Label21, 0, 0);
  grid->addWidget(cbLanguages, 0, 1);
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(1, 1);
  // Only the user's choice switches the language.
  connect(cbLanguages, &QComboBox::activated, this, [this] { cbLanguagesChange(); });
}

// ---------------------------------------------------------------------------------------------
// Creation, showing, closing

void TfmConfig::FormCreate() {
  try {
    TZelkBaseForm::FormCreate();
    ChooseLanguageFile();
    UpdateCheckTrnExistsEnabled();
  } catch (const std::exception& e) {
    ShowMessageDlg(QString::fromStdString(e.what()), mtError, mbOK);
  }
  StartServiceWatch();
  tmrServices->start();
}

void TfmConfig::showEvent(QShowEvent* event) {
  TZelkBaseForm::showEvent(event);
  if (event->spontaneous()) return;
  try {
    FormShow();
  } catch (const std::exception& e) {
    ShowMessageDlg(QString::fromStdString(e.what()), mtError, mbOK);
  }
}

void TfmConfig::FormShow() {
  pcTabs->setCurrentIndex(0);
  ShowConnectionState(false);
  PrepareControls();
  sbTabs->setCurrentRow(0);
  sbTabsItemClick(sbTabs->item(0));
  frmTimetable->actAdd->setEnabled(false);
}

void TfmConfig::done(int result) {
  if (writing_) return;
  if (result == mrOk) {
    if (!FormCloseQuery()) return;
    if (!WriteAside([this] { module_.SaveForm(*this); })) return;
  }
  StopConnectionTest();
  TZelkBaseForm::done(result);
}

bool TfmConfig::WriteAside(const std::function<void()>& job) {
  if (writing_) return false;
  writing_ = true;
  // The side bar still switches pages; what would change or write the settings waits.
  const bool pages = pcTabs->isEnabled();
  const bool ok = btnOK->isEnabled();
  pcTabs->setEnabled(false);
  btnOK->setEnabled(false);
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
  return text.contains("%1") ? text.arg(QString::fromStdString(words.detail)) : text;
}

bool TfmConfig::FormCloseQuery() {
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
    if (pcTabs->widget(sbTabs->item(i)->data(Qt::UserRole).toInt())->isAncestorOf(field)) {
      sbTabsItemClick(sbTabs->item(i));
      break;
    }
  }
  field->setFocus();
  field->selectAll();
}

bool TfmConfig::CheckSaveFields() {
  struct Field {
    QLineEdit* edit;
    QString name;
    bool secret;  // else a signed 32-bit number
    bool port;    // a number from 1 to 65535
  };
  std::vector<Field> fields;
  for (const TSettingBinding& b : Bindings()) {
    if (b.name == nullptr) continue;
    fields.push_back({As<QLineEdit>(b.control(*this), b.id), b.name(*this),
                      SettingOf(b.id).type == StoredType::B, IsPortSetting(b.id)});
  }
  // A name that two fields share is told apart by the group the field lies in (SMTP, POP3).
  std::vector<QString> shared;
  for (const Field& f : fields) {
    const auto same = std::count_if(fields.begin(), fields.end(),
                                    [&](const Field& other) { return other.name == f.name; });
    if (same > 1) shared.push_back(f.name);
  }
  for (Field& f : fields) {
    if (std::find(shared.begin(), shared.end(), f.name) != shared.end()) {
      f.name = GroupCaptionOf(f.edit) + ": " + f.name;
    }
  }
  for (const Field& f : fields) {
    QString message;
    if (!f.secret) {
      const auto number = ToInt32(f.edit->text());
      if (!number) {
        message = Word("rstrmsgnotinteger").arg(f.name, f.edit->text());
      } else if (f.port && (*number < kPortFirst || *number > kPortLast)) {
        message = Word("rstrmsgnotport").arg(f.name, f.edit->text());
      }
    } else {
      try {
        if (ScrambleSecret(Std(f.edit->text())).size() > kBinaryStringMax) {
          message = Word("rstrmsgsecretlong").arg(f.name);
        }
      } catch (const std::exception&) {  // a character without a Windows-1251 form
        message = Word("rstrmsgsecretcp1251").arg(f.name);
      }
    }
    if (message.isEmpty()) continue;
    FocusField(f.edit);
    ShowMessageDlg(message, mtError, mbOK);
    return false;
  }
  return CheckMailSubjects();
}

bool TfmConfig::CheckMailSubjects() {
  for (QLineEdit* edit :
       {static_cast<QLineEdit*>(edOutMailSubject), static_cast<QLineEdit*>(edInMailSubject)}) {
    const TSubjectFault fault = MailSubjectFault(Std(edit->text()));
    if (fault == TSubjectFault::None) continue;
    // The mail page, with the refused subject to be corrected.
    FocusField(edit);
    ShowMessageDlg(Word(MailSubjectFaultKey(fault)), mtWarning, mbOK);
    return false;
  }
  return true;
}

void TfmConfig::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // A focused button takes Enter as a click; anywhere else Enter runs the default button, the
    // connection test, whichever page is shown.
    if (auto* button = qobject_cast<QAbstractButton*>(focusWidget())) {
      button->click();
    } else if (btConnect->isEnabled()) {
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
    item->setIcon(QIcon(QPixmap::fromImage(SideBarImage(selected ? 1 : 0))));
    item->setData(Qt::UserRole + 1, selected ? 1 : 0);  // the image index shown
  }
}

void TfmConfig::edShemaChange() {
  const QString trimmed = edShema->text().trimmed();
  if (trimmed != edShema->text()) edShema->setText(trimmed);
}

void TfmConfig::chkGenerateLoginClick() {
  rgParamsOfGeneration->setEnabled(chkGenerateLogin->isChecked());
  UpdateCheckTrnExistsEnabled();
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
  chkPasswordIsLogin->setEnabled(rgParamsOfGeneration->ItemIndex() == 1 &&
                                 chkGenerateLogin->isChecked());
}

void TfmConfig::chbUseAuthenticationClick() {
  const bool on = chbUseAuthentication->Checked();
  for (QLineEdit* edit :
       {static_cast<QLineEdit*>(edSMTPLogin), static_cast<QLineEdit*>(edSMTPPass)}) {
    edit->setEnabled(on);
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, on ? QColor(Qt::white) : palette().color(QPalette::Button));
    edit->setPalette(p);
  }
}

void TfmConfig::orvikedTimeOutCountValueCondition(long double Value, bool& Accept) {
  Accept = Value <= 10;
}

bool TfmConfig::CheckFolderWritable(const QString& Folder) {
  // A probe file of a name of its own, so that a file the folder already holds is never touched.
  std::string probe = QDir(Folder).filePath("temp.tmpXXXXXX").toStdString();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    ShowMessageDlg(Word("rstrmsgcatdenied"), mtError, mbOK);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

void TfmConfig::ChooseFolder(QLineEdit* edit, QLineEdit* must_differ_from) {
  QString start = edit->text();
  if (start.isEmpty() || !QDir(start).exists()) start.clear();
  const QString folder = BrowseFolder ? BrowseFolder(Word("rstrmsgcat"), start) : QString();
  if (!folder.isEmpty()) {
    if (must_differ_from != nullptr && folder == must_differ_from->text()) {
      ShowMessageDlg(kSameExchangeFolder, mtError, mbOK);
    } else if (CheckFolderWritable(folder)) {
      edit->setText(folder);
    }
  }
  raise();
  activateWindow();
}

void TfmConfig::SetDefaultFolder(QLineEdit* edit, const char* subfolder) {
  QString path = QString::fromStdString(module_.Path);
  if (subfolder != nullptr) {
    if (!path.endsWith('/')) path += '/';
    path += subfolder;
    QDir().mkdir(path);  // a folder that cannot be made is shown all the same
  }
  edit->setText(path);
}

// ---------------------------------------------------------------------------------------------
// Messages

int TfmConfig::ShowMessageDlg(const QString& Msg, TMsgDlgType DlgType, unsigned Buttons) {
  QMessageBox box(this);
  box.setText(Msg);
  switch (DlgType) {
    case mtWarning:
      box.setIcon(QMessageBox::Warning);
      box.setWindowTitle(Word("rstrmsgwarning"));
      break;
    case mtError:
      box.setIcon(QMessageBox::Critical);
      box.setWindowTitle(Word("rstrmsgerror"));
      break;
    case mtInformation:
      box.setIcon(QMessageBox::Information);
      box.setWindowTitle(Word("rstrmsginform"));
      break;
    case mtConfirmation:
      box.setIcon(QMessageBox::Question);
      box.setWindowTitle(Word("rstrmsgconfirm"));
      break;
    case mtCustom:
      box.setIcon(QMessageBox::NoIcon);
      box.setWindowTitle(Word("rstrmsginform"));
      break;
  }
  struct ButtonKind {
    TMsgDlgBtn bit;
    TModalResult result;
    const char* key;
    QMessageBox::ButtonRole role;
  };
  static const ButtonKind kinds[] = {
      {mbYes, mrYes, "rstrmsgyes", QMessageBox::YesRole},
      {mbNo, mrNo, "rstrmsgno", QMessageBox::NoRole},
      {mbOK, mrOk, "rstrmsgok", QMessageBox::AcceptRole},
      {mbCancel, mrCancel, "rstrmsgcancel", QMessageBox::RejectRole},
      {mbAbort, mrAbort, "rstrmsgabort", QMessageBox::RejectRole},
      {mbRetry, mrRetry, "rstrmsgretry", QMessageBox::AcceptRole},
      {mbIgnore, mrIgnore, "rstrmsgignore", QMessageBox::AcceptRole},
      {mbAll, mrAll, "rstrmsgall", QMessageBox::YesRole},
      {mbNoToAll, mrNoToAll, "rstrmsgnotall", QMessageBox::NoRole},
      {mbYesToAll, mrYesToAll, "rstrmsgyesall", QMessageBox::YesRole},
  };
  std::map<QAbstractButton*, TModalResult> results;
  for (const ButtonKind& kind : kinds) {
    if ((Buttons & kind.bit) == 0) continue;
    QPushButton* button = box.addButton(Word(kind.key), kind.role);
    results[button] = kind.result;
    if (kind.bit == mbCancel) box.setEscapeButton(button);
  }
  box.exec();
  const auto it = results.find(box.clickedButton());
  return it == results.end() ? mrCancel : it->second;
}

QString TfmConfig::Word(const char* key) const {
  const auto it = words_.find(key);
  return it != words_.end() ? it->second : QString::fromStdString(WordsDefault(key));
}

// ---------------------------------------------------------------------------------------------
// Collecting the values

namespace {

// The control and the name of a row, from the form's members.
template <auto Member>
QWidget* Control(const TfmConfigControls& form) {
  return form.*Member;
}

template <auto Label>
QString NameOf(const TfmConfigControls& form) {
  return LabelName(form.*Label);
}

}  // namespace

std::span<const TSettingBinding> TfmConfig::Bindings() {
  using enum TBind;
  using F = TfmConfig;
  using Id = SettingId;
  // clang-format off
  static const TSettingBinding table[] = {
      // The settings key.
      {Id::ServerNameWeb, ServerName, Control<&F::cbServerName>, nullptr},
      {Id::ShemaWeb, Text, Control<&F::edShema>, nullptr},
      {Id::IntervalWeb, PeriodCount, nullptr, nullptr},
      {Id::IntervalWebInSrvc, Decimal, Control<&F::orvikedIntervalWebInSrvc>, NameOf<&F::Label1>},
      {Id::FolderInWeb, Text, Control<&F::edFolderIn>, nullptr},
      {Id::FolderOutWeb, Text, Control<&F::edFolderOut>, nullptr},
      {Id::FolderWebImport, Text, Control<&F::edFolderImport>, nullptr},
      {Id::FolderSharing, Text, Control<&F::edSharingFolder>, nullptr},
      {Id::FolderWebInSrvc, Text, Control<&F::edFolderInSrvcLog>, nullptr},
      {Id::FolderWebExport, Text, Control<&F::edFolderExport>, nullptr},
      {Id::WebExtendedLogs, Check, Control<&F::chbExtendedLogs>, nullptr},
      {Id::OraHomeWeb, ComboIndex, Control<&F::cbOraHome>, nullptr},
      {Id::GenerateLogin, Check, Control<&F::chkGenerateLogin>, nullptr},
      {Id::CardGrNumToLogin, Choice, Control<&F::rgParamsOfGeneration>, nullptr},
      {Id::TimeOutIntervalWeb, Decimal, Control<&F::orvikedTimeOutInterval>, NameOf<&F::Label18>},
      // The count sits between two labels: "repeat after ... (times)".
      {Id::TimeOutCountWeb, Decimal, Control<&F::orvikedTimeOutCount>,
       [](const TfmConfigControls& f) { return LabelName(f.Label18) + " (" + LabelName(f.Label20) + ")"; }},
      {Id::CurrentLanguageId, Language, nullptr, nullptr},
      {Id::GenerateLoginForFirm, Check, Control<&F::chkGenerateLoginForFirm>, nullptr},
      {Id::CardGrNumToLoginFirm, Choice, Control<&F::rgParamsOfGenerationFirm>, nullptr},
      {Id::CheckTrnExists, Check, Control<&F::chkCheckTrnExists>, nullptr},
      {Id::PasswordIsLogin, Check, Control<&F::chkPasswordIsLogin>, nullptr},
      {Id::UrgentRepeatTime, Spin, Control<&F::seUrgEveryNTime>, nullptr},
      {Id::UrgentRepeatTimeHMS, ComboIndex, Control<&F::cbUrgRepeatTime>, nullptr},
      {Id::Pop3Enable, Check, Control<&F::chkPop3Enable>, nullptr},
      {Id::WebDBLogin, Text, Control<&F::edWebDBLogin>, NameOf<&F::laWebDBLogin>},
      {Id::WebDBPass, Text, Control<&F::edWebDBPass>, NameOf<&F::laWebDBPass>},
      {Id::HttpSecureKey, Text, Control<&F::edHttpSecureKey>, NameOf<&F::laHttpSecureKey>},
      // The SMTP key.
      {Id::SMTPUseAuthentication, BitmapCheck, Control<&F::chbUseAuthentication>, nullptr},
      {Id::SMTPPort, Decimal, Control<&F::edSMTPPort>, NameOf<&F::Label7>},
      {Id::SMTPServer, Text, Control<&F::edSMTPServer>, nullptr},
      {Id::SMTPLogin, Text, Control<&F::edSMTPLogin>, NameOf<&F::Label8>},
      {Id::SMTPPass, Text, Control<&F::edSMTPPass>, NameOf<&F::Label9>},
      {Id::SMTPSender, Text, Control<&F::edSMTPSender>, nullptr},
      {Id::OutMailSubjectConst, Text, Control<&F::edOutMailSubject>, nullptr},
      // The POP3 key.
      {Id::POP3Port, Decimal, Control<&F::edPOP3Port>, NameOf<&F::Label14>},
      {Id::POP3Server, Text, Control<&F::edPOP3Server>, nullptr},
      {Id::POP3Login, Text, Control<&F::edPOP3Login>, NameOf<&F::Label15>},
      {Id::POP3Pass, Text, Control<&F::edPOP3Pass>, NameOf<&F::Label16>},
      {Id::POP3Get, Text, Control<&F::edPOP3Get>, nullptr},
      {Id::InMailSubjectConst, Text, Control<&F::edInMailSubject>, nullptr},
  };
  // clang-format on
  return table;
}

void TfmConfig::Load(const TSettingsValues& values) {
  for (const TSettingBinding& b : Bindings()) {
    QWidget* control = b.control != nullptr ? b.control(*this) : nullptr;
    const Setting& s = SettingOf(b.id);
    const std::int32_t number = s.type == StoredType::D ? values.Number(b.id) : 0;
    switch (b.bind) {
      case TBind::Text:
        As<QLineEdit>(control, b.id)->setText(QString::fromStdString(values.Text(b.id)));
        break;
      case TBind::ServerName:
        As<QComboBox>(control, b.id)->setEditText(QString::fromStdString(values.Text(b.id)));
        break;
      case TBind::Decimal:
        As<QLineEdit>(control, b.id)->setText(QString::number(number));
        break;
      case TBind::Check:
        As<QCheckBox>(control, b.id)->setChecked(number == 1);
        break;
      case TBind::BitmapCheck:
        As<TBitmapCheckBox>(control, b.id)->SetChecked(number == 1);
        break;
      case TBind::Choice:
        As<TRadioGroup>(control, b.id)->SetItemIndex(number);
        break;
      case TBind::ComboIndex: {
        auto* combo = As<QComboBox>(control, b.id);
        combo->setCurrentIndex(number >= 0 && number < combo->count() ? number : -1);
        break;
      }
      case TBind::Spin:
        As<TSpinEdit>(control, b.id)->setValue(number);
        break;
      case TBind::PeriodCount:
        IntervalWeb = number;
        break;
      case TBind::Language:
        break;  // the module's own
    }
  }
  // The enable rules of the controls that depend on the values.
  chkGenerateLoginClick();
  chkGenerateLoginForFirmClick();
  rgParamsOfGenerationClick();
  chbUseAuthenticationClick();
}

TSchedule TfmConfig::TakeSchedule(TSettingsValues& values) {
  const TSchedule schedule = frmTimetable->Shown();
  frmTimetable->EveryNTime = schedule.FRepeatEveryTime;
  values.Set(SettingId::IntervalWeb, schedule.FRepeatEveryTime);
  return schedule;
}

const std::string& TfmConfig::ScheduleKey() const {
  return frmTimetable->Key();
}

TSettingsValues TfmConfig::Values() const {
  TSettingsValues v;
  for (const TSettingBinding& b : Bindings()) {
    QWidget* control = b.control != nullptr ? b.control(*this) : nullptr;
    switch (b.bind) {
      case TBind::Text:
        v.Set(b.id, Std(As<QLineEdit>(control, b.id)->text()));
        break;
      case TBind::ServerName:
        v.Set(b.id, Std(As<QComboBox>(control, b.id)->currentText()));
        break;
      case TBind::Decimal:
        v.Set(b.id, StrToInt(As<QLineEdit>(control, b.id)->text()));
        break;
      case TBind::Check:
        v.Set(b.id, Flag(As<QCheckBox>(control, b.id)->isChecked()));
        break;
      case TBind::BitmapCheck:
        v.Set(b.id, Flag(As<TBitmapCheckBox>(control, b.id)->Checked()));
        break;
      case TBind::Choice:
        v.Set(b.id, As<TRadioGroup>(control, b.id)->ItemIndex());
        break;
      case TBind::ComboIndex:
        v.Set(b.id, As<QComboBox>(control, b.id)->currentIndex());
        break;
      case TBind::Spin:
        v.Set(b.id, As<TSpinEdit>(control, b.id)->value());
        break;
      case TBind::PeriodCount:
        v.Set(b.id, frmTimetable->EveryNTime);
        break;
      case TBind::Language:
        v.Set(b.id, module_.CurrentLanguageId);
        break;
    }
  }
  return v;
}

}  // namespace zelk
