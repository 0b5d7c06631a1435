/*
 * Keeps the settings record in two maps keyed by setting id, one for numbers and one for texts,
 * and checks values before the form stores them. Set refuses a value of the wrong stored type.
 * MailSubjectFault tests a package mail subject, and NumberRange gives the bounds a number setting
 * may take. FailureWords turns the exception of a failed write into a WORDS key, plus detail text
 * where the message needs it.
 */
#include "settingsvalues.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "base/codepage/codepage.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "platform/registry/errors.h"
#include "platform/registry/registry.h"

namespace zelk {

using Id = SettingId;

TSettingsValues::TSettingsValues() {
  texts_[Id::OutMailSubjectConst] = std::string(kDefaultOutMailSubject);
  texts_[Id::InMailSubjectConst] = std::string(kDefaultInMailSubject);
}

std::int32_t TSettingsValues::Number(SettingId id) const {
  const auto it = numbers_.find(id);
  // A number that was never set reads as 0. Text likewise falls back to a static empty string, so
  // the reference it returns stays valid after the call.
  return it != numbers_.end() ? it->second : 0;
}

const std::string& TSettingsValues::Text(SettingId id) const {
  static const std::string empty;
  const auto it = texts_.find(id);
  return it != texts_.end() ? it->second : empty;
}

void TSettingsValues::Set(SettingId id, std::int32_t number) {
  const Setting& s = SettingOf(id);
  if (s.type != StoredType::D) throw std::logic_error(std::string(s.name) + " is not a number");
  numbers_[id] = number;
}

void TSettingsValues::Set(SettingId id, std::string text) {
  const Setting& s = SettingOf(id);
  if (s.type == StoredType::D) throw std::logic_error(std::string(s.name) + " is not a text");
  texts_[id] = std::move(text);
}

TSubjectFault MailSubjectFault(const std::string& subject_utf8) {
  if (subject_utf8.empty()) return TSubjectFault::Empty;
  std::string password;
  try {
    // The conversion throws for a character that Windows-1251 cannot hold, which is reported as
    // NotCp1251; otherwise the scrambled result is searched for a zero byte.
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
  // Only TSubjectFault::None reaches this point, and it has no message.
  throw std::logic_error("a subject without a fault has no message");
}

namespace {

// Whether something stands at path that is not a regular file (a folder, a FIFO, a device): the
// registry refuses it, and that is no missing right.
bool NotRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

TFailureWords FailureWords(const std::exception& failure) {
  // Both kinds of registry exception first look at the files on disk. A hive or lock path that is
  // not a regular file explains the failure better than a rights message, so these checks come
  // before the type tests below.
  const bool registry = dynamic_cast<const ENoRegistryAccess*>(&failure) != nullptr ||
                        dynamic_cast<const reg::RegistryError*>(&failure) != nullptr;
  if (registry) {
    // The registry tells these apart only in its own words; the files themselves say it in any
    // language.
    const std::string hive = reg::HivePath();
    if (NotRegularFile(hive)) return {"rstrmsghivenotfile", {}};
    if (NotRegularFile(hive + ".lock")) return {"rstrmsglocknotfile", {}};
  }
  if (dynamic_cast<const ENoRegistryAccess*>(&failure) != nullptr) {
    return {"rstrmsgnoregaccess", {}};
  }
  if (dynamic_cast<const reg::RegistryBusy*>(&failure) != nullptr) {
    return {"rstrmsgsettingsbusy", {}};
  }
  const auto* write = dynamic_cast<const reg::RegistryWriteError*>(&failure);
  if (write == nullptr) return {nullptr, failure.what()};
  switch (write->code()) {
    // Code 0 is reported as missing access, together with EACCES, EPERM and EROFS.
    case 0:
    case EACCES:
    case EPERM:
    case EROFS:
      return {"rstrmsgnoregaccess", {}};
    case ENOSPC:
    case EDQUOT:
      return {"rstrmsgdiskfull", {}};
    case EFBIG:
      return {"rstrmsgfilelimit", {}};
    default:
      // The system's own text is in no language of the window: its number tells the cause.
      return {"rstrmsgwritefailed", std::to_string(write->code())};
  }
}

bool IsPortSetting(SettingId id) {
  return id == Id::SMTPPort || id == Id::POP3Port;
}

TNumberRange NumberRange(SettingId id) {
  // Ports are checked first. For example, SMTPPort gives {1, 65535}, TimeOutCountWeb gives {0,
  // 10}, and an id with no case of its own takes the full int32 range.
  if (IsPortSetting(id)) return {kPortFirst, kPortLast};
  switch (id) {
    case Id::IntervalWebInSrvc:
    case Id::TimeOutIntervalWeb:
      return {1, 9999999};
    case Id::TimeOutCountWeb:
      return {0, 10};
    default:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  }
}

}  // namespace zelk
