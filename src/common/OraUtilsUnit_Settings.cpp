#include "common/OraUtilsUnit_Settings.h"

#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"

namespace zelk {

std::string ServerNameWeb;
std::string ShemaWeb;
int OraHomeWeb = 0;
std::string WebDBLogin;
std::string WebDBPass;

std::string FolderOutWeb;
std::string FolderInWeb;
std::string FolderOCInSrvc;
std::string FolderWebExport;
std::string CFolderOCImport;
bool WebExtendedLogs = false;
int WebOutFiles = 0;
int WebInFiles = 0;
bool OCExtendedLogs = false;

int TypeChange = 0;
int IntervalWeb = 0;
int IntervalWebInSrvc = 0;
int CIntervalOCInSrvc = 0;
int UrgentRepeatTime = 0;
std::uint8_t UrgentRepeatTimeHMS = 0;
int TimeOutIntervalWeb = 0;
int TimeOutCountWeb = 0;
int TimeOutInterval = 0;
int TimeOutCount = 0;

bool GenerateLogin = false;
int PasswordIsLogin = 0;
bool CardGrNumToLogin = false;
bool GenerateLoginForFirm = false;
bool CardGrNumToLoginFirm = false;
bool CheckTrnExists = false;

int SMTPUseAuthentication = 0;
int SMTPPort = 0;
std::string SMTPServer;
std::string SMTPLogin;
std::string SMTPPass;
std::string SMTPSender;
std::string SMTPGet;
int POP3Port = 0;
std::string POP3Server;
std::string POP3Login;
std::string POP3Pass;
std::string POP3Get;
std::string OutMailSubjectConst;
std::string InMailSubjectConst;

std::string HttpSecureKey;

thread_local std::string PackageCode;
thread_local int MailAttemptWeb = 0;

TLogSinkBase* LogSink = nullptr;

void ReadSettings(int Kind) {
  reg::Registry reg(reg::Access::ReadWrite);
  reg.ReadOneVersion();
  ReadSettings(Kind, reg);
}

void ReadSettings(int Kind, reg::Registry& reg) {
  {
    using Id = SettingId;
    const SettingsReader r(reg, Reader::Export);
    const std::string program_folder = GetModuleFolder();

    // Not tested: when the key is missing every value takes its default (no key open, no value).
    (void)OpenSettingsKey(reg, DBServerKey, false);
    WebInFiles = r.Number(Id::WebInFiles);
    WebOutFiles = r.Number(Id::WebOutFiles);
    ServerNameWeb = r.Text(Id::ServerNameWeb);
    ShemaWeb = r.Text(Id::ShemaWeb);
    FolderOutWeb = r.Text(Id::FolderOutWeb);
    FolderInWeb = r.Text(Id::FolderInWeb);
    OraHomeWeb = r.Number(Id::OraHomeWeb);
    FolderOCInSrvc = r.Text(Id::FolderOCInSrvc);
    CFolderOCImport = r.Folder(Id::CFolderOCImport, program_folder);
    FolderWebExport = r.Folder(Id::FolderWebExport, program_folder);
    TypeChange = r.Number(Id::TypeChange);
    IntervalWeb = r.Number(Id::IntervalWeb);
    IntervalWebInSrvc = r.Number(Id::IntervalWebInSrvc);
    CIntervalOCInSrvc = r.Number(Id::CIntervalOCInSrvc);
    WebExtendedLogs = r.Flag(Id::WebExtendedLogs);
    OCExtendedLogs = r.Flag(Id::OCExtendedLogs);
    GenerateLogin = r.Flag(Id::GenerateLogin);
    PasswordIsLogin = r.Number(Id::PasswordIsLogin);
    CardGrNumToLogin = r.Flag(Id::CardGrNumToLogin);
    GenerateLoginForFirm = r.Flag(Id::GenerateLoginForFirm);
    CardGrNumToLoginFirm = r.Flag(Id::CardGrNumToLoginFirm);
    CheckTrnExists = r.Flag(Id::CheckTrnExists);
    UrgentRepeatTime = r.Number(Id::UrgentRepeatTime);
    UrgentRepeatTimeHMS = static_cast<std::uint8_t>(r.Number(Id::UrgentRepeatTimeHMS));
    TimeOutIntervalWeb = r.Number(Id::TimeOutIntervalWeb);
    TimeOutCountWeb = r.Number(Id::TimeOutCountWeb);
    TimeOutInterval = r.Number(Id::TimeOutInterval);
    TimeOutCount = r.Number(Id::TimeOutCount);
    WebDBLogin = r.Secret(Id::WebDBLogin);
    WebDBPass = r.Secret(Id::WebDBPass);
    HttpSecureKey = r.Secret(Id::HttpSecureKey);
    reg.CloseKey();

    const std::string_view kind_name = Kind != 0 ? "Web" : "OC";

    // The two subject constants are set only with the SMTP key; each comes from its own key, with
    // its default when that key or value is missing.
    const bool smtp_opened = OpenSettingsKey(reg, MailKey("SMTP", kind_name), false);
    if (smtp_opened) {
      SMTPUseAuthentication = r.Number(Id::SMTPUseAuthentication);
      SMTPPort = r.Number(Id::SMTPPort);
      SMTPServer = r.Text(Id::SMTPServer);
      SMTPLogin = r.Secret(Id::SMTPLogin);
      SMTPPass = r.Secret(Id::SMTPPass);
      SMTPSender = r.Text(Id::SMTPSender);
      SMTPGet = r.Text(Id::SMTPGet);
      OutMailSubjectConst = r.Text(Id::OutMailSubjectConst);
      reg.CloseKey();
    }

    if (OpenSettingsKey(reg, MailKey("POP3", kind_name), false)) {
      if (smtp_opened) InMailSubjectConst = r.Text(Id::InMailSubjectConst);
      POP3Port = r.Number(Id::POP3Port);
      POP3Server = r.Text(Id::POP3Server);
      POP3Login = r.Secret(Id::POP3Login);
      POP3Pass = r.Secret(Id::POP3Pass);
      POP3Get = r.Text(Id::POP3Get);
      reg.CloseKey();
    } else if (smtp_opened) {
      InMailSubjectConst = r.Text(Id::InMailSubjectConst);  // no key open: the default
    }
  }
  LogMessage("Zelk Web initialization...");
}

void LogMessage(const std::string& Msg) {
  if (LogSink != nullptr) LogSink->Log(Msg);
}

}  // namespace zelk
