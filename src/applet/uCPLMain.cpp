#include "uCPLMain.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "aside.h"
#include "base/codepage/codepage.h"
#include "base/posix/folder.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "langtexts.h"
#include "pictures.h"
#include "platform/registry/registry.h"
#include "uFormConfig.h"
#include "uLangUtils.h"
#include "uTimeTable.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Id = SettingId;

[[noreturn]] void NoRegistryAccess() {
  throw ENoRegistryAccess();
}

// A registry for the module's writes: every wait for the lock is bounded.
struct TBoundRegistry : reg::Registry {
  TBoundRegistry() : reg::Registry(reg::Access::ReadWrite) { SetLockWait(kSettingsLockWait); }
};

// A file-size limit smaller than the settings file must fail a save as a full disk does, with
// a message in the window, rather than end the host with SIGXFSZ. A handler that the host set
// stays.
void IgnoreFileSizeSignal() {
  struct sigaction now {};
  if (::sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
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

// Every value of one key that the applet reads, by the contract's rules, in the contract's order.
void ReadKey(const SettingsReader& r, std::string_view key, const std::string& base_folder,
             TSettingsValues& values) {
  for (const Setting& s : AllSettings()) {
    if (s.key != key) continue;
    switch (s.applet_rule.rule) {
      case Rule::NotRead:
        break;
      case Rule::Number:
      case Rule::NumberOr:
      case Rule::Range:
        values.Set(s.id, r.Number(s.id));
        break;
      case Rule::FlagOff:
      case Rule::FlagOn:
      case Rule::FlagOr:
      case Rule::AnyNonZero:
        values.Set(s.id, r.Flag(s.id) ? 1 : 0);
        break;
      case Rule::Text:
        values.Set(s.id, r.Text(s.id));
        break;
      case Rule::Secret:
        values.Set(s.id, r.Secret(s.id));
        break;
      case Rule::Folder:
        values.Set(s.id, r.Folder(s.id, base_folder));
        break;
    }
  }
}

// Every value of one key that the form edits, in the form's order, by the contract's type.
void WriteKey(reg::Registry& registry, std::string_view key, const TSettingsValues& v) {
  for (const TSettingBinding& b : TfmConfig::Bindings()) {
    const Setting& s = SettingOf(b.id);
    if (s.key != key) continue;
    switch (s.type) {
      case StoredType::D:
        registry.WriteInteger(std::string(s.name), v.Number(b.id));
        break;
      case StoredType::S:
        registry.WriteString(std::string(s.name), v.Text(b.id));
        break;
      case StoredType::B:
        WriteSecret(registry, b.id, v.Text(b.id));
        break;
    }
  }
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
  try {
    posix::MakeFolders(fallback);
  } catch (const posix::FileError&) {
    // The language files are then looked for there in vain, as in a folder that holds none.
  }
  return fallback;
}

TamDCOMConfig::TamDCOMConfig() {
  IgnoreFileSizeSignal();
  Caption = kDefaultAppletName;
  Help = kDefaultAppletInfo;
  static const QImage icon = AppletImage();
  icon_ = &icon;
  Icon = icon_;
  LanguageFolder = LanguageFolderOf(AppletLibraryFolder());
}

TamDCOMConfig::~TamDCOMConfig() = default;

void TamDCOMConfig::NewInquire(std::intptr_t&, const void*&, std::string& name, std::string& info) {
  TBoundRegistry registry;
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  const int id = SettingsReader(registry, Reader::Applet).Number(Id::CurrentLanguageId);
  registry.CloseKey();
  const std::string folder = WithSlash(LanguageFolder);
  const std::string file = FindLangFileById(folder + std::string(kLangFileMask), id);
  name =
      ReadIniValue(folder, file, std::string(kWordsSection), "rstrselfcaption", kDefaultAppletName);
  info = ReadIniValue(folder, file, std::string(kWordsSection), "rstrFormHelp", kDefaultAppletInfo);
}

std::string TamDCOMConfig::LanguageWord(const char* key, const std::string& fallback) const {
  const std::string folder = WithSlash(LanguageFolder);
  const std::string file = FindLangFileById(folder + std::string(kLangFileMask), CurrentLanguageId);
  return ReadIniValue(folder, file, std::string(kWordsSection), key, fallback);
}

void TamDCOMConfig::ShowError(void* parent, const std::exception& error) noexcept {
  try {
    const TFailureWords words = FailureWords(error);
    std::string text = error.what();
    if (words.key != nullptr) {
      text = LanguageWord(words.key, WordsDefault(words.key));
      const auto at = text.find("%1");
      if (at != std::string::npos) text.replace(at, 2, words.detail);
    }
    const std::string title = LanguageWord("rstrselfcaption", kDefaultAppletName);
    cpl::ShowErrorText(parent, text, title, LanguageWord("rstrmsgok", WordsDefault("rstrmsgok")));
  } catch (...) {
    AppletModule::ShowError(parent, error);
  }
}

void TamDCOMConfig::ReadSettings() {
  // Every key from one version of the settings file.
  TBoundRegistry registry;
  registry.ReadOneVersion();
  if (registry.OpenKey(std::string(WebKey), false)) {
    Path = SettingsReader(registry, Reader::Applet).Text(Id::Path);
  }
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  const SettingsReader r(registry, Reader::Applet);
  // An empty Path puts the default folders at the root.
  const std::string base = WithSlash(Path);
  ReadKey(r, DBServerKey, base, Settings);
  CurrentLanguageId = Settings.Number(Id::CurrentLanguageId);
  // A mail key that cannot be opened keeps the values of the last opening; no message.
  for (const std::string_view key : {SMTPWebKey, POP3WebKey}) {
    if (registry.OpenKey(std::string(key), true)) ReadKey(r, key, base, Settings);
  }
}

void TamDCOMConfig::FillForm(TfmConfig& form) const {
  form.Load(Settings);
}

void TamDCOMConfig::Activate(std::intptr_t) {
  ReadSettings();
  TfmConfig form(*this);
  form.setWindowTitle(Q(FormCaption));
  FillForm(form);
  // "Сохранить" saves before the form closes (SaveForm): a save that fails keeps it open with
  // every edit.
  form.exec();
}

void TamDCOMConfig::SaveForm(TfmConfig& form) {
  // Every value is converted and checked before the first one is written, the timetable's
  // included: a refused value leaves the registry as it was.
  TSettingsValues values = form.Values();
  const TSchedule schedule = form.TakeSchedule(values);
  CheckSettings(values);
  RunAside([&] { SaveAll(values, form.ScheduleKey(), schedule); });
}

void TamDCOMConfig::SaveAll(const TSettingsValues& values, const std::string& schedule_key,
                            const TSchedule& schedule) {
  CheckSettings(values);
  // One write of the hive: a reader (a service that starts meanwhile) sees the old settings or
  // the new ones, and a failure leaves the file as it was.
  TBoundRegistry registry;
  reg::RegistryUpdate update(registry);
  if (!StoreSchedule(registry, schedule_key, schedule)) NoRegistryAccess();
  WriteSettings(registry, values);
  update.Commit();
}

void TamDCOMConfig::CheckSettings(const TSettingsValues& v) {
  CheckSubject(v.Text(Id::OutMailSubjectConst));
  CheckSubject(v.Text(Id::InMailSubjectConst));
  for (const TSettingBinding& b : TfmConfig::Bindings()) {
    if (SettingOf(b.id).type == StoredType::B) CheckSecret(b.id, v.Text(b.id));
  }
}

void TamDCOMConfig::SaveSettings(const TSettingsValues& v) {
  CheckSettings(v);
  TBoundRegistry registry;
  reg::RegistryUpdate update(registry);
  WriteSettings(registry, v);
  update.Commit();
}

void TamDCOMConfig::WriteSettings(reg::Registry& registry, const TSettingsValues& v) {
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  WriteKey(registry, DBServerKey, v);
  registry.CloseKey();
  // A mail key that cannot be opened is skipped without a message.
  for (const std::string_view key : {SMTPWebKey, POP3WebKey}) {
    if (!registry.OpenKey(std::string(key), true)) continue;
    WriteKey(registry, key, v);
    registry.CloseKey();
  }
}

void TamDCOMConfig::SaveLanguageId(int Id) {
  TBoundRegistry registry;
  if (!registry.OpenKey(std::string(DBServerKey), true)) NoRegistryAccess();
  Put(registry, SettingId::CurrentLanguageId, Id);
}

}  // namespace zelk
