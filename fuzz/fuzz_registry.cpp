// The registry hive file: any text either parses or is refused with RegistryError, and what the
// writer makes of a parsed hive reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::reg;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  detail::Hive hive;
  try {
    hive = detail::ParseHive(text, "fuzz.reg");
  } catch (const RegistryError&) {
    return 0;
  }
  // A hive the reader accepted is one the service may write back; the written file must read
  // again (an exception here ends the run as a finding) and write the same text.
  const std::string once = detail::FormatHive(hive);
  const std::string twice = detail::FormatHive(detail::ParseHive(once, "fuzz.reg"));
  if (once != twice) std::abort();
  return 0;
}
