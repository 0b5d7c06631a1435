/*
 * Reads the export service's settings from the registry into one TDravexSettings, then logs that
 * initialization began. The database-server key comes first, then the SMTP and POP3 subkeys named
 * after the kind. Each read takes its value from whichever key the shared Registry has open at
 * that moment.
 */
#include "common/OraUtilsUnit_Settings.h"

#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"

namespace zelk {

TLogSinkBase* LogSink = nullptr;

void ReadSettings(int Kind, TDravexSettings& Settings) {
  reg::Registry reg(reg::Access::ReadWrite);
  // Fixes one version of the settings for every read that follows through this Registry.
  reg.ReadOneVersion();
  ReadSettings(Kind, reg, Settings);
}

void ReadSettings(int Kind, reg::Registry& reg, TDravexSettings& Settings) {
  {
    using Id = SettingId;
    // The reader is bound to reg, so each call below reads from the key opened last; that is why
    // every group of reads follows its OpenSettingsKey.
    const SettingsReader r(reg, Reader::Export);
    const std::string program_folder = GetModuleFolder();

    // Not tested: when the key is missing every value takes its default (no key open, no value).
    (void)OpenSettingsKey(reg, DBServerKey, false);
    ReadSharedSettings(r, Settings);
    Settings.WebInFiles = r.Number(Id::WebInFiles);
    Settings.WebOutFiles = r.Number(Id::WebOutFiles);
    Settings.FolderOutWeb = r.Text(Id::FolderOutWeb);
    Settings.FolderInWeb = r.Text(Id::FolderInWeb);
    Settings.FolderOCInSrvc = r.Text(Id::FolderOCInSrvc);
    Settings.CFolderOCImport = r.Folder(Id::CFolderOCImport, program_folder);
    Settings.FolderWebExport = r.Folder(Id::FolderWebExport, program_folder);
    Settings.TypeChange = r.Number(Id::TypeChange);
    Settings.IntervalWeb = r.Number(Id::IntervalWeb);
    Settings.CIntervalOCInSrvc = r.Number(Id::CIntervalOCInSrvc);
    Settings.OCExtendedLogs = r.Flag(Id::OCExtendedLogs);
    Settings.UrgentRepeatTime = r.Number(Id::UrgentRepeatTime);
    // Narrowed to one byte, keeping the low 8 bits of the stored number.
    Settings.UrgentRepeatTimeHMS = static_cast<std::uint8_t>(r.Number(Id::UrgentRepeatTimeHMS));
    Settings.TimeOutInterval = r.Number(Id::TimeOutInterval);
    Settings.TimeOutCount = r.Number(Id::TimeOutCount);
    Settings.HttpSecureKey = r.Secret(Id::HttpSecureKey);
    reg.CloseKey();

    // Kind 0 gives the "OC" subkeys; any other kind, such as 1 or 2, gives "Web".
    const std::string_view kind_name = Kind != 0 ? "Web" : "OC";

    // The two subject constants are set only with the SMTP key; each comes from its own key, with
    // its default when that key or value is missing.
    const bool smtp_opened = OpenSettingsKey(reg, MailKey("SMTP", kind_name), false);
    // smtp_opened is kept because the POP3 branch below sets InMailSubjectConst only when the SMTP
    // key was found.
    if (smtp_opened) {
      Settings.SMTPUseAuthentication = r.Number(Id::SMTPUseAuthentication);
      Settings.SMTPPort = r.Number(Id::SMTPPort);
      Settings.SMTPServer = r.Text(Id::SMTPServer);
      Settings.SMTPLogin = r.Secret(Id::SMTPLogin);
      Settings.SMTPPass = r.Secret(Id::SMTPPass);
      Settings.SMTPSender = r.Text(Id::SMTPSender);
      Settings.SMTPGet = r.Text(Id::SMTPGet);
      Settings.OutMailSubjectConst = r.Text(Id::OutMailSubjectConst);
      reg.CloseKey();
    }

    // Without this subkey the mailbox fields and POP3Get keep the values they had.
    if (OpenSettingsKey(reg, MailKey("POP3", kind_name), false)) {
      if (smtp_opened) Settings.InMailSubjectConst = r.Text(Id::InMailSubjectConst);
      ReadMailboxSettings(r, Settings);
      Settings.POP3Get = r.Text(Id::POP3Get);
      reg.CloseKey();
    } else if (smtp_opened) {
      Settings.InMailSubjectConst = r.Text(Id::InMailSubjectConst);  // no key open: the default
    }
  }
  // Reached only when no read raised, so a RegistryError skips this line.
  LogMessage("Zelk Web initialization...");
}

void LogMessage(const std::string& Msg) {
  // With no sink set, the text is dropped.
  if (LogSink != nullptr) LogSink->Log(Msg);
}

}  // namespace zelk
