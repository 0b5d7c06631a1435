// The knobs of the test service (tests/service/testsvc), for a service that StartService starts:
// it passes on none of its caller's environment, so the test service also reads them from the file
// testsvc.env beside the registry file, or, for a copy of the program installed as a second
// service, from the file beside that copy named as it with ".env". Tests of any area may use it:
//
//   #include "../support/testsvc.h"
//   zelk::test::WriteTestServiceKnobs(dir, {{"TESTSVC_NAME", "DravexService"}});
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zelk::test {

// Replaces FOLDER/testsvc.env (FOLDER holds the registry file) with one NAME=value line each.
inline void WriteTestServiceKnobs(const std::filesystem::path& folder,
                                  const std::map<std::string, std::string>& knobs) {
  std::ofstream out(folder / "testsvc.env", std::ios::trunc);
  for (const auto& [name, value] : knobs) out << name << '=' << value << '\n';
}

}  // namespace zelk::test
