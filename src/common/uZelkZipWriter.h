// Writes a zip archive of whole files in one pass a file: each file is read once, deflated at the
// given level in one call, encrypted with the traditional PKWARE cipher when a password is given,
// and written with its local header; the central directory follows. The archive is written under a
// temporary name in its folder and linked to its name only when complete, never over an entry
// that exists: a failure leaves no archive.
//
// For files the export zips (documents of a few MB); files of 4 GB or more, or archives that
// would need Zip64, are refused (false) so that the caller can use a general writer instead.
#pragma once

#include <string>
#include <vector>

namespace zelk {

struct ZipWriterFile {
  std::string path;  // the file to add
  std::string name;  // its name in the archive
};

// false: nothing was written (a file could not be read, the archive's name is taken, two entries
// share a name, an entry is too large);
// the reason is not reported, as with the archive utilities' other writers.
bool WriteZipArchive(const std::string& Archive, const std::vector<ZipWriterFile>& Files,
                     const std::string& Password, int Level);

}  // namespace zelk
