// A journal kept as one file per day: each line goes into the file of its day, which is opened
// (and created when missing) at the first line of that day. Both services keep their journals so;
// the export journal and the import log differ only in the file's name and in what they do with a
// line that cannot be written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/posix/file.h"
#include "common/timefmt.h"

namespace zelk {

// Not thread-safe: its owner serialises the calls (both journals write under their own lock).
class DailyLog {
 public:
  // The file of a day, asked at each opening (so a changed folder takes effect at the next day).
  using FileOfDay = std::function<std::string(LocalTime Day)>;

  explicit DailyLog(FileOfDay Name);

  // Opens the file of At's day for appending (creating it empty when missing) in place of the open
  // one; At becomes Date(). The folder is not created. Raises posix::FileError, and then no file is
  // open.
  void Open(LocalTime At);
  // Appends Bytes, first moving to the file of At's day when that is not Date()'s day or when no
  // file is open (a failed opening is tried again by the next line). Raises posix::FileError.
  void Append(LocalTime At, std::string_view Bytes);
  // No file open and no date: the next line opens its day's file.
  void Close();

  // The open file (empty when none) and the moment at which it was chosen, whose day decides the
  // move to the next file. The export journal shows them as its globals.
  std::optional<posix::AppendFile>& Stream() { return file_; }
  LocalTime& Date() { return date_; }
  LocalTime Date() const { return date_; }

 private:
  FileOfDay name_;
  std::optional<posix::AppendFile> file_;
  LocalTime date_{};
};

// The bytes of one journal line: "[" + At formatted "hh:mm:ss.zzz" + "] " + Text + CR LF, with Text
// (UTF-8) as cp::JournalText renders it: in Windows-1251, one line whatever Text holds. The export
// journal and the import log build their lines here.
std::string JournalLine(LocalTime At, std::string_view Text);

}  // namespace zelk
