// The import service's connection and data module pointed at a test database, standing in for
// dmConnection and dmMainDataModule while the object lives; the previous ones come back after.
// For tests that link zelk_import:
//
//   PgTestDatabase db_;
//   ImportModules modules_{db_};  // declared after the database it connects to
#pragma once

#include "../support/pgtest.h"
#include "import/udmConnection.h"

namespace zelk::test {

class ImportModules {
 public:
  explicit ImportModules(const PgTestDatabase& db) : module_(connection_) {
    connection_.Server = db.ServerName();
    connection_.Username = kWebAccount;
    connection_.Password = kWebPassword;
    connection_.Schema = "ZELK";
    savedConnection_ = dmConnection;
    savedModule_ = dmMainDataModule;
    dmConnection = &connection_;
    dmMainDataModule = &module_;
  }
  ~ImportModules() {
    dmConnection = savedConnection_;
    dmMainDataModule = savedModule_;
  }
  ImportModules(const ImportModules&) = delete;
  ImportModules& operator=(const ImportModules&) = delete;

 private:
  TdmConnection connection_;
  TdmMainDataModule module_;
  TdmConnection* savedConnection_ = nullptr;
  TdmMainDataModule* savedModule_ = nullptr;
};

}  // namespace zelk::test
