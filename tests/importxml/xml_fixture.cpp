/*
 * Writes test bytes unchanged into files of a temporary folder and loads one of them as an
 * XmlDocument.
 */
#include "xml_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zelk::testing {

// Binary mode writes the bytes unchanged; a failed open or write throws runtime_error.
std::string WriteIn(const TempDir& folder, std::string_view name, std::string_view bytes) {
  const std::string file = folder / name;
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

namespace {
std::string WriteData(const TempDir& folder, std::string_view bytes) {
  return WriteIn(folder, "data.xml", bytes);
}
}  // namespace

// folder is declared before doc, so the folder and data.xml exist before doc reads the file.
LoadedXml::LoadedXml(std::string_view bytes) : folder(), doc(WriteData(folder, bytes)) {}

}  // namespace zelk::testing
