// Setting an environment variable for the life of an object, the old value (or its absence) put
// back afterwards. Tests of any area may use it:
//
//   #include "../support/env.h"
//   zelk::test::ScopedEnv hive("ZELK_REGISTRY", dir / "HKLM.reg");
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>

namespace zelk::test {

// The value of an environment variable, or nullptr when it is unset or empty (a server the test
// script did not start).
inline const char* EnvValue(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = ::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace zelk::test
