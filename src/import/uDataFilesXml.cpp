// The values of the XML data files: numbers in the reader's format, texts narrowed to what
// Windows-1251 carries, and the reads of the records.
#include "import/uDataFilesXml.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"

namespace zelk {
namespace {

// ---------------------------------------------------------------------------------------------
// Numbers

std::string Quote(std::string_view text) {
  // Wraps the text in single quotes for error messages, so abc becomes 'abc'. Two extra bytes are
  // reserved for the quotes.
  std::string s;
  s.reserve(text.size() + 2);
  s += '\'';
  s += text;
  s += '\'';
  return s;
}

// Only the ASCII digits count, and no locale is consulted, as the reader's number rules require.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------------------------------------
// Decoded texts

// Whether Windows-1251 carries the UTF-8 character (a "?" itself never reaches here).
bool FitsCp1251(std::string_view ch) {
  // A conversion error counts as not fitting, so the caller writes '?' for that character.
  try {
    return cp::Utf8ToCp1251(ch, cp::Unmappable::Question) != "?";
  } catch (const cp::CodepageError&) {
    return false;
  }
}

// Gives the length of a UTF-8 sequence from its lead byte: 110xxxxx means two bytes, 1110xxxx
// three and 11110xxx four. Continuation bytes (10xxxxxx) and bytes from 0xF8 up fall through to
// the last line.
std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray byte: narrowed to "?" below
}

// ---------------------------------------------------------------------------------------------
// Reads

[[noreturn]] void ThrowMissing(const char* what, XmlNode element, std::string_view name) {
  // The message names what is missing and where it was looked for, for example: Value "Price" not
  // found in element "Rec".
  std::string message(what);
  message += " \"";
  message += name;
  message += "\" not found in element \"";
  message += element.Name();
  message += '"';
  throw XmlError(message);
}

// Looks among attributes and child elements alike, without regard to letter case. A missing value
// raises instead of passing an empty node on.
XmlNode RequireNode(XmlNode element, std::string_view name) {
  XmlNode node = element.FindNode(name);
  if (!node) ThrowMissing("Value", element, name);
  return node;
}

// Looks only at attributes, so a child element of that name does not satisfy it.
XmlNode RequireAttribute(XmlNode element, std::string_view name) {
  XmlNode node = element.FindAttribute(name);
  if (!node) ThrowMissing("Attribute", element, name);
  return node;
}

std::int32_t NodeInt(XmlNode node) {
  return XmlStrToInt(node.ValueView());
}

double NodeFloat(XmlNode node) {
  return XmlStrToFloat(node.ValueView());
}

// An absent node and a value that does not convert both give def; only the strict forms raise.
std::int32_t NodeIntOr(XmlNode node, std::int32_t def) {
  if (!node) return def;
  return TryXmlStrToInt(node.ValueView()).value_or(def);
}

double NodeFloatOr(XmlNode node, double def) {
  if (!node) return def;
  return TryXmlStrToFloat(node.ValueView()).value_or(def);
}

std::string NodeDecoded(XmlNode node) {
  return DecodeXmlText(node.ValueView());
}

}  // namespace

// =============================================================================================
// Conversions

std::optional<std::int32_t> TryXmlStrToInt(std::string_view text) {
  // Uses the shared integer syntax (optional sign, decimal digits, 32-bit range) and gives nullopt
  // for anything else.
  return TryParseInteger<std::int32_t>(text);
}

std::int32_t XmlStrToInt(std::string_view text) {
  if (auto v = TryXmlStrToInt(text)) return *v;
  throw XmlError(NotAnInteger(text));
}

std::optional<double> TryXmlStrToFloat(std::string_view text) {
  // Checked here, in the reader's format, then handed to from_chars in its own ('.') format.
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  // The sign is taken off here and applied at the end, because std::from_chars does not accept a
  // leading '+'.
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Marks where the unsigned number starts; the buffer below is cut from this point.
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  for (; i < n && IsDigit(text[i]); ++i) ++digits;
  if (i < n && text[i] == kXmlNumberFormat.decimal_separator) {
    ++i;
    for (; i < n && IsDigit(text[i]); ++i) ++digits;
  }
  // At least one digit is needed on either side of the comma. An empty text or a lone ',' fails,
  // while ',5' and '5,' pass this check.
  if (digits == 0) return std::nullopt;
  // An exponent needs at least one digit after its optional sign, so '1e' and '1e+' fail.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    for (; i < n && IsDigit(text[i]); ++i) ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over, such as a blank or the '!' thousands separator, fails the whole text.
  if (i != n) return std::nullopt;

  std::string buffer(text.substr(mantissa));  // short numbers stay in the small-string buffer
  // The reader's comma becomes '.' for from_chars. For example, '-1,5e3' leaves the buffer
  // '1.5e3', which parses to 1500 and is returned as -1500.
  for (char& c : buffer)
    if (c == kXmlNumberFormat.decimal_separator) c = '.';
  double value = 0;
  const auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::general);
  // A value out of range, such as '1e999', comes back with an error code and gives nullopt, not
  // infinity.
  if (ec != std::errc() || end != buffer.data() + buffer.size()) return std::nullopt;
  return negative ? -value : value;
}

double XmlStrToFloat(std::string_view text) {
  if (auto v = TryXmlStrToFloat(text)) return *v;
  throw XmlError(Quote(text) + " is not a valid floating point value");
}

std::string DecodeXmlText(std::string_view held) {
  // i stops at the first byte of 0x80 or above, and everything before it is copied unchanged.
  std::size_t i = 0;
  while (i < held.size() && static_cast<unsigned char>(held[i]) < 0x80) ++i;
  if (i == held.size()) return std::string(held);  // plain ASCII: nothing to narrow

  std::string out;
  out.reserve(held.size());
  out.append(held.substr(0, i));
  while (i < held.size()) {
    const auto lead = static_cast<unsigned char>(held[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length is capped at the bytes left, so a sequence cut off at the end of the text never
    // reads past it.
    const std::size_t len = std::min(Utf8Length(lead), held.size() - i);
    const std::string_view ch = held.substr(i, len);
    // The Russian alphabet (U+0410..U+044F) is the bulk of the texts and always fits.
    const auto second = len == 2 ? static_cast<unsigned char>(ch[1]) : 0;
    // second is 0 unless the length is 2, so this check only matches two-byte sequences. D0 90..BF
    // is U+0410..U+043F and D1 80..8F is U+0440..U+044F; every other character goes to the
    // code-page test.
    if ((lead == 0xD0 && second >= 0x90 && second <= 0xBF) ||
        (lead == 0xD1 && second >= 0x80 && second <= 0x8F))
      out += ch;
    else if (FitsCp1251(ch))
      out.append(ch.data(), ch.size());
    else
      out += '?';
    // Each input sequence yields either its own bytes or a single '?'.
    i += len;
  }
  return out;
}

// =============================================================================================
// Reads

std::int32_t ReadStrictInt(XmlNode element, std::string_view name) {
  return NodeInt(RequireNode(element, name));
}

double ReadStrictFloat(XmlNode element, std::string_view name) {
  return NodeFloat(RequireNode(element, name));
}

// Returned as held, with no narrowing; the Decoded form narrows.
std::string ReadStrictText(XmlNode element, std::string_view name) {
  return RequireNode(element, name).Value();
}

std::string ReadStrictTextDecoded(XmlNode element, std::string_view name) {
  return NodeDecoded(RequireNode(element, name));
}

std::int32_t ReadLenientInt(XmlNode element, std::string_view name, std::int32_t def) {
  return NodeIntOr(element.FindAttribute(name), def);
}

double ReadLenientFloat(XmlNode element, std::string_view name, double def) {
  return NodeFloatOr(element.FindAttribute(name), def);
}

std::string ReadLenientText(XmlNode element, std::string_view name, std::string_view def) {
  // For an absent attribute FindAttribute gives an empty node, whose value is empty, so an absent
  // attribute and an empty one both give def.
  std::string value = element.FindAttribute(name).Value();
  return value.empty() ? std::string(def) : value;
}

std::string ReadLenientTextDecoded(XmlNode element, std::string_view name, std::string_view def) {
  XmlNode attr = element.FindAttribute(name);
  // def also replaces a value that is empty after narrowing.
  std::string value = attr ? NodeDecoded(attr) : std::string();
  return value.empty() ? std::string(def) : value;
}

std::int32_t ReadLenientNodeInt(XmlNode element, std::string_view name, std::int32_t def) {
  return NodeIntOr(element.FindNode(name), def);
}

double ReadLenientNodeFloat(XmlNode element, std::string_view name, double def) {
  return NodeFloatOr(element.FindNode(name), def);
}

std::string ReadLenientNodeTextDecoded(XmlNode element, std::string_view name,
                                       std::string_view def) {
  XmlNode node = element.FindNode(name);
  // Unlike the attribute forms, a present node with an empty value gives the empty text, not def.
  return node ? NodeDecoded(node) : std::string(def);
}

std::int32_t ReadStrictAttrInt(XmlNode element, std::string_view name) {
  return NodeInt(RequireAttribute(element, name));
}

std::string ReadStrictAttrText(XmlNode element, std::string_view name) {
  return RequireAttribute(element, name).Value();
}

std::string ReadStrictAttrTextDecoded(XmlNode element, std::string_view name) {
  return NodeDecoded(RequireAttribute(element, name));
}

std::int32_t ReadAttrInt(XmlNode element, std::string_view name) {
  XmlNode attr = element.FindAttribute(name);
  // An absent attribute is converted as the empty text, so it raises through the same conversion
  // as an empty value.
  return attr ? NodeInt(attr) : XmlStrToInt("");
}

std::optional<std::string> ReadOptionalAttrText(XmlNode element, std::string_view name) {
  // Letter case counts here, unlike the other reads: an attribute whose name differs only in case
  // counts as absent.
  XmlNode attr = element.FindAttributeExact(name);
  if (!attr) return std::nullopt;
  return attr.Value();
}

std::optional<std::int32_t> ReadOptionalAttrInt(XmlNode element, std::string_view name) {
  XmlNode attr = element.FindAttributeExact(name);
  if (!attr) return std::nullopt;
  // A value that is present but not an integer raises; only absence gives nullopt.
  return NodeInt(attr);
}

std::int32_t ReadNodeInt(XmlNode node) {
  return NodeInt(node);
}

}  // namespace zelk
