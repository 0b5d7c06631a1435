// The test SMTP server (scripts/servers/smtp) keeps each recipient's mail in a Maildir of the
// spool named after the address; this is the same naming. Tests of any area may use it:
//   #include "../support/smtp.h"
//   const auto box = spool / zelk::test::SmtpMailboxName(address) / "new";
#pragma once

#include <string>

namespace zelk::test {

// Lower case, anything but [a-z0-9@._+-] as "_", and a "_" before an empty or hidden name.
inline std::string SmtpMailboxName(const std::string& address) {
  std::string name;
  for (char c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
                      c == '_' || c == '+' || c == '-';
    name += keep ? c : '_';
  }
  if (name.empty() || name[0] == '.') name = "_" + name;
  return name;
}

}  // namespace zelk::test
