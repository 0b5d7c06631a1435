// Integer conversion of texts: every text that the programs read as an integer goes through here,
// so that one set of rules decides what is a number. The rules are those of the conversion that
// the legacy programs relied on (StrToInt), narrowed where a caller needs less:
//
// - The text is one optional sign followed by at least one digit of the base, and nothing else.
//   Leading zeros are fine ("007" is 7, "-0" is 0). Only one sign: "+-5" and "--5" are no integers.
// - Which signs are taken is the caller's choice (Signs): both (the default), only the minus (a
//   "+5" that a peer never writes stays an error), or none (counts, ports, descriptors: digits
//   only).
// - Blanks (space, tab, CR, LF) are taken only where Blanks allows them: not at all (the default),
//   in front only (the legacy conversion skips leading blanks, trailing ones are an error), or on
//   both sides (answers of peers that end in a line break). A text of blanks alone is no integer.
// - The value must fit the target type exactly: no wrap-around, no saturation. For a 32-bit signed
//   target "2147483647" and "-2147483648" convert, "2147483648" and "-2147483649" do not. Targets
//   wider than 63 bits are limited to the range of std::int64_t.
// - The base is 10 unless the caller asks for another (2 to 16; letters in either case). No prefix
//   such as "0x" or "$" is recognised: a caller that takes hexadecimal text strips its own prefix.
//
// TryParseInteger yields nothing for a text that is no integer; ParseInteger raises EConvertError
// with the legacy message "'<text>' is not a valid integer value" (NotAnInteger gives that text for
// callers that raise errors of their own type).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelk {

enum class Blanks { None, Leading, Around };
enum class Signs { PlusMinus, MinusOnly, None };

struct IntegerSyntax {
  Blanks blanks = Blanks::None;
  Signs signs = Signs::PlusMinus;
  int base = 10;
};

// A text that does not convert.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "'<text>' is not a valid integer value".
std::string NotAnInteger(std::string_view text);

namespace detail {
// The conversion itself, for a target whose range is [min, max].
std::optional<std::int64_t> ParseIntegerIn(std::string_view text, IntegerSyntax syntax,
                                           std::int64_t min, std::int64_t max);
}  // namespace detail

template <std::integral T>
requires(!std::is_same_v<T, bool>)
    [[nodiscard]] std::optional<T> TryParseInteger(std::string_view text,
                                                   IntegerSyntax syntax = {}) {
  constexpr auto kMax = std::numeric_limits<T>::max();
  constexpr std::int64_t max =
      static_cast<std::uint64_t>(kMax) > static_cast<std::uint64_t>(INT64_MAX)
          ? INT64_MAX
          : static_cast<std::int64_t>(kMax);
  constexpr std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  const auto value = detail::ParseIntegerIn(text, syntax, min, max);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

template <std::integral T>
requires(!std::is_same_v<T, bool>) [[nodiscard]] T
    ParseInteger(std::string_view text, IntegerSyntax syntax = {}) {
  if (auto value = TryParseInteger<T>(text, syntax)) return *value;
  throw EConvertError(NotAnInteger(text));
}

}  // namespace zelk
