// Shared helpers of the registry tests: a private temp folder per test, file contents, and running
// zelk-reg against a hive of the test's own.
#pragma once

#include <string>
#include <vector>

#include "../support/tempdir.h"

namespace zelk::reg::test {

using ::zelk::test::TempDir;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

struct RunResult {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts build/bin/<program> with the arguments, ZELK_REGISTRY=hive in its environment, and
// returns its pid; its output goes to files named after output_stem.
int StartTool(const std::vector<std::string>& args, const std::string& hive,
              const std::string& output_stem);
RunResult WaitTool(int pid, const std::string& output_stem);
// zelk-reg with the arguments against the hive, run to its end; its output is kept in out_dir
// (default: the hive's folder).
RunResult ZelkReg(const std::vector<std::string>& args, const std::string& hive,
                  const std::string& out_dir = "");

}  // namespace zelk::reg::test
