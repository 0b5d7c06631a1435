// A private folder for the fuzz targets whose readers take a file name: created on first use,
// removed with everything in it when the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/tempdir.h"

namespace zelk::fuzz {

class Scratch : public test::TempDir {
 public:
  Scratch() : TempDir("zelk-fuzz") {}

  // Writes the input as the file `name` in the folder and returns its path.
  std::string Write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
    const std::string file = (path() / name).string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
  }
};

}  // namespace zelk::fuzz
