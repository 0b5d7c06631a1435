/*
 * Loads the control-panel applet libraries of a folder with dlopen and talks to each through its
 * one exported entry point by CPL_ messages. An AppletLibrary sends CPL_INIT when it is built and
 * CPL_EXIT when it goes. ListApplets loads every *.cpl of a folder in name order, asks each
 * library for its count and inquires index by index. Each entry it yields holds its library
 * through a shared_ptr, so the library stays loaded while any of its entries lives. FindApplet
 * picks one entry, and the library's Open sends CPL_DBLCLK and then CPL_STOP.
 */
#include "applets.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/number/integer.h"

namespace zelk::control {

namespace fs = std::filesystem;

AppletLibrary::AppletLibrary(const std::string& path, void* parent) : path_(path), parent_(parent) {
  // Kept mapped after unloading: the toolkit may still hold pointers into it (type registrations)
  // until the program ends.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    // dlerror can return null, so a fixed text stands in.
    const char* why = ::dlerror();
    throw AppletError(path + ": " + (why != nullptr ? why : "cannot be loaded"));
  }
  proc_ = reinterpret_cast<cpl::CplAppletProc>(::dlsym(handle_, cpl::kCplAppletSymbol));
  // A constructor that throws gets no destructor call, so the handle is closed here by hand; the
  // same holds for the refusal below, which also means no CPL_EXIT is sent.
  if (proc_ == nullptr) {
    ::dlclose(handle_);
    throw AppletError(path + ": no " + std::string(cpl::kCplAppletSymbol) + " entry");
  }
  if (proc_(parent_, cpl::CPL_INIT, 0, 0) == 0) {
    ::dlclose(handle_);
    throw AppletError(path + ": the applet refused to start");
  }
}

AppletLibrary::~AppletLibrary() {
  proc_(parent_, cpl::CPL_EXIT, 0, 0);
  ::dlclose(handle_);
}

int AppletLibrary::Count() const {
  // A zero or negative answer counts as no applets.
  const long count = proc_(parent_, cpl::CPL_GETCOUNT, 0, 0);
  return count > 0 ? static_cast<int>(count) : 0;
}

bool AppletLibrary::Inquire(int index, cpl::NewCplInfo& info) const {
  // Only the data field of the old-style answer is carried over, into a zeroed new-style
  // structure. Success is decided by CPL_NEWINQUIRE answering 0 alone.
  cpl::CplInfo old;
  proc_(parent_, cpl::CPL_INQUIRE, index, reinterpret_cast<std::intptr_t>(&old));
  info = cpl::NewCplInfo{};
  info.data = old.data;
  return proc_(parent_, cpl::CPL_NEWINQUIRE, index, reinterpret_cast<std::intptr_t>(&info)) == 0;
}

bool AppletLibrary::Open(int index, std::intptr_t data) const {
  // CPL_STOP is sent whether or not CPL_DBLCLK succeeded, and its answer is not used.
  const bool ok = proc_(parent_, cpl::CPL_DBLCLK, index, data) == 0;
  proc_(parent_, cpl::CPL_STOP, index, data);
  return ok;
}

std::vector<std::string> AppletFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // Any error ends the walk quietly, so an unreadable folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".cpl" && it->is_regular_file(ec)) {
      files.push_back(it->path().filename().string());
    }
  }
  // Sorted by file name, so positions in the list stay the same between runs over the same files.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<AppletEntry> ListApplets(const std::string& folder, std::vector<std::string>& errors,
                                     void* parent) {
  std::vector<AppletEntry> applets;
  for (const std::string& file : AppletFiles(folder)) {
    std::shared_ptr<AppletLibrary> library;
    try {
      library = std::make_shared<AppletLibrary>((fs::path(folder) / file).string(), parent);
    } catch (const AppletError& e) {
      errors.push_back(e.what());
      continue;
    }
    const int count = library->Count();
    for (int i = 0; i < count; ++i) {
      cpl::NewCplInfo info;
      // A failed inquiry drops only that index, which shifts the positions of every later entry.
      if (!library->Inquire(i, info)) {
        errors.push_back(file + ": applet " + std::to_string(i) + " did not answer the inquiry");
        continue;
      }
      applets.push_back(AppletEntry{library, file, i, info.name, info.info, info.data, info.icon});
    }
  }
  return applets;
}

const AppletEntry* FindApplet(const std::vector<AppletEntry>& applets, const std::string& what) {
  // Only digit strings of at most 8 characters count as positions. With 3 entries, "2" gives the
  // third and "7" gives null, with no fallback to file or applet names.
  const auto position = what.size() < 9
                            ? TryParseInteger<std::size_t>(what, {Blanks::None, Signs::None})
                            : std::nullopt;
  if (position) return *position < applets.size() ? &applets[*position] : nullptr;
  // A path is cut to its file name. "Tunlet" matches the file "Tunlet.cpl" through the second
  // test.
  const std::string file = fs::path(what).filename().string();
  for (const AppletEntry& entry : applets) {
    if (entry.file == file || entry.file == file + ".cpl") return &entry;
  }
  // Applet names are tried only when no file matched, and the first match wins.
  for (const AppletEntry& entry : applets) {
    if (entry.name == what) return &entry;
  }
  return nullptr;
}

}  // namespace zelk::control
