#include "base/number/integer.h"

namespace zelk {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of c as a digit of base, -1 when it is none.
int DigitOf(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}

}  // namespace

std::string NotAnInteger(std::string_view text) {
  std::string message;
  message.reserve(text.size() + 32);
  message += '\'';
  message += text;
  message += "' is not a valid integer value";
  return message;
}

namespace detail {

std::optional<std::int64_t> ParseIntegerIn(std::string_view text, IntegerSyntax syntax,
                                           std::int64_t min, std::int64_t max) {
  if (syntax.base < 2 || syntax.base > 16 || min > 0 || max < 0) return std::nullopt;
  std::size_t i = 0;
  std::size_t end = text.size();
  if (syntax.blanks != Blanks::None) {
    while (i < end && IsBlank(text[i])) ++i;
  }
  if (syntax.blanks == Blanks::Around) {
    while (end > i && IsBlank(text[end - 1])) --end;
  }
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    const bool taken = negative ? syntax.signs != Signs::None : syntax.signs == Signs::PlusMinus;
    if (!taken) return std::nullopt;
    ++i;
  }
  if (i == end) return std::nullopt;

  // The magnitude is gathered unsigned against the limit of its side, so that the most negative
  // value converts and nothing can overflow on the way.
  std::uint64_t limit = static_cast<std::uint64_t>(max);
  if (negative) limit = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
  const auto base = static_cast<std::uint64_t>(syntax.base);
  std::uint64_t magnitude = 0;
  for (; i < end; ++i) {
    const int digit = DigitOf(text[i], syntax.base);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    if (d > limit || magnitude > (limit - d) / base) return std::nullopt;
    magnitude = magnitude * base + d;
  }
  if (!negative || magnitude == 0) return static_cast<std::int64_t>(magnitude);
  return -static_cast<std::int64_t>(magnitude - 1) - 1;
}

}  // namespace detail
}  // namespace zelk
