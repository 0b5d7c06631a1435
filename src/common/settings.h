// The settings contract: every registry value of the system in one table, with its key, its stored
// type, and for each of the three programs (export service, import service, applet) whether it
// reads the value, its default and how the stored value is turned into the setting. Every reader
// goes through SettingsReader, so no reader states a default of its own.
//
// Logins, passwords and keys (type B) are kept as REG_BINARY holding XorScramble2 of the clear text
// in Windows-1251; inside the program the clear text is UTF-8.
//
// Legacy text secrets: a REG_SZ (or REG_EXPAND_SZ) value under the name of a secret holds the clear
// text. Nothing ever wrote a scrambled text as a string (scrambled bytes are not even valid text in
// general), so the clear reading is the only one that can be right. The reader takes the string as
// the clear setting and at once replaces it by the binary form (XorScramble2 of its Windows-1251
// bytes), so the clear text stays in the registry no longer than until the first read. A legacy
// text whose binary form would exceed 250 bytes cannot be converted without cutting the secret: it
// is read as it stands and left unconverted. Any other type (a REG_DWORD login) raises
// RegistryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/uZelkExport_Constants.h"

namespace zelk::reg {
class Registry;
}

namespace zelk {

// Defaults that replace texts built into older releases. They must match what the processing
// centres send and expect: the subject of the package mails and, through XorScramble1, the zip
// password of the packages.
inline constexpr std::string_view kDefaultOutMailSubject = "ZelkWebData";  // 11 characters
inline constexpr std::string_view kDefaultInMailSubject = "ZelkOCData";    // 10 characters
// The database account, user name and password alike.
inline constexpr std::string_view kDefaultWebDBAccount = "VANTRIMQUOSHEL";
// The key that signs the urgent remote-function calls.
inline constexpr std::string_view kDefaultHttpSecureKey = "GLIDORAFUMEK";
// The web database when none is set: the local reference database.
inline constexpr std::string_view kDefaultServerNameWeb = "host=127.0.0.1 port=5432 dbname=web";

// How a value is stored: D = REG_DWORD (signed 32 bits), S = REG_SZ (REG_EXPAND_SZ is read as well,
// unexpanded), B = REG_BINARY holding a scrambled text.
enum class StoredType { D, S, B };

enum class Reader { Export, Import, Applet };

enum class Rule {
  NotRead,     // the program does not read the value
  Number,      // the stored number (low `bits` only); `number` when missing
  FlagOff,     // true only when the stored number is exactly 1; false when missing
  FlagOn,      // true only when the stored number is exactly 1; true when missing
  FlagOr,      // true only when exactly 1; missing: the `fallback` setting, by this program's rule
  NumberOr,    // the stored number; missing: the `fallback` setting, by this program's rule
  AnyNonZero,  // true for any stored number other than 0; `number` != 0 when missing
  Range,       // a number accepted only within [min, max]; a schedule value (see below)
  Text,        // the stored string; `text` when missing
  Secret,      // the clear text of a scrambled binary value; `text` when missing (legacy: above)
  Folder,      // a folder; see FolderSlash and the fields `text`, `create`, `empty_is_missing`
};

// What a folder rule does to the trailing "/".
enum class FolderSlash {
  AsStored,  // nothing
  Ensure,    // add one when missing
  Append,    // add one always (a stored "/exp/" becomes "/exp//")
};

enum class SettingId {
  // Under DBServerKey.
  ServerNameWeb,
  ShemaWeb,
  OraHomeWeb,
  WebDBLogin,
  WebDBPass,
  HttpSecureKey,
  IntervalWeb,
  IntervalWebInSrvc,
  FolderOutWeb,
  FolderInWeb,
  FolderWebExport,
  FolderWebImport,
  FolderSharing,
  SharingQuietPeriod,
  FolderWebInSrvc,
  WebExtendedLogs,
  GenerateLogin,
  CardGrNumToLogin,
  GenerateLoginForFirm,
  CardGrNumToLoginFirm,
  CheckTrnExists,
  PasswordIsLogin,
  Pop3Enable,
  TimeOutIntervalWeb,
  TimeOutCountWeb,
  UrgentRepeatTime,
  UrgentRepeatTimeHMS,
  CurrentLanguageId,
  TypeChange,
  WebOutFiles,
  WebInFiles,
  FolderOCInSrvc,
  CFolderOCImport,
  CIntervalOCInSrvc,
  OCExtendedLogs,
  TimeOutInterval,
  TimeOutCount,
  // Under SMTPWebKey.
  SMTPUseAuthentication,
  SMTPPort,
  SMTPServer,
  SMTPLogin,
  SMTPPass,
  SMTPSender,
  SMTPGet,
  OutMailSubjectConst,
  // Under POP3WebKey.
  POP3Port,
  POP3Server,
  POP3Login,
  POP3Pass,
  POP3Get,
  InMailSubjectConst,
  // Under WebScheduleKey: read all together by the schedule loader, which fails as a whole (and
  // takes the default schedule) when one of them is missing or out of range; the defaults given
  // here are those of that default schedule.
  IsAutoStart,
  ScheduleType,
  RepeatEveryTimeHMS,
  TimeList,
  // Under WebKey.
  Path,
};

// One program's way of reading one value.
struct ReadRule {
  Rule rule = Rule::NotRead;
  std::int32_t number = 0;  // Number, NumberOr, AnyNonZero, Range: default
  std::int32_t min = 0;     // Range: lowest accepted
  std::int32_t max = 0;     // Range: highest accepted
  int bits = 32;            // Number: only the low bits count (8: the low byte)
  std::string_view text;    // Text, Secret: default; Folder: subfolder of the base folder
  SettingId fallback = SettingId::ServerNameWeb;  // FlagOr, NumberOr
  FolderSlash slash = FolderSlash::AsStored;      // Folder
  bool create = false;            // Folder: the default folder is created (one level)
  bool empty_is_missing = false;  // Folder: a stored empty text counts as missing
  bool effect = true;             // false: read, but nothing in that program uses it
};

struct Setting {
  SettingId id;
  std::string_view key;  // below HKEY_LOCAL_MACHINE
  std::string_view name;
  StoredType type;
  ReadRule export_rule;
  ReadRule import_rule;
  ReadRule applet_rule;
  std::string_view meaning;
};

// The whole table, in SettingId order.
std::span<const Setting> AllSettings();
const Setting& SettingOf(SettingId id);
const ReadRule& RuleOf(SettingId id, Reader reader);

// Pure parts of the rules, for readers that get the stored value some other way.
// A folder in the form the programs use: ending in "/" (an empty one becomes "/").
std::string WithSlash(std::string folder);
// Flag rules (FlagOff, FlagOn, AnyNonZero) on a stored number, or on none when missing.
bool FlagFromStored(const ReadRule& rule, const std::int32_t* stored);
// Clear UTF-8 text <-> stored bytes (XorScramble2 of the Windows-1251 text). A clear text with a
// character that Windows-1251 lacks raises cp::CodepageError.
std::string ScrambleSecret(std::string_view clearUtf8);
std::string UnscrambleSecret(std::string_view stored);

// Reads settings from the key that the registry object has open, by one program's rules. Opening
// the right key is the caller's part (the programs differ in whether they create keys). A value of
// another stored type than the table's raises reg::RegistryError. Asking for a setting in a way
// its rule does not allow (a flag of a text, a value the program does not read) is a programming
// error: std::logic_error.
class SettingsReader {
 public:
  SettingsReader(reg::Registry& registry, Reader reader) : reg_(registry), reader_(reader) {}

  // Number, NumberOr, Range.
  std::int32_t Number(SettingId id) const;
  // FlagOff, FlagOn, FlagOr, AnyNonZero.
  bool Flag(SettingId id) const;
  // Text.
  std::string Text(SettingId id) const;
  // Secret: the clear text (UTF-8). Converts a legacy text value to binary on the open key.
  std::string Secret(SettingId id) const;
  // Folder: baseFolder (ending in "/") is where a missing folder goes: the program's folder for
  // the services, the install folder for the applet.
  std::string Folder(SettingId id, const std::string& baseFolder) const;

 private:
  reg::Registry& reg_;
  Reader reader_;
};

// Opens a key that the services read settings from: for writing, so that a legacy secret can be
// converted on reading, and `create` makes a missing key (the import service creates it, the
// export service does not). Without write rights on the hive the stored values must still count,
// not silently every default: then the key is opened for reading. False when neither opened.
[[nodiscard]] bool OpenSettingsKey(reg::Registry& registry, std::string_view key, bool create);

// The reason a service's start failed, as the starter is told it: when the settings file does not
// exist, that comes first, since every failure that follows from it (a journal in a folder the
// service may not write, a database at its default address) would otherwise hide it.
std::string StartFailureReason(const std::string& reason);

// A login, password or key of the settings held as text (REG_SZ or REG_EXPAND_SZ) instead of
// scrambled. Opens keys of `registry` as it goes (read-only); no key stays open.
struct SecretInClear {
  SettingId id;
  std::string key;
  std::string name;
};
std::vector<SecretInClear> SecretsInClear(reg::Registry& registry);

// For a service that may not rewrite the settings file: one line naming the secrets held there as
// text and how to store them scrambled; empty when there are none or the file may be written (the
// service then converts them as it reads them).
std::string SecretsInClearNote();

// Writes a secret in its stored form (the applet's side of the Secret rule). A clear text whose
// stored form exceeds 250 bytes is refused with reg::RegistryError.
void WriteSecret(reg::Registry& registry, SettingId id, std::string_view clearUtf8);

}  // namespace zelk
