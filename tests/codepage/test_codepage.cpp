/*
 * Checks the conversion between UTF-8 and Windows-1251: each single byte round-trips, known
 * letters map both ways, characters outside the code page throw or are replaced according to the
 * Unmappable mode, and malformed UTF-8 throws.
 */
#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"

using namespace zelk::cp;

TEST(Codepage, EveryByteRoundTripsExceptTheUnassignedOne) {
  for (int b = 0; b < 256; ++b) {
    // 0x98 is skipped because it is the one byte with no assigned character, so it cannot
    // round-trip.
    if (b == 0x98) continue;
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one) << "byte " << b;
  }
}

TEST(Codepage, KnownLetters) {
  struct Case {
    const char* utf8;
    std::string cp1251;
  } cases[] = {
      {"Д", "\xC4"}, {"Ф", "\xD4"}, {"Ю", "\xDE"}, {"ё", "\xB8"},  {"Ё", "\xA8"},
      {"№", "\xB9"}, {"€", "\x88"}, {"я", "\xFF"}, {"abc", "abc"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251) << c.utf8;
    EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8) << c.utf8;
  }
}

TEST(Codepage, UnmappableCharacters) {
  EXPECT_THROW(Utf8ToCp1251("a\xE4\xB8\xAD"), CodepageError);  // U+4E2D
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xADz", Unmappable::CharReference), "a&#20013;z");
  EXPECT_EQ(Utf8ToCp1251("\xF0\x9F\x98\x80", Unmappable::Question), "?");
}

TEST(Codepage, InvalidUtf8IsRefused) {
  // Malformed input throws even in Question mode, so replacement covers only well-formed
  // characters that the code page lacks.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "\xE2\x82"})
    EXPECT_THROW(Utf8ToCp1251(bad, Unmappable::Question), CodepageError) << bad;
}
