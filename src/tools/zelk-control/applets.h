// The host's side of the control-panel interface: loading applet libraries (*.cpl) of a folder,
// asking them for their applets, and opening one.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/applet/cpl.h"

namespace zelk::control {

class AppletError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One loaded applet library, initialised (CPL_INIT) while the object lives; CPL_EXIT and unloading
// when it goes.
class AppletLibrary {
 public:
  // Raises AppletError when the file does not load, has no CPlApplet, or refuses CPL_INIT.
  AppletLibrary(const std::string& path, void* parent = nullptr);
  ~AppletLibrary();
  AppletLibrary(const AppletLibrary&) = delete;
  AppletLibrary& operator=(const AppletLibrary&) = delete;

  const std::string& Path() const { return path_; }
  int Count() const;
  // The new-style inquiry (after the old one, as the Control Panel asks); false when the applet
  // does not answer.
  [[nodiscard]] bool Inquire(int index, cpl::NewCplInfo& info) const;
  // Opens the applet (CPL_DBLCLK, then CPL_STOP). False when the applet reported a failure.
  [[nodiscard]] bool Open(int index, std::intptr_t data) const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  void* parent_ = nullptr;
  cpl::CplAppletProc proc_ = nullptr;
};

struct AppletEntry {
  std::shared_ptr<AppletLibrary> library;
  std::string file;  // the library's file name
  int index = 0;     // within the library
  std::string name;
  std::string info;
  std::intptr_t data = 0;
  const void* icon = nullptr;  // a QImage* owned by the library, or null
};

// The *.cpl files of a folder, by name.
std::vector<std::string> AppletFiles(const std::string& folder);

// Every applet of every library of the folder, in file order. A library that cannot be loaded is
// left out and its error added to `errors`.
std::vector<AppletEntry> ListApplets(const std::string& folder, std::vector<std::string>& errors,
                                     void* parent = nullptr);

// The entry that `what` names: its position in the list ("0", "1", ...), its file name with or
// without ".cpl", or its applet name; null when none does.
const AppletEntry* FindApplet(const std::vector<AppletEntry>& applets, const std::string& what);

}  // namespace zelk::control
