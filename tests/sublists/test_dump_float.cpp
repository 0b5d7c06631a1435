// How the dump lines of the client records write floating-point numbers.
#include <gtest/gtest.h>

#include <clocale>

#include "import/uClientRecords.h"

namespace zelk {
namespace {

TEST(DumpFloat, GeneralFormatWithFifteenDigits) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.3"},  // 15 significant digits hide the binary rest
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-2.5e-7, "-2.5E-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpFloat(c.value), c.text) << c.text;
}

TEST(DumpFloat, UsesTheDecimalSeparatorOfTheProcessLocale) {
  // Only the C locale is sure to exist here; a locale with a decimal comma is tried when present.
  for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "ru_RU.utf8", "de_DE.utf8"}) {
    if (!std::setlocale(LC_NUMERIC, name)) continue;
    EXPECT_EQ(DumpFloat(12.5), "12,5");
    std::setlocale(LC_NUMERIC, "C");
    return;
  }
  EXPECT_EQ(DumpFloat(12.5), "12.5");
}

}  // namespace
}  // namespace zelk
