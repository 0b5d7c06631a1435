// Text helpers of the registry layer: the UTF-16LE form in which Windows keeps string values, and
// the letter-case-blind comparison of key and value names.
#pragma once

#include <string>
#include <string_view>

namespace zelk::reg::detail {

bool IsValidUtf8(std::string_view text);

// UTF-8 -> UTF-16LE bytes. Raises RegistryError on invalid UTF-8.
std::string Utf8ToUtf16Le(std::string_view utf8);
// UTF-16LE bytes -> UTF-8. An unpaired surrogate becomes U+FFFD; an odd last byte is ignored.
std::string Utf16LeToUtf8(std::string_view utf16le);

// The name with its letters folded to lower case (Latin, Greek and Cyrillic), so that two names
// that Windows would take for the same compare equal. Bytes that are not valid UTF-8 stay as they
// are.
std::string FoldCase(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

}  // namespace zelk::reg::detail
