// One-line rendering of outside text for the journals and the event log.
#pragma once

#include <string>
#include <string_view>

namespace zelk::cp {

// Text with every control character (the bytes 0x00 to 0x1F and 0x7F) written visibly: "\n",
// "\r" and "\t" for line feed, carriage return and tab, "\xHH" (two lower-case hex digits) for the
// others. A journal line built from it is one line whatever its caller quoted: a file name or a
// server's answer holding a line break cannot forge a line of its own. Every other byte, a
// backslash included, stays as it is, so lines without control characters keep their form.
inline std::string VisibleControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace zelk::cp
