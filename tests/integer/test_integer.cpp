// The integer conversion of texts: what converts, to what, under each syntax.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/number/integer.h"

namespace zelk {
namespace {

// One conversion to check: a text and the value it must give, where std::nullopt means the text
// must be refused.
struct Case {
  std::string text;
  // Held as std::int64_t so that every std::int32_t result, INT32_MIN included, can be written as
  // an expectation; it is compared against the narrower result only after the presence check.
  std::optional<std::int64_t> expected;
};

// Only the blanks differ from the default syntax, so the sign rules stay as the default test shows
// them: a plus or a minus.
constexpr IntegerSyntax kLeading{Blanks::Leading};
constexpr IntegerSyntax kAround{Blanks::Around};
constexpr IntegerSyntax kMinusOnly{Blanks::None, Signs::MinusOnly};
// No blanks and no sign at all, so even "-0" is refused.
constexpr IntegerSyntax kDigitsOnly{Blanks::None, Signs::None};
// The third field is the base. Hex digits are taken without any "0x" prefix, and no sign is
// allowed.
constexpr IntegerSyntax kHex{Blanks::None, Signs::None, 16};

// Converts each text as std::int32_t under the given syntax. It checks presence before value, so
// an empty result is never dereferenced. The ASSERT returns from this function, so the first
// presence mismatch skips the remaining cases.
void ExpectInt32(const IntegerSyntax& syntax, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The checks below do not name the text, so the trace puts it into every failure message.
    SCOPED_TRACE("text \"" + c.text + "\"");
    const std::optional<std::int32_t> got = TryParseInteger<std::int32_t>(c.text, syntax);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// The empty braces give the default syntax. For example, "2147483648" is INT32_MAX + 1 and is
// refused. The two-byte text "1\0" is refused too, so the whole length of the string is read, not
// just the part before the NUL.
TEST(Integer, DefaultSyntaxIsASignAndDecimalDigitsOfThirtyTwoBits) {
  ExpectInt32({}, {
                      {"0", 0},
                      {"42", 42},
                      {"007", 7},
                      {"+5", 5},
                      {"-5", -5},
                      {"-0", 0},
                      {"2147483647", INT32_MAX},
                      {"-2147483648", INT32_MIN},
                      {"+0002147483647", INT32_MAX},
                      {"2147483648", std::nullopt},
                      {"-2147483649", std::nullopt},
                      {"99999999999999999999999", std::nullopt},
                      {"", std::nullopt},
                      {"+", std::nullopt},
                      {"-", std::nullopt},
                      {"+-5", std::nullopt},
                      {"--5", std::nullopt},
                      {"5-", std::nullopt},
                      {" 5", std::nullopt},
                      {"5 ", std::nullopt},
                      {"1 2", std::nullopt},
                      {"12a", std::nullopt},
                      {"abc", std::nullopt},
                      {"1.0", std::nullopt},
                      {"1e3", std::nullopt},
                      {"0x1F", std::nullopt},
                      {"$1F", std::nullopt},
                      {std::string("1\0", 2), std::nullopt},
                  });
}

// Leading blanks may come only before the sign, so " + 12" fails at the blank between the sign and
// the digits. A text of blanks alone is refused under either syntax.
TEST(Integer, BlanksAreTakenOnlyWhereTheSyntaxAllowsThem) {
  ExpectInt32(kLeading, {
                            {"  12", 12},
                            {"\t\r\n-3", -3},
                            {"12 ", std::nullopt},
                            {" + 12", std::nullopt},
                            {"   ", std::nullopt},
                            {"", std::nullopt},
                        });
  ExpectInt32(kAround, {
                           {" 12 ", 12},
                           {"\t-3\r\n", -3},
                           {"1 2", std::nullopt},
                           {" \r\n", std::nullopt},
                       });
}

TEST(Integer, SignsAreTakenOnlyWhereTheSyntaxAllowsThem) {
  // A missing sign still converts under kMinusOnly; only the plus is refused.
  ExpectInt32(kMinusOnly, {{"-7", -7}, {"+7", std::nullopt}, {"7", 7}});
  ExpectInt32(kDigitsOnly,
              {{"7", 7}, {"-7", std::nullopt}, {"+7", std::nullopt}, {"-0", std::nullopt}});
}

TEST(Integer, OtherBasesTakeTheirDigitsInEitherCase) {
  // "80000000" is 2147483648, one past INT32_MAX, so it is refused in base 16 just as in base 10.
  ExpectInt32(kHex, {{"1f", 31},
                     {"1F", 31},
                     {"7FFFFFFF", INT32_MAX},
                     {"80000000", std::nullopt},
                     {"0x1F", std::nullopt},
                     {"g", std::nullopt}});
  // The same hex digits fit when the target is unsigned.
  EXPECT_EQ(TryParseInteger<std::uint32_t>("FFFFFFFF", kHex), UINT32_MAX);
  // A base of 37 refuses even plain decimal digits, so the whole call fails rather than falling
  // back to base 10.
  EXPECT_EQ(TryParseInteger<std::int32_t>("12", {Blanks::None, Signs::PlusMinus, 37}),
            std::nullopt);
}

// Each bound is checked at the exact limit and one past it, for signed and unsigned widths from 8
// to 64 bits.
TEST(Integer, TheTargetTypeSetsTheLimits) {
  EXPECT_EQ(TryParseInteger<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(TryParseInteger<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(TryParseInteger<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(TryParseInteger<std::int64_t>("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(TryParseInteger<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(TryParseInteger<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(TryParseInteger<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(TryParseInteger<std::uint32_t>("4294967296"), std::nullopt);
  // Unsigned targets: a minus converts zero alone, nothing wraps around.
  EXPECT_EQ(TryParseInteger<std::uint32_t>("-0"), 0u);
  EXPECT_EQ(TryParseInteger<std::uint32_t>("-1"), std::nullopt);
  // Wider than 63 bits: the range of std::int64_t.
  EXPECT_EQ(TryParseInteger<std::uint64_t>("9223372036854775807"), std::uint64_t{INT64_MAX});
  EXPECT_EQ(TryParseInteger<std::uint64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(TryParseInteger<std::int8_t>("-128"), std::int8_t{-128});
  EXPECT_EQ(TryParseInteger<std::int8_t>("128"), std::nullopt);
}

// ParseInteger throws EConvertError where TryParseInteger would return nothing. The message quotes
// the text exactly as given, blanks included.
TEST(Integer, TheThrowingFormRaisesTheLegacyMessageWithTheWholeText) {
  EXPECT_EQ(ParseInteger<std::int32_t>(" 12", kLeading), 12);
  // Each literal is copied into a std::string, so the message comparison works on whole strings.
  for (const std::string text : {"", " 12 ", "12x", "2147483648"}) {
    try {
      (void)ParseInteger<std::int32_t>(text, kLeading);
      ADD_FAILURE() << "no error for \"" << text << "\"";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value");
    }
  }
  // Quotes inside the text are put in unchanged, with no escaping.
  EXPECT_EQ(NotAnInteger("a'b"), "'a'b' is not a valid integer value");
}

}  // namespace
}  // namespace zelk
