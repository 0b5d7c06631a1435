/*
 * Fills the two settings structs field by field through a SettingsReader, so each value gets the
 * default and conversion of the reader's program from the settings table. Reads go in field order
 * and stop at the first throw.
 */
#include "common/servicesettings.h"

#include "common/settings.h"

namespace zelk {

void ReadSharedSettings(const SettingsReader& R, TSharedSettings& Settings) {
  using Id = SettingId;
  Settings.ServerNameWeb = R.Text(Id::ServerNameWeb);
  Settings.ShemaWeb = R.Text(Id::ShemaWeb);
  // Read as a number: the export service's rule keeps only the low byte, so a stored 261 becomes 5
  // there, while the import service's rule keeps the full value.
  Settings.OraHomeWeb = R.Number(Id::OraHomeWeb);
  Settings.IntervalWebInSrvc = R.Number(Id::IntervalWebInSrvc);
  Settings.WebExtendedLogs = R.Flag(Id::WebExtendedLogs);
  Settings.TimeOutIntervalWeb = R.Number(Id::TimeOutIntervalWeb);
  Settings.TimeOutCountWeb = R.Number(Id::TimeOutCountWeb);
  // Only the services can call this: the applet's rules for these login values are numbers, so
  // Flag would raise logic_error in Checked.
  Settings.GenerateLogin = R.Flag(Id::GenerateLogin);
  Settings.PasswordIsLogin = R.Number(Id::PasswordIsLogin);
  Settings.CardGrNumToLogin = R.Flag(Id::CardGrNumToLogin);
  Settings.GenerateLoginForFirm = R.Flag(Id::GenerateLoginForFirm);
  Settings.CardGrNumToLoginFirm = R.Flag(Id::CardGrNumToLoginFirm);
  Settings.CheckTrnExists = R.Flag(Id::CheckTrnExists);
  // May rewrite a legacy text value as binary on the key R has open.
  Settings.WebDBLogin = R.Secret(Id::WebDBLogin);
  Settings.WebDBPass = R.Secret(Id::WebDBPass);
}

void ReadMailboxSettings(const SettingsReader& R, TMailboxSettings& Settings) {
  using Id = SettingId;
  Settings.POP3Port = R.Number(Id::POP3Port);
  Settings.POP3Server = R.Text(Id::POP3Server);
  Settings.POP3Login = R.Secret(Id::POP3Login);
  Settings.POP3Pass = R.Secret(Id::POP3Pass);
}

}  // namespace zelk
