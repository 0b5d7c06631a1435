// The CRC-32 that every zip entry carries (the polynomial of zip, gzip and PNG), computed with the
// processor's carry-less multiply where it has one: zlib's table-driven CRC costs about a tenth of
// a level-6 deflate of the same bytes, the folded one a fraction of a per cent.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

// The CRC-32 of Bytes continued from Crc (0 to start), as zlib's crc32() computes it: the same
// value on every processor.
std::uint32_t ZipCrc32(std::uint32_t Crc, std::string_view Bytes);

}  // namespace zelk
