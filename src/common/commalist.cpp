/*
 * Splits and joins comma lists in which double quotes guard items holding blanks, commas or
 * quotes. JoinCommaList quotes just the items SplitCommaList would otherwise break apart.
 */
#include "common/commalist.h"

namespace zelk {

namespace {

constexpr char kDelimiter = ',';
constexpr char kQuote = '"';

bool IsSeparatorBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Zero is left out because SplitCommaList cuts the text at the first zero byte.
  return u >= 1 && u <= ' ';
}

// Reads a quoted item starting at the opening quote; leaves pos after the closing quote.
std::string ExtractQuoted(std::string_view text, std::size_t& pos) {
  std::string item;
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == kQuote) {
      // A doubled quote inside the item stands for one quote: "a""b" yields a"b.
      if (pos + 1 < text.size() && text[pos + 1] == kQuote) {
        item += kQuote;
        pos += 2;
        continue;
      }
      ++pos;
      return item;
    }
    item += c;
    ++pos;
  }
  // An item whose quote never closes runs to the end of the text.
  return item;
}

bool NeedsQuotes(const std::string& item) {
  if (item.empty()) {
    return true;
  }
  for (char c : item) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == kQuote || c == kDelimiter) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitCommaList(std::string_view Text) {
  if (const auto nul = Text.find('\0'); nul != std::string_view::npos) {
    Text = Text.substr(0, nul);
  }
  std::vector<std::string> items;
  std::size_t pos = 0;
  const std::size_t n = Text.size();
  auto skipBlanks = [&] {
    while (pos < n && IsSeparatorBlank(Text[pos])) {
      ++pos;
    }
  };
  skipBlanks();
  while (pos < n) {
    if (Text[pos] == kQuote) {
      items.push_back(ExtractQuoted(Text, pos));
    } else {
      const std::size_t begin = pos;
      // An unquoted item ends at the first blank, control character or comma, so a b gives two
      // items.
      while (pos<n&& static_cast<unsigned char>(Text[pos])> ' ' && Text[pos] != kDelimiter) {
        ++pos;
      }
      items.emplace_back(Text.substr(begin, pos - begin));
    }
    skipBlanks();
    if (pos < n && Text[pos] == kDelimiter) {
      // Only a comma that is the text's very last byte adds the trailing empty item; "a,,b" gets
      // its empty middle item from the zero-length scan above.
      if (pos + 1 == n) {
        items.emplace_back();
      }
      ++pos;
      skipBlanks();
    }
  }
  return items;
}

std::string JoinCommaList(const std::vector<std::string>& Items) {
  std::string text;
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) {
      text += kDelimiter;
    }
    const std::string& item = Items[i];
    if (!NeedsQuotes(item)) {
      text += item;
      continue;
    }
    text += kQuote;
    for (char c : item) {
      // Doubling each quote lets SplitCommaList restore it: a"b is written as "a""b".
      if (c == kQuote) {
        text += kQuote;
      }
      text += c;
    }
    text += kQuote;
  }
  return text;
}

}  // namespace zelk
