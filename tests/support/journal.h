// The lines of the journal files in a folder, as the services wrote them there. Tests of any area
// may use it (link zelk_codepage, which zelk_common brings):
//
//   #include "../support/journal.h"
//   const auto lines = zelk::test::JournalLines(dir / "journal");
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/codepage/codepage.h"

namespace zelk::test {

// The lines of every file of the folder (files in name order) as UTF-8, each without its time
// stamp "[hh:mm:ss.zzz] "; none when the folder is missing.
inline std::vector<std::string> JournalLines(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text = cp::Cp1251ToUtf8(std::string(std::istreambuf_iterator<char>(in), {}));
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.size() >= 15 && line[0] == '[' && line[13] == ']') line = line.substr(15);
      lines.push_back(line);
      pos = end + 2;
    }
  }
  return lines;
}

}  // namespace zelk::test
