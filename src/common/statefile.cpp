/*
 * Reads and writes state files as lines of tab-separated fields. Reading checks the size with stat
 * before loading the whole file, then splits it into lines and fields. Writing flattens each field
 * to one line and hands the text to posix::ReplaceFile. Errors from the posix layer are rethrown
 * as std::runtime_error.
 */
#include "common/statefile.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "base/posix/file.h"

namespace zelk {

std::vector<TStateRecord> ReadStateFile(const std::string& Path) {
  struct stat st {};
  // A missing file means no records. Any other stat failure falls through, so ReadWholeFile
  // reports the cause.
  if (::stat(Path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
  } else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kMaxStateBytes) {
    // Only regular files are size-checked; other kinds are left to ReadWholeFile.
    throw std::runtime_error("State file " + Path + " is larger than " +
                             std::to_string(kMaxStateBytes) + " bytes");
  }
  std::string text;
  try {
    text = posix::ReadWholeFile(Path);
  } catch (const posix::FileError& e) {
    throw std::runtime_error(e.what());
  }
  std::vector<TStateRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TStateRecord record;
    std::size_t field = start;
    for (;;) {
      const std::size_t tab = text.find('\t', field);
      // A tab past this line's end belongs to a later line, so the field runs to the line end. For
      // "a\tb\nc" the result is ("a","b") then ("c").
      if (tab == std::string::npos || tab > end) {
        record.push_back(text.substr(field, end - field));
        break;
      }
      record.push_back(text.substr(field, tab - field));
      field = tab + 1;
    }
    // A blank line is one empty field and is skipped, so "\n\n" yields no records.
    if (!(record.size() == 1 && record[0].empty())) records.push_back(std::move(record));
    // A final '\n' moves start to text.size() and ends the loop without an extra record.
    start = end + 1;
  }
  return records;
}

void WriteStateFile(const std::string& Path, const std::vector<TStateRecord>& Records) {
  std::string text;
  for (const TStateRecord& record : Records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) text += '\t';
      // A separator inside a field would split the record or shift its fields when read back.
      for (char c : record[i]) text += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
    }
    text += '\n';
  }
  // The state folder, one level, when missing.
  if (const auto slash = Path.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)::mkdir(Path.substr(0, slash).c_str(), 0755);
  }
  try {
    posix::ReplaceFile(Path, text);
  } catch (const posix::FileError& e) {
    throw std::runtime_error(e.what());
  }
}

// This reads the system clock directly, so an installed test Clock does not affect it;
// duration_cast truncates to whole seconds.
std::int64_t StateClockNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zelk
