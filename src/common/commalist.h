// The comma lists of the mail records (recipients, attachments, body lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Splits a comma list. Items are separated by commas and also by blanks and control characters
// (bytes 1 to 32); an item in double quotes is one item without its quotes, in which a doubled
// quote stands for one quote and blanks, commas and control characters are kept. A quoted item
// that is never closed runs to the end of the text. Blanks around items are dropped; two commas
// in a row, or a comma at the end, give an empty item. The text ends at a zero byte. Bytes above
// 127 (UTF-8 sequences) are ordinary item characters.
std::vector<std::string> SplitCommaList(std::string_view Text);

// The reverse: items joined by commas, each quoted when it is empty or holds a blank, a control
// character, a comma or a double quote. SplitCommaList(JoinCommaList(x)) == x for items without a
// zero byte.
std::string JoinCommaList(const std::vector<std::string>& Items);

}  // namespace zelk
