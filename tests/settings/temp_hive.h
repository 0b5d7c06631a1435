// A registry hive of its own for one test: a fresh temp folder holding the hive file, named in
// ZELK_REGISTRY while the object lives, removed afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace zelk::test {

class TempHive {
 public:
  TempHive();
  ~TempHive();
  TempHive(const TempHive&) = delete;
  TempHive& operator=(const TempHive&) = delete;

  const std::string& dir() const { return dir_; }    // ends without "/"
  const std::string& path() const { return path_; }  // the hive file

  // A registry object on this hive with the key open (created when missing).
  std::unique_ptr<reg::Registry> Open(std::string_view key) const;

 private:
  std::string dir_;
  std::string path_;
  std::string old_env_;
  bool had_env_ = false;
};

}  // namespace zelk::test
