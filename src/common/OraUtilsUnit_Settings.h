// The export service's settings, one global per registry value, filled once by ReadSettings when
// the service starts and only read afterwards (no lock needed).
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

namespace reg {
class Registry;
}

// Database (the account replaces the one built into older releases; same default).
extern std::string ServerNameWeb;
extern std::string ShemaWeb;
extern int OraHomeWeb;          // low byte used; no effect with PostgreSQL
extern std::string WebDBLogin;  // clear text
extern std::string WebDBPass;   // clear text

// Folders and journal.
extern std::string FolderOutWeb;  // as stored
extern std::string FolderInWeb;   // as stored
extern std::string FolderOCInSrvc;
extern std::string FolderWebExport;  // always ends in "/"
extern std::string CFolderOCImport;  // always ends in "/"
extern bool WebExtendedLogs;
extern int WebOutFiles;
extern int WebInFiles;
extern bool OCExtendedLogs;

// Runs.
extern int TypeChange;
extern int IntervalWeb;
extern int IntervalWebInSrvc;
extern int CIntervalOCInSrvc;
extern int UrgentRepeatTime;
extern std::uint8_t UrgentRepeatTimeHMS;
extern int TimeOutIntervalWeb;
extern int TimeOutCountWeb;
extern int TimeOutInterval;
extern int TimeOutCount;

// Logins of the import side (no effect in the export service).
extern bool GenerateLogin;
extern int PasswordIsLogin;
extern bool CardGrNumToLogin;
extern bool GenerateLoginForFirm;
extern bool CardGrNumToLoginFirm;
extern bool CheckTrnExists;

// Mail (clear-text logins and passwords).
extern int SMTPUseAuthentication;
extern int SMTPPort;
extern std::string SMTPServer;
extern std::string SMTPLogin;
extern std::string SMTPPass;
extern std::string SMTPSender;
extern std::string SMTPGet;
extern int POP3Port;
extern std::string POP3Server;
extern std::string POP3Login;
extern std::string POP3Pass;
extern std::string POP3Get;
// Subject of the package mails; XorScramble1 of it is the zip password.
extern std::string OutMailSubjectConst;
extern std::string InMailSubjectConst;

// Key that signs the urgent remote-function calls (clear text).
extern std::string HttpSecureKey;

// Per-run state set while the service runs. Each run is one thread, and a main run and an urgent
// run may overlap: each sees only its own values, which start empty and 0 with the run.
extern thread_local std::string PackageCode;
extern thread_local int MailAttemptWeb;

// Fills the globals above from the registry, each value by the export service's rule of the
// settings contract (common/settings.h). Kind 1 = web side (the export service always passes 1),
// 0 = the other side (its mail subkeys end in "OC"). A missing key or value takes the default,
// except that the mail globals stay as they are when their subkey is missing. Raises
// zelk::reg::RegistryError when a value has another type than expected; the globals read before it
// keep their new values.
void ReadSettings(int Kind);
// The same from Reg, which a start shares with its other readings so that they all see one
// version of the settings (reg::Registry::ReadOneVersion).
void ReadSettings(int Kind, reg::Registry& Reg);

// Log hook: texts handed to LogMessage go to LogSink when one is set, otherwise nowhere. The sink
// is not owned here; whoever sets it keeps it alive while the program runs.
struct TLogSinkBase {
  virtual ~TLogSinkBase() = default;
  virtual void Log(const std::string& text) = 0;
};
extern TLogSinkBase* LogSink;
void LogMessage(const std::string& Msg);

}  // namespace zelk
