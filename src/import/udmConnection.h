// The import service's way into the web database: one session for the whole process
// (TdmConnection), and one prepared call for every procedure that a package's records use, the
// call that yields a package's download order, and the version query (TdmMainDataModule).
//
// After the service has started only the package thread uses them, so they take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"

namespace zelk {

class TdmConnection {
 public:
  TdmConnection();  // the session is not connected yet
  TdmConnection(const TdmConnection&) = delete;
  TdmConnection& operator=(const TdmConnection&) = delete;

  // AutoCommit off: the callers start, commit and roll back their transactions on it.
  db::TOraSession OraSession;
  // A copy of the last error of the session (or of a connect that failed), none before.
  std::unique_ptr<db::EDAError> LastError;

  // Applied at every connect. Home is kept for the settings; only its low byte reaches the
  // session, where it has no effect.
  std::int32_t Home = 0;
  std::string Password;
  std::string Schema;
  std::string Server;
  std::string Username;

  // The session, connected now when it was not (or when the database dropped it); none when it
  // cannot connect, with the reason in LastError.
  db::TOraSession* Connect();
  // The text of LastError; empty when there is none.
  std::string LastErrorText() const;
  // Connect, raising a copy of LastError when it yields none: what every user of the database
  // does before each use.
  db::TOraSession& RequireSession();

 private:
  void OraSessionError(const db::EDAError& E);
};

class TdmMainDataModule {
 public:
  explicit TdmMainDataModule(TdmConnection& Connection);
  TdmMainDataModule(const TdmMainDataModule&) = delete;
  TdmMainDataModule& operator=(const TdmMainDataModule&) = delete;

  // Each stored-procedure component runs an anonymous block that calls one procedure of
  // ZELK_EXP_UTILS, "begin PKG.PROC(:P_A, :P_B); end;", with its parameters bound by name in the
  // order of the call (see udmConnection.cpp for the calls); a parameter left unset is sent as
  // NULL. The caller gives it the session before every use:
  //   auto& sp = dm.ospHolder;
  //   sp.SetSession(&connection.RequireSession());
  //   sp.Params().ClearValues();
  //   sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(id);
  //   ...
  //   sp.ExecSQL();
  //   if (sp.ParamByName("P_ZELK_OUTRES").AsInteger() != 0) ...
  // None commits: the caller ends its transaction, after ospSetLastUpdate too.
  db::TOraQuery ospEmitentOwnerIns;
  db::TOraQuery ospClientListConfirmUpdate;
  db::TOraQuery ospClientListUpdate;
  db::TOraQuery ospServices;
  db::TOraQuery ospEmitent;
  db::TOraQuery ospPos;
  db::TOraQuery ospPosVisible;
  db::TOraQuery ospPosPrices;
  db::TOraQuery ospADParams;
  db::TOraQuery ospRfidParams;
  db::TOraQuery ospClientDataUpdate;
  db::TOraQuery ospHolder;
  db::TOraQuery ospAccounts;
  db::TOraQuery ospClearDataOnClient;
  db::TOraQuery qrVersionDB;
  db::TOraQuery ospAdClientParams;
  db::TOraQuery ospDrResult;
  db::TOraQuery ospConfirmDr;
  db::TOraQuery ospDdResult;
  db::TOraQuery ospConfirmDd;
  db::TOraQuery ospCards;
  db::TOraQuery ospPurse;
  db::TOraQuery ospMifareOnCard;
  db::TOraQuery ospTransactions;
  db::TOraQuery ospOilResult;
  db::TOraQuery ospConfirmOil;
  db::TOraQuery ospConfirmChHolder;
  db::TOraQuery ospConfirmBlockCard;
  db::TOraQuery ospIbsClear;
  db::TOraQuery ospIbsAdd;
  db::TOraQuery ospMifareOnClient;
  db::TOraQuery ospImportOrder;
  db::TOraQuery ospSetLastUpdate;

  // The download order of the packages of an emitent and filial (a lower one goes first), asked
  // of the web database on the process's session. Raises when there is no session (a copy of
  // LastError) or the call fails. Starts and ends no transaction.
  std::int32_t GetDownloadOrder(std::int32_t EmitentNum, std::int32_t FilialNum);
  // The field VERSION of the first row of the version view; empty when the view has no row.
  // Raises when the query fails. The query is left open.
  std::string GetDbVersion(db::TOraSession& Session);

 private:
  TdmConnection& connection_;
};

// The process's two modules, made by the program after the service module; none before.
extern TdmConnection* dmConnection;
extern TdmMainDataModule* dmMainDataModule;

}  // namespace zelk
