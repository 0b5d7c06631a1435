// Conversion between the program's UTF-8 text and the Windows-1251 bytes used at the edges:
// documents sent to the centres, journals, the scrambler, mail subjects and language files.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::cp {

enum class Unmappable {
  Fail,           // raise CodepageError
  CharReference,  // write "&#N;" (decimal code point): nothing is lost inside XML text
  Question,       // write "?"
};

class CodepageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTF-8 -> Windows-1251. Invalid UTF-8 always raises.
std::string Utf8ToCp1251(std::string_view utf8, Unmappable mode = Unmappable::Fail);
// Windows-1251 -> UTF-8. Every byte maps (0x98, unassigned, becomes U+FFFD).
std::string Cp1251ToUtf8(std::string_view cp1251);

}  // namespace zelk::cp
