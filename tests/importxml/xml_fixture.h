// A temp folder per test with small XML files written into it.
#pragma once

#include <string>
#include <string_view>

#include "import/uDataFilesXml.h"

namespace zelk::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `bytes` as they stand to a file of the folder; returns its full path.
  std::string Write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// A folder and a document loaded from `bytes`, kept together so that nodes stay valid.
struct LoadedXml {
  explicit LoadedXml(std::string_view bytes);
  TempFolder folder;
  XmlDocument doc;
  XmlNode Root() const { return doc.Root(); }
};

}  // namespace zelk::testing
