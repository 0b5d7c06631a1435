// Shared helpers of the export service's tests: a private folder per test, the registry values the
// service reads, the journal's lines, and running programs (../support/process.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/tempdir.h"

namespace zelk::dravex_test {

using ::zelk::test::TempDir;

// Writes one value into the hive file, creating its key.
void SetInteger(const std::string& hive, const std::string& key, const std::string& name,
                std::int32_t value);
void SetString(const std::string& hive, const std::string& key, const std::string& name,
               const std::string& value);

// The texts of a journal file, in UTF-8, each line checked for the form
// "[hh:mm:ss.zzz] text" + CR LF (a line that does not have it fails the test).
std::vector<std::string> JournalTexts(const std::string& file);

using ::zelk::test::ProgramResult;
using ::zelk::test::RunProgram;

// Polls `condition` until it holds or `timeout` passes: the services' runs take their time.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return ::zelk::test::WaitUntil(condition, timeout);
}

}  // namespace zelk::dravex_test
