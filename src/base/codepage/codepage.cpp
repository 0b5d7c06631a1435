/*
 * Converts text between UTF-8 and Windows-1251. Decode maps one byte to a code point: ASCII passes
 * through, 0xC0..0xFF form one contiguous Cyrillic run, and kHigh covers the rest. Encode inverts
 * the same rules, searching kHigh linearly. Utf8ToCp1251 walks the UTF-8 input with the utf8.h
 * helpers and raises CodepageError on bad input. Characters without a byte follow the Unmappable
 * mode. Cp1251ToUtf8 decodes every byte and appends its UTF-8 form.
 */
#include "base/codepage/codepage.h"

#include <array>
#include <cstdint>

#include "base/codepage/utf8.h"

namespace zelk::cp {
namespace {

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

char32_t Decode(unsigned char b) {
  if (b < 0x80) return b;
  // For example, 0xC0 gives U+0410 and 0xFF gives 0x0410 + 0x3F = U+044F.
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kHigh[b - 0x80];
}

// The reverse map, built once: code point -> byte, for the 128 upper bytes.
int Encode(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(0xC0 + (c - 0x0410));
  // The U+FFFD placeholder of 0x98 is never matched, so a real U+FFFD counts as unmappable.
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == c && c != 0xFFFD) return static_cast<int>(0x80 + i);
  return -1;
}

}  // namespace

std::string Utf8ToCp1251(std::string_view in, Unmappable mode) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {  // the common case: plain ASCII runs straight through
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // The lead length is checked first, so a sequence cut off by the end gets its own "truncated"
    // message rather than "invalid".
    const std::size_t len = Utf8LeadLength(b0);
    if (len == 0) throw CodepageError("invalid UTF-8 at byte " + std::to_string(i));
    if (i + len > n) throw CodepageError("truncated UTF-8 at byte " + std::to_string(i));
    char32_t c = 0;
    if (DecodeUtf8(in, i, c) == 0)
      throw CodepageError("invalid UTF-8 at byte " + std::to_string(i));
    i += len;
    const int byte = Encode(c);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      continue;
    }
    switch (mode) {
      case Unmappable::Fail:
        throw CodepageError("character U+" + std::to_string(static_cast<unsigned>(c)) +
                            " has no Windows-1251 form");
      case Unmappable::CharReference:
        // For example, U+4E2D becomes "&#20013;".
        out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
        break;
      case Unmappable::Question:
        out += '?';
        break;
    }
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  // Each byte yields one to three UTF-8 bytes; two covers the Cyrillic letters.
  out.reserve(in.size() * 2);
  for (char ch : in) AppendUtf8(out, Decode(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace zelk::cp
