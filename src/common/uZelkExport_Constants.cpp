#include "common/uZelkExport_Constants.h"

namespace zelk {

namespace {
constexpr bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
// The subkeys are spelled out so that they are compile-time constants; keep them under DBServerKey.
static_assert(StartsWith(WebScheduleKey, DBServerKey));
static_assert(StartsWith(OCScheduleKey, DBServerKey));
static_assert(StartsWith(SMTPWebKey, DBServerKey));
static_assert(StartsWith(POP3WebKey, DBServerKey));
}  // namespace

std::string MailKey(std::string_view protocol, std::string_view side) {
  std::string key(DBServerKey);
  key += '\\';
  key += protocol;
  key += '\\';
  key += side;
  key += '\\';
  return key;
}

}  // namespace zelk
