// The settings both services read with the same keys: the web database's connection, the journal's
// detail, the mail attempts, the logins of the import's clients, and the mailbox. Each service owns
// a value built from these parts and its own settings, read once when it starts, and hands the
// parts down to what needs them.
//
// Every value is read by the reading service's rule of the settings contract (common/settings.h),
// so that a default that differs between the services stays as each has it.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

class SettingsReader;

// How a service reaches the web database (clear-text account).
struct TDbSettings {
  std::string ServerNameWeb;
  std::string ShemaWeb;
  std::int32_t OraHomeWeb = 0;  // low byte used; no effect with PostgreSQL
  std::string WebDBLogin;
  std::string WebDBPass;
};

// The values of the settings key that both services read.
struct TSharedSettings : TDbSettings {
  std::int32_t IntervalWebInSrvc = 0;  // seconds between two mailbox checks of the import
  bool WebExtendedLogs = false;
  std::int32_t TimeOutIntervalWeb = 0;
  std::int32_t TimeOutCountWeb = 0;
  // Logins of the import's clients (no effect in the export service).
  bool GenerateLogin = false;
  std::int32_t PasswordIsLogin = 0;
  bool CardGrNumToLogin = false;
  bool GenerateLoginForFirm = false;
  bool CardGrNumToLoginFirm = false;
  bool CheckTrnExists = false;
};

// The mailbox of the package mails (clear-text login and password).
struct TMailboxSettings {
  std::int32_t POP3Port = 0;
  std::string POP3Server;
  std::string POP3Login;
  std::string POP3Pass;
};

// Read from the key that R's registry has open (the settings key, the mailbox key); opening it is
// the caller's part. Raises reg::RegistryError when a value has another stored type than the
// contract's; the fields read before it keep their new values.
void ReadSharedSettings(const SettingsReader& R, TSharedSettings& Settings);
void ReadMailboxSettings(const SettingsReader& R, TMailboxSettings& Settings);

}  // namespace zelk
