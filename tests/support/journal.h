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

// A journal line and the time of day it was written, in milliseconds since midnight (-1 for a
// line without the stamp "[hh:mm:ss.zzz] ").
struct StampedLine {
  int ms = -1;
  std::string text;
};

// The lines of every file of the folder (files in name order) as UTF-8, each with its time stamp
// taken off; none when the folder is missing.
inline std::vector<StampedLine> StampedJournalLines(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  const auto digits = [](const std::string& line, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (line[i] < '0' || line[i] > '9') return -1;
      value = value * 10 + (line[i] - '0');
    }
    return value;
  };
  std::vector<StampedLine> lines;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text = cp::Cp1251ToUtf8(std::string(std::istreambuf_iterator<char>(in), {}));
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      StampedLine line{-1, text.substr(pos, end - pos)};
      if (line.text.size() >= 15 && line.text[0] == '[' && line.text[13] == ']') {
        const int h = digits(line.text, 1, 2), m = digits(line.text, 4, 2),
                  sec = digits(line.text, 7, 2), ms = digits(line.text, 10, 3);
        if (h >= 0 && m >= 0 && sec >= 0 && ms >= 0)
          line.ms = ((h * 60 + m) * 60 + sec) * 1000 + ms;
        line.text = line.text.substr(15);
      }
      lines.push_back(std::move(line));
      pos = end + 2;
    }
  }
  return lines;
}

// The lines of every file of the folder (files in name order) as UTF-8, each without its time
// stamp "[hh:mm:ss.zzz] "; none when the folder is missing.
inline std::vector<std::string> JournalLines(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  for (auto& line : StampedJournalLines(folder)) lines.push_back(std::move(line.text));
  return lines;
}

}  // namespace zelk::test
