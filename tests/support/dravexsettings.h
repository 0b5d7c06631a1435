// The export service's settings as the tests start them: its account on a test database, the
// schema ZELK, every detail line journaled; the rest as in a service that read no settings. A test
// sets what it needs on top and hands the value to what it drives.
//
//   TDravexSettings settings = test::DravexSettings(db_->ServerName());
//   settings.FolderWebExport = export_.string() + "/";
//   auto run = TMainZelkThread::Create(false, settings);
#pragma once

#include <string>

#include "../support/pgtest.h"
#include "common/OraUtilsUnit_Settings.h"

namespace zelk::test {

inline TDravexSettings DravexSettings(const std::string& ServerName) {
  TDravexSettings settings;
  settings.ServerNameWeb = ServerName;
  settings.WebDBLogin = kWebAccount;
  settings.WebDBPass = kWebPassword;
  settings.ShemaWeb = "ZELK";
  settings.WebExtendedLogs = true;
  return settings;
}

}  // namespace zelk::test
