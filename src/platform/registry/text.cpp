/*
 * Converts between the UTF-8 text the program uses and the UTF-16LE bytes in which string values
 * are kept, and folds names to lower case so they can be compared. Both conversions walk the input
 * one code point at a time through cp::DecodeUtf8 and write through AppendUnit or cp::AppendUtf8.
 * FoldCase maps each decoded code point through ToLower, and SameName compares the folded forms
 * only when the raw bytes differ.
 */
#include "platform/registry/text.h"

#include <cstdint>

#include "base/codepage/utf8.h"
#include "platform/registry/errors.h"

namespace zelk::reg::detail {
namespace {

using cp::AppendUtf8;
using cp::DecodeUtf8;

// Low byte first (little-endian), so unit 0x00E9 becomes the bytes E9 00.
void AppendUnit(std::string& out, std::uint16_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>(u >> 8);
}

bool InRange(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}

// Simple lower-case mapping of the scripts that names in this system can be written in.
char32_t ToLower(char32_t c) {
  if (InRange(c, 'A', 'Z')) return c + 0x20;
  // No code point below 0xC0 other than 'A'..'Z' has a mapping here, so the range tests below are
  // skipped for it.
  if (c < 0xC0) return c;
  // Latin-1 and Latin Extended-A.
  if (InRange(c, 0xC0, 0xDE) && c != 0xD7) return c + 0x20;
  if (InRange(c, 0x100, 0x12F) || InRange(c, 0x132, 0x137) || InRange(c, 0x14A, 0x177))
    return c % 2 == 0 ? c + 1 : c;
  // Here the upper case sits on the odd code point instead: 0x139 becomes 0x13A.
  if (InRange(c, 0x139, 0x148) || InRange(c, 0x179, 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  // Greek.
  if (InRange(c, 0x391, 0x3AB) && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (InRange(c, 0x388, 0x38A)) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  // Cyrillic.
  if (InRange(c, 0x400, 0x40F)) return c + 0x50;
  if (InRange(c, 0x410, 0x42F)) return c + 0x20;
  if (InRange(c, 0x460, 0x481) || InRange(c, 0x48A, 0x4BF) || InRange(c, 0x4D0, 0x52F))
    return c % 2 == 0 ? c + 1 : c;
  // 0x4C0 maps outside the odd/even pattern of the range that follows it.
  if (c == 0x4C0) return 0x4CF;
  if (InRange(c, 0x4C1, 0x4CE)) return c % 2 == 1 ? c + 1 : c;
  return c;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  char32_t c = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks bytes that do not decode, which ends the check at once.
    const std::size_t len = DecodeUtf8(text, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  // Each UTF-8 byte yields at most two output bytes (one ASCII byte gives two, a four-byte
  // sequence gives a four-byte surrogate pair), so one reservation is enough.
  out.reserve(utf8.size() * 2);
  char32_t c = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t len = DecodeUtf8(utf8, i, c);
    if (len == 0) throw RegistryError("text is not valid UTF-8");
    i += len;
    if (c < 0x10000) {
      AppendUnit(out, static_cast<std::uint16_t>(c));
    } else {
      // Example: U+1F600 leaves 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
      // unit 0xDC00 + 0x200 = 0xDE00.
      c -= 0x10000;
      AppendUnit(out, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      AppendUnit(out, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The integer division drops an odd last byte.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                      (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint16_t u = unit(k);
    // A high surrogate joins only with a directly following low one: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint16_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A lone surrogate (a high one at the end, or a low one without a high before it) becomes
    // U+FFFD.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

std::string FoldCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  char32_t c = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = DecodeUtf8(name, i, c);
    if (len == 0) {
      // An undecodable byte is copied unchanged and scanning resumes at the next byte, so such
      // names still compare byte for byte.
      out += name[i++];
      continue;
    }
    AppendUtf8(out, ToLower(c));
    i += len;
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  // Identical bytes match without the cost of folding both names.
  if (a.size() == b.size() && a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

}  // namespace zelk::reg::detail
