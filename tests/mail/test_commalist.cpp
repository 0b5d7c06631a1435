/*
 * Checks SplitCommaList against a table of inputs: commas, blanks, control characters, quoting
 * with doubled quotes, unclosed quotes, Cyrillic text and an embedded zero byte. It then checks
 * that JoinCommaList quotes the items that splitting would break, so splitting a joined list gives
 * back the same items.
 */
#include <gtest/gtest.h>

#include "common/commalist.h"

using zelk::JoinCommaList;
using zelk::SplitCommaList;
using Items = std::vector<std::string>;

TEST(CommaList, Split) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    Items items;
  } cases[] = {
      {"", {}},
      {"   \t", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a b\tc\r\nd", {"a", "b", "c", "d"}},  // blanks and control characters separate too
      {"  a , b  ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a, ", {"a"}},
      {",a", {"", "a"}},
      {R"("/srv/My Files/x.zip",y)", {"/srv/My Files/x.zip", "y"}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {R"("a,b" c)", {"a,b", "c"}},
      {"\"line\r\nbreak\"", {"line\r\nbreak"}},  // quotes keep control characters
      {R"("")", {""}},
      {R"("a"b)", {"a", "b"}},
      {R"("open end)", {"open end"}},  // an unclosed quote runs to the end, nothing is lost
      {"почта@пример.рф,Отчёт.zip", {"почта@пример.рф", "Отчёт.zip"}},
      {"a\0b c"s, {"a"}},  // the text ends at a zero byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommaList(c.text), c.items) << '[' << c.text << ']';
  }
}

TEST(CommaList, JoinQuotesWhatSplitWouldBreak) {
  EXPECT_EQ(JoinCommaList({}), "");
  // The items with a blank, a quote, a comma or nothing at all are quoted, and the plain ones are
  // not, including Cyrillic text.
  EXPECT_EQ(JoinCommaList({"a", "b c", "", R"(q"t)", "x,y", "Отчёт.zip"}),
            R"(a,"b c","","q""t","x,y",Отчёт.zip)");

  // Tab, CRLF, an already quoted item and a lone comma must survive a join followed by a split.
  const Items items{"plain", "with blank", "", "tab\there", "line\r\nbreak", R"("quoted")", ","};
  EXPECT_EQ(SplitCommaList(JoinCommaList(items)), items);
}
