// A temp folder per test with small XML files written into it.
#pragma once

#include <string>
#include <string_view>

#include "../support/tempdir.h"
#include "import/uDataFilesXml.h"

namespace zelk::testing {

using ::zelk::test::TempDir;

// Writes `bytes` as they stand to a file of the folder; returns its full path.
std::string WriteIn(const TempDir& folder, std::string_view name, std::string_view bytes);

// A folder and a document loaded from `bytes`, kept together so that nodes stay valid.
struct LoadedXml {
  explicit LoadedXml(std::string_view bytes);
  TempDir folder;
  XmlDocument doc;
  XmlNode Root() const { return doc.Root(); }
};

}  // namespace zelk::testing
