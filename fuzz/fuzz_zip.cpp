// The package unpacker: any file either unpacks inside the destination folder or is refused with
// EArchiveError, leaving no file behind; nothing ever appears outside the destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/uZelkArchiveUtils.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

bool HoldsFiles(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_directory()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zelk::fuzz::Scratch scratch;
  const fs::path root = scratch.path() / "box";
  const fs::path dest = root / "dest";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(dest);
  const std::string archive = scratch.Write("package.zip", data, size);

  // Small bounds keep one input fast; the checks against them are what is being tried.
  zelk::TUnZipLimits limits;
  limits.MaxTotalSize = 1 << 20;
  limits.MaxRatio = 1000;
  bool refused = false;
  try {
    zelk::UnZipAll(archive, dest.string(), "pw", limits);
  } catch (const zelk::EArchiveError&) {
    refused = true;
  }
  if (refused && HoldsFiles(dest)) std::abort();
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != dest) std::abort();
  }
  return 0;
}
