/*
 * Reads and edits INI files held in memory as UTF-8 lines. The constructor reads and converts the
 * whole file once. FindSection, SectionEnd and FindKey locate lines by index, and the first
 * matching header or key in a section wins. Reads return a default when the section or key is
 * missing. Writes change lines_ only, and UpdateFile converts everything back and replaces the
 * file in one step.
 */
#include "inifile.h"

#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"
#include "base/posix/file.h"

namespace zelk {

namespace {

// Counted in UTF-8 code points, each one Windows-1251 character.
constexpr std::size_t kMaxValueChars = 2047;

std::string_view Trim(std::string_view s) {
  // Only space, tab and carriage return count as blanks.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  // Both names become QStrings and compare case-insensitively, so Cyrillic letters also match
  // their other case.
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())),
                      Qt::CaseInsensitive) == 0;
}

// The section name of a header line, or nothing.
bool HeaderName(std::string_view line, std::string_view& name) {
  // "[ WORDS ]x" names "WORDS", since text after ']' is ignored; with no ']', the rest of the line
  // is the name.
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  const auto close = line.find(']');
  name = Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
  return true;
}

bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  // Split at the first '=', so "a=b=c" has key "a" and value "b=c"; a line without '=' is no key.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : file_name_(std::move(file_name)) {
  if (file_name_.empty()) return;
  std::string bytes;
  try {
    bytes = posix::ReadWholeFile(file_name_);
  } catch (const posix::FileError& e) {
    const int err = e.code().value();
    // Only a file or directory missing at the open step reads as an empty file; any other failure
    // raises.
    if (e.step() == posix::Step::Open && (err == ENOENT || err == ENOTDIR)) return;
    throw EIniFileError("Cannot read the language file " + file_name_ + ": " + e.what());
  }
  // The whole file is converted before splitting, so lines_ hold UTF-8; the '\r' of each CRLF end
  // is dropped.
  std::istringstream text(cp::Cp1251ToUtf8(bytes));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
  }
}

int TIniFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (HeaderName(lines_[i], name) && SameName(name, section)) return static_cast<int>(i);
  }
  return -1;
}

int TIniFile::SectionEnd(int header) const {
  std::size_t i = static_cast<std::size_t>(header) + 1;
  // The section ends at the next header line, or at the end of the file.
  for (std::string_view name; i < lines_.size() && !HeaderName(lines_[i], name);) ++i;
  return static_cast<int>(i);
}

int TIniFile::FindKey(int header, std::string_view key) const {
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i) {
    std::string_view k, v;
    if (KeyLine(lines_[static_cast<std::size_t>(i)], k, v) && SameName(k, key)) return i;
  }
  return -1;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return FindSection(section) >= 0;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  const int header = FindSection(section);
  if (header < 0) return std::string(default_value);
  const int at = FindKey(header, key);
  if (at < 0) return std::string(default_value);
  std::string_view k, value;
  KeyLine(lines_[static_cast<std::size_t>(at)], k, value);
  // A value is unquoted only when quotes close both ends after trimming: "\" a \"" gives " a ",
  // while a lone '"' stays.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  // The limit counts Windows-1251 characters, that is UTF-8 code points here.
  std::size_t chars = 0, end = 0;
  // Continuation bytes (10xxxxxx) join their lead byte, so 2048 Cyrillic letters (4096 bytes) stop
  // at byte 4094, after 2047 characters.
  while (end < value.size() && chars < kMaxValueChars) {
    ++end;
    while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(value.substr(0, end));
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int default_value) const {
  // A missing key gives "", which fails to parse and so returns default_value.
  const std::string text = ReadString(section, key, "");
  return TryParseInteger<int>(text, {.blanks = Blanks::Around}).value_or(default_value);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  int header = FindSection(section);
  if (header < 0) {
    // A new section is appended at the end of the file, holding just this key.
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::string(key) + "=" + std::string(value));
    return;
  }
  const int at = FindKey(header, key);
  if (at >= 0) {
    std::string_view k, v;
    KeyLine(lines_[static_cast<std::size_t>(at)], k, v);
    // Keeps the key's spelling from the file; blanks around '=' are not kept.
    lines_[static_cast<std::size_t>(at)] = std::string(k) + "=" + std::string(value);
    return;
  }
  // After the section's last non-blank line.
  int insert = SectionEnd(header);
  while (insert > header + 1 && Trim(lines_[static_cast<std::size_t>(insert - 1)]).empty()) {
    --insert;
  }
  lines_.insert(lines_.begin() + insert, std::string(key) + "=" + std::string(value));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::UpdateFile() const {
  std::string text;
  // Each line ends in CRLF, the last one included.
  for (const std::string& line : lines_) text += line + "\r\n";
  const std::string bytes = cp::Utf8ToCp1251(text, cp::Unmappable::Question);

  try {
    posix::ReplaceFile(file_name_, bytes);
  } catch (const posix::FileError& e) {
    throw EIniFileError("Unable to write to " + file_name_ + ": " +
                        std::strerror(e.code().value()));
  }
}

}  // namespace zelk
