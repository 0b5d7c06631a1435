// The values the applet edits and the rules on them that the window and the module share: the
// settings record, the ports and mail subjects a save accepts, and why a write failed, as the key
// of its message in the language file.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "common/settings.h"

namespace zelk {

// The fixed text of a registry that cannot be opened for writing.
inline constexpr const char* kNoRegistryAccess = "Нет прав записи в системный реестр!";
// A registry that cannot be opened for writing; what() is kNoRegistryAccess.
class ENoRegistryAccess : public std::runtime_error {
 public:
  ENoRegistryAccess() : std::runtime_error(kNoRegistryAccess) {}
};
// How long a write of the applet waits for the settings file's lock while another program holds
// it; then reg::RegistryBusy, and nothing is written.
inline constexpr std::chrono::seconds kSettingsLockWait{5};
// Why a write of the settings failed, as a WORDS key of the language file, with the error's own
// text for the key that shows it ("rstrmsgsavefailed", its %1). key is null for an error that is
// no failed write (a value of another type, say): its own text says it.
struct TFailureWords {
  const char* key = nullptr;
  std::string detail;
};
TFailureWords FailureWords(const std::exception& failure);

// The settings that hold a TCP port, and the ports that the form lets them hold.
bool IsPortSetting(SettingId id);
inline constexpr std::int32_t kPortFirst = 1;
inline constexpr std::int32_t kPortLast = 65535;
// The values that the form lets a number setting hold: a port 1 to 65535; the mailbox check and
// the mail retry intervals 1 to 9999999 seconds (seven digits; no interval is 0 seconds); the
// mail attempts 0 to 10. Other numbers take any 32-bit value.
struct TNumberRange {
  std::int32_t first;
  std::int32_t last;
};
TNumberRange NumberRange(SettingId id);
// The settings record: every value that the applet reads and the form edits, by setting, with the
// stored type of the settings contract (a number for D, a text for S, the clear text for B). A
// value never set is 0 or empty, but the package mail subjects, which keep the contract's defaults
// so that a record built without a form can be saved as it stands.
class TSettingsValues {
 public:
  TSettingsValues();

  std::int32_t Number(SettingId id) const;
  const std::string& Text(SettingId id) const;
  // Raise std::logic_error for a setting of the other stored type.
  void Set(SettingId id, std::int32_t number);
  void Set(SettingId id, std::string text);

 private:
  std::map<SettingId, std::int32_t> numbers_;
  std::map<SettingId, std::string> texts_;
};

// Why a package mail subject cannot be saved. The zip password of the packages is XorScramble1
// of the subject's Windows-1251 bytes, so a subject must have that form, and no character of it
// may equal the key character at its place: the password would hold a zero byte, where the zip
// library ends a password.
enum class TSubjectFault { None, Empty, NotCp1251, ZeroInPassword };
TSubjectFault MailSubjectFault(const std::string& subject_utf8);
// The WORDS key of the message for a fault other than None.
const char* MailSubjectFaultKey(TSubjectFault fault);

}  // namespace zelk
