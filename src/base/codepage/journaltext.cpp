#include "base/codepage/journaltext.h"

#include "base/codepage/codepage.h"
#include "base/codepage/utf8.h"
#include "base/codepage/visible.h"

namespace zelk::cp {

namespace {

// Text with every byte that does not belong to valid UTF-8 replaced by "?": a message that quotes
// outside input (a file name, a server's answer) must not cost the whole journal line.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t len = DecodeUtf8(text, 0, c);
    if (len == 0) {
      out += '?';
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace

std::string JournalText(std::string_view Text) {
  // Texts quote outside input (file names, mail headers, database messages): one call must stay
  // one line, so a line break inside a text is shown, not written.
  const std::string visible = VisibleControls(Text);
  try {
    return Utf8ToCp1251(visible, Unmappable::Question);
  } catch (const CodepageError&) {
    return Utf8ToCp1251(ValidUtf8(visible), Unmappable::Question);
  }
}

}  // namespace zelk::cp
