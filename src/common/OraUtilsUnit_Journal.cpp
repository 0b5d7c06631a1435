#include "common/OraUtilsUnit_Journal.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/posix/folder.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/backoff.h"
#include "common/uZelkCrypto.h"

namespace zelk {

std::string JournalFolder;
std::string JournalTitle;
// Before OpenJournal the folder and title are empty, and a line lands in the current folder as
// "_dd.mm.yyyy.log".
// Asked for a name while the journal moves to a file, under JournalLock.
DailyLog Journal([](LocalTime Day) REQUIRES(JournalLock) {
  return JournalFileName(JournalFolder, JournalTitle, Day);
});
LocalTime& JournalDate = Journal.Date();
std::optional<AppendFile>& JournalStream = Journal.Stream();
std::string DumpPrefix;
Mutex JournalLock;
// The error of the last runs.
static TRepeatedError RunError GUARDED_BY(JournalLock);
// The stop line has been written: the journal takes no more lines.
static bool JournalEnded GUARDED_BY(JournalLock) = false;

namespace {

namespace fs = std::filesystem;

void CreateParentFolders(const std::string& file) {
  const fs::path folder = fs::path(file).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  try {
    posix::MakeFolders(folder.string());
  } catch (const posix::FileError& e) {
    throw std::system_error(e.code(), "Cannot create folder \"" + folder.string() + "\"");
  }
}

}  // namespace

std::string JournalFileName(const std::string& Folder, const std::string& Title, LocalTime Day) {
  return Folder + Title + "_" + FormatDate(Day) + ".log";
}

void OpenJournal(int Kind, const TJournalFolders& Folders) {
  const MutexLock lock(JournalLock);
  switch (Kind) {
    case 0:
      JournalFolder = Folders.FolderOutWeb;
      JournalTitle = kJournalWebOut;
      break;
    case 1:
      JournalFolder = Folders.FolderInWeb;
      JournalTitle = kJournalWebIn;
      break;
    case 2:
      JournalFolder = Folders.FolderOCInSrvc;
      JournalTitle = kJournalOCInSrvc;
      break;
    default:
      break;
  }
  // The stored folder gets its delimiter whatever it ends in, as every release did.
  if (JournalFolder.empty())
    JournalFolder = GetModuleFolder();
  else
    JournalFolder += "/";

  JournalEnded = false;
  const LocalTime now = Now();
  JournalDate = now;
  const std::string name = JournalFileName(JournalFolder, JournalTitle, now);
  try {
    CreateParentFolders(name);
    Journal.Open(now);
    DumpPrefix = GetModuleFolder() + JournalTitle + "_";
    CreateParentFolders(DumpPrefix);
  } catch (const std::exception& e) {
    throw EJournalError("Error. Creating journal file \"" + JournalTitle + "\": " + e.what());
  }
}

void DumpXmlFile(std::string_view Data) {
  std::string prefix;
  {
    const MutexLock lock(JournalLock);
    prefix = DumpPrefix;
  }
  AppendFile file(prefix + FormatDumpStamp(Now()) + ".xml");
  file.Write(Data);
}

namespace {

void AppendLine(std::string_view Msg) REQUIRES(JournalLock) {
  try {
    const LocalTime now = Now();
    // A new day, or a file that could not be opened before, opens the day's file.
    Journal.Append(now, JournalLine(now, Msg));
  } catch (...) {
    // A journal that cannot be written must not stop the run that writes it.
  }
}

}  // namespace

void WriteJournal(std::string_view Msg, bool Write) {
  const MutexLock lock(JournalLock);
  if (!Write || JournalEnded) return;
  AppendLine(Msg);
  if (Msg == kJournalStopLine) JournalEnded = true;
}

void WriteJournalAtEnd(const std::vector<std::string>& Lines) {
  const MutexLock lock(JournalLock);
  for (const std::string& line : Lines) AppendLine(line);
  if (JournalEnded) AppendLine(kJournalStopLine);
}

void WriteRunError(const std::vector<std::string>& Lines) {
  std::string text;
  for (const auto& line : Lines) text += (text.empty() ? "" : "\n") + line;
  std::string due;
  {
    const MutexLock lock(JournalLock);
    due = RunError.Line(text, TRepeatedError::Clock::now());
  }
  for (std::size_t from = 0; !due.empty() && from <= due.size();) {
    const std::size_t end = std::min(due.find('\n', from), due.size());
    WriteJournal(std::string_view(due).substr(from, end - from), true);
    from = end + 1;
  }
}

void ClearRunError() {
  const MutexLock lock(JournalLock);
  RunError.Clear();
}

}  // namespace zelk
