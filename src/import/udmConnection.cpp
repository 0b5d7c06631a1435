/*
 * Sets up the process's single database session and the prepared calls the import makes on it.
 * TdmConnection configures the session so it never prompts and never auto-commits, and copies
 * every session error into LastError through the OnError callback. Connect applies the stored
 * settings whenever the session is down, and RequireSession turns a failed connect into a raised
 * copy of that error. TdmMainDataModule writes the SQL text of each component once; callers attach
 * a session before each run. GetDownloadOrder and GetDbVersion wrap their single reads in
 * ReadOutsideTransaction, so a read begun outside a transaction is committed when it ends.
 */
#include "import/udmConnection.h"

#include <exception>

namespace zelk {

TdmConnection* dmConnection = nullptr;
TdmMainDataModule* dmMainDataModule = nullptr;

TdmConnection::TdmConnection() {
  OraSession.AutoCommit = false;
  // Credentials come only from the fields applied in Connect; the session never asks for them
  // interactively.
  OraSession.ConnectPrompt = false;
  // The lambda captures this. Because the copy constructor is deleted, no implicit move exists
  // either, so the callback always points at the object that owns the session.
  OraSession.OnError = [this](const db::EDAError& E) { OraSessionError(E); };
}

void TdmConnection::OraSessionError(const db::EDAError& E) {
  // A copy is kept because E is only a reference valid during the callback; each new error
  // replaces the previous one.
  LastError = std::make_unique<db::EDAError>(E);
}

db::TOraSession* TdmConnection::Connect() {
  // An open session is returned as is, so settings changed since the last connect take effect only
  // after a disconnect.
  if (OraSession.Connected()) return &OraSession;
  // Cleared so that an error present after the catch belongs to this attempt.
  LastError.reset();
  try {
    OraSession.ConnectPrompt = false;
    // Only the low byte is passed, e.g. Home = 0x1234 gives 0x34.
    OraSession.Home = Home & 0xFF;
    OraSession.Username = Username;
    OraSession.Password = Password;
    OraSession.Server = Server;
    OraSession.Schema = Schema;
    // May raise; a server error has already reached LastError through OnError by then.
    OraSession.Connect();
    return &OraSession;
  } catch (const std::exception& e) {
    // A server's error is already in LastError; anything else still needs a text for the caller.
    if (!LastError) LastError = std::make_unique<db::EDAError>("08001", e.what());
    OraSession.Disconnect();  // connected without its schema is not connected
    // The caller reads the reason from LastError or LastErrorText.
    return nullptr;
  }
}

std::string TdmConnection::LastErrorText() const {
  return LastError ? LastError->Message() : std::string();
}

db::TOraSession& TdmConnection::RequireSession() {
  if (db::TOraSession* session = Connect()) return *session;
  // Raises a copy so LastError keeps its own object for later LastErrorText calls.
  if (LastError) throw db::EDAError(*LastError);
  throw db::EDAError("08001", "Not connected");
}

namespace {

// An anonymous block that calls one procedure; its bind variables are the parameters.
void Call(db::TOraQuery& component, const std::string& call) {
  // For example, "P.Q(:A)" becomes "begin P.Q(:A); end;"; named binds in the text become the
  // component's parameters.
  component.SetSQL("begin " + call + "; end;");
}

}  // namespace

// Only SQL text is set here, so no session is needed at construction; the referenced connection
// must outlive this module.
TdmMainDataModule::TdmMainDataModule(TdmConnection& Connection) : connection_(Connection) {
  // clang-format off
  Call(ospEmitentOwnerIns, "ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA(:PEMITENT, :PFILIAL, "
       ":P_ZELK_EMITENT_ID, :P_ERROR_TXT)");
  Call(ospClientListConfirmUpdate, "ZELK_EXP_UTILS.CLIENTLIST_CONFIRM_UPDATE(:P_EMITENT_ID_WEB, "
       ":P_ZELK_ID, :P_ZELK_TYPE, :P_ZELK_STATE, :P_ERROR_TXT)");
  Call(ospClientListUpdate, "ZELK_EXP_UTILS.clientlist_update(:P_EMITENT_ID_WEB, :P_ZELK_ID, "
       ":P_ZELK_TYPE, :P_ZELK_NAME, :P_ZELK_EMAIL, :P_ZELK_PHONE, :P_ZELK_INBL, "
       ":P_SL_AL_DEBTOR_SIGN, :P_SL_IN_DEBTOR_SIGN, :P_ML_AL_DEBTOR_SIGN, :P_ML_IN_DEBTOR_SIGN, "
       ":P_GRAPH_NUM_CARD, :P_GENERATE_LOGIN, :P_CARD_OR_EMAIL, :P_NAME_FOR_REPORT, "
       ":P_PASSWORD_NUM_CRD, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospServices, "ZELK_EXP_UTILS.infoclientdata_service(:P_EMITENT_ID_WEB, :P_ZELK_ID, "
       ":P_ZELK_NAME, :P_ZELK_UNIT, :P_ZELK_ACTIVE, :P_ZELK_IS_CURRENCY, :P_ZELK_OUTRES, "
       ":P_ERROR_TXT)");
  Call(ospEmitent, "ZELK_EXP_UTILS.infoclientdata_emitent(:P_ZELK_EMITENT_ID_OWNER, "
       ":P_ZELK_FILIAL_OWNER, :P_ZELK_EMITENT_ID, :P_ZELK_FILIAL_NUM, :P_ZELK_NAME, "
       ":P_ZELK_ISACTIVE, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospPos, "ZELK_EXP_UTILS.infoclientdata_pos(:P_ZELK_EMITENT_ID_OWNER, :P_ZELK_EMITENT_ID, "
       ":P_ZELK_FILIAL_OWNER, :P_ZELK_FILIAL_NUM, :P_ZELK_POS_NUMBER, :P_ZELK_NAME, "
       ":P_ZELK_ADDRESS, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospPosVisible, "ZELK_EXP_UTILS.make_pos_in_web(:P_ZELK_EMITENT_ID_OWNER, "
       ":P_ZELK_FILIAL_OWNER, :P_ERROR_TXT)");
  Call(ospPosPrices, "ZELK_EXP_UTILS.infoclientdata_pos_prices(:P_ZELK_EMITENT_ID, "
       ":P_ZELK_FILIAL_NUM, :P_ZELK_POS_ID, :P_ZELK_TRM_NUM, :P_ZELK_SERVICE_ID, :P_ZELK_PRICE, "
       ":P_ZELK_PRICE_START_DATE, :P_ZELK_STATUS, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospADParams, "ZELK_EXP_UTILS.set_ad_params(:P_EMITENT_ID_WEB, :P_HAS_ACTIVE_DISCOUNT, "
       ":P_AD_CALC_MONTH_COUNT, :P_ZELK_OUTRES)");
  Call(ospRfidParams, "ZELK_EXP_UTILS.set_rfid_params(:P_EMITENT_ID_WEB, :P_HAS_RFID, "
       ":P_ZELK_OUTRES)");
  Call(ospClientDataUpdate, "ZELK_EXP_UTILS.CLIENTDATA_UPDATE(:P_ZELK_EMITENT_ID, "
       ":P_ZELK_CLIENT_ID, :P_ZELK_CLIENT_TYPE, :P_ZELK_FILIAL_NUM, :P_ZELK_CLIENT_NAME, "
       ":P_ZELK_CLIENT_MAIL, :P_ZELK_CLIENT_PHONE, :P_ZELK_CLIENT_INBL, :P_SL_AL_DEBTOR_SIGN, "
       ":P_SL_IN_DEBTOR_SIGN, :P_ML_AL_DEBTOR_SIGN, :P_ML_IN_DEBTOR_SIGN, :P_NAME_FOR_REPORT, "
       ":P_CLIENT_ID_WEB, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospHolder, "ZELK_EXP_UTILS.infoclientdata_holder(:P_CLIENT_WEB_ID, :P_ZELK_HOLDER_NAME, "
       ":P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospAccounts, "ZELK_EXP_UTILS.infoclientdata_account(:P_EMITENT_WEB_ID, :P_CLIENT_WEB_ID, "
       ":P_ZELK_SERVICE_PETROL_ID, :P_ZELK_BALANCE, :P_ZELK_DL_INF_BARRIER, "
       ":P_ZELK_DL_ALRM_BARRIER, :P_ZELK_ML_INF_BARRIER, :P_ZELK_ML_ALRM_BARRIER, "
       ":P_ZELK_TIME_CREDIT, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospClearDataOnClient, "ZELK_EXP_UTILS.CLEAR_DATE_ON_CLIENT(:P_CLIENT_WEB_ID, "
       ":P_DATA_TYPE)");
  // A plain query rather than a block; GetDbVersion opens it.
  qrVersionDB.SetSQL("select t.DESCRIPTION, t.VERSION from V_ZELK_VERSION_DB t");
  Call(ospAdClientParams, "ZELK_EXP_UTILS.set_ad_client_params(:P_CLIENT_WEB_ID, :P_BIRTH, "
       ":P_SEX)");
  Call(ospDrResult, "ZELK_EXP_UTILS.set_dr_request_result(:P_DR_REQUEST_ID, "
       ":P_REQUEST_STATE_ID, :P_CANCEL_CAUSE_ID, :P_DATE_BEGIN, :P_DATE_END, :P_DR_GROUP_ID, "
       ":P_DR_ID_IN_GROUP, :P_PRICE, :P_DATE_OF_ANSWER)");
  Call(ospConfirmDr, "ZELK_EXP_UTILS.set_confirm_dr_request(:P_DR_REQUEST_ID)");
  Call(ospDdResult, "ZELK_EXP_UTILS.set_dd_request_result(:P_DD_REQUEST_ID, "
       ":P_REQUEST_STATE_ID, :P_CANCEL_CAUSE_ID, :P_DATE_BEGIN, :P_DATE_END, :P_DD_GROUP_ID, "
       ":P_DD_ID_IN_GROUP, :P_PRICE, :P_DATE_OF_ANSWER)");
  Call(ospConfirmDd, "ZELK_EXP_UTILS.set_confirm_dd_request(:P_DD_REQUEST_ID)");
  Call(ospCards, "ZELK_EXP_UTILS.infoclientdata_card(:P_CLIENT_WEB_ID, :P_ZELK_CARD_NUM, "
       ":P_ZELK_CARD_STATE, :P_ZELK_CARD_HOLDER, :P_ZELK_BONUS_EXISTS, :P_ZELK_BONUS_SIZE, "
       ":P_ZELK_BONUS_QUOTA, :P_ZELK_LNR_TYPES_ID, :P_ZELK_CURRENT_BONUS, :P_ZELK_MAX_BONUS, "
       ":P_ZELK_OLD_BONUS, :P_ZELK_DISCONT_PERCENT, :P_ZELK_EXPIRY_DATE, :P_MAX_CONSUMPTION, "
       ":P_PETROLTANK, :P_AD_BONUS, :P_AD_BEGIN_OF_PERIOD)");
  Call(ospPurse, "ZELK_EXP_UTILS.infoclientdata_purse(:P_EMITENT_WEB_ID, :P_ZELK_CARD_NUM, "
       ":P_ZELK_SERVICE_PETROL_ID, :P_ZELK_BALANCE, :P_ZELK_BALANCE_QUOTA, :P_ZELK_QUOTA, "
       ":P_ZELK_QUOTA_TYPE, :P_ZELK_QUOTA_KIND, :P_ZELK_SCHEMA_NUMBER)");
  Call(ospMifareOnCard, "ZELK_EXP_UTILS.infoclientdata_mifare(:P_ZELK_CARD_NUM, "
       ":P_MIFARE_CARD_NUM, :P_MIFARE_SERIAL_NUM, :P_MIFARE_DAYS, :P_MIFARE_TIME_FROM, "
       ":P_MIFARE_TIME_TO, :P_PETROLTANK, :P_VEHICLE_NAME, :P_VEHICLE_NUMBER)");
  Call(ospTransactions, "ZELK_EXP_UTILS.INFOCLIENTDATA_TRN(:P_EMITENT_WEB_ID, "
       ":P_ZELK_EMITENT_ID_OWNER, :P_ZELK_FILIAL_NUM_OWNER, :P_CLIENT_WEB_ID, :P_ZELK_TRN_GUID, "
       ":P_ZELK_EMITENT_ID, :P_ZELK_POS_ID, :P_ZELK_TERMINAL_ID, :P_ZELK_CARD_NUMBER, "
       ":P_ZELK_DATE_OF, :P_ZELK_SERVICE_ID, :P_ZELK_CURRENCY_ID, :P_ZELK_AMOUNT, "
       ":P_ZELK_COST_ON_POS, :P_ZELK_COST_CLIENT, :P_ZELK_PRICE_ON_POS, :P_ZELK_PRICE_CLIENT, "
       ":P_ZELK_DELTA_PRICE, :P_ZELK_DELTA_COST, :P_ZELK_POS_DELTA_PRICE, "
       ":P_ZELK_POS_DELTA_COST, :P_ZELK_SCHEMA_NUMBER, :P_ZELK_TRN_NUMBER, "
       ":P_ZELK_DISCOUNT_VALUE, :P_ZELK_DISCOUNT_TYPE, :P_ZELK_TRN_BONUS, :P_ZELK_CURRENT_BONUS, "
       ":P_ZELK_TRN_RBONUS, :P_ZELK_TRN_CASHPAY, :P_ZELK_ACC_TRN_COMMENT, :P_ODOMETR, "
       ":P_RFID_NUM, :P_ZELK_OUTRES, :P_ERROR_TXT)");
  Call(ospOilResult, "ZELK_EXP_UTILS.set_oil_request_result(:P_OIL_REQUEST_ID, "
       ":P_REQUEST_STATE_ID, :P_CANCEL_CAUSE_ID, :P_DATE_BEGIN, :P_DATE_END, :P_DATE_OF_ANSWER, "
       ":P_GUID)");
  Call(ospConfirmOil, "ZELK_EXP_UTILS.set_confirm_oil_request(:P_OIL_REQUEST_ID)");
  Call(ospConfirmChHolder, "ZELK_EXP_UTILS.set_confirm_change_holder(:P_CH_CARD_HOLDER_REQ_ID)");
  Call(ospConfirmBlockCard, "ZELK_EXP_UTILS.set_confirm_lost_card(:P_LOST_CARD_REQ_ID)");
  Call(ospIbsClear, "ZELK_EXP_UTILS.ibs_clear(:P_TRN_QUID)");
  Call(ospIbsAdd, "ZELK_EXP_UTILS.add_ibs(:P_IBS_QUID, :P_GUID_139, :P_GDSCODE, :P_GDSNAME, "
       ":P_AMOUNT, :P_PRICE)");
  Call(ospMifareOnClient, "ZELK_EXP_UTILS.infoclientdata_client_mifare(:P_CLIENT_WEB_ID, "
       ":P_MIFARE_CARD_NUM, :P_MIFARE_SERIAL_NUM, :P_MIFARE_DAYS, :P_MIFARE_TIME_FROM, "
       ":P_MIFARE_TIME_TO, :P_PETROLTANK, :P_VEHICLE_NAME, :P_VEHICLE_NUMBER)");
  // A function call, so the block assigns its return value to the bind RESULT, which
  // GetDownloadOrder reads after ExecSQL.
  Call(ospImportOrder, ":RESULT := ZELK_EXP_UTILS.get_emitent_download_order("
       ":P_EMITENT_NUM_OWNER, :P_FILIAL_NUM_OWNER)");
  // Has no parameter list, so the procedure is called with no arguments and the component has no
  // parameters.
  Call(ospSetLastUpdate, "ZELK_EXP_UTILS.set_lAST_UPDATE");
  // clang-format on
}

namespace {

// The session runs without auto-commit, so a lone read opens a transaction that would otherwise
// stay open until the next package's commit: its snapshot and call would be invisible to others
// and an idle-in-transaction timeout would drop the session. A read made outside a transaction
// ends its own.
class ReadOutsideTransaction {
 public:
  // owns_ is fixed at construction: true only when the session had no transaction at that moment.
  explicit ReadOutsideTransaction(db::TOraSession& session)
      : session_(session), owns_(!session.InTransaction()) {}
  ~ReadOutsideTransaction() {
    // A transaction that was already open belongs to the caller, who commits it; if none is open
    // now, there is nothing to end.
    if (!owns_ || !session_.InTransaction()) return;
    try {
      // Exceptions are swallowed because this runs in a destructor, possibly during unwinding,
      // where a throw would terminate the program.
      session_.Commit();
    } catch (...) {  // a lost session is reconnected by the next call
    }
  }

 private:
  db::TOraSession& session_;
  bool owns_;
};

}  // namespace

std::int32_t TdmMainDataModule::GetDownloadOrder(std::int32_t EmitentNum, std::int32_t FilialNum) {
  // Raises when no session can be had, before any parameter is touched.
  db::TOraSession& session = connection_.RequireSession();
  // The return expression below is evaluated before this guard's destructor commits, so RESULT is
  // read inside the read's transaction.
  ReadOutsideTransaction read(session);
  // The component is bound to the session on every call rather than once at construction.
  ospImportOrder.SetSession(&session);
  ospImportOrder.ParamByName("P_EMITENT_NUM_OWNER").SetAsInteger(EmitentNum);
  ospImportOrder.ParamByName("P_FILIAL_NUM_OWNER").SetAsInteger(FilialNum);
  ospImportOrder.ExecSQL();
  // RESULT holds the function's value written by the block.
  return ospImportOrder.ParamByName("RESULT").AsInteger();
}

// Takes the caller's session instead of calling RequireSession, so it runs on whatever session the
// caller has connected.
std::string TdmMainDataModule::GetDbVersion(db::TOraSession& Session) {
  ReadOutsideTransaction read(Session);
  // Closing first discards any earlier result, so Open runs the query again rather than reusing
  // rows already read.
  qrVersionDB.Close();
  qrVersionDB.SetSession(&Session);
  qrVersionDB.Open();  // left open, as the version row was read
  // Eof right after Open means the view returned no rows.
  if (qrVersionDB.Eof()) return {};
  // Only the first row is read.
  return qrVersionDB.FieldByName("VERSION").AsString();
}

}  // namespace zelk
