// The export service's journal: a text file per day, "<folder><title>_dd.mm.yyyy.log", with one
// line per event, "[hh:mm:ss.zzz] text" + CR LF, in Windows-1251 bytes; and the dumps of the
// export documents in the program's folder.
//
// OpenJournal sets the journal up once, when the service starts; from then on WriteJournal owns the
// journal state: it writes under JournalLock from every thread of the service and moves to a new
// file at the first line of a new day.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix/file.h"
#include "common/dailylog.h"
#include "common/timefmt.h"
#include "platform/thread/mutex.h"

namespace zelk {

struct TJournalFolders;

// A file opened for appending; every write goes to its end, also when others append too.
using AppendFile = posix::AppendFile;

// Raised by OpenJournal: "Error. Creating journal file "<title>": <cause>".
class EJournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serialises every journal line and the move to a new day's file: it guards the journal state
// below, and the journal's files with it.
extern Mutex JournalLock;
// The journal state, empty until OpenJournal.
extern std::string JournalFolder GUARDED_BY(JournalLock);  // ends in "/"
extern std::string JournalTitle GUARDED_BY(JournalLock);
// The journal's daily file; JournalDate and JournalStream are its state.
extern DailyLog Journal GUARDED_BY(JournalLock);
// When the current file was opened; its day names the file.
extern LocalTime& JournalDate GUARDED_BY(JournalLock);
extern std::optional<AppendFile>& JournalStream GUARDED_BY(JournalLock);
extern std::string DumpPrefix GUARDED_BY(JournalLock);  // the program's folder + JournalTitle + "_"

// The journal titles of OpenJournal's kinds; the export service opens kind 0.
inline constexpr const char* kJournalWebOut = "Zelk Web Out";       // folder FolderOutWeb
inline constexpr const char* kJournalWebIn = "Zelk Web In";         // folder FolderInWeb
inline constexpr const char* kJournalOCInSrvc = "Zelk OC In Srvc";  // folder FolderOCInSrvc

// Folder + Title + "_" + Day formatted "dd.mm.yyyy" + ".log".
std::string JournalFileName(const std::string& Folder, const std::string& Title, LocalTime Day);

// Opens the journal of Kind (0 "Zelk Web Out" in FolderOutWeb, 1 "Zelk Web In" in FolderInWeb,
// 2 "Zelk OC In Srvc" in FolderOCInSrvc of Folders; another kind keeps the folder and title as
// they are). An empty folder is the program's folder. Creates the missing folders and the day's
// file, and sets DumpPrefix. Raises EJournalError. Meant to be called once per process, before any
// journal line.
void OpenJournal(int Kind, const TJournalFolders& Folders) EXCLUDES(JournalLock);

// Appends Data, as it stands, to the dump file DumpPrefix + now formatted
// "yyyy_mm_dd_hh.mm.ss.zzz" + ".xml" (two dumps in one millisecond share the file). Raises
// std::system_error.
void DumpXmlFile(std::string_view Data) EXCLUDES(JournalLock);

// The export service's last line. Once it is written the journal takes no more lines until
// OpenJournal opens it again: what a run that is still ending says after the stop is dropped, so
// that the journal's last line is the stop's, and nothing follows it.
inline constexpr std::string_view kJournalStopLine = "Zelk Request Data Daemon stopped...";

// Appends the line of Msg to the journal when Write is true (callers pass true for start, stop and
// error lines and WebExtendedLogs for detail lines). The first line of a new day goes into that
// day's file; the previous day's file is closed then. Never raises: a line that cannot be written
// is lost, and the next line tries the file again. After kJournalStopLine nothing is written.
void WriteJournal(std::string_view Msg, bool Write) EXCLUDES(JournalLock);

// The lines that the end of the process must say even after the stop line (the report of a stop
// that ran out of time, each thread with what it waits for): written, and followed by the stop
// line again when it had been written, so that the journal still ends with it.
void WriteJournalAtEnd(const std::vector<std::string>& Lines) EXCLUDES(JournalLock);

// Journals the lines of a run's error (always). The runs of a service whose database is down or
// whose settings lack something meet the same error again and again: it is written the first time
// and then at growing intervals with its count (TRepeatedError), not at every run.
void WriteRunError(const std::vector<std::string>& Lines) EXCLUDES(JournalLock);
// A run that ended without an error: the next error is journaled at once.
void ClearRunError() EXCLUDES(JournalLock);

}  // namespace zelk
