// A fresh folder under the system's temp folder for one test, removed with everything in it at the
// end of the scope. Tests of any area may use it:
//
//   #include "../support/tempdir.h"
//   zelk::test::TempDir dir("zelk-mail");
//   WriteFile(dir / "a.txt", "...");   // dir.path() is the folder, dir.string() its text
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::test {

class TempDir {
 public:
  // The folder's name is `prefix` and a unique ending, so that a leftover tells which area left it.
  explicit TempDir(std::string_view prefix = "zelk-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& string() const { return path_.native(); }  // no "/" at the end
  std::string operator/(std::string_view name) const { return string() + "/" + std::string(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace zelk::test
