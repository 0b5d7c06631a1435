// The character rules of the XML data-file reader's units: ASCII letter case (names are compared
// without regard to it) and layout blanks.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::xmlparts {

inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// A text of nothing but layout.
inline bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace zelk::xmlparts
