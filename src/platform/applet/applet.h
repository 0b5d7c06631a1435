// The applet side of the control-panel interface: an applet library holds one AppletApplication
// with its modules and hands every CPlApplet call to Dispatch, which answers the inquiries from the
// modules' captions and calls their handlers.
//
//   class TMyModule : public zelk::cpl::AppletModule { ... void Activate(std::intptr_t) override;
//   }; extern "C" long CPlApplet(void* parent, unsigned msg, std::intptr_t l1, std::intptr_t l2) {
//     static TMyModule module;
//     static zelk::cpl::AppletApplication app({&module});
//     return app.Dispatch(parent, msg, l1, l2);
//   }
//
// An exception that escapes a handler is caught here and shown by the module's ShowError (the
// standard error box with its message unless the module words it itself; on standard error when
// the host runs without a window system); the host goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/applet/cpl.h"

namespace zelk::cpl {

class AppletModule {
 public:
  virtual ~AppletModule() = default;

  // What the host shows unless NewInquire says otherwise.
  std::string Caption;
  std::string Help;
  const void* Icon = nullptr;  // a QImage* owned by the module, or null
  std::intptr_t Data = 0;

  // The new-style inquiry: name and info start as Caption and Help; the handler may change them.
  virtual void NewInquire(std::intptr_t& data, const void*& icon, std::string& name,
                          std::string& info) {
    (void)data;
    (void)icon;
    (void)name;
    (void)info;
  }
  // The user opens the applet. Runs in the host's GUI thread with a QApplication.
  virtual void Activate(std::intptr_t data) = 0;
  // Shows an error that left one of this module's handlers; by default the standard error box
  // (ShowException). A module with texts of its own words and titles its box itself. Must not
  // raise.
  virtual void ShowError(void* parent, const std::exception& error) noexcept;
};

class AppletApplication {
 public:
  explicit AppletApplication(std::vector<AppletModule*> modules) : modules_(std::move(modules)) {}

  // One CPlApplet call. Never throws.
  long Dispatch(void* parent, unsigned message, std::intptr_t lParam1,
                std::intptr_t lParam2) noexcept;

 private:
  AppletModule* ModuleAt(std::intptr_t index) const;
  void Activate(AppletModule& module, std::intptr_t data);

  std::vector<AppletModule*> modules_;
};

// The standard error box: the message of `error` in a modal critical message box over `parent`
// (a QWidget* or null) when a QApplication runs, else one line on standard error.
void ShowException(void* parent, const std::exception& error);
void ShowErrorText(void* parent, const std::string& message);
// The same with a title and an OK button text of the caller's.
void ShowErrorText(void* parent, const std::string& message, const std::string& title,
                   const std::string& ok);

// Copies at most maxChars UTF-8 characters of text into dest (size bytes), zero-terminated, never
// cutting a character.
void CopyText(char* dest, std::size_t size, std::string_view text, int maxChars);

}  // namespace zelk::cpl
