/*
 * Makes a fresh folder with mkdtemp, points ZELK_REGISTRY at the hive file inside it while the
 * object lives, and on destruction puts the old variable back (or unsets it) before deleting the
 * folder; Open gives registry objects on that file.
 */
#include "temp_hive.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zelk::test {

TempHive::TempHive() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-settings-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX inside pattern's own buffer, so pattern then names the folder it
  // made.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/HKLM.reg";
  // Keeping whether the variable existed lets the destructor tell an unset variable from one set
  // to an empty string.
  if (const char* old = std::getenv("ZELK_REGISTRY")) {
    had_env_ = true;
    old_env_ = old;
  }
  setenv("ZELK_REGISTRY", path_.c_str(), 1);
}

TempHive::~TempHive() {
  if (had_env_) {
    setenv("ZELK_REGISTRY", old_env_.c_str(), 1);
  } else {
    unsetenv("ZELK_REGISTRY");
  }
  std::error_code ignored;
  // Owner permissions are added first so that remove_all can still enter and empty a folder whose
  // mode was narrowed.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<reg::Registry> TempHive::Open(std::string_view key) const {
  auto registry = std::make_unique<reg::Registry>(reg::Access::ReadWrite, path_);
  if (!registry->OpenKey(std::string(key), true)) {
    throw std::runtime_error("cannot open " + std::string(key) + " in " + path_);
  }
  return registry;
}

}  // namespace zelk::test
