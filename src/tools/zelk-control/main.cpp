// zelk-control: the host of the control-panel applets (*.cpl). It lists the applets of a folder
// (by default its own) with the name and description each gives when asked, and opens one.
//
//   zelk-control [--dir FOLDER] --list      one line per applet: position, file, name, description
//   zelk-control [--dir FOLDER] APPLET      opens it: its position in the list, its file name
//                                           (Tunlet.cpl or Tunlet), a path to it, or its name
//   zelk-control [--dir FOLDER]             a window with the applets; double-click opens one
//
// Exit status: 0 done, 1 no such applet, 2 wrong use or an applet that failed.
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "applets.h"

namespace {

namespace fs = std::filesystem;
using zelk::control::AppletEntry;

std::string ProgramFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// On standard output when asked for, on standard error with a wrong command line.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zelk-control [--dir FOLDER] --list\n"
               "       zelk-control [--dir FOLDER] APPLET\n"
               "       zelk-control [--dir FOLDER]\n"
               "  --list  the applets in FOLDER (default: the folder of zelk-control)\n"
               "  APPLET  opens the applet (a file such as Tunlet.cpl, or its name)\n"
               "  without arguments: the window that lists the applets\n");
}

bool IsHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?";
}

// Qt ends the process when it finds no display to open windows on; said here in one line instead.
bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void PrintErrors(const std::vector<std::string>& errors) {
  for (const std::string& e : errors) std::fprintf(stderr, "zelk-control: %s\n", e.c_str());
}

int List(const std::string& folder) {
  std::vector<std::string> errors;
  const std::vector<AppletEntry> applets = zelk::control::ListApplets(folder, errors);
  for (std::size_t i = 0; i < applets.size(); ++i) {
    std::printf("%zu\t%s\t%s\t%s\n", i, applets[i].file.c_str(), applets[i].name.c_str(),
                applets[i].info.c_str());
  }
  PrintErrors(errors);
  return 0;
}

int Open(const std::string& folder, const std::string& what, QWidget* parent) {
  std::vector<std::string> errors;
  const std::vector<AppletEntry> applets = zelk::control::ListApplets(folder, errors, parent);
  PrintErrors(errors);
  const AppletEntry* entry = zelk::control::FindApplet(applets, what);
  if (entry == nullptr) {
    std::fprintf(stderr, "zelk-control: no applet '%s' in %s\n", what.c_str(), folder.c_str());
    return 1;
  }
  return entry->library->Open(entry->index, entry->data) ? 0 : 2;
}

int Browse(const std::string& folder) {
  QListWidget window;
  window.setWindowTitle("Zelk Control Panel");
  window.setViewMode(QListView::IconMode);
  window.setIconSize(QSize(32, 32));
  window.setGridSize(QSize(160, 80));
  window.setWordWrap(true);
  window.resize(520, 320);
  std::vector<std::string> errors;
  const std::vector<AppletEntry> applets =
      zelk::control::ListApplets(folder, errors, static_cast<QWidget*>(&window));
  PrintErrors(errors);
  for (std::size_t i = 0; i < applets.size(); ++i) {
    auto* item = new QListWidgetItem(QString::fromStdString(applets[i].name), &window);
    item->setToolTip(QString::fromStdString(applets[i].info));
    if (applets[i].icon != nullptr) {
      item->setIcon(QIcon(QPixmap::fromImage(*static_cast<const QImage*>(applets[i].icon))));
    }
    item->setData(Qt::UserRole, static_cast<int>(i));
  }
  QObject::connect(&window, &QListWidget::itemActivated, &window, [&](QListWidgetItem* item) {
    const AppletEntry& entry = applets[static_cast<std::size_t>(item->data(Qt::UserRole).toInt())];
    // The command line tells a failure by the exit code; the window has none, so say it here.
    if (!entry.library->Open(entry.index, entry.data)) {
      std::fprintf(stderr, "zelk-control: applet '%s' of %s reported a failure\n",
                   entry.name.c_str(), entry.file.c_str());
    }
  });
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ProgramFolder();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool list = false;
  std::string applet;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      folder = args[++i];
    } else if (args[i] == "--list") {
      list = true;
    } else if (IsHelp(args[i])) {
      Usage(stdout);
      return 0;
    } else if (!args[i].empty() && args[i][0] != '-' && applet.empty()) {
      applet = args[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (list && !applet.empty()) {
    Usage(stderr);
    return 2;
  }
  if (list) {
    QCoreApplication app(argc, argv);
    const int status = List(folder);
    // The applets paint their icons with Qt's pool threads: they end before the process does, so
    // that nothing of theirs is still running at the exit.
    QThreadPool::globalInstance()->waitForDone();
    return status;
  }
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "zelk-control: no display to open the window on (DISPLAY is not set); "
                 "--list works without one\n");
    return 1;
  }
  QApplication app(argc, argv);
  if (applet.empty()) return Browse(folder);
  // A path names its own folder.
  if (applet.find('/') != std::string::npos) {
    folder = fs::path(applet).parent_path().string();
    applet = fs::path(applet).filename().string();
  }
  return Open(folder, applet, nullptr);
}
