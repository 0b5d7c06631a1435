// The services page against a real service: the service layer's test service, installed in a
// service database of the test's own under the export service's name.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "../support/testsvc.h"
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
    const char* parent_dir = std::getenv("APPLET_TEST_DIR");
    if (parent_dir != nullptr && std::getenv("APPLET_TEST_ORDINARY_USER") != nullptr) {
      // The run as an ordinary user: on the folder, hive and service database of the run that
      // started it, which removes them.
      EnsureApplication();
      hive_ = std::string(parent_dir) + "/HKLM.reg";
      lang_dir_ = std::string(parent_dir) + "/lang/";
      scm_dir_ = std::string(parent_dir) + "/services";
      registry_env_ = std::make_unique<ScopedEnv>("ZELK_REGISTRY", hive_);
      ::setenv("ZELK_SCM_DIR", scm_dir_.c_str(), 1);
    } else {
      AppletTest::SetUp();
      scm_dir_ = *dir_ / "services";
      ::setenv("ZELK_SCM_DIR", scm_dir_.c_str(), 1);
      ::setenv("ZELK_EVENTLOG", (*dir_ / "eventlog.txt").c_str(), 1);
      ::setenv("TESTSVC_NAME", kExportServiceName, 1);
      ::setenv("TESTSVC_LOG", (*dir_ / "service.log").c_str(), 1);
      WriteKnobs({});
      ASSERT_EQ(RunProgram({TestService(), "/INSTALL", "/SILENT"}), 0);
    }
    module_ = MakeModule();
    module_->ReadSettings();
    form_ = std::make_unique<TfmConfig>(*module_);
    module_->FillForm(*form_);
    form_->show();
  }

  void TearDown() override {
    form_.reset();
    // Only a process that locks a service of this test's own database: one the test started.
    for (const char* name : {kExportServiceName, kImportServiceName}) {
      const int pid = svc::LockHolder(svc::PathsOf(scm_dir_, name).lock);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (const char* name : {"TESTSVC_NAME", "TESTSVC_LOG", "ZELK_EVENTLOG"}) ::unsetenv(name);
    AppletTest::TearDown();
  }

  // The test service's knobs for a start through the service layer (see testsvc.h), besides its
  // name and log.
  void WriteKnobs(std::map<std::string, std::string> knobs) {
    knobs["TESTSVC_NAME"] = kExportServiceName;
    knobs["TESTSVC_LOG"] = *dir_ / "service.log";
    WriteTestServiceKnobs(dir_->path(), knobs);
  }

  svc::State State() {
    return svc::QueryServiceStatus(svc::OpenService(svc::OpenSCManager(), kExportServiceName))
        .current_state;
  }

  // Waits, without ticking the page's timer, until the buttons of a service read (start, stop):
  // the outcome of a click or a page show, which arrives from the page's own thread.
  bool ButtonsRead(QPushButton* start_button, QPushButton* stop_button, bool start, bool stop) {
    return QTest::qWaitFor(
        [&] { return start_button->isEnabled() == start && stop_button->isEnabled() == stop; },
        10000);
  }
  bool OutButtonsRead(bool start, bool stop) {
    return ButtonsRead(Ui(*form_).btnOutStart, Ui(*form_).btnOutStop, start, stop);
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

  static svc::ServiceStatus state_of(const char* name) {
    return svc::QueryServiceStatus(svc::OpenService(svc::OpenSCManager(), name));
  }

  // Starts the export service and, installed once, the import service beside it.
  void StartBoth() {
    if (!fs::exists(*dir_ / "import-testsvc")) {
      // A copy of the test service with knobs of its own beside it (testsvc.h) serves the other.
      const fs::path copy = *dir_ / "import-testsvc";
      fs::copy_file(TestService(), copy);
      std::ofstream(copy.string() + ".env") << "TESTSVC_NAME=" << kImportServiceName << "\n";
      const ScopedEnv name("TESTSVC_NAME", kImportServiceName);
      ASSERT_EQ(RunProgram({copy.string(), "/INSTALL", "/SILENT"}), 0);
    }
    for (const char* name : {kImportServiceName, kExportServiceName}) {
      if (state_of(name).current_state == svc::State::Stopped) {
        svc::StartService(svc::OpenService(svc::OpenSCManager(), name));
      }
    }
  }

  void StopBoth() {
    for (const char* name : {kImportServiceName, kExportServiceName}) {
      const int pid = svc::LockHolder(svc::PathsOf(scm_dir_, name).lock);
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return svc::LockHolder(svc::PathsOf(scm_dir_, name).lock) == 0; }, 10000));
    }
  }

  static inline const QString kNotDelivered = "не отвечает: команда не доставлена";

  std::string scm_dir_;
  std::unique_ptr<TamDCOMConfig> module_;
  std::unique_ptr<TfmConfig> form_;
};

TEST_F(ServicesPage, StartPauseAndStopFollowTheService) {
  Handlers(*form_).TabSheet7Show();
  EXPECT_TRUE(OutButtonsRead(true, false));
  // The import service is not installed here.
  EXPECT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, false));

  // Start saves the form's settings first (not the timetable), then starts the service.
  Ui(*form_).edShema->setText("STARTED");
  Ui(*form_).frmTimetable->rbRepeat->setChecked(true);
  Handlers(*form_).btnOutStartClick();
  EXPECT_EQ(Key(std::string(DBServerKey))->ReadString("ShemaWeb"), "STARTED");
  EXPECT_TRUE(OutButtonsRead(false, true));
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
  WriteKnobs({{"TESTSVC_START_GATE", gate}});
  Handlers(*form_).sbTabsItemClick(Ui(*form_).sbTabs->item(6));
  Handlers(*form_).btnOutStartClick();
  // The click did not wait for the service; a start pending counts as running.
  EXPECT_TRUE(OutButtonsRead(false, true));
  EXPECT_EQ(State(), svc::State::StartPending);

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
  EXPECT_TRUE(OutButtonsRead(false, false));
  EXPECT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, false));
}

// A service whose process hangs answers nothing until the service layer's wait runs out: the
// window goes on meanwhile, and its buttons follow once the process goes on.
TEST_F(ServicesPage, AHungServiceNeverHoldsTheWindow) {
  Handlers(*form_).btnOutStartClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Running; }, 10000));
  ASSERT_TRUE(ButtonsBecome(false, true));
  const int pid =
      svc::QueryServiceStatus(svc::OpenService(svc::OpenSCManager(), kExportServiceName))
          .process_id;
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(StopProcess(pid));
  // Ticks and a stop click go to the page's thread, and the window handles the next click at
  // once: together far less than one wait of the service layer on the hung process (2 s), which
  // each of the three calls would cost in the window's thread.
  const auto begin = std::chrono::steady_clock::now();
  Handlers(*form_).tmrServicesTimer();
  Handlers(*form_).btnOutStopClick();
  Handlers(*form_).tmrServicesTimer();
  QListWidgetItem* schedule = Ui(*form_).sbTabs->item(3);
  QTest::mouseClick(Ui(*form_).sbTabs->viewport(), Qt::LeftButton, {},
                    Ui(*form_).sbTabs->visualItemRect(schedule).center());
  EXPECT_EQ(Ui(*form_).pcTabs->currentWidget(), Ui(*form_).TabSheet4);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Going on in time, the service takes the stop; a machine so slow that the window gave up on it
  // first shows that it was not delivered, and the next stop is.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return State() == svc::State::Stopped || Ui(*form_).lblOutState->text() == kNotDelivered;
      },
      10000));
  if (State() != svc::State::Stopped) Handlers(*form_).btnOutStopClick();
  EXPECT_TRUE(QTest::qWaitFor([&] { return State() == svc::State::Stopped; }, 10000));
  EXPECT_TRUE(ButtonsBecome(true, false));
}

// Each service has its own worker: with one service's process stopped, a Stop of the other takes
// effect at once, the hung one says that it does not answer, and clicks on it do not pile up.
TEST_F(ServicesPage, AHungServiceNeverDelaysTheOther) {
  StartBoth();
  Handlers(*form_).TabSheet7Show();
  ASSERT_TRUE(OutButtonsRead(false, true));
  ASSERT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, true));
  const int hung = state_of(kImportServiceName).process_id;
  ASSERT_GT(hung, 0);
  ASSERT_TRUE(StopProcess(hung));

  for (int i = 0; i < 5; ++i) Ui(*form_).btnInSrvcStop->click();
  const auto begin = std::chrono::steady_clock::now();
  Ui(*form_).btnOutStop->click();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return state_of(kExportServiceName).current_state == svc::State::Stopped; }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        Handlers(*form_).tmrServicesTimer();
        return Ui(*form_).lblInSrvcState->text() == kNotDelivered;
      },
      10000));
  EXPECT_EQ(Ui(*form_).lblOutState->text(), "");
  ASSERT_EQ(::kill(hung, SIGCONT), 0);
  EXPECT_EQ(state_of(kImportServiceName).current_state, svc::State::Running);
}

// A stop that the window gave up on (the service's process stopped until the service layer's
// wait ran out) is never carried out when the process goes on, however often it was clicked and
// whether one or both services hang; the page says it was not delivered until the next control.
TEST_F(ServicesPage, AControlTheWindowGaveUpOnIsNeverCarriedOutLater) {
  struct Case {
    int clicks;
    bool both;
  } cases[] = {{1, false}, {50, true}};
  for (const Case& c : cases) {
    StartBoth();
    Handlers(*form_).TabSheet7Show();
    ASSERT_TRUE(OutButtonsRead(false, true));
    ASSERT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, true));
    struct Row {
      const char* name;
      QPushButton* stop;
      QLabel* note;
      int pid;
    };
    std::vector<Row> hung{{kExportServiceName, Ui(*form_).btnOutStop, Ui(*form_).lblOutState,
                           state_of(kExportServiceName).process_id}};
    if (c.both) {
      hung.push_back({kImportServiceName, Ui(*form_).btnInSrvcStop, Ui(*form_).lblInSrvcState,
                      state_of(kImportServiceName).process_id});
    }
    for (const Row& r : hung) ASSERT_TRUE(StopProcess(r.pid));
    for (int i = 0; i < c.clicks; ++i) {
      for (const Row& r : hung) r.stop->click();
    }
    for (const Row& r : hung) {
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            Handlers(*form_).tmrServicesTimer();
            return r.note->text() == kNotDelivered;
          },
          10000))
          << r.name << " " << c.clicks;
    }
    for (const Row& r : hung) ASSERT_EQ(::kill(r.pid, SIGCONT), 0);
    // A query is answered after the stale stop was read: a stop carried out would show as its
    // pending state. The page keeps saying the stop was not delivered.
    for (const Row& r : hung) {
      EXPECT_EQ(state_of(r.name).current_state, svc::State::Running) << r.name << " " << c.clicks;
      EXPECT_EQ(r.note->text(), kNotDelivered) << r.name;
    }
    // The next stop is delivered, and the note goes.
    for (const Row& r : hung) {
      r.stop->click();
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return state_of(r.name).current_state == svc::State::Stopped; }, 10000))
          << r.name;
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            Handlers(*form_).tmrServicesTimer();
            return r.note->text().isEmpty();
          },
          10000))
          << r.name;
    }
    StopBoth();
  }
}

// A note beside a service that does not answer has a place of its own: neither its coming nor
// its going moves a button of either service or narrows a label, so a click still lands on the
// button that was seen there.
TEST_F(ServicesPage, TheNotesNeverMoveTheButtons) {
  QListWidgetItem* services = Ui(*form_).sbTabs->item(6);
  QTest::mouseClick(Ui(*form_).sbTabs->viewport(), Qt::LeftButton, {},
                    Ui(*form_).sbTabs->visualItemRect(services).center());
  ASSERT_EQ(Ui(*form_).pcTabs->currentWidget(), Ui(*form_).TabSheet7);
  const std::vector<QWidget*> watched{Ui(*form_).btnOutStart,    Ui(*form_).btnOutStop,
                                      Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop,
                                      Ui(*form_).Label12,        Ui(*form_).Label17};
  const auto places = [&] {
    QApplication::processEvents();
    std::vector<QRect> rects;
    for (QWidget* w : watched) rects.push_back(QRect(w->mapTo(form_.get(), QPoint()), w->size()));
    return rects;
  };
  const auto labels_whole = [&] {
    return Ui(*form_).Label12->width() >= Ui(*form_).Label12->sizeHint().width() &&
           Ui(*form_).Label17->width() >= Ui(*form_).Label17->sizeHint().width();
  };
  struct Case {
    bool out;
    bool in;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    StartBoth();
    Handlers(*form_).TabSheet7Show();
    ASSERT_TRUE(OutButtonsRead(false, true));
    ASSERT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, true));
    const std::vector<QRect> before = places();
    EXPECT_TRUE(labels_whole());
    std::vector<int> hung;
    if (c.out) hung.push_back(state_of(kExportServiceName).process_id);
    if (c.in) hung.push_back(state_of(kImportServiceName).process_id);
    for (int pid : hung) ASSERT_TRUE(StopProcess(pid));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          Handlers(*form_).tmrServicesTimer();
          return Ui(*form_).lblOutState->text().isEmpty() != c.out &&
                 Ui(*form_).lblInSrvcState->text().isEmpty() != c.in;
        },
        10000))
        << c.out << c.in;
    EXPECT_EQ(places(), before) << c.out << c.in;
    EXPECT_TRUE(labels_whole()) << c.out << c.in;
    for (QLabel* note : {Ui(*form_).lblOutState, Ui(*form_).lblInSrvcState}) {
      EXPECT_TRUE(note->text().isEmpty() || note->isVisible());
    }
    for (int pid : hung) ::kill(pid, SIGCONT);
    StopBoth();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          Handlers(*form_).tmrServicesTimer();
          return Ui(*form_).lblOutState->text().isEmpty() &&
                 Ui(*form_).lblInSrvcState->text().isEmpty();
        },
        10000));
    EXPECT_EQ(places(), before) << c.out << c.in;
  }
}

// The page shows a service's state as the service control manager reports it (zelk-sc query asks
// the same), whatever stands at the service's socket in the run folder; the buttons follow it.
TEST_F(ServicesPage, TheStateShownIsTheManagersWhateverSitsInTheRunFolder) {
  const std::map<svc::State, QString> words{{svc::State::Stopped, "остановлена"},
                                            {svc::State::StartPending, "запускается"},
                                            {svc::State::Running, "работает"}};
  const std::string socket = svc::PathsOf(scm_dir_, kExportServiceName).socket;
  struct Case {
    const char* what;
    std::function<void()> put;  // what replaces the service's socket
  } cases[] = {
      {"the socket", [] {}},
      {"a FIFO", [&] { ::mkfifo(socket.c_str(), 0600); }},
      {"a regular file", [&] { std::ofstream(socket) << "x"; }},
      {"a folder", [&] { fs::create_directory(socket); }},
      {"nothing", [] {}},
  };
  const auto shows = [&](svc::State expected) {
    return QTest::qWaitFor(
        [&] {
          Handlers(*form_).tmrServicesTimer();
          return Ui(*form_).lblOutStatus->text() == words.at(expected);
        },
        10000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svc::StartService(svc::OpenService(svc::OpenSCManager(), kExportServiceName));
    ASSERT_TRUE(shows(svc::State::Running));
    if (std::string(c.what) != "the socket") {
      fs::remove(socket);
      c.put();
    }
    const svc::State expected = state_of(kExportServiceName).current_state;
    EXPECT_EQ(expected,
              std::string(c.what) == "the socket" ? svc::State::Running : svc::State::StartPending);
    EXPECT_TRUE(shows(expected));
    EXPECT_TRUE(OutButtonsRead(false, true));  // running or on its way: Stop, no Start
    StopBoth();
    std::error_code ignored;
    fs::remove_all(socket, ignored);
    EXPECT_TRUE(shows(svc::State::Stopped));
    EXPECT_TRUE(OutButtonsRead(true, false));
  }
}

// A user who may write the settings but may not control the services: the test runs again as
// "nobody", with this hive made its own, against a service installed by root.
TEST_F(ServicesPage, AUserWhoMayNotControlTheServicesSeesNoButton) {
  if (std::getenv("APPLET_TEST_ORDINARY_USER") != nullptr) {
    ASSERT_NE(::geteuid(), 0u);
    // The settings may be written...
    EXPECT_NO_THROW(module_->SaveSettings(form_->Values()));
    // ...the services not controlled: every button off, and a start starts nothing.
    Handlers(*form_).TabSheet7Show();
    EXPECT_TRUE(OutButtonsRead(false, false));
    EXPECT_TRUE(ButtonsRead(Ui(*form_).btnInSrvcStart, Ui(*form_).btnInSrvcStop, false, false));
    Ui(*form_).edShema->setText("BY NOBODY");
    Handlers(*form_).btnOutStartClick();
    EXPECT_EQ(Key(std::string(DBServerKey))->ReadString("ShemaWeb"), "BY NOBODY");
    EXPECT_TRUE(ButtonsBecome(false, false));
    EXPECT_EQ(State(), svc::State::Stopped);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The test's folder and hive become the user's; the service database stays root's.
  for (const auto& entry : fs::recursive_directory_iterator(dir_->path())) {
    if (entry.path().string().starts_with(scm_dir_)) continue;
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
  }
  ASSERT_EQ(::chown(dir_->string().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(dir_->string().c_str(), 0755), 0);
  ::unlink((hive_ + ".lock").c_str());

  ScopedEnv child("APPLET_TEST_ORDINARY_USER", "1");
  ScopedEnv test_dir("APPLET_TEST_DIR", dir_->string());
  const std::string filter =
      "--gtest_filter=ServicesPage.AUserWhoMayNotControlTheServicesSeesNoButton";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(126);
    }
    ::execl(exe.c_str(), exe.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace zelk::test
