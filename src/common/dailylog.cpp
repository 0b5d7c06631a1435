/*
 * Writes journal lines into one file per day: Append switches files through Open whenever At's day
 * differs from the remembered date.
 */
#include "common/dailylog.h"

#include <utility>

#include "base/codepage/journaltext.h"

namespace zelk {

DailyLog::DailyLog(FileOfDay Name) : name_(std::move(Name)) {}

void DailyLog::Open(LocalTime At) {
  // Resetting first means a throwing emplace leaves no file open while date_ already holds At, so
  // the next Append sees no file and tries to open again.
  file_.reset();
  date_ = At;
  file_.emplace(name_(At));
}

void DailyLog::Append(LocalTime At, std::string_view Bytes) {
  if (!file_ || DayOf(date_) != DayOf(At)) Open(At);
  file_->Write(Bytes);
}

void DailyLog::Close() {
  file_.reset();
  date_ = LocalTime{};
}

std::string JournalLine(LocalTime At, std::string_view Text) {
  return "[" + FormatTime(At) + "] " + cp::JournalText(Text) + "\r\n";
}

}  // namespace zelk
