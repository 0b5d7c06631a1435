// The export service's settings as one value, and the program's log hook.
#pragma once

#include <cstdint>
#include <string>

#include "common/servicesettings.h"

namespace zelk {

namespace reg {
class Registry;
}

// The journal's folders of the service's kinds (see OpenJournal), as stored.
struct TJournalFolders {
  std::string FolderOutWeb;
  std::string FolderInWeb;
  std::string FolderOCInSrvc;
};

// The export service's settings: one value per registry value, by the names the registry gives
// them. The service reads it when it starts and hands it down: each run keeps a copy, the session
// pool gets the database part, the journal its folders, the urgent calls what they sign and
// journal with. The database account replaces the one built into older releases (same default).
// Logins and passwords are clear text.
struct TDravexSettings : TSharedSettings, TMailboxSettings, TJournalFolders {
  // Folders and journal.
  std::string FolderWebExport;  // always ends in "/"
  std::string CFolderOCImport;  // always ends in "/"
  int WebOutFiles = 0;
  int WebInFiles = 0;
  bool OCExtendedLogs = false;

  // Runs.
  int TypeChange = 0;
  int IntervalWeb = 0;
  int CIntervalOCInSrvc = 0;
  int UrgentRepeatTime = 0;
  std::uint8_t UrgentRepeatTimeHMS = 0;
  int TimeOutInterval = 0;
  int TimeOutCount = 0;

  // Mail.
  int SMTPUseAuthentication = 0;
  int SMTPPort = 0;
  std::string SMTPServer;
  std::string SMTPLogin;
  std::string SMTPPass;
  std::string SMTPSender;
  std::string SMTPGet;
  std::string POP3Get;
  // Subject of the package mails; XorScramble1 of it is the zip password.
  std::string OutMailSubjectConst;
  std::string InMailSubjectConst;

  // Key that signs the urgent remote-function calls.
  std::string HttpSecureKey;
};

// Fills Settings from the registry, each value by the export service's rule of the settings
// contract (common/settings.h). Kind 1 = web side (the export service always passes 1), 0 = the
// other side (its mail subkeys end in "OC"). A missing key or value takes the default, except that
// the mail fields stay as they are when their subkey is missing. Raises zelk::reg::RegistryError
// when a value has another type than expected; the fields read before it keep their new values.
void ReadSettings(int Kind, TDravexSettings& Settings);
// The same from Reg, which a start shares with its other readings so that they all see one
// version of the settings (reg::Registry::ReadOneVersion).
void ReadSettings(int Kind, reg::Registry& Reg, TDravexSettings& Settings);

// Log hook: texts handed to LogMessage go to LogSink when one is set, otherwise nowhere. The sink
// is not owned here; whoever sets it keeps it alive while the program runs.
struct TLogSinkBase {
  virtual ~TLogSinkBase() = default;
  virtual void Log(const std::string& text) = 0;
};
extern TLogSinkBase* LogSink;
void LogMessage(const std::string& Msg);

}  // namespace zelk
