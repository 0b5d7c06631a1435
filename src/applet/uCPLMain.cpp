#include "uCPLMain.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "controls/BitmapCheckBox.h"
#include "controls/REdit.h"
#include "langtexts.h"
#include "pictures.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "spinedit.h"
#include "uFormConfig.h"
#include "uLangUtils.h"
#include "uTimeTable.h"
#include "widgets.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Id = SettingId;

[[noreturn]] void NoRegistryAccess() {
  throw std::runtime_error(kNoRegistryAccess);
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

void Put(reg::Registry& registry, Id id, const std::string& text) {
  const Setting& s = SettingOf(id);
  if (s.type != StoredType::S) throw std::logic_error(std::string(s.name) + " is not a text");
  registry.WriteString(std::string(s.name), text);
}

void Put(reg::Registry& registry, Id id, std::int32_t number) {
  const Setting& s = SettingOf(id);
  if (s.type != StoredType::D) throw std::logic_error(std::string(s.name) + " is not a number");
  registry.WriteInteger(std::string(s.name), number);
}

// A login or password must have a stored form (Windows-1251, at most 250 bytes); checked before
// anything is written, so that a refused one leaves every value as it was.
void CheckSecret(Id id, const std::string& clear) {
  if (ScrambleSecret(clear).size() > kBinaryStringMax) {
    throw reg::RegistryError(std::string(SettingOf(id).name) +
                             ": a login or password is stored in at most 250 characters");
  }
}

void CheckSubject(const std::string& subject) {
  const TSubjectFault fault = MailSubjectFault(subject);
  if (fault != TSubjectFault::None)
    throw std::invalid_argument(WordsDefault(MailSubjectFaultKey(fault)));
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

bool HasLanguageFiles(const std::string& folder) {
  TLangList list;
  GetLangList(folder + std::string(kLangFileMask), list);
  return !list.empty();
}

}  // namespace

std::string AppletLibraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&AppletLibraryFolder), &info) != 0 &&
      info.dli_fname != nullptr && *info.dli_fname != '\0') {
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::absolute(info.dli_fname), ec);
    if (!ec) return WithSlash(file.parent_path().string());
  }
  return GetModuleFolder();
}

std::string LanguageFolderOf(const std::string& library_folder) {
  const std::string folder = WithSlash(library_folder);
  if (HasLanguageFiles(folder)) return folder;
  if (fs::is_directory(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0) return folder;
  // The applet's folder is the system's and read-only for this user: the user's own data folder.
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    return folder;
  }
  const std::string fallback = WithSlash(base) + "zelk/";
  std::error_code ignored;
  fs::create_directories(fallback, ignored);
  return fallback;
}

TSubjectFault MailSubjectFault(const std::string& subject_utf8) {
  if (subject_utf8.empty()) return TSubjectFault::Empty;
  std::string password;
  try {
    password = XorScramble1(cp::Utf8ToCp1251(subject_utf8));
  } catch (const cp::CodepageError&) {
    return TSubjectFault::NotCp1251;
  }
  return password.find('\0') != std::string::npos ? TSubjectFault::ZeroInPassword
                                                  : TSubjectFault::None;
}

const char* MailSubjectFaultKey(TSubjectFault fault) {
  switch (fault) {
    case TSubjectFault::Empty:
      return "rstrmsgsubjectempty";
    case TSubjectFault::NotCp1251:
      return "rstrmsgsubjectcp1251";
    case TSubjectFault::ZeroInPassword:
      return "rstrmsgsubjectzero";
    case TSubjectFault::None:
      break;
  }
  throw std::logic_error("a subject without a fault has no message");
}

TamDCOMConfig::TamDCOMConfig() {
  Caption = kDefaultAppletName;
  Help = kDefaultAppletInfo;
  static const QImage icon = AppletImage();
  icon_ = &icon;
  Icon = icon_;
  LanguageFolder = LanguageFolderOf(AppletLibraryFolder());
}

TamDCOMConfig::~TamDCOMConfig() = default;

void TamDCOMConfig::NewInquire(std::intptr_t&, const void*&, std::string& name, std::string& info) {
  reg::Registry registry(reg::Access::ReadWrite);
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  const int id = SettingsReader(registry, Reader::Applet).Number(Id::CurrentLanguageId);
  registry.CloseKey();
  const std::string folder = WithSlash(LanguageFolder);
  const std::string file = FindLangFileById(folder + std::string(kLangFileMask), id);
  name =
      ReadIniValue(folder, file, std::string(kWordsSection), "rstrselfcaption", kDefaultAppletName);
  info = ReadIniValue(folder, file, std::string(kWordsSection), "rstrFormHelp", kDefaultAppletInfo);
}

void TamDCOMConfig::ReadSettings() {
  {
    reg::Registry web(reg::Access::ReadWrite);
    if (web.OpenKey(std::string(WebKey), false)) {
      Path = SettingsReader(web, Reader::Applet).Text(Id::Path);
    }
  }
  reg::Registry registry(reg::Access::ReadWrite);
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  const SettingsReader r(registry, Reader::Applet);
  ServerNameWeb = r.Text(Id::ServerNameWeb);
  ShemaWeb = r.Text(Id::ShemaWeb);
  IntervalWeb = r.Number(Id::IntervalWeb);
  IntervalWebInSrvc = r.Number(Id::IntervalWebInSrvc);
  FolderInWeb = r.Text(Id::FolderInWeb);
  FolderOutWeb = r.Text(Id::FolderOutWeb);
  FolderWebExport = r.Text(Id::FolderWebExport);
  // An empty Path puts the default folders at the root.
  const std::string base = WithSlash(Path);
  FolderWebImport = r.Folder(Id::FolderWebImport, base);
  FolderSharing = r.Folder(Id::FolderSharing, base);
  FolderWebInSrvc = r.Text(Id::FolderWebInSrvc);
  TypeChange = r.Number(Id::TypeChange);
  OraHomeWeb = r.Number(Id::OraHomeWeb);
  WebExtendedLogs = r.Flag(Id::WebExtendedLogs);
  GenerateLogin = r.Number(Id::GenerateLogin);
  PasswordIsLogin = r.Number(Id::PasswordIsLogin);
  CardGrNumToLogin = r.Number(Id::CardGrNumToLogin);
  GenerateLoginForFirm = r.Number(Id::GenerateLoginForFirm);
  CardGrNumToLoginFirm = r.Number(Id::CardGrNumToLoginFirm);
  CheckTrnExists = r.Number(Id::CheckTrnExists);
  Pop3Enable = r.Number(Id::Pop3Enable);
  TimeOutIntervalWeb = r.Number(Id::TimeOutIntervalWeb);
  TimeOutCountWeb = r.Number(Id::TimeOutCountWeb);
  CurrentLanguageId = r.Number(Id::CurrentLanguageId);
  UrgentRepeatTime = r.Number(Id::UrgentRepeatTime);
  UrgentRepeatTimeHMS = r.Number(Id::UrgentRepeatTimeHMS);
  WebDBLogin = r.Secret(Id::WebDBLogin);
  WebDBPass = r.Secret(Id::WebDBPass);
  HttpSecureKey = r.Secret(Id::HttpSecureKey);

  // A mail key that cannot be opened keeps the values of the last opening; no message.
  if (registry.OpenKey(std::string(SMTPWebKey), true)) {
    SMTPUseAuthentication = r.Number(Id::SMTPUseAuthentication);
    SMTPPort = r.Number(Id::SMTPPort);
    SMTPServer = r.Text(Id::SMTPServer);
    SMTPLogin = r.Secret(Id::SMTPLogin);
    SMTPPass = r.Secret(Id::SMTPPass);
    SMTPSender = r.Text(Id::SMTPSender);
    SMTPGet = r.Text(Id::SMTPGet);
    OutMailSubjectConst = r.Text(Id::OutMailSubjectConst);
  }
  if (registry.OpenKey(std::string(POP3WebKey), true)) {
    POP3Port = r.Number(Id::POP3Port);
    POP3Server = r.Text(Id::POP3Server);
    POP3Login = r.Secret(Id::POP3Login);
    POP3Pass = r.Secret(Id::POP3Pass);
    POP3Get = r.Text(Id::POP3Get);
    InMailSubjectConst = r.Text(Id::InMailSubjectConst);
  }
}

void TamDCOMConfig::FillForm(TfmConfig& form) const {
  form.cbServerName->setEditText(Q(ServerNameWeb));
  form.edShema->setText(Q(ShemaWeb));
  form.edFolderIn->setText(Q(FolderInWeb));
  form.edFolderOut->setText(Q(FolderOutWeb));
  form.edFolderExport->setText(Q(FolderWebExport));
  form.edFolderImport->setText(Q(FolderWebImport));
  form.edSharingFolder->setText(Q(FolderSharing));
  form.edFolderInSrvcLog->setText(Q(FolderWebInSrvc));
  form.orvikedIntervalWebInSrvc->setText(QString::number(IntervalWebInSrvc));
  form.chbExtendedLogs->setChecked(WebExtendedLogs);
  form.chkGenerateLogin->setChecked(GenerateLogin == 1);
  form.chkGenerateLoginClick();
  form.rgParamsOfGeneration->SetItemIndex(CardGrNumToLogin);
  form.chkGenerateLoginForFirm->setChecked(GenerateLoginForFirm == 1);
  form.chkGenerateLoginForFirmClick();
  form.chkCheckTrnExists->setChecked(CheckTrnExists == 1);
  form.chkPop3Enable->setChecked(Pop3Enable == 1);
  form.chkPasswordIsLogin->setChecked(PasswordIsLogin == 1);
  form.rgParamsOfGenerationFirm->SetItemIndex(CardGrNumToLoginFirm);
  form.rgParamsOfGenerationClick();
  form.seUrgEveryNTime->setValue(UrgentRepeatTime);
  form.cbUrgRepeatTime->setCurrentIndex(UrgentRepeatTimeHMS >= 0 &&
                                                UrgentRepeatTimeHMS < form.cbUrgRepeatTime->count()
                                            ? UrgentRepeatTimeHMS
                                            : -1);
  form.edSMTPServer->setText(Q(SMTPServer));
  form.edSMTPPort->setText(QString::number(SMTPPort));
  form.chbUseAuthentication->SetChecked(SMTPUseAuthentication == 1);
  form.edSMTPLogin->setText(Q(SMTPLogin));
  form.edSMTPPass->setText(Q(SMTPPass));
  form.edSMTPSender->setText(Q(SMTPSender));
  form.chbUseAuthenticationClick();
  form.edPOP3Server->setText(Q(POP3Server));
  form.edPOP3Port->setText(QString::number(POP3Port));
  form.edPOP3Login->setText(Q(POP3Login));
  form.edPOP3Pass->setText(Q(POP3Pass));
  form.edPOP3Get->setText(Q(POP3Get));
  form.edOutMailSubject->setText(Q(OutMailSubjectConst));
  form.edInMailSubject->setText(Q(InMailSubjectConst));
  form.edWebDBLogin->setText(Q(WebDBLogin));
  form.edWebDBPass->setText(Q(WebDBPass));
  form.edHttpSecureKey->setText(Q(HttpSecureKey));
  form.orvikedTimeOutInterval->setText(QString::number(TimeOutIntervalWeb));
  form.orvikedTimeOutCount->setText(QString::number(TimeOutCountWeb));
  form.cbOraHome->setCurrentIndex(
      OraHomeWeb >= 0 && OraHomeWeb < form.cbOraHome->count() ? OraHomeWeb : -1);
}

void TamDCOMConfig::Activate(std::intptr_t) {
  ReadSettings();
  TfmConfig form(*this);
  form.IntervalWeb = IntervalWeb;
  form.setWindowTitle(Q(FormCaption));
  FillForm(form);
  if (form.exec() == mrOk) SaveForm(form);
}

void TamDCOMConfig::SaveForm(TfmConfig& form) {
  // Every value is converted and checked before the first one is written, the timetable's
  // included: a refused value leaves the registry as it was.
  TSettingsValues values = form.CollectSettings();
  CheckSettings(values);
  form.frmTimetable->WriteSchedule();
  values.IntervalWeb = form.frmTimetable->EveryNTime;
  SaveSettings(values);
}

void TamDCOMConfig::CheckSettings(const TSettingsValues& v) {
  CheckSubject(v.OutMailSubjectConst);
  CheckSubject(v.InMailSubjectConst);
  CheckSecret(Id::WebDBLogin, v.WebDBLogin);
  CheckSecret(Id::WebDBPass, v.WebDBPass);
  CheckSecret(Id::HttpSecureKey, v.HttpSecureKey);
  CheckSecret(Id::SMTPLogin, v.SMTPLogin);
  CheckSecret(Id::SMTPPass, v.SMTPPass);
  CheckSecret(Id::POP3Login, v.POP3Login);
  CheckSecret(Id::POP3Pass, v.POP3Pass);
}

void TamDCOMConfig::SaveSettings(const TSettingsValues& v) {
  CheckSettings(v);
  reg::Registry registry(reg::Access::ReadWrite);
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  Put(registry, Id::ServerNameWeb, v.ServerNameWeb);
  Put(registry, Id::ShemaWeb, v.ShemaWeb);
  Put(registry, Id::IntervalWeb, v.IntervalWeb);
  Put(registry, Id::IntervalWebInSrvc, v.IntervalWebInSrvc);
  Put(registry, Id::FolderInWeb, v.FolderInWeb);
  Put(registry, Id::FolderOutWeb, v.FolderOutWeb);
  Put(registry, Id::FolderWebImport, v.FolderWebImport);
  Put(registry, Id::FolderSharing, v.FolderSharing);
  Put(registry, Id::FolderWebInSrvc, v.FolderWebInSrvc);
  Put(registry, Id::FolderWebExport, v.FolderWebExport);
  Put(registry, Id::WebExtendedLogs, v.WebExtendedLogs);
  Put(registry, Id::OraHomeWeb, v.OraHomeWeb);
  Put(registry, Id::GenerateLogin, v.GenerateLogin);
  Put(registry, Id::CardGrNumToLogin, v.CardGrNumToLogin);
  Put(registry, Id::TimeOutIntervalWeb, v.TimeOutIntervalWeb);
  Put(registry, Id::TimeOutCountWeb, v.TimeOutCountWeb);
  Put(registry, Id::CurrentLanguageId, v.CurrentLanguageId);
  Put(registry, Id::GenerateLoginForFirm, v.GenerateLoginForFirm);
  Put(registry, Id::CardGrNumToLoginFirm, v.CardGrNumToLoginFirm);
  Put(registry, Id::CheckTrnExists, v.CheckTrnExists);
  Put(registry, Id::PasswordIsLogin, v.PasswordIsLogin);
  Put(registry, Id::UrgentRepeatTime, v.UrgentRepeatTime);
  Put(registry, Id::UrgentRepeatTimeHMS, v.UrgentRepeatTimeHMS);
  Put(registry, Id::Pop3Enable, v.Pop3Enable);
  WriteSecret(registry, Id::WebDBLogin, v.WebDBLogin);
  WriteSecret(registry, Id::WebDBPass, v.WebDBPass);
  WriteSecret(registry, Id::HttpSecureKey, v.HttpSecureKey);
  registry.CloseKey();

  // A mail key that cannot be opened is skipped without a message.
  if (registry.OpenKey(std::string(SMTPWebKey), true)) {
    Put(registry, Id::SMTPUseAuthentication, v.SMTPUseAuthentication);
    Put(registry, Id::SMTPPort, v.SMTPPort);
    Put(registry, Id::SMTPServer, v.SMTPServer);
    WriteSecret(registry, Id::SMTPLogin, v.SMTPLogin);
    WriteSecret(registry, Id::SMTPPass, v.SMTPPass);
    Put(registry, Id::SMTPSender, v.SMTPSender);
    Put(registry, Id::OutMailSubjectConst, v.OutMailSubjectConst);
    registry.CloseKey();
  }
  if (registry.OpenKey(std::string(POP3WebKey), true)) {
    Put(registry, Id::POP3Port, v.POP3Port);
    Put(registry, Id::POP3Server, v.POP3Server);
    WriteSecret(registry, Id::POP3Login, v.POP3Login);
    WriteSecret(registry, Id::POP3Pass, v.POP3Pass);
    Put(registry, Id::POP3Get, v.POP3Get);
    Put(registry, Id::InMailSubjectConst, v.InMailSubjectConst);
    registry.CloseKey();
  }
}

void TamDCOMConfig::SaveLanguageId(int Id) {
  reg::Registry registry(reg::Access::ReadWrite);
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  Put(registry, SettingId::CurrentLanguageId, Id);
}

}  // namespace zelk
