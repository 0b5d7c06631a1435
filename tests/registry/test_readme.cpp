// The README's settings commands, pasted into a shell as a reader would: every zelk-reg line of its
// command blocks runs against a hive of the test's own and succeeds.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// The lines of each indented command block that are safe to run here: zelk-reg commands (bare or
// as build/bin/zelk-reg) and the shell variables they use (k='...'). Everything else in a block
// (starting services, making folders, pointing ZELK_REGISTRY elsewhere) is left out.
std::vector<std::vector<std::string>> SettingsCommandBlocks(const std::string& readme) {
  static const std::regex kCommand(R"(^(build/bin/)?zelk-reg\s.*)");
  static const std::regex kVariable(R"(^[A-Za-z_][A-Za-z0-9_]*='[^']*'$)");
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> block;
  bool in_block = false;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    const bool code = line.rfind("    ", 0) == 0;
    if (code) {
      const std::string text = line.substr(4);
      in_block = true;
      if (std::regex_match(text, kCommand) || std::regex_match(text, kVariable))
        block.push_back(text);
    } else if (in_block && !line.empty()) {
      in_block = false;
      bool has_command = false;
      for (const std::string& l : block) has_command |= std::regex_match(l, kCommand);
      if (has_command) blocks.push_back(block);
      block.clear();
    }
  }
  return blocks;
}

TEST(Readme, SettingsCommandsRunAsWritten) {
  const std::string readme = ReadFile(std::string(ZELK_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  const auto blocks = SettingsCommandBlocks(readme);
  std::size_t commands = 0;
  for (const auto& b : blocks)
    for (const std::string& l : b) commands += l.find("zelk-reg") != std::string::npos;
  // The settings examples and the block that runs a service by hand.
  ASSERT_GE(blocks.size(), 2u);
  ASSERT_GE(commands, 8u);

  // A folder that looks like the source tree to the commands: build/bin is the built programs.
  TempDir dir("zelk-readme");
  fs::create_directories(dir.path() / "build");
  fs::create_directory_symlink(ZELK_BIN_DIR, dir.path() / "build/bin");
  const std::string hive = dir / "HKLM.reg";
  int n = 0;
  for (const auto& block : blocks) {
    std::string script = "set -eu\n";
    for (const std::string& l : block) script += l + "\n";
    SCOPED_TRACE(script);
    const std::string name = "block" + std::to_string(n++);
    WriteFile(dir / (name + ".sh"), script);
    const std::string shell = "cd '" + dir.string() + "' && PATH='" + ZELK_BIN_DIR +
                              "':\"$PATH\" ZELK_REGISTRY='" + hive + "' bash " + name + ".sh >" +
                              name + ".out 2>" + name + ".err";
    const int status = std::system(shell.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / (name + ".err"));
    EXPECT_EQ(ReadFile(dir / (name + ".err")), "");
  }

  // What the examples wrote is where they say: under HKLM\SOFTWARE\Zelk\DBServer.
  Registry r(Access::Read, hive);
  ASSERT_TRUE(r.OpenKey("SOFTWARE\\Zelk\\DBServer", false));
  EXPECT_FALSE(r.GetValueNames().empty());
  ASSERT_TRUE(r.OpenKey("", false));
  EXPECT_EQ(r.GetKeyNames(), (std::vector<std::string>{"SOFTWARE"}));
}

}  // namespace
}  // namespace zelk::reg
