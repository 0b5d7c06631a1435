// Registry keys of the system, all below HKEY_LOCAL_MACHINE. They keep the Windows form with "\":
// the registry layer takes key paths in that form.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// The shared settings of all three programs.
inline constexpr std::string_view DBServerKey = "SOFTWARE\\Zelk\\DBServer";
// Nothing reads or writes this key; kept so that the key layout stays complete.
inline constexpr std::string_view OCKey = "SOFTWARE\\Orvik\\Zelk\\Zelk_OC";
// Holds the install folder `Path`, set when the system is installed; the applet reads it.
inline constexpr std::string_view WebKey = "SOFTWARE\\Orvik\\Zelk\\Zelk_Web";
// The export schedule.
inline constexpr std::string_view WebScheduleKey = "SOFTWARE\\Zelk\\DBServer\\Web_Schedule";
// Nothing reads or writes this key.
inline constexpr std::string_view OCScheduleKey = "SOFTWARE\\Zelk\\DBServer\\OC_Schedule";

// The mail settings of the web side.
inline constexpr std::string_view SMTPWebKey = "SOFTWARE\\Zelk\\DBServer\\SMTP\\Web\\";
inline constexpr std::string_view POP3WebKey = "SOFTWARE\\Zelk\\DBServer\\POP3\\Web\\";

// DBServerKey + "\" + protocol + "\" + side + "\", e.g. MailKey("SMTP", "Web") == SMTPWebKey.
std::string MailKey(std::string_view protocol, std::string_view side);

}  // namespace zelk
