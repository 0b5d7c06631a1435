// The settings form: the side bar, the enable rules, the schema field, the folder choosers with
// their checks, the default folders, the retry count, the message dialog and the Enter key.
#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <set>

#include "applet_fixture.h"
#include "common/uZelkExport_Constants.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "controls/uControlConstants.h"
#include "db/session.h"
#include "sidebar.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Builds a settings module, reads its settings and fills a fresh form from them before each test;
// TearDown destroys the form first, then the module, then the base fixture's state.
class FormTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    module_ = MakeModule();
    // Settings are read before the form exists, so FillForm works from the stored values.
    module_->ReadSettings();
    form_ = std::make_unique<TfmConfig>(*module_);
    module_->FillForm(*form_);
  }
  void TearDown() override {
    form_.reset();
    module_.reset();
    AppletTest::TearDown();
  }

  // The folder browser answers with `folder`.
  void Browse(const std::string& folder) {
    // Replaces the folder dialog with a lambda that returns `folder` whatever its two arguments
    // are; the form treats an empty answer as a cancelled choice, as the cancelled case below
    // checks.
    form_->BrowseFolder = [folder](const QString&, const QString&) {
      return QString::fromStdString(folder);
    };
  }

  // Declared before form_, so the members alone would also destroy the form before the module.
  std::unique_ptr<TamDCOMConfig> module_;
  std::unique_ptr<TfmConfig> form_;
};

// Shown fresh, the form opens on page 0 with the red light lit and the timetable page inactive,
// its add action disabled.
TEST_F(FormTest, ShowingStartsOnTheDatabasePageWithTheRedLight) {
  form_->show();
  EXPECT_EQ(Ui(*form_).pcTabs->currentIndex(), 0);
  EXPECT_EQ(Ui(*form_).sbTabs->currentRow(), 0);
  EXPECT_TRUE(Ui(*form_).shRed->Lit());
  EXPECT_FALSE(Ui(*form_).shGreen->Lit());
  EXPECT_FALSE(Ui(*form_).frmTimetable->PageActive());
  EXPECT_FALSE(Ui(*form_).frmTimetable->actAdd->isEnabled());
  ASSERT_NE(Ui(*form_).frmTimetable->cdsTime, nullptr);  // the schedule is loaded

  // The click handler is called directly: item 3 shows TabSheet4 and activates the timetable, and
  // the items' UserRole + 1 data marks the active one, 1 for item 3 and 0 for item 0.
  Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(3));
  EXPECT_EQ(Ui(*form_).pcTabs->currentWidget(), Ui(*form_).TabSheet4);
  EXPECT_TRUE(Ui(*form_).frmTimetable->PageActive());
  EXPECT_EQ(Ui(*form_).sbTabs->item(3)->data(Qt::UserRole + 1).toInt(), 1);
  EXPECT_EQ(Ui(*form_).sbTabs->item(0)->data(Qt::UserRole + 1).toInt(), 0);
  // Moving on to item 5 deactivates the timetable page again.
  Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(5));
  EXPECT_FALSE(Ui(*form_).frmTimetable->PageActive());
}

// The side bar: the active-caption colour behind texts in the window colour, readable on it; the
// selected item marked; every item's icon in one column.
TEST_F(FormTest, TheSideBarShowsItsItemsReadablyInOneColumn) {
  form_->show();
  // SideBarColours derives the bar's colours from the form's palette: the active caption colour
  // for the background and the window colour for the text.
  const TSideBarColours colours = SideBarColours(form_->palette());
  EXPECT_EQ(colours.background, ToQColor(clActiveCaption));
  EXPECT_EQ(colours.text, form_->palette().color(QPalette::Window));
  // Lightness is on Qt's 0..255 scale; the text must be more than 120 lighter than the background.
  EXPECT_GT(colours.text.lightness() - colours.background.lightness(), 120);
  const QPalette bar = Ui(*form_).sbTabs->palette();
  EXPECT_EQ(bar.color(QPalette::Base), colours.background);
  EXPECT_EQ(bar.color(QPalette::Text), colours.text);
  // The delegate paints the items, so it has to carry the same text colour as the palette for the
  // palette check to mean anything.
  auto* delegate = qobject_cast<TSideBarDelegate*>(Ui(*form_).sbTabs->itemDelegate());
  ASSERT_NE(delegate, nullptr);
  EXPECT_EQ(delegate->Colours().text, colours.text);  // what the items are painted in

  Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(4));
  std::set<int> icon_columns;
  for (int i = 0; i < Ui(*form_).sbTabs->count(); ++i) {
    QListWidgetItem* item = Ui(*form_).sbTabs->item(i);
    EXPECT_EQ(item->isSelected(), i == 4) << i;
    const QRect rect = Ui(*form_).sbTabs->visualItemRect(item);
    // Every item's rectangle must lie inside the viewport, so no item is scrolled away or clipped.
    EXPECT_TRUE(Ui(*form_).sbTabs->viewport()->rect().contains(rect)) << i;
    icon_columns.insert(rect.center().x());
  }
  // All the item centres share one x, so the icons stand in one column.
  EXPECT_EQ(icon_columns.size(), 1u);
}

// Wherever Tab takes the focus, on every page, the control shows that it has it: its look while
// it has the focus differs from its look once Tab has moved on.
TEST_F(FormTest, EveryControlThatTakesTheFocusShowsIt) {
  // Each page's tab chain is walked from Cancel, and every focus widget is grabbed with and
  // without the focus; identical images mean no visible focus mark, and the page, class and text
  // of that widget are recorded.
  form_->show();
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  std::set<std::string> unmarked;
  std::set<QWidget*> visited;
  for (int page = 0; page < Ui(*form_).sbTabs->count(); ++page) {
    Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(page));
    Ui(*form_).sbTabs->setCurrentRow(page);
    Ui(*form_).btnCancel->setFocus();
    // 80 steps caps the walk if a chain never comes back to Cancel.
    for (int step = 0; step < 80; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      ASSERT_NE(w, nullptr);
      // Back at Cancel: this page's chain is done.
      if (w == Ui(*form_).btnCancel) break;
      visited.insert(w);
      const QImage with = w->grab().toImage();
      QTest::keyClick(w, Qt::Key_Tab);
      const QImage without = w->grab().toImage();
      if (with == without) {
        unmarked.insert(std::to_string(page) + ":" + w->metaObject()->className() + " " +
                        w->property("text").toString().toStdString());
      }
      // The focus goes back to the widget just checked, so the next Tab moves on from it.
      w->setFocus(Qt::TabFocusReason);
    }
  }
  EXPECT_TRUE(visited.count(Ui(*form_).sbTabs));
  // More than 20 distinct widgets across the pages shows that the walk really covered the form.
  EXPECT_GT(visited.size(), 20u);
  EXPECT_TRUE(unmarked.empty()) << ::testing::PrintToString(unmarked);
}

TEST_F(FormTest, LoginGenerationEnableRules) {
  // Each row gives the two generation switches and the basis, then the expected enabled state of
  // the two option groups, of the existence check and of "password is login".
  struct Case {
    bool generate, firm;
    int basis;
    bool groups_enabled, firm_group_enabled, check_enabled, password_enabled;
  };
  // The existence check is enabled whenever either switch is on, and "password is login" only in
  // the first row, where login generation is on with basis 1.
  const Case cases[] = {
      {true, true, 1, true, true, true, true},
      {true, false, 0, true, false, true, false},
      {false, true, 1, false, true, true, false},
      {false, false, 1, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.generate << c.firm << c.basis);
    Ui(*form_).chkCheckTrnExists->setChecked(true);
    Ui(*form_).chkPasswordIsLogin->setChecked(true);
    Ui(*form_).rgParamsOfGeneration->SetItemIndex(c.basis);
    Ui(*form_).chkGenerateLogin->setChecked(c.generate);
    // Each click handler is called directly after its box is set, so the rules are applied at that
    // exact step.
    Handlers(*form_).chkGenerateLoginClick();
    Ui(*form_).chkGenerateLoginForFirm->setChecked(c.firm);
    Handlers(*form_).chkGenerateLoginForFirmClick();
    EXPECT_EQ(Ui(*form_).rgParamsOfGeneration->isEnabled(), c.groups_enabled);
    EXPECT_EQ(Ui(*form_).rgParamsOfGenerationFirm->isEnabled(), c.firm_group_enabled);
    EXPECT_EQ(Ui(*form_).chkCheckTrnExists->isEnabled(), c.check_enabled);
    EXPECT_EQ(Ui(*form_).chkPasswordIsLogin->isEnabled(), c.password_enabled);
    // The rules never change the values.
    EXPECT_TRUE(Ui(*form_).chkCheckTrnExists->isChecked());
    EXPECT_TRUE(Ui(*form_).chkPasswordIsLogin->isChecked());
  }
  // Choosing the e-mail basis by hand disables "password is login" again.
  Ui(*form_).chkGenerateLogin->setChecked(true);
  Handlers(*form_).chkGenerateLoginClick();
  form_->show();
  // Basis 1 enables "password is login" and going back to basis 0 disables it, with the firm
  // switch off from the last row.
  Ui(*form_).rgParamsOfGeneration->Button(1)->click();
  EXPECT_TRUE(Ui(*form_).chkPasswordIsLogin->isEnabled());
  Ui(*form_).rgParamsOfGeneration->Button(0)->click();
  EXPECT_FALSE(Ui(*form_).chkPasswordIsLogin->isEnabled());
}

TEST_F(FormTest, AuthenticationEnablesTheLoginFields) {
  // Checking the bitmap box alone updates the SMTP fields; the login text is kept while they are
  // disabled.
  Ui(*form_).chbUseAuthentication->SetChecked(true);
  EXPECT_TRUE(Ui(*form_).edSMTPLogin->isEnabled());
  EXPECT_TRUE(Ui(*form_).edSMTPPass->isEnabled());
  Ui(*form_).edSMTPLogin->setText("kept");
  Ui(*form_).chbUseAuthentication->SetChecked(false);
  EXPECT_FALSE(Ui(*form_).edSMTPLogin->isEnabled());
  EXPECT_FALSE(Ui(*form_).edSMTPPass->isEnabled());
  EXPECT_EQ(Ui(*form_).edSMTPLogin->text(), "kept");
}

TEST_F(FormTest, TheSchemaLosesItsBlanksAndTheRetryCountStopsAtTen) {
  // Blanks are stripped both from text set in code and from typed keys, so typing " X" adds only
  // the X.
  Ui(*form_).edShema->setText(" ZELK ");
  EXPECT_EQ(Ui(*form_).edShema->text(), "ZELK");
  QTest::keyClicks(Ui(*form_).edShema, " X");
  EXPECT_EQ(Ui(*form_).edShema->text(), "ZELKX");

  // The retry count refuses a key that would take it past 10: after "1" another "1" (11) is
  // refused, while "0" (10) is taken.
  Ui(*form_).orvikedTimeOutCount->clear();
  QTest::keyClicks(Ui(*form_).orvikedTimeOutCount, "11");
  EXPECT_EQ(Ui(*form_).orvikedTimeOutCount->text(), "1");
  QTest::keyClicks(Ui(*form_).orvikedTimeOutCount, "0");
  EXPECT_EQ(Ui(*form_).orvikedTimeOutCount->text(), "10");
}

TEST_F(FormTest, AChosenFolderIsCheckedBeforeItIsTaken) {
  // Two folders that differ only in letter case; both can exist only on a case-sensitive file
  // system.
  const std::string a = *dir_ / "A";
  fs::create_directories(a);
  fs::create_directories(*dir_ / "a");
  Ui(*form_).edFolderImport->setText(QString::fromStdString(a));
  // A value that must survive the refused choice below.
  Ui(*form_).edSharingFolder->setText("/before");

  // The sharing folder must not be the import folder.
  Browse(a);
  // OnNextModal answers the next modal dialog: it checks the error's text and title, then closes
  // it with OK.
  OnNextModal([](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Каталог обмена не может совпадать с рабочим каталогом");
    EXPECT_EQ(MessageTitle(box), "Ошибка");
    PressButton(box, "OK");
  });
  Ui(*form_).btnOpenSharing->click();
  EXPECT_EQ(Ui(*form_).edSharingFolder->text(), "/before");

  // The same folder in another letter case is another folder here, and is taken.
  Browse(*dir_ / "a");
  Ui(*form_).btnOpenSharing->click();
  EXPECT_EQ(Ui(*form_).edSharingFolder->text().toStdString(), *dir_ / "a");
  // The chosen folder is probed for writing, and the probe must leave the folder empty.
  EXPECT_TRUE(fs::is_empty(*dir_ / "a"));  // the write probe leaves nothing behind

  // A folder that cannot be written (here: no folder at all).
  WriteFile(*dir_ / "file", "");
  Browse(*dir_ / "file");
  OnNextModal([](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Выбранный каталог не доступен для записи!");
    PressButton(box);
  });
  Ui(*form_).bbtnFolderExport->click();
  EXPECT_EQ(Ui(*form_).edFolderExport->text(), "");

  // Cancelled: nothing changes.
  Browse("");
  Ui(*form_).bbtnFolderIn->click();
  EXPECT_EQ(Ui(*form_).edFolderIn->text(), "");

  // A file named temp.tmp in the folder is left alone.
  WriteFile(*dir_ / "A/temp.tmp", "keep me");
  Browse(a);
  Ui(*form_).bbtnFolderOut->click();
  EXPECT_EQ(Ui(*form_).edFolderOut->text().toStdString(), a);
  EXPECT_EQ(ReadFile(*dir_ / "A/temp.tmp"), "keep me");
}

TEST_F(FormTest, DefaultFoldersComeFromTheInstallFolder) {
  // The defaults are derived from module_->Path, which is set here after the form was filled; the
  // clear buttons pick it up when clicked.
  module_->Path = *dir_ / "install";
  fs::create_directories(module_->Path);
  Ui(*form_).edSharingFolder->setText(QString::fromStdString(*dir_ / "install/Import"));
  // The import default becomes install/Import even though it equals the sharing folder, a choice a
  // browsed folder would be refused.
  Ui(*form_).bbtnFolderImportClear->click();  // no check against the sharing folder
  EXPECT_EQ(Ui(*form_).edFolderImport->text().toStdString(), *dir_ / "install/Import");
  // Clearing also creates the default folder on disk.
  EXPECT_TRUE(fs::is_directory(*dir_ / "install/Import"));
  Ui(*form_).btnClearSharing->click();
  EXPECT_EQ(Ui(*form_).edSharingFolder->text().toStdString(), *dir_ / "install/Sharing");
  Ui(*form_).bbtnFolderExportClear->click();
  Ui(*form_).bbtnFolderImportLogClear->click();
  // The export and service log defaults are the install folder itself, with no subfolder.
  EXPECT_EQ(Ui(*form_).edFolderExport->text().toStdString(), module_->Path);
  EXPECT_EQ(Ui(*form_).edFolderInSrvcLog->text().toStdString(), module_->Path);
}

TEST_F(FormTest, MessageDialogsTakeTheirButtonsAndTitlesFromTheLanguage) {
  // Each message type with the title it must get; mtCustom gets the same title as mtInformation.
  struct Case {
    TMsgDlgType type;
    const char* title;
  };
  for (const Case& c : {Case{mtWarning, "Предупреждение"}, Case{mtError, "Ошибка"},
                        Case{mtInformation, "Сообщение"}, Case{mtConfirmation, "Подтверждение"},
                        Case{mtCustom, "Сообщение"}}) {
    QStringList buttons;
    QString title;
    OnNextModal([&](QWidget* box) {
      title = MessageTitle(box);
      for (QAbstractButton* b : qobject_cast<QMessageBox*>(box)->buttons()) buttons << b->text();
      PressButton(box, "Нет");
    });
    // Four button flags give four buttons; the handler presses "Нет", so ShowMessageDlg must
    // return mrNo.
    EXPECT_EQ(form_->ShowMessageDlg("?", c.type, mbYes | mbNo | mbCancel | mbYesToAll), mrNo);
    EXPECT_EQ(title, c.title);
    // Sorted, because only which buttons appear is checked, not their order.
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Все да", "Да", "Нет", "Отмена"}));
  }
}

TEST_F(FormTest, EnterRunsTheConnectionTestNeverTheSave) {
  // A server that cannot be reached: the test fails at once with the client's message.
  Ui(*form_).cbServerName->setEditText("host=" + QString::fromStdString(dir_->string()) +
                                       " port=1");
  form_->show();
  QApplication::setActiveWindow(form_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  // Return pressed in three fields on different pages must each start the connection test.
  for (QWidget* field : std::initializer_list<QWidget*>{Ui(*form_).edShema, Ui(*form_).edSMTPServer,
                                                        Ui(*form_).orvikedTimeOutInterval}) {
    QString text;
    bool answered = false;
    OnNextModal([&](QWidget* box) {
      text = MessageText(box);
      PressButton(box);
      answered = true;
    });
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    // Up to 30 seconds for the test to fail and its message to be answered.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 30000));
    EXPECT_TRUE(text.startsWith("Ошибка соединения: ")) << text.toStdString();
    EXPECT_TRUE(form_->isVisible());
    // The form stays open and the red light stays lit, so Return never accepted the form.
    EXPECT_TRUE(Ui(*form_).shRed->Lit());
  }
  // Nothing was saved: the schema value was never written under the server key.
  EXPECT_FALSE(Key(std::string(DBServerKey))->ValueExists("ShemaWeb"));
}

TEST_F(FormTest, TheOracleHomeIsKeptButSaysItHasNoEffect) {
  // The list runs from "Default" to "Home5"; its tooltip says the choice has no effect, yet the
  // chosen index is still stored.
  EXPECT_EQ(Ui(*form_).cbOraHome->count(), 7);
  EXPECT_EQ(Ui(*form_).cbOraHome->itemText(0), "Default");
  EXPECT_EQ(Ui(*form_).cbOraHome->itemText(6), "Home5");
  EXPECT_TRUE(Ui(*form_).cbOraHome->toolTip().contains("не действует"));
  Ui(*form_).cbOraHome->setCurrentIndex(3);
  Handlers(*form_).cbOraHomeChange();
  // The chosen index reaches both the connection test and the stored setting.
  EXPECT_EQ(form_->TestConnectionHome(), 3);
  EXPECT_EQ(form_->Values().Number(SettingId::OraHomeWeb), 3);
}

TEST_F(FormTest, TheServerListOffersConnectionServicesAndKeepsFreeText) {
  // A service file with two sections; PGSERVICEFILE points libpq at it, and it is unset again at
  // the end of the test.
  WriteFile(*dir_ / "pg_service.conf", "[webdb]\nhost=localhost\n[another]\nport=5432\n");
  ::setenv("PGSERVICEFILE", (*dir_ / "pg_service.conf").c_str(), 1);
  Ui(*form_).cbServerName->setEditText("host=db port=1 dbname=web");
  Handlers(*form_).FillServerList();
  // Only the section names are offered, "another" ahead of "webdb" though it is second in the
  // file, and the free text stays as the edit text.
  EXPECT_EQ(Ui(*form_).cbServerName->count(), 2);
  EXPECT_EQ(Ui(*form_).cbServerName->itemText(0), "another");
  EXPECT_EQ(Ui(*form_).cbServerName->currentText(), "host=db port=1 dbname=web");
  Ui(*form_).cbServerName->setEditText("webdb");
  Handlers(*form_).FillServerList();
  // Text that names a service selects that entry, index 1.
  EXPECT_EQ(Ui(*form_).cbServerName->currentIndex(), 1);
  ::unsetenv("PGSERVICEFILE");
}

}  // namespace
}  // namespace zelk::test
