// INI files as the platform's profile functions read and write them: text in Windows-1251 (UTF-8
// inside the program), "[section]" lines and "key=value" lines below them; section and key names
// match without regard to letter case; blanks around a value are not part of it and a value in
// double quotes is read without them, keeping its inner blanks; a value is read up to 2047
// characters. The first of repeated sections or keys counts; lines that are neither are kept and
// ignored.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// A language file that cannot be read or written; the message names the file.
class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Reads the file through the file layer: a missing file (or "" for none) is an empty one; a file
  // that exists and cannot be read raises EIniFileError.
  explicit TIniFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }
  bool SectionExists(std::string_view section) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // The value as a decimal integer; Default when it is missing or not a number.
  int ReadInteger(std::string_view section, std::string_view key, int default_value) const;

  // Changes the value in memory (creating the section and the key as needed; the other keys stay);
  // UpdateFile writes the file.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  // Writes the whole file at once (a temporary file renamed over it), so that a reader never sees
  // half of it. Raises EIniFileError.
  void UpdateFile() const;

 private:
  // The index of the section's header line, or -1.
  int FindSection(std::string_view section) const;
  // The index of the key's line within the section starting at header, or -1.
  int FindKey(int header, std::string_view key) const;
  int SectionEnd(int header) const;

  std::string file_name_;
  std::vector<std::string> lines_;  // UTF-8, without line ends
};

}  // namespace zelk
