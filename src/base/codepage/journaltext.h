// The bytes that a journal line or an event-log record shows of a text: both services' journals
// write their lines through here, so that the export journal and the import log render outside
// text alike.
#pragma once

#include <string>
#include <string_view>

namespace zelk::cp {

// Text (UTF-8) as one line of Windows-1251 bytes: control characters are shown as VisibleControls
// writes them, characters that have no Windows-1251 form and bytes that are not UTF-8 become "?".
// Never raises for any input.
std::string JournalText(std::string_view Text);

}  // namespace zelk::cp
