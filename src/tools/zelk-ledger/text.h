// How zelk-ledger writes a record's fields: one word each, so that a line splits at its blanks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zelk::tools {

// A moment of the ledger (seconds since the epoch) as local "YYYY-MM-DDTHH:MM:SS"; "-" for none.
inline std::string When(std::int64_t Seconds) {
  if (Seconds <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(Seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// Text, or "-" when it is empty.
inline std::string Or(const std::string& Text) {
  return Text.empty() ? "-" : Text;
}

}  // namespace zelk::tools
