/*
 * Writes single registry values into a hive file, and reads a journal file back as the texts of
 * its lines. The journal's bytes are split at CR LF, and each line is converted from code page
 * 1251 to UTF-8. Each line must then start with its time stamp, which is cut off. Any line that
 * breaks this form is reported as a test failure rather than returned.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/codepage/codepage.h"
#include "platform/registry/registry.h"

namespace zelk::dravex_test {

namespace fs = std::filesystem;

void SetInteger(const std::string& hive, const std::string& key, const std::string& name,
                std::int32_t value) {
  reg::Registry registry(reg::Access::ReadWrite, hive);
  // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on after
  // the failure.
  ASSERT_TRUE(registry.OpenKey(key, true)) << key;
  registry.WriteInteger(name, value);
}

void SetString(const std::string& hive, const std::string& key, const std::string& name,
               const std::string& value) {
  reg::Registry registry(reg::Access::ReadWrite, hive);
  ASSERT_TRUE(registry.OpenKey(key, true)) << key;
  registry.WriteString(name, value);
}

std::vector<std::string> JournalTexts(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // "[hh:mm:ss.zzz] " is 15 characters long, the count that substr(15) cuts below.
  static const std::regex stamp(R"(^\[\d\d:[0-5]\d:[0-5]\d\.\d\d\d\] )");
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A last line without CR LF fails the test and stops the reading, so the texts before it are
    // still returned.
    const std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "journal line without CR LF in " << file << ": " << bytes.substr(pos);
      break;
    }
    const std::string line = cp::Cp1251ToUtf8(bytes.substr(pos, end - pos));
    if (!std::regex_search(line, stamp)) {
      ADD_FAILURE() << "journal line without its time in " << file << ": " << line;
    } else {
      texts.push_back(line.substr(15));
    }
    pos = end + 2;
  }
  return texts;
}

}  // namespace zelk::dravex_test
