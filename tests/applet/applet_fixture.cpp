/*
 * Backs the applet tests: one offscreen QApplication for the whole program, byte-exact file
 * reading and writing, answering modal windows from a polling timer, waiting for a process to
 * stop, and the AppletTest fixture. SetUp builds a fresh temporary folder per test with a hive
 * file, a language folder and an install folder, and points $ZELK_REGISTRY and $ZELK_SCM_DIR into
 * it. Key opens the hive directly, so SetUp can store the install Path only after the folder and
 * hive path exist.
 */
#include "applet_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/uZelkExport_Constants.h"
#include "uCPLMain.h"

namespace zelk::test {

namespace fs = std::filesystem;

bool StopProcess(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // Polls for up to 10000 ms until every thread under /proc/PID/task reports state 'T'.
  return QTest::qWaitFor(
      [&] {
        std::error_code error;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
          std::ifstream in(task.path() / "stat");
          const std::string stat((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
          // The command name in parentheses may itself hold ')' or spaces, so the last ')' ends it
          // and the state letter sits two characters later, as in "12 (a) b) T ...".
          const auto end = stat.rfind(')');
          if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') {
            return false;
          }
        }
        // A listing that fails, for instance because the process is gone, stops the loop with
        // error set and counts as not stopped.
        return !error;
      },
      10000);
}

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // QApplication keeps argc and argv for its whole life, so they are static.
  static int argc = 1;
  static char name[] = "applet_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives as long as the test program
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void OnNextModal(std::function<void(QWidget*)> handler) {
  // A modal window already open now is skipped; only one opened later is handled.
  QWidget* const already = QApplication::activeModalWidget();
  auto* timer = new QTimer(qApp);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, already, deadline, handler] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != already && modal->isVisible()) {
      // The timer stops before the handler runs, so the handler runs once even though it blocks
      // inside the window's event loop.
      timer->stop();
      timer->deleteLater();
      handler(modal);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal window opened";
    }
  });
  timer->start(5);
}

QString MessageText(QWidget* modal) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  return box != nullptr ? box->text() : QString();
}

QString MessageTitle(QWidget* modal) {
  return modal->windowTitle();
}

void PressButton(QWidget* modal, const QString& text) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  if (box == nullptr) {
    ADD_FAILURE() << "not a message box: " << modal->metaObject()->className();
    modal->close();
    return;
  }
  for (QAbstractButton* button : box->buttons()) {
    // An empty text matches the first button.
    if (text.isEmpty() || button->text() == text) {
      button->click();
      return;
    }
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  // Still closes the box so its event loop returns and the test goes on.
  box->buttons().first()->click();
}

void AppletTest::SetUp() {
  EnsureApplication();
  dir_ = std::make_unique<TempDir>();
  hive_ = *dir_ / "HKLM.reg";
  lang_dir_ = *dir_ / "lang/";
  fs::create_directories(lang_dir_);
  registry_env_ = std::make_unique<ScopedEnv>("ZELK_REGISTRY", hive_);
  // No service database unless a test makes one: the form's service timer finds no services.
  ::setenv("ZELK_SCM_DIR", (*dir_ / "services").c_str(), 1);
  // The install folder, where an opening makes the default import and sharing folders.
  fs::create_directories(*dir_ / "install");
  Key(std::string(WebKey))->WriteString("Path", *dir_ / "install");
}

void AppletTest::TearDown() {
  registry_env_.reset();
  dir_.reset();
}

std::unique_ptr<TamDCOMConfig> AppletTest::MakeModule() const {
  auto module = std::make_unique<TamDCOMConfig>();
  module->LanguageFolder = lang_dir_;
  return module;
}

std::unique_ptr<reg::Registry> AppletTest::Key(const std::string& key) const {
  auto registry = std::make_unique<reg::Registry>(reg::Access::ReadWrite, hive_);
  // true creates the key if missing; failure throws rather than returning an unopened registry.
  if (!registry->OpenKey(key, true)) throw std::runtime_error("cannot open " + key);
  return registry;
}

}  // namespace zelk::test
