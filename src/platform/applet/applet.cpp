/*
 * Implements the applet side of the control-panel calls. Dispatch maps each host message onto the
 * module list, fills the host's info records through CopyText, and opens a module through
 * Activate, which creates a QApplication when the host has none. Exceptions from handlers are
 * caught in Dispatch and shown by the module's ShowError or the standard error box, which prints
 * to standard error when no widget application runs.
 */
#include "platform/applet/applet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zelk::cpl {

namespace {

bool IsContinuationByte(unsigned char c) {
  // A UTF-8 continuation byte has the form 10xxxxxx, e.g. 0xA9 & 0xC0 = 0x80.
  return (c & 0xC0) == 0x80;
}

}  // namespace

void CopyText(char* dest, std::size_t size, std::string_view text, int maxChars) {
  // A zero-size buffer has no room even for the terminator, so dest is left untouched.
  if (size == 0) return;
  std::size_t end = 0;
  int chars = 0;
  while (end < text.size() && chars < maxChars) {
    // next steps past one lead byte and all of its continuation bytes, so end only ever lands on a
    // character boundary.
    std::size_t next = end + 1;
    while (next < text.size() && IsContinuationByte(static_cast<unsigned char>(text[next]))) ++next;
    // The whole character plus the terminator must fit. With size 5 and 2 bytes taken, a 3-byte
    // character gives next = 5 > 4, so copying stops at 2 bytes.
    if (next > size - 1) break;
    end = next;
    ++chars;
  }
  text.copy(dest, end);
  dest[end] = '\0';
}

void ShowErrorText(void* parent, const std::string& message) {
  ShowErrorText(parent, message, QCoreApplication::applicationName().toStdString(), "");
}

void ShowErrorText(void* parent, const std::string& message, const std::string& title,
                   const std::string& ok) {
  // Only a QApplication, not a bare QCoreApplication, can show a widget.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                    QString::fromStdString(message), QMessageBox::Ok,
                    static_cast<QWidget*>(parent));
    // An empty ok keeps the box's standard button text.
    if (!ok.empty()) box.button(QMessageBox::Ok)->setText(QString::fromStdString(ok));
    box.exec();
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

void AppletModule::ShowError(void* parent, const std::exception& error) noexcept {
  try {
    ShowException(parent, error);
  } catch (...) {
    // Reached when the box itself fails; the message still reaches standard error.
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void ShowException(void* parent, const std::exception& error) {
  ShowErrorText(parent, error.what());
}

AppletModule* AppletApplication::ModuleAt(std::intptr_t index) const {
  // A negative or out-of-range index yields null, which Dispatch answers with 1.
  if (index < 0 || static_cast<std::size_t>(index) >= modules_.size()) return nullptr;
  return modules_[static_cast<std::size_t>(index)];
}

void AppletApplication::Activate(AppletModule& module, std::intptr_t data) {
  if (QCoreApplication::instance() != nullptr) {
    // A non-widget Qt application cannot host the applet. The raise is caught in Dispatch, and
    // with no widget application the message goes to standard error.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      throw std::runtime_error("The applet needs a host with a window system");
    }
    module.Activate(data);
    return;
  }
  // A host without Qt: the applet brings its own application object for the opening.
  static int argc = 1;
  static char name[] = "zelk-control";
  static char* argv[] = {name, nullptr};
  // argc and argv are static because QApplication keeps references to them while it exists; app
  // lives only until module.Activate returns.
  QApplication app(argc, argv);
  module.Activate(data);
}

long AppletApplication::Dispatch(void* parent, unsigned message, std::intptr_t lParam1,
                                 std::intptr_t lParam2) noexcept {
  // The module whose handler runs: its errors are shown in its words.
  AppletModule* handling = nullptr;
  try {
    switch (message) {
      case CPL_INIT:
        // Non-zero tells the host the applet can run.
        return 1;
      case CPL_GETCOUNT:
        return static_cast<long>(modules_.size());
      case CPL_INQUIRE: {
        AppletModule* module = ModuleAt(lParam1);
        auto* info = reinterpret_cast<CplInfo*>(lParam2);
        if (module == nullptr || info == nullptr) return 1;
        // No resources: the host asks again with the new-style inquiry.
        *info = CplInfo{};
        info->data = module->Data;
        return 0;
      }
      case CPL_NEWINQUIRE: {
        AppletModule* module = ModuleAt(lParam1);
        auto* info = reinterpret_cast<NewCplInfo*>(lParam2);
        // The host's record must be at least as large as this one before any field is written.
        if (module == nullptr || info == nullptr || info->size < sizeof(NewCplInfo)) return 1;
        // Set only once a module's own handler is about to run; earlier errors use the standard
        // box.
        handling = module;
        std::intptr_t data = module->Data;
        const void* icon = module->Icon;
        std::string name = module->Caption;
        std::string help = module->Help;
        // Starts from Caption and Help so the handler changes only what it needs.
        module->NewInquire(data, icon, name, help);
        info->flags = 0;
        info->data = data;
        info->icon = icon;
        CopyText(info->name, sizeof(info->name), name, kMaxNameChars);
        CopyText(info->info, sizeof(info->info), help, kMaxInfoChars);
        return 0;
      }
      case CPL_DBLCLK: {
        AppletModule* module = ModuleAt(lParam1);
        if (module == nullptr) return 1;
        handling = module;
        Activate(*module, lParam2);
        return 0;
      }
      case CPL_SELECT:
      case CPL_STOP:
      case CPL_EXIT:
      case CPL_STARTWPARMS:
        // Accepted without any action.
        return 0;
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    if (handling != nullptr) {
      handling->ShowError(parent, e);
    } else {
      ShowException(parent, e);
    }
  } catch (...) {
    // A non-standard exception carries no message.
    ShowErrorText(parent, "Unknown error");
  }
  // Every caught error ends here, reporting failure to the host.
  return 1;
}

}  // namespace zelk::cpl
