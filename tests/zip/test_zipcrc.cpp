// The CRC-32 of zip entries: the same value as zlib's for every length and alignment, so that the
// folded path (long runs of 16 bytes) and the table path (the rest) join without a seam.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/zipcrc.h"

namespace zelk {
namespace {

std::uint32_t ZlibCrc(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(ZipCrc32, EqualsZlibForEveryLengthAndAlignment) {
  std::mt19937 random(33);
  std::string bytes(70000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // Below, at and around the folded path's least length (64) and its block (16), and long runs.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 65536};
  for (std::size_t length : lengths) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      const std::string_view part(bytes.data() + offset, length);
      EXPECT_EQ(ZipCrc32(0, part), ZlibCrc(0, part)) << length << " bytes at " << offset;
      EXPECT_EQ(ZipCrc32(0xDEADBEEF, part), ZlibCrc(0xDEADBEEF, part))
          << "continued: " << length << " bytes at " << offset;
    }
  }
}

TEST(ZipCrc32, ContinuesAcrossPieces) {
  const std::string text(100000, 'z');
  const std::uint32_t whole = ZipCrc32(0, text);
  for (std::size_t cut : {std::size_t{1}, std::size_t{64}, std::size_t{99937}}) {
    const std::string_view view(text);
    EXPECT_EQ(ZipCrc32(ZipCrc32(0, view.substr(0, cut)), view.substr(cut)), whole) << cut;
  }
  EXPECT_EQ(ZipCrc32(0, "123456789"), 0xCBF43926u) << "the check value of CRC-32";
}

}  // namespace
}  // namespace zelk
