// The services page against a real service: the service layer's test service, installed in a
// service database of the test's own under the export service's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "applet_fixture.h"
#include "common/uZelkExport_Constants.h"
#include "controls/REdit.h"
#include "platform/service/client.h"
#include "spinedit.h"
#include "uCPLMain.h"
#include "uFormConfig.h"
#include "uTimeTable.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The test service, built beside this test program.
std::string TestService() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "service_testsvc").string();
}

int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServicesPage : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    scm_dir_ = *dir_ / "services";
    ::setenv("ZELK_SCM_DIR", scm_dir_.c_str(), 1);
    ::setenv("ZELK_EVENTLOG", (*dir_ / "eventlog.txt").c_str(), 1);
    ::setenv("TESTSVC_NAME", kExportServiceName, 1);
    ::setenv("TESTSVC_LOG", (*dir_ / "service.log").c_str(), 1);
    ASSERT_EQ(RunProgram({TestService(), "/INSTALL", "/SILENT"}), 0);
    module_ = MakeModule();
    module_->ReadSettings();
    form_ = std::make_unique<TfmConfig>(*module_);
    module_->FillForm(*form_);
    form_->show();
  }

  void TearDown() override {
    form_.reset();
    // Only a process that locks a service of this test's own database: one the test started.
    const int pid = svc::LockHolder(svc::PathsOf(scm_dir_, kExportServiceName).lock);
    if (pid > 0) ::kill(pid, SIGKILL);
    for (const char* name : {"TESTSVC_NAME", "TESTSVC_LOG", "ZELK_EVENTLOG"}) ::unsetenv(name);
    AppletTest::TearDown();
  }

  svc::State State() {
    return svc::QueryServiceStatus(svc::OpenService(svc::OpenSCManager(), kExportServiceName))
        .current_state;
  }

  // Ticks the page's timer until the export service's buttons read (start, stop).
  bool ButtonsBecome(bool start, bool stop) {
    return QTest::qWaitFor(
        [&] {
          Handlers(*form_).tmrServicesTimer();
          return Ui(*form_).btnOutStart->isEnabled() == start &&
                 Ui(*form_).btnOutStop->isEnabled() == stop;
        },
        10000);
  }

  std::string scm_dir_;
  std::unique_ptr<TamDCOMConfig> module_;
  std::unique_ptr<TfmConfig> form_;
};

TEST_F(ServicesPage, StartPauseAndStopFollowTheService) {
  Handlers(*form_).TabSheet7Show();
  EXPECT_TRUE(Ui(*form_).btnOutStart->isEnabled());
  EXPECT_FALSE(Ui(*form_).btnOutStop->isEnabled());
  // The import service is not installed here.
  EXPECT_FALSE(Ui(*form_).btnInSrvcStart->isEnabled());
  EXPECT_FALSE(Ui(*form_).btnInSrvcStop->isEnabled());

  // Start saves the form's settings first (not the timetable), then starts the service.
  Ui(*form_).edShema->setText("STARTED");
  Ui(*form_).frmTimetable->rbRepeat->setChecked(true);
  Handlers(*form_).btnOutStartClick();
  EXPECT_FALSE(Ui(*form_).btnOutStart->isEnabled());
  EXPECT_TRUE(Ui(*form_).btnOutStop->isEnabled());
  EXPECT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Running; }, 10000));
  EXPECT_EQ(Key(std::string(DBServerKey))->ReadString("ShemaWeb"), "STARTED");
  EXPECT_FALSE(Key(std::string(WebScheduleKey))->ValueExists("ScheduleType"));

  // Paused: both buttons; Start resumes it.
  svc::ControlService(svc::OpenService(svc::OpenSCManager(), kExportServiceName),
                      svc::Control::Pause);
  EXPECT_TRUE(ButtonsBecome(true, true));
  Handlers(*form_).btnOutStartClick();
  EXPECT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Running; }, 10000));
  EXPECT_TRUE(ButtonsBecome(false, true));

  Handlers(*form_).btnOutStopClick();
  EXPECT_TRUE(ButtonsBecome(true, false));
  EXPECT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Stopped; }, 10000));

  // A service removed while the form is open: both buttons off at the next tick.
  ASSERT_TRUE(svc::RemoveEntry(scm_dir_, kExportServiceName));
  EXPECT_TRUE(ButtonsBecome(false, false));
}

// A service that takes its time to start: the start button returns while the start is pending,
// the form goes on at once, and the timer shows the outcome.
TEST_F(ServicesPage, ASlowStartLeavesTheFormResponsive) {
  const std::string gate = *dir_ / "gate";
  ScopedEnv slow("TESTSVC_START_GATE", gate);
  Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(6));
  Handlers(*form_).btnOutStartClick();
  EXPECT_EQ(State(), svc::State::StartPending);       // the click did not wait for the service
  EXPECT_FALSE(Ui(*form_).btnOutStart->isEnabled());  // a start pending counts as running
  EXPECT_TRUE(Ui(*form_).btnOutStop->isEnabled());

  // A click on another side-bar item is handled at once, the service still starting.
  QListWidgetItem* schedule = Ui(*form_).sbTabs->item(3);
  QTest::mouseClick(Ui(*form_).sbTabs->viewport(), Qt::LeftButton, {},
                    Ui(*form_).sbTabs->visualItemRect(schedule).center());
  EXPECT_EQ(Ui(*form_).pcTabs->currentWidget(), Ui(*form_).TabSheet4);
  EXPECT_EQ(State(), svc::State::StartPending);

  WriteFile(gate, "");
  EXPECT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Running; }, 10000));
  EXPECT_TRUE(ButtonsBecome(false, true));
}

// A refused field starts nothing and writes nothing; the error names it in the form's language.
TEST_F(ServicesPage, ARefusedFieldStartsNothing) {
  const std::string before = ReadFile(hive_);
  Ui(*form_).edSMTPPort->setText("9999999999");
  Ui(*form_).edShema->setText("CHANGED");
  QString shown;
  OnNextModal([&](QWidget* box) {
    shown = MessageText(box);
    PressButton(box, "OK");
  });
  Handlers(*form_).btnOutStartClick();
  EXPECT_EQ(shown,
            "SMTP: Порт: «9999999999» не является целым числом от -2147483648 до 2147483647!");
  EXPECT_EQ(form_->focusWidget(), Ui(*form_).edSMTPPort);
  EXPECT_EQ(State(), svc::State::Stopped);
  EXPECT_EQ(ReadFile(hive_), before);
}

TEST_F(ServicesPage, AFailedSaveStartsNothing) {
  WriteFile(*dir_ / "blocker", "");
  ::setenv("ZELK_REGISTRY", (*dir_ / "blocker/HKLM.reg").c_str(), 1);
  QString shown;
  OnNextModal([&](QWidget* box) {
    shown = MessageText(box);
    PressButton(box);
  });
  Handlers(*form_).btnOutStartClick();
  EXPECT_EQ(shown, "Нет прав записи в системный реестр!");
  EXPECT_EQ(State(), svc::State::Stopped);
}

TEST_F(ServicesPage, WithoutAServiceDatabaseEveryButtonIsOff) {
  ::setenv("ZELK_SCM_DIR", (*dir_ / "nowhere").c_str(), 1);
  Handlers(*form_).TabSheet7Show();
  for (QPushButton* b : {Ui(*form_).btnOutStart, Ui(*form_).btnOutStop, Ui(*form_).btnInSrvcStart,
                         Ui(*form_).btnInSrvcStop}) {
    EXPECT_FALSE(b->isEnabled());
  }
}

}  // namespace
}  // namespace zelk::test
