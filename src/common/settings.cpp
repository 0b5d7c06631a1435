/*
 * Defines the compile-time settings table, one row per SettingId with a read rule for each
 * program, and the SettingsReader methods that apply those rules to the key held open. Each method
 * looks up the row, rejects with logic_error a rule its kind cannot serve, then returns the rule's
 * default when no key is open or the value is absent, or reads and converts the stored value.
 * Secrets go through Windows-1251 and XorScramble2 in both directions, and a text-typed secret is
 * rewritten as binary while it is read. The remaining functions open keys, word start failures,
 * and find or write secrets.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include "base/codepage/codepage.h"
#include "base/posix/folder.h"
#include "common/uZelkCrypto.h"
#include "platform/registry/registry.h"

namespace zelk {

namespace {

using enum StoredType;
using Id = SettingId;

// Shorthands that keep one row of the table on a few lines. `effect` false marks a value that the
// program reads although nothing in it uses the value.
constexpr ReadRule No() {
  // A default-built ReadRule is NotRead, so any reader method asked for this row raises
  // logic_error in Checked.
  return {};
}
// A Number rule with default def; all 32 bits count unless LowBits narrows them.
constexpr ReadRule Num(std::int32_t def, bool effect = true) {
  ReadRule r;
  r.rule = Rule::Number;
  r.number = def;
  r.effect = effect;
  return r;
}
// Narrows Num to the low `bits` bits: with bits 8 a stored 0x1234 reads as 0x34, with bits 16 a
// stored -1 reads as 65535.
constexpr ReadRule LowBits(std::int32_t def, int bits, bool effect = true) {
  ReadRule r = Num(def, effect);
  r.bits = bits;
  return r;
}
// Needs no default field: FlagFromStored gives false when the value is missing.
constexpr ReadRule FlagOff(bool effect = true) {
  ReadRule r;
  r.rule = Rule::FlagOff;
  r.effect = effect;
  return r;
}
// As FlagOff, except that a missing value reads as true.
constexpr ReadRule FlagOn(bool effect = true) {
  ReadRule r;
  r.rule = Rule::FlagOn;
  r.effect = effect;
  return r;
}
// When this value is missing, the fallback setting is read by the same program's rule; a stored
// value counts only when it is exactly 1.
constexpr ReadRule FlagOr(SettingId fallback, bool effect = true) {
  ReadRule r;
  r.rule = Rule::FlagOr;
  r.fallback = fallback;
  r.effect = effect;
  return r;
}
// Takes no effect parameter, so every NumOr row keeps effect true.
constexpr ReadRule NumOr(SettingId fallback) {
  ReadRule r;
  r.rule = Rule::NumberOr;
  r.fallback = fallback;
  return r;
}
// The default sits in `number`: any nonzero default gives true when the value is missing.
constexpr ReadRule AnyNonZero(std::int32_t def) {
  ReadRule r;
  r.rule = Rule::AnyNonZero;
  r.number = def;
  return r;
}
// SettingsReader::Number uses only the default; it applies neither min nor max, which stay in the
// row.
constexpr ReadRule Range(std::int32_t def, std::int32_t min, std::int32_t max) {
  ReadRule r;
  r.rule = Rule::Range;
  r.number = def;
  r.min = min;
  r.max = max;
  return r;
}
// The default is a string_view, so it must refer to storage that lives as long as the table, such
// as a literal or an inline constexpr view.
constexpr ReadRule Txt(std::string_view def, bool effect = true) {
  ReadRule r;
  r.rule = Rule::Text;
  r.text = def;
  r.effect = effect;
  return r;
}
// The default is returned as clear text when the value is missing; it is not scrambled.
constexpr ReadRule Scrambled(std::string_view def, bool effect = true) {
  ReadRule r;
  r.rule = Rule::Secret;
  r.text = def;
  r.effect = effect;
  return r;
}
// subfolder is appended to the caller's base folder when the value counts as missing, and create
// asks Folder to make that one folder.
constexpr ReadRule Dir(std::string_view subfolder, FolderSlash slash, bool create,
                       bool emptyIsMissing, bool effect = true) {
  ReadRule r;
  r.rule = Rule::Folder;
  r.text = subfolder;
  r.slash = slash;
  r.create = create;
  r.empty_is_missing = emptyIsMissing;
  r.effect = effect;
  return r;
}

// Named so that a row shows it reads a value with no effect rather than a bare false.
constexpr bool kNoEffect = false;

// Folders of the export service: empty or missing is the program's folder, anything else gets "/"
// appended, also when it already ends in one.
constexpr ReadRule ExportFolder(bool effect = true) {
  // An empty subfolder makes a missing folder the base folder itself, for example "/opt/zelk/";
  // nothing is created.
  return Dir("", FolderSlash::Append, false, true, effect);
}
// The applet's default import and sharing folders lie in the install folder and are created when
// read; a stored text is shown as it stands.
constexpr ReadRule AppletFolder(std::string_view subfolder) {
  // AsStored leaves the default without a trailing slash: base "/opt/zelk/" gives
  // "/opt/zelk/Import".
  return Dir(subfolder, FolderSlash::AsStored, true, false);
}

// clang-format off
constexpr std::array kSettings = {
  // ---- DBServerKey: the shared settings.
  Setting{Id::ServerNameWeb, DBServerKey, "ServerNameWeb", S,
          Txt(kDefaultServerNameWeb), Txt(kDefaultServerNameWeb), Txt(kDefaultServerNameWeb),
          "the web database (a libpq connection string)"},
  Setting{Id::ShemaWeb, DBServerKey, "ShemaWeb", S, Txt("ZELK"), Txt("ZELK"), Txt("ZELK"),
          "schema of the web database"},
  Setting{Id::OraHomeWeb, DBServerKey, "OraHomeWeb", D, LowBits(0, 8), Num(0), Num(0),
          "database client home: 0 the default, 1 to 6 one of the client's list"},
  Setting{Id::WebDBLogin, DBServerKey, "WebDBLogin", B,
          Scrambled(kDefaultWebDBAccount), Scrambled(kDefaultWebDBAccount), Scrambled(kDefaultWebDBAccount),
          "user name of the database account of all three programs"},
  Setting{Id::WebDBPass, DBServerKey, "WebDBPass", B,
          Scrambled(kDefaultWebDBAccount), Scrambled(kDefaultWebDBAccount), Scrambled(kDefaultWebDBAccount),
          "password of the database account of all three programs"},
  Setting{Id::HttpSecureKey, DBServerKey, "HttpSecureKey", B,
          Scrambled(kDefaultHttpSecureKey), No(), Scrambled(kDefaultHttpSecureKey),
          "key that signs the urgent remote-function calls to the centres"},
  Setting{Id::IntervalWeb, DBServerKey, "IntervalWeb", D, Num(5), No(), Num(5),
          "period of the periodic export schedule, in the unit RepeatEveryTimeHMS"},
  Setting{Id::IntervalWebInSrvc, DBServerKey, "IntervalWebInSrvc", D,
          Num(300, kNoEffect), Num(300), Num(300),
          "seconds between two mailbox checks of the import service"},
  Setting{Id::FolderOutWeb, DBServerKey, "FolderOutWeb", S, Txt(""), No(), Txt(""),
          "journal folder of the export service; empty: the program's folder"},
  Setting{Id::FolderInWeb, DBServerKey, "FolderInWeb", S, Txt(""), No(), Txt(""),
          "folder of the journal \"Zelk Web In\", which no service opens"},
  Setting{Id::FolderWebExport, DBServerKey, "FolderWebExport", S, ExportFolder(), No(), Txt(""),
          "folder of the export files"},
  // A stored empty text would make the import service work in "/": it counts as missing.
  Setting{Id::FolderWebImport, DBServerKey, "FolderWebImport", S,
          No(), Dir("Import", FolderSlash::Append, true, true), AppletFolder("Import"),
          "import folder of the import service"},
  Setting{Id::FolderSharing, DBServerKey, "FolderSharing", S,
          No(), Dir("Sharing", FolderSlash::Ensure, true, true), AppletFolder("Sharing"),
          "sharing folder watched by the import service"},
  Setting{Id::SharingQuietPeriod, DBServerKey, "SharingQuietPeriod", D, No(), Range(30, 0, 3600),
          No(), "seconds a dropped zip must stay closed and unchanged before it is taken"},
  Setting{Id::FolderWebInSrvc, DBServerKey, "FolderWebInSrvc", S, No(), Txt(""), Txt(""),
          "log folder of the import service; empty: the program's folder"},
  Setting{Id::WebExtendedLogs, DBServerKey, "WebExtendedLogs", D, FlagOff(), FlagOff(), FlagOff(),
          "1: both services write their detail journal lines"},
  Setting{Id::GenerateLogin, DBServerKey, "GenerateLogin", D,
          FlagOn(kNoEffect), FlagOn(), Num(1),
          "import service: generate web logins for private clients"},
  Setting{Id::CardGrNumToLogin, DBServerKey, "CardGrNumToLogin", D,
          FlagOff(kNoEffect), FlagOff(), Num(0),
          "basis of those logins: 0 the e-mail address, 1 the card's graphic number"},
  Setting{Id::GenerateLoginForFirm, DBServerKey, "GenerateLoginForFirm", D,
          FlagOr(Id::GenerateLogin, kNoEffect), FlagOr(Id::GenerateLogin), NumOr(Id::GenerateLogin),
          "as GenerateLogin, for firm clients"},
  Setting{Id::CardGrNumToLoginFirm, DBServerKey, "CardGrNumToLoginFirm", D,
          FlagOr(Id::CardGrNumToLogin, kNoEffect), FlagOr(Id::CardGrNumToLogin),
          NumOr(Id::CardGrNumToLogin),
          "as CardGrNumToLogin, for firm clients"},
  Setting{Id::CheckTrnExists, DBServerKey, "CheckTrnExists", D,
          FlagOff(kNoEffect), FlagOff(), Num(0),
          "import service: no login for a client without services"},
  // The import service counts it as on only when it is 1.
  Setting{Id::PasswordIsLogin, DBServerKey, "PasswordIsLogin", D,
          Num(0, kNoEffect), Num(0), Num(0),
          "import service: the generated password equals the login"},
  Setting{Id::Pop3Enable, DBServerKey, "Pop3Enable", D, No(), FlagOff(), Num(0),
          "1: the import service fetches packages from the POP3 mailbox"},
  Setting{Id::TimeOutIntervalWeb, DBServerKey, "TimeOutIntervalWeb", D,
          Num(90), Num(90, kNoEffect), Num(90),
          "seconds between two mail-sending attempts of the export service"},
  Setting{Id::TimeOutCountWeb, DBServerKey, "TimeOutCountWeb", D,
          Num(3), Num(3, kNoEffect), Num(3),
          "number of mail-sending attempts of the export service"},
  Setting{Id::UrgentRepeatTime, DBServerKey, "UrgentRepeatTime", D, Num(60), No(), Num(60),
          "period of the urgent export run, in the unit UrgentRepeatTimeHMS"},
  Setting{Id::UrgentRepeatTimeHMS, DBServerKey, "UrgentRepeatTimeHMS", D,
          LowBits(0, 8), No(), Num(0),
          "unit of UrgentRepeatTime: 0 seconds, 1 minutes, 2 hours"},
  Setting{Id::CurrentLanguageId, DBServerKey, "CurrentLanguageId", D, No(), No(), Num(25),
          "the applet's language (25 Russian)"},
  // Written by no program; the applet neither shows nor writes it.
  Setting{Id::TypeChange, DBServerKey, "TypeChange", D, Num(0), No(), Num(0),
          "export service: 1 = each run deletes its zip file when it ends"},
  Setting{Id::WebOutFiles, DBServerKey, "WebOutFiles", D, Num(0), No(), No(),
          "export service: 1 = every export document is also dumped to a file"},
  Setting{Id::WebInFiles, DBServerKey, "WebInFiles", D, Num(0, kNoEffect), No(), No(), "none"},
  Setting{Id::FolderOCInSrvc, DBServerKey, "FolderOCInSrvc", S, Txt("", kNoEffect), No(), No(),
          "folder of the journal \"Zelk OC In Srvc\", which no service opens"},
  Setting{Id::CFolderOCImport, DBServerKey, "CFolderOCImport", S, ExportFolder(kNoEffect), No(),
          No(), "none"},
  Setting{Id::CIntervalOCInSrvc, DBServerKey, "CIntervalOCInSrvc", D, Num(300, kNoEffect), No(),
          No(), "none"},
  Setting{Id::OCExtendedLogs, DBServerKey, "OCExtendedLogs", D, FlagOff(kNoEffect), No(), No(),
          "none"},
  Setting{Id::TimeOutInterval, DBServerKey, "TimeOutInterval", D, Num(90, kNoEffect), No(), No(),
          "none"},
  Setting{Id::TimeOutCount, DBServerKey, "TimeOutCount", D, Num(3, kNoEffect), No(), No(), "none"},

  // ---- SMTPWebKey: outgoing mail. A service that cannot open the key reads none of these and
  // keeps empty texts and 0 (not the defaults).
  Setting{Id::SMTPUseAuthentication, SMTPWebKey, "SMTPUseAuthentication", D, Num(0), No(), Num(0),
          "1: log in to the SMTP server with SMTPLogin and SMTPPass"},
  Setting{Id::SMTPPort, SMTPWebKey, "SMTPPort", D, Num(25), No(), Num(25), "SMTP port"},
  Setting{Id::SMTPServer, SMTPWebKey, "SMTPServer", S, Txt(""), No(), Txt(""), "SMTP server"},
  Setting{Id::SMTPLogin, SMTPWebKey, "SMTPLogin", B, Scrambled(""), No(), Scrambled(""), "SMTP login"},
  Setting{Id::SMTPPass, SMTPWebKey, "SMTPPass", B, Scrambled(""), No(), Scrambled(""), "SMTP password"},
  Setting{Id::SMTPSender, SMTPWebKey, "SMTPSender", S, Txt(""), No(), Txt(""),
          "sender address of the export mails"},
  Setting{Id::SMTPGet, SMTPWebKey, "SMTPGet", S, Txt("", kNoEffect), No(), Txt(""), "none"},
  Setting{Id::OutMailSubjectConst, SMTPWebKey, "OutMailSubjectConst", S,
          Txt(kDefaultOutMailSubject), No(), Txt(kDefaultOutMailSubject),
          "subject of the export service's package mails; XorScramble1 of it is their zip password"},

  // ---- POP3WebKey: the import mailbox.
  Setting{Id::POP3Port, POP3WebKey, "POP3Port", D,
          Num(110, kNoEffect), LowBits(110, 16), Num(110), "POP3 port"},
  Setting{Id::POP3Server, POP3WebKey, "POP3Server", S, Txt("", kNoEffect), Txt(""), Txt(""),
          "POP3 server"},
  Setting{Id::POP3Login, POP3WebKey, "POP3Login", B, Scrambled("", kNoEffect), Scrambled(""), Scrambled(""),
          "mailbox login"},
  Setting{Id::POP3Pass, POP3WebKey, "POP3Pass", B, Scrambled("", kNoEffect), Scrambled(""), Scrambled(""),
          "mailbox password"},
  Setting{Id::POP3Get, POP3WebKey, "POP3Get", S, Txt("", kNoEffect), No(), Txt(""), "none"},
  // The export service reads it only when its SMTP key opens (and from here, with the default when
  // this key is missing).
  Setting{Id::InMailSubjectConst, POP3WebKey, "InMailSubjectConst", S,
          Txt(kDefaultInMailSubject, kNoEffect), Txt(kDefaultInMailSubject),
          Txt(kDefaultInMailSubject),
          "subject the import service expects on package mails; XorScramble1 of it is their zip "
          "password"},

  // ---- WebScheduleKey: the export schedule.
  Setting{Id::IsAutoStart, WebScheduleKey, "IsAutoStart", D, AnyNonZero(1), No(), AnyNonZero(1),
          "start a main run when the export service starts, whatever the schedule"},
  Setting{Id::ScheduleType, WebScheduleKey, "ScheduleType", D, Range(1, 0, 1), No(),
          Range(1, 0, 1), "1 periodic, 0 a list of start times"},
  Setting{Id::RepeatEveryTimeHMS, WebScheduleKey, "RepeatEveryTimeHMS", D, Range(0, 0, 2), No(),
          Range(0, 0, 2), "unit of the period: 0 seconds, 1 minutes, 2 hours"},
  Setting{Id::TimeList, WebScheduleKey, "TimeList", S, Txt(""), No(), Txt(""),
          "start times, each \"hh:mm\" followed by \";\", in time order"},

  // ---- WebKey: set when the system is installed.
  Setting{Id::Path, WebKey, "Path", S, No(), No(), Txt(""), "the install folder"},
};
// clang-format on

constexpr bool TableInIdOrder() {
  // Each row's id must equal its index, which lets SettingOf find a row by indexing instead of
  // searching.
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    if (static_cast<std::size_t>(kSettings[i].id) != i) return false;
  }
  // Together with the loop this proves one row per id: the size must be Path's value plus one.
  return kSettings.back().id == SettingId::Path;
}
// Checked at compile time, so a SettingId added without its row, or a row out of order, stops the
// build.
static_assert(TableInIdOrder(), "one row per SettingId, in SettingId order");

// Names the program in the logic_error messages of Checked.
const char* ReaderName(Reader reader) {
  switch (reader) {
    case Reader::Export:
      return "export service";
    case Reader::Import:
      return "import service";
    case Reader::Applet:
      return "applet";
  }
  // Reached only for a Reader value outside the enumerators, such as one made by a cast.
  return "?";
}

// Returns this program's rule for id when its kind is in allowed; NotRead is never in any list, so
// asking for a value the program does not read throws.
const ReadRule& Checked(SettingId id, Reader reader, std::initializer_list<Rule> allowed) {
  const ReadRule& rule = RuleOf(id, reader);
  for (Rule r : allowed) {
    if (r == rule.rule) return rule;
  }
  // For example the applet calling Flag on GenerateLogin, whose applet rule is Num(1), gets "The
  // applet does not read setting 'GenerateLogin' that way".
  throw std::logic_error("The " + std::string(ReaderName(reader)) + " does not read setting '" +
                         std::string(SettingOf(id).name) + "' that way");
}

// With no key open every value counts as missing, so each reader method returns its defaults.
bool Exists(const reg::Registry& reg, const Setting& s) {
  return reg.KeyIsOpen() && reg.ValueExists(std::string(s.name));
}

}  // namespace

// Takes the string by value and returns it: "" becomes "/", "/a" becomes "/a/", "/a/" stays as it
// is.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Spans the static array, so the view stays valid for the whole run.
std::span<const Setting> AllSettings() {
  return kSettings;
}

const Setting& SettingOf(SettingId id) {
  // Indexes by the enum value, kept equal to the row index by the static_assert; at() raises
  // std::out_of_range for a value past the table.
  return kSettings.at(static_cast<std::size_t>(id));
}

const ReadRule& RuleOf(SettingId id, Reader reader) {
  const Setting& s = SettingOf(id);
  switch (reader) {
    case Reader::Export:
      return s.export_rule;
    case Reader::Import:
      return s.import_rule;
    case Reader::Applet:
      return s.applet_rule;
  }
  // Reached only for a Reader value outside the enumerators.
  throw std::logic_error("unknown reader");
}

// A null pointer stands for a missing value. Examples: FlagOff with 2 gives false; FlagOn with
// null gives true and with 0 false; AnyNonZero with -1 gives true and with null the rule's default
// != 0.
bool FlagFromStored(const ReadRule& rule, const std::int32_t* stored) {
  switch (rule.rule) {
    case Rule::FlagOff:
      return stored != nullptr && *stored == 1;
    case Rule::FlagOn:
      return stored == nullptr || *stored == 1;
    case Rule::AnyNonZero:
      return stored != nullptr ? *stored != 0 : rule.number != 0;
    default:
      // FlagOr never gets here from Flag, which resolves it before calling.
      throw std::logic_error("not a flag rule");
  }
}

// Converts to Windows-1251 first, so a character outside that code page raises cp::CodepageError
// before any scrambling.
std::string ScrambleSecret(std::string_view clearUtf8) {
  return XorScramble2(cp::Utf8ToCp1251(clearUtf8));
}

std::string UnscrambleSecret(std::string_view stored) {
  // Mirrors ScrambleSecret in reverse order: XorScramble2 on the stored bytes, then back to UTF-8.
  return cp::Cp1251ToUtf8(XorScramble2(stored));
}

std::int32_t SettingsReader::Number(SettingId id) const {
  // Range rows come here too, and their stored value is returned without a bounds check.
  const ReadRule& rule = Checked(id, reader_, {Rule::Number, Rule::NumberOr, Rule::Range});
  const Setting& s = SettingOf(id);
  if (!Exists(reg_, s)) {
    // NumberOr follows the fallback through this program's own rule: the applet's missing
    // GenerateLoginForFirm yields Number(GenerateLogin), that is the stored value or 1.
    return rule.rule == Rule::NumberOr ? Number(rule.fallback) : rule.number;
  }
  std::int32_t value = reg_.ReadInteger(std::string(s.name));
  // Masking through uint32_t keeps the shift off a signed value, and bits 32 skips the mask
  // because shifting 1 by 32 would be undefined.
  if (rule.bits < 32) {
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) &
                                      ((std::uint32_t{1} << rule.bits) - 1));
  }
  return value;
}

bool SettingsReader::Flag(SettingId id) const {
  const ReadRule& rule =
      Checked(id, reader_, {Rule::FlagOff, Rule::FlagOn, Rule::FlagOr, Rule::AnyNonZero});
  const Setting& s = SettingOf(id);
  if (!Exists(reg_, s)) {
    // A missing FlagOr value takes the fallback by this program's flag rule: in the import service
    // a missing GenerateLoginForFirm follows GenerateLogin, which is true when that is missing as
    // well.
    return rule.rule == Rule::FlagOr ? Flag(rule.fallback) : FlagFromStored(rule, nullptr);
  }
  const std::int32_t stored = reg_.ReadInteger(std::string(s.name));
  // A stored FlagOr value counts only when exactly 1; FlagFromStored would throw on that rule.
  return rule.rule == Rule::FlagOr ? stored == 1 : FlagFromStored(rule, &stored);
}

std::string SettingsReader::Text(SettingId id) const {
  // A missing value returns the rule's default; a stored empty string comes back empty, not as the
  // default.
  const ReadRule& rule = Checked(id, reader_, {Rule::Text});
  const Setting& s = SettingOf(id);
  if (!Exists(reg_, s)) return std::string(rule.text);
  return reg_.ReadString(std::string(s.name));
}

std::string SettingsReader::Secret(SettingId id) const {
  const ReadRule& rule = Checked(id, reader_, {Rule::Secret});
  const Setting& s = SettingOf(id);
  // A missing secret returns the table's default clear text as it stands.
  if (!Exists(reg_, s)) return std::string(rule.text);
  const std::string name(s.name);
  // Checked before reading, since the text and binary forms need different reads.
  const reg::ValueType type = reg_.GetDataType(name);
  if (type != reg::ValueType::Sz && type != reg::ValueType::ExpandSz) {
    // Binary, or a wrong type, which the binary read reports.
    return UnscrambleSecret(ReadBinaryString(reg_, name));
  }
  // A legacy text holds the clear text (see the header); store it scrambled from now on.
  std::string clear = reg_.ReadString(name);
  // Filled only when scrambling succeeds; every legacy path below returns the clear text read.
  std::string stored;
  try {
    // Fails when the clear text has a character outside Windows-1251.
    stored = ScrambleSecret(clear);
  } catch (const cp::CodepageError&) {
    return clear;  // no Windows-1251 form: leave it as it stands
  }
  // kBinaryStringMax bounds what the binary form may hold; a longer form stays as text so that the
  // secret is not cut.
  if (stored.size() > kBinaryStringMax) return clear;  // would have to be cut: leave it
  try {
    // Replaces the text value with the binary form under the same name, on the key the reader has
    // open.
    WriteBinaryString(reg_, name, stored);
  } catch (const reg::RegistryError&) {
    // The key is open for reading only. The setting itself is read; the applet, which always
    // writes, converts the value when it next opens.
  }
  // Returned whether or not the conversion was written.
  return clear;
}

std::string SettingsReader::Folder(SettingId id, const std::string& baseFolder) const {
  const ReadRule& rule = Checked(id, reader_, {Rule::Folder});
  const Setting& s = SettingOf(id);
  std::string folder;
  if (Exists(reg_, s)) folder = reg_.ReadString(std::string(s.name));
  // Missing when absent, or when the rule counts an empty text as missing: the export rule for
  // FolderWebExport turns a stored "" into the base folder.
  const bool missing = !Exists(reg_, s) || (rule.empty_is_missing && folder.empty());
  if (missing) {
    // baseFolder is expected to end in "/", so base "/opt/zelk/" and subfolder "Sharing" give
    // "/opt/zelk/Sharing".
    folder = baseFolder + std::string(rule.text);
    if (rule.create) {
      try {
        // Makes one level only; a failure here is ignored.
        posix::MakeFolder(folder);
      } catch (const posix::FileError&) {
        // One level, like the service always did; a folder that cannot be made shows up as an
        // error where it is used.
      }
    }
    // The import service's missing FolderSharing with that base gives "/opt/zelk/Sharing/"; the
    // applet's AsStored rule gives it without the slash.
    return rule.slash == FolderSlash::AsStored ? folder : WithSlash(folder);
  }
  switch (rule.slash) {
    case FolderSlash::AsStored:
      return folder;
    case FolderSlash::Ensure:
      return WithSlash(folder);
    case FolderSlash::Append:
      // Append always adds a slash, so a stored "/exp/" becomes "/exp//", where Ensure would keep
      // "/exp/".
      return folder + '/';
  }
  // Reached only for a FolderSlash value outside the enumerators.
  return folder;
}

bool OpenSettingsKey(reg::Registry& registry, std::string_view key, bool create) {
  const std::string path(key);
  // Tries the writable open first, creating the key only when create is set, and falls back to
  // read-only when that returns false, so stored values still count without write rights.
  return registry.OpenKey(path, create) || registry.OpenKeyReadOnly(path);
}

std::string StartFailureReason(const std::string& reason) {
  const std::string hive = reg::HivePath();
  struct stat st {};
  // Anything other than a confirmed ENOENT leaves the reason unchanged: a stat success, or another
  // error such as EACCES; errno is read only after stat has failed.
  if (::stat(hive.c_str(), &st) == 0 || errno != ENOENT) return reason;
  return "The settings file " + hive + " does not exist: " + reason;
}

std::vector<SecretInClear> SecretsInClear(reg::Registry& registry) {
  std::vector<SecretInClear> found;
  // Walks the whole table, and only type B rows are secrets.
  for (const Setting& s : AllSettings()) {
    // Reopens the row's key read-only for each secret; a key that will not open is skipped, with
    // nothing left open to close.
    if (s.type != StoredType::B || !registry.OpenKeyReadOnly(std::string(s.key))) continue;
    const std::string name(s.name);
    if (registry.ValueExists(name)) {
      const reg::ValueType type = registry.GetDataType(name);
      // Only text types are reported; a binary value already holds the scrambled form.
      if (type == reg::ValueType::Sz || type == reg::ValueType::ExpandSz) {
        found.push_back({s.id, std::string(s.key), name});
      }
    }
    // Closing after each row means no key is left open on return.
    registry.CloseKey();
  }
  return found;
}

std::string SecretsInClearNote() {
  const std::string hive = reg::HivePath();
  // A writable file needs no note, since the service converts each legacy secret as it reads it.
  if (::access(hive.c_str(), W_OK) == 0) return {};
  std::string names;
  try {
    // A registry of its own, opened for reading on the hive path.
    reg::Registry registry(reg::Access::Read, hive);
    for (const SecretInClear& found : SecretsInClear(registry)) {
      // Joins names with ", ": two secrets found give "SMTPLogin, SMTPPass".
      names += (names.empty() ? "" : ", ") + found.name;
    }
  } catch (const std::exception&) {
    // Any exception, including one raised inside SecretsInClear, yields no note.
    return {};  // an unreadable file is reported where the settings are read
  }
  // No secret held as text, no note.
  if (names.empty()) return {};
  return "Warning: the settings file " + hive + " holds " + names +
         " as clear text, and this service may not rewrite it; run 'zelk-reg scramble' as root to "
         "store them scrambled";
}

void WriteSecret(reg::Registry& registry, SettingId id, std::string_view clearUtf8) {
  const Setting& s = SettingOf(id);
  // Only type B rows are secrets; any other id is a programming error.
  if (s.type != StoredType::B) {
    throw std::logic_error("Setting '" + std::string(s.name) + "' is not a secret");
  }
  // ScrambleSecret may raise cp::CodepageError for a character outside Windows-1251, before
  // anything is written.
  WriteBinaryString(registry, std::string(s.name), ScrambleSecret(clearUtf8));
}

}  // namespace zelk
