/*
 * Builds the configuration form's widgets and lays them out: a boxed caption strip on top, a list
 * of eight side-bar entries beside a stack of eight pages, and a panel with the OK and Cancel
 * buttons at the bottom. Build creates the pages first and then calls one builder per page, each
 * filling its sheet through small local helpers. Order matters in two places: BuildSchedulePage
 * adds to the layout that PageBox gave its sheet, and BuildMailPage recolours an edit that
 * BuildImportPage creates. The only wiring is that each side-bar item stores the index of the page
 * it shows.
 */
#include "formcontrols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/RoundGroupBox.h"
#include "langtexts.h"
#include "pictures.h"
#include "sidebar.h"
#include "spinedit.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

// The folder edits change only through their buttons.
QLineEdit* FolderEdit(QWidget* parent) {
  // The edit is read only, so typing, pasting and deleting do nothing; its text can still be set
  // from code.
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  QPalette face = edit->palette();
  // The edit's background takes the colour of a button face instead of the usual field colour.
  face.setColor(QPalette::Base, edit->palette().color(QPalette::Button));
  edit->setPalette(face);
  return edit;
}

QToolButton* FolderButton(QWidget* parent, bool choose, const QString& hint) {
  auto* button = new QToolButton(parent);
  // choose selects the open-folder icon; otherwise the button gets the style's reset icon, which
  // the clear buttons use.
  button->setIcon(parent->style()->standardIcon(choose ? QStyle::SP_DirOpenIcon
                                                       : QStyle::SP_DialogResetButton));
  button->setToolTip(hint);
  button->setAutoRaise(false);
  return button;
}

// A push button that marks the keyboard focus itself, with the dotted frame inside its face: the
// style marks a focused button with the same frame it gives the default button, so the form's
// default button (the connection test) would look the same with the focus and without.
class FocusMarkedButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  // The style paints the button first, and the dotted frame is drawn over it only while the button
  // has focus. The frame is 4 px inside the left and top edges; the right and bottom use -5
  // because a rectangle stroked with a 1 px pen covers one pixel more than the rectangle's size.
  void paintEvent(QPaintEvent* event) override {
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(4, 4, -5, -5));
  }
};

QPushButton* Button(QWidget* parent) {
  // The button is built as a FocusMarkedButton but returned as a QPushButton, so every button made
  // here draws its own focus frame.
  auto* button = new FocusMarkedButton(parent);
  // Enter is the form's: it runs the connection test unless a button has the focus.
  button->setAutoDefault(false);
  return button;
}

// Gives the page a vertical layout with 4 px margins that holds a single rounded box, and returns
// that box for the page's controls. The layout stays on the page, so other widgets can be added
// below the box later.
TRoundGroupBox* PageBox(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* box = new TRoundGroupBox(page);
  // All three values fall inside the setters' ranges (1..10 and 1..30). With width 1 and corners
  // offset 10 the corner ellipse is |1 - 10 - 1| = 10, so the corners are rounded.
  box->SetBorderColor(clGradientActiveCaption);
  box->SetBorderWidth(1);
  box->SetCornersOffset(10);
  box->SetCaptionOffset(10);
  layout->addWidget(box);
  return box;
}

// A number's length limits typing only: a longer number pasted stays whole, and the save check
// refuses it with a message, where the edit's maximum length would cut it to a number that fits.
TOrvikEdit* NumberEdit(QWidget* parent, int max_length) {
  // SetTypedLength limits only what is typed, unlike setMaxLength, which TextEdit uses.
  auto* edit = new TOrvikEdit(parent);
  edit->SetEditMode(teNumber);
  edit->SetTypedLength(max_length);
  return edit;
}

TOrvikEdit* TextEdit(QWidget* parent, int max_length) {
  auto* edit = new TOrvikEdit(parent);
  // Unlike NumberEdit, setMaxLength also cuts pasted or programmatically set text to max_length
  // characters.
  edit->setMaxLength(max_length);
  return edit;
}

QLabel* RightLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

void TfmConfigControls::Build(QWidget* Window) {
  // Zero margins and spacing let the caption strip, the middle row and the button panel sit
  // against each other and the window's edges.
  auto* root = new QVBoxLayout(Window);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // A strip 22 px high across the top, in tooltip colours inside a box frame. Its text is not set
  // here.
  StaticText3 = new QLabel(Window);
  StaticText3->setAlignment(Qt::AlignCenter);
  StaticText3->setFixedHeight(22);
  StaticText3->setAutoFillBackground(true);
  StaticText3->setBackgroundRole(QPalette::ToolTipBase);
  StaticText3->setForegroundRole(QPalette::ToolTipText);
  StaticText3->setFrameShape(QFrame::Box);
  root->addWidget(StaticText3);

  auto* middle = new QHBoxLayout();
  middle->setSpacing(0);
  // Stretch factor 1 gives the middle row all the height left after the strip and the button
  // panel.
  root->addLayout(middle, 1);

  // BuildSideBar creates sbTabs, so it must run before sbTabs is added to the layout.
  BuildSideBar(Window);
  middle->addWidget(sbTabs);

  // With stretch 1, the page stack takes all the width beyond the side bar's fixed 115 px.
  pcTabs = new QStackedWidget(Window);
  middle->addWidget(pcTabs, 1);
  // The members' addresses let one loop create all eight sheets. Their order is their index in the
  // stack: TabSheet1 is page 0, matching the value 0 stored in the first side-bar item.
  QWidget** sheets[] = {&TabSheet1, &TabSheet2, &TabSheet3, &TabSheet4,
                        &TabSheet5, &TabSheet6, &TabSheet7, &TabSheet8};
  for (QWidget** sheet : sheets) {
    *sheet = new QWidget(pcTabs);
    pcTabs->addWidget(*sheet);
  }

  // The page builders need the sheets created above. BuildImportPage must also run before
  // BuildMailPage, whose last loop recolours orvikedIntervalWebInSrvc.
  BuildDatabasePage();
  BuildImportPage();
  BuildExportPage();
  BuildSchedulePage();
  BuildJournalsPage();
  BuildMailPage();
  BuildServicesPage(Window);
  BuildLanguagePage();

  Panel1 = new QWidget(Window);
  // The panel is fixed at 36 px high. The leading stretch pushes OK and Cancel to the right end.
  Panel1->setFixedHeight(36);
  auto* buttons = new QHBoxLayout(Panel1);
  buttons->addStretch(1);
  btnOK = Button(Panel1);
  btnCancel = Button(Panel1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  root->addWidget(Panel1);

  tmrServices = new QTimer(Window);
  // The timer ticks once per second but is not started or connected here.
  tmrServices->setInterval(1000);
}

void TfmConfigControls::BuildSideBar(QWidget* Window) {
  sbTabs = new QListWidget(Window);
  // A fixed-width, single-column list whose items cannot be dragged, with 32 px icons and wrapped
  // text, and no horizontal scroll bar.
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
    // The colours come from the window's palette. They are set in all three colour groups so the
    // list looks the same whether the window is active, inactive or disabled.
    const TSideBarColours colours = SideBarColours(Window->palette());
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
  // One item per page, eight in all, each storing the index of its page. Every item starts with
  // SideBarImage(0); its text is not set here.
  for (int i = 0; i < 8; ++i) {
    auto* item = new QListWidgetItem(sbTabs);
    item->setData(Qt::UserRole, i);  // the page it shows
    item->setIcon(QIcon(QPixmap::fromImage(SideBarImage(0))));
    item->setTextAlignment(Qt::AlignHCenter);
  }
}

void TfmConfigControls::BuildDatabasePage() {
  pgboxConfig = PageBox(TabSheet1);
  auto* grid = new QGridLayout(pgboxConfig);
  laOraHome = RightLabel(pgboxConfig);
  cbOraHome = new QComboBox(pgboxConfig);
  // A fixed list of seven entries: Default, then Home0 to Home5.
  cbOraHome->addItems({"Default", "Home0", "Home1", "Home2", "Home3", "Home4", "Home5"});
  laServerName = RightLabel(pgboxConfig);
  cbServerName = new QComboBox(pgboxConfig);
  // A free connection string (host=... port=... dbname=..., a postgresql:// address) or the name
  // of a connection service; the list offers the services that the client knows.
  cbServerName->setEditable(true);
  // NoInsert keeps typed text out of the list, so the list holds only what code adds to it.
  cbServerName->setInsertPolicy(QComboBox::NoInsert);
  laShema = RightLabel(pgboxConfig);
  edShema = new QLineEdit(pgboxConfig);
  // A schema name is limited to 30 characters.
  edShema->setMaxLength(30);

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
  // The version number is shown in a bold copy of the label's own font.
  QFont bold = lblVerNum->font();
  bold.setBold(true);
  lblVerNum->setFont(bold);
  grid->addWidget(lblVersion, 5, 0);
  grid->addWidget(lblVerNum, 5, 1, 1, 4);
  // Row 6 takes any spare height, keeping the lights row at the bottom of the box.
  grid->setRowStretch(6, 1);

  shRed = new TShape(QColor(255, 0, 0), pgboxConfig);
  shYellow = new TShape(QColor(255, 255, 0), pgboxConfig);
  shGreen = new TShape(QColor(0, 128, 0), pgboxConfig);
  btConnect = Button(pgboxConfig);
  // Button() turned autoDefault off. Making this the default button lets Enter anywhere on the
  // form run the connection test, except on a focused button.
  btConnect->setDefault(true);
  auto* lights = new QHBoxLayout();
  lights->addStretch(1);
  lights->addWidget(shRed);
  lights->addWidget(shYellow);
  lights->addWidget(shGreen);
  lights->addWidget(btConnect);
  grid->addLayout(lights, 7, 0, 1, 5);
  // Column 1 takes the spare width; every field spans columns 1 to 4, and the labels stay in
  // column 0.
  grid->setColumnStretch(1, 1);
}

void TfmConfigControls::BuildImportPage() {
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
  // The import interval accepts at most 7 typed digits.
  orvikedIntervalWebInSrvc = NumberEdit(RoundGroupBox1, 7);
  Label3 = new QLabel(RoundGroupBox1);
  chkGenerateLogin = new QCheckBox(RoundGroupBox1);
  rgParamsOfGeneration = new TRadioGroup(RoundGroupBox1);
  chkGenerateLoginForFirm = new QCheckBox(RoundGroupBox1);
  rgParamsOfGenerationFirm = new TRadioGroup(RoundGroupBox1);
  chkCheckTrnExists = new QCheckBox(RoundGroupBox1);
  chkPasswordIsLogin = new QCheckBox(RoundGroupBox1);
  chkPop3Enable = new QCheckBox(RoundGroupBox1);

  // The labels span all four columns. Each folder edit spans columns 0 and 1, with its choose and
  // clear buttons in columns 2 and 3.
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
  // Stretching column 0 widens the folder edits and leaves the buttons at their own size.
  grid->setColumnStretch(0, 1);
}

void TfmConfigControls::BuildExportPage() {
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
}

void TfmConfigControls::BuildSchedulePage() {
  gbExportOut = PageBox(TabSheet4);
  // The round box holds only the timetable, which takes any height the box gets.
  auto* grid = new QVBoxLayout(gbExportOut);
  frmTimetable = new TfrmTimetable(gbExportOut);
  grid->addWidget(frmTimetable, 1);
  grpUrgentSending = new QGroupBox(TabSheet4);
  auto* urgent = new QGridLayout(grpUrgentSending);
  lblUrgentRepeat = new QLabel(grpUrgentSending);
  seUrgEveryNTime = new TSpinEdit(grpUrgentSending);
  // From 1 to 86400, the number of seconds in a day.
  seUrgEveryNTime->setRange(1, 86400);
  cbUrgRepeatTime = new QComboBox(grpUrgentSending);
  // Three items with empty texts; only their number is fixed here.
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
  // TabSheet4's layout is the vertical layout PageBox made, so the urgent group sits below the
  // round box and outside its frame.
  TabSheet4->layout()->addWidget(grpUrgentSending);
}

void TfmConfigControls::BuildJournalsPage() {
  pgboxFolder = PageBox(TabSheet5);
  auto* grid = new QGridLayout(pgboxFolder);
  // Addresses of the members and the keys of the two hints, so that one loop builds all three
  // folder rows.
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
  }
  chbExtendedLogs = new QCheckBox(pgboxFolder);
  grid->addWidget(chbExtendedLogs, line++, 0, 1, 3);
  grid->setRowStretch(line, 1);
  grid->setColumnStretch(0, 1);
}

void TfmConfigControls::BuildMailPage() {
  // The mail page has no PageBox. It stacks three round boxes in its own layout, with a stretch
  // after them.
  auto* page = new QVBoxLayout(TabSheet6);
  page->setContentsMargins(4, 4, 4, 4);
  // Only the border colour is set. Width 1 and both offsets of 10 are already the box's defaults,
  // so these boxes look like PageBox's.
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
  // A round box nested inside the SMTP box, holding the login and password.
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
  // Labels and edits are paired by index, one grid row each, six rows in all.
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
  // Two digits may be typed, but the condition below also limits the value.
  orvikedTimeOutCount = NumberEdit(pgbTimeOut, 2);
  // At most ten repeats.
  orvikedTimeOutCount->OnValueCondition = [](long double value, bool& accept) {
    accept = value <= 10;
  };
  Label20 = new QLabel(pgbTimeOut);
  timeout->addWidget(Label18);
  timeout->addWidget(orvikedTimeOutInterval);
  timeout->addWidget(Label19);
  timeout->addWidget(orvikedTimeOutCount);
  timeout->addWidget(Label20);
  timeout->addStretch(1);
  // Only these five edits get a white background; the others keep the palette they have.
  for (TOrvikEdit* e : {orvikedIntervalWebInSrvc, orvikedTimeOutInterval, orvikedTimeOutCount,
                        edPOP3Login, edPOP3Pass}) {
    QPalette white = e->palette();
    white.setColor(QPalette::Base, Qt::white);
    e->setPalette(white);
  }
}

void TfmConfigControls::BuildServicesPage(QWidget* Window) {
  RoundGroupBox2 = PageBox(TabSheet7);
  auto* grid = new QGridLayout(RoundGroupBox2);
  // Puts a label in column 0 and, in column 1, a margin-free panel holding a start and a stop
  // button with the style's play and stop icons. The calls below use rows 0 and 2, leaving rows 1
  // and 3 for the notes.
  auto line = [&](QLabel*& label, QWidget*& panel, QPushButton*& start, QPushButton*& stop,
                  int row) {
    label = new QLabel(RoundGroupBox2);
    panel = new QWidget(RoundGroupBox2);
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(0, 0, 0, 0);
    start = Button(panel);
    start->setIcon(Window->style()->standardIcon(QStyle::SP_MediaPlay));
    stop = Button(panel);
    stop->setIcon(Window->style()->standardIcon(QStyle::SP_MediaStop));
    buttons->addWidget(start);
    buttons->addWidget(stop);
    grid->addWidget(label, row, 0);
    grid->addWidget(panel, row, 1);
  };
  // Each service's note (it does not answer, a control was not delivered) has a line of its own
  // below its buttons, kept free while empty: a note that comes or goes never moves a button or
  // narrows a label, so a click lands where the button was seen.
  line(Label12, pnlOut, btnOutStart, btnOutStop, 0);
  line(Label17, Panel2, btnInSrvcStart, btnInSrvcStop, 2);
  // The notes are red. Their minimum height of one font line keeps the row the same height when a
  // note is empty.
  for (QLabel** note : {&lblOutState, &lblInSrvcState}) {
    *note = new QLabel(RoundGroupBox2);
    QPalette red = (*note)->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    (*note)->setPalette(red);
    (*note)->setMinimumHeight((*note)->fontMetrics().height());
    // Its text never widens a column.
    (*note)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  // The states right of the buttons, in a column as wide as the longest state's text: a state
  // that changes moves nothing either.
  for (QLabel** status : {&lblOutStatus, &lblInSrvcStatus}) {
    *status = new QLabel(RoundGroupBox2);
    (*status)->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  }
  // The states sit in column 2 on the button rows, and each note spans all three columns on the
  // row below its buttons.
  grid->addWidget(lblOutStatus, 0, 2);
  grid->addWidget(lblInSrvcStatus, 2, 2);
  grid->addWidget(lblOutState, 1, 0, 1, 3);
  grid->addWidget(lblInSrvcState, 3, 0, 1, 3);
  // Row 4 takes the spare height, keeping both services' lines at the top of the box.
  grid->setRowStretch(4, 1);
  grid->setColumnStretch(0, 1);
  btnOutStart->setToolTip(WordsDefault("rstroutstart").c_str());
  btnOutStop->setToolTip(WordsDefault("rstroutstop").c_str());
  btnInSrvcStart->setToolTip(WordsDefault("rstrinsrvcstart").c_str());
  btnInSrvcStop->setToolTip(WordsDefault("rstrinsrvcstop").c_str());
}

void TfmConfigControls::BuildLanguagePage() {
  RoundGroupBox3 = PageBox(TabSheet8);
  auto* grid = new QGridLayout(RoundGroupBox3);
  Label21 = new QLabel(RoundGroupBox3);
  // The language list is created empty here.
  cbLanguages = new QComboBox(RoundGroupBox3);
  grid->addWidget(Label21, 0, 0);
  grid->addWidget(cbLanguages, 0, 1);
  grid->setRowStretch(1, 1);
  // Column 1 takes the spare width, so the list widens and the label keeps its own width.
  grid->setColumnStretch(1, 1);
  // Only the user's choice switches the language.
}

}  // namespace zelk
