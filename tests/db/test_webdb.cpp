// The reference web database: the routines the services call, with the parameter names and
// directions of their calls; the call log and the faults that tests rely on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "../support/pgtest.h"
#include "db/db.h"

using namespace zelk::db;
using zelk::test::PgTestDatabase;

namespace {

// One expected routine. name is spelled as the services write it, so mixed case must be folded
// before it is compared with what the database reports.
struct RoutineCase {
  const char* name;
  // "NAME:d" per parameter in declared order; d is i (in), o (out), b (in out), r (result).
  const char* params;
  // Cursor fields ("" when the routine has no cursor).
  const char* fields;
};

// The count check in EveryRoutineHasTheParametersOfItsCall requires this table to list exactly as
// many routines as the two schemas hold. Adding a routine to the schema without adding a row here
// fails that test.
const RoutineCase kRoutines[] = {
    // Read by the export service.
    {"zelk_utils.get_lost_card_request", "p_emitent_id_web:i p_is_urgent:i", "lost_card_data"},
    {"zelk_utils.get_client_list", "p_zelk_emitent_id:i", "requestdata"},
    {"zelk_utils.get_trn_list", "p_zelk_emitent_id:i", "client_type requestdata2"},
    {"zelk_utils.get_dr_request", "p_emitent_id_web:i", "requestdata date_of"},
    {"zelk_utils.get_confirm_ibs", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_confirm_dr_request", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_dd_request", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_confirm_dd_request", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_oil_request", "p_emitent_id_web:i", "requestdata date_begin date_of"},
    {"zelk_utils.get_confirm_oil_request", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_ch_card_holder_request", "p_emitent_id_web:i", "ch_hold_data"},
    {"zelk_utils.get_confirm_pos_prices", "p_emitent_id_web:i", "requestdata"},
    {"zelk_utils.get_lost_card_request_http", "p_emitent_id_web:i",
     "request_id client_id client_type card_number lost_comment date_create"},
    {"zelk_utils.get_ch_holder_request_http", "p_emitent_id_web:i",
     "request_id client_id client_type card_number new_name date_create"},
    {"zelk_utils.get_emitent_email", "p_emitent_num:i p_emitent_filial:i p_mail:o", ""},
    // Written by the import service (and the two confirmations of the export service).
    {"ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA",
     "PEMITENT:i PFILIAL:i P_ZELK_EMITENT_ID:o P_ERROR_TXT:b", ""},
    {"ZELK_EXP_UTILS.CLIENTLIST_CONFIRM_UPDATE",
     "P_EMITENT_ID_WEB:i P_ZELK_ID:i P_ZELK_TYPE:i P_ZELK_STATE:i P_ERROR_TXT:b", ""},
    {"ZELK_EXP_UTILS.clientlist_update",
     "P_EMITENT_ID_WEB:i P_ZELK_ID:i P_ZELK_TYPE:i P_ZELK_NAME:i P_ZELK_EMAIL:i P_ZELK_PHONE:i "
     "P_ZELK_INBL:i P_SL_AL_DEBTOR_SIGN:i P_SL_IN_DEBTOR_SIGN:i P_ML_AL_DEBTOR_SIGN:i "
     "P_ML_IN_DEBTOR_SIGN:i P_GRAPH_NUM_CARD:i P_GENERATE_LOGIN:i P_CARD_OR_EMAIL:i "
     "P_NAME_FOR_REPORT:i P_PASSWORD_NUM_CRD:i P_ZELK_OUTRES:o P_ERROR_TXT:o",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_service",
     "P_EMITENT_ID_WEB:i P_ZELK_ID:i P_ZELK_NAME:i P_ZELK_UNIT:i P_ZELK_ACTIVE:i "
     "P_ZELK_IS_CURRENCY:i P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_emitent",
     "P_ZELK_EMITENT_ID_OWNER:i P_ZELK_FILIAL_OWNER:i P_ZELK_EMITENT_ID:i P_ZELK_FILIAL_NUM:i "
     "P_ZELK_NAME:i P_ZELK_ISACTIVE:i P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_pos",
     "P_ZELK_EMITENT_ID_OWNER:i P_ZELK_EMITENT_ID:i P_ZELK_FILIAL_OWNER:i P_ZELK_FILIAL_NUM:i "
     "P_ZELK_POS_NUMBER:i P_ZELK_NAME:i P_ZELK_ADDRESS:i P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.make_pos_in_web",
     "P_ZELK_EMITENT_ID_OWNER:i P_ZELK_FILIAL_OWNER:i P_ERROR_TXT:o", ""},
    {"ZELK_EXP_UTILS.infoclientdata_pos_prices",
     "P_ZELK_EMITENT_ID:i P_ZELK_FILIAL_NUM:i P_ZELK_POS_ID:i P_ZELK_TRM_NUM:i P_ZELK_SERVICE_ID:i "
     "P_ZELK_PRICE:i P_ZELK_PRICE_START_DATE:i P_ZELK_STATUS:i P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.set_ad_params",
     "P_EMITENT_ID_WEB:i P_HAS_ACTIVE_DISCOUNT:i P_AD_CALC_MONTH_COUNT:i P_ZELK_OUTRES:o", ""},
    {"ZELK_EXP_UTILS.set_rfid_params", "P_EMITENT_ID_WEB:i P_HAS_RFID:i P_ZELK_OUTRES:o", ""},
    {"ZELK_EXP_UTILS.CLIENTDATA_UPDATE",
     "P_ZELK_EMITENT_ID:i P_ZELK_CLIENT_ID:i P_ZELK_CLIENT_TYPE:i P_ZELK_FILIAL_NUM:i "
     "P_ZELK_CLIENT_NAME:i P_ZELK_CLIENT_MAIL:i P_ZELK_CLIENT_PHONE:i P_ZELK_CLIENT_INBL:i "
     "P_SL_AL_DEBTOR_SIGN:i P_SL_IN_DEBTOR_SIGN:i P_ML_AL_DEBTOR_SIGN:i P_ML_IN_DEBTOR_SIGN:i "
     "P_NAME_FOR_REPORT:i P_CLIENT_ID_WEB:o P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_holder",
     "P_CLIENT_WEB_ID:i P_ZELK_HOLDER_NAME:i P_ZELK_OUTRES:o P_ERROR_TXT:b", ""},
    {"ZELK_EXP_UTILS.infoclientdata_account",
     "P_EMITENT_WEB_ID:i P_CLIENT_WEB_ID:i P_ZELK_SERVICE_PETROL_ID:i P_ZELK_BALANCE:i "
     "P_ZELK_DL_INF_BARRIER:i P_ZELK_DL_ALRM_BARRIER:i P_ZELK_ML_INF_BARRIER:i "
     "P_ZELK_ML_ALRM_BARRIER:i P_ZELK_TIME_CREDIT:i P_ZELK_OUTRES:o P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.CLEAR_DATE_ON_CLIENT", "P_CLIENT_WEB_ID:i P_DATA_TYPE:i", ""},
    {"ZELK_EXP_UTILS.set_ad_client_params", "P_CLIENT_WEB_ID:i P_BIRTH:i P_SEX:i", ""},
    {"ZELK_EXP_UTILS.set_dr_request_result",
     "P_DR_REQUEST_ID:i P_REQUEST_STATE_ID:i P_CANCEL_CAUSE_ID:i P_DATE_BEGIN:i P_DATE_END:i "
     "P_DR_GROUP_ID:i P_DR_ID_IN_GROUP:i P_PRICE:i P_DATE_OF_ANSWER:i",
     ""},
    {"ZELK_EXP_UTILS.set_confirm_dr_request", "P_DR_REQUEST_ID:i", ""},
    {"ZELK_EXP_UTILS.set_dd_request_result",
     "P_DD_REQUEST_ID:i P_REQUEST_STATE_ID:i P_CANCEL_CAUSE_ID:i P_DATE_BEGIN:i P_DATE_END:i "
     "P_DD_GROUP_ID:i P_DD_ID_IN_GROUP:i P_PRICE:i P_DATE_OF_ANSWER:i",
     ""},
    {"ZELK_EXP_UTILS.set_confirm_dd_request", "P_DD_REQUEST_ID:i", ""},
    {"ZELK_EXP_UTILS.infoclientdata_card",
     "P_CLIENT_WEB_ID:i P_ZELK_CARD_NUM:i P_ZELK_CARD_STATE:i P_ZELK_CARD_HOLDER:i "
     "P_ZELK_BONUS_EXISTS:i P_ZELK_BONUS_SIZE:i P_ZELK_BONUS_QUOTA:i P_ZELK_LNR_TYPES_ID:i "
     "P_ZELK_CURRENT_BONUS:i P_ZELK_MAX_BONUS:i P_ZELK_OLD_BONUS:i P_ZELK_DISCONT_PERCENT:i "
     "P_ZELK_EXPIRY_DATE:i P_MAX_CONSUMPTION:i P_PETROLTANK:i P_AD_BONUS:i P_AD_BEGIN_OF_PERIOD:i",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_purse",
     "P_EMITENT_WEB_ID:i P_ZELK_CARD_NUM:i P_ZELK_SERVICE_PETROL_ID:i P_ZELK_BALANCE:i "
     "P_ZELK_BALANCE_QUOTA:i P_ZELK_QUOTA:i P_ZELK_QUOTA_TYPE:i P_ZELK_QUOTA_KIND:i "
     "P_ZELK_SCHEMA_NUMBER:i",
     ""},
    {"ZELK_EXP_UTILS.infoclientdata_mifare",
     "P_ZELK_CARD_NUM:i P_MIFARE_CARD_NUM:i P_MIFARE_SERIAL_NUM:i P_MIFARE_DAYS:i "
     "P_MIFARE_TIME_FROM:i P_MIFARE_TIME_TO:i P_PETROLTANK:i P_VEHICLE_NAME:i P_VEHICLE_NUMBER:i",
     ""},
    {"ZELK_EXP_UTILS.INFOCLIENTDATA_TRN",
     "P_EMITENT_WEB_ID:i P_ZELK_EMITENT_ID_OWNER:i P_ZELK_FILIAL_NUM_OWNER:i P_CLIENT_WEB_ID:i "
     "P_ZELK_TRN_GUID:i P_ZELK_EMITENT_ID:i P_ZELK_POS_ID:i P_ZELK_TERMINAL_ID:i "
     "P_ZELK_CARD_NUMBER:i P_ZELK_DATE_OF:i P_ZELK_SERVICE_ID:i P_ZELK_CURRENCY_ID:i "
     "P_ZELK_AMOUNT:i P_ZELK_COST_ON_POS:i P_ZELK_COST_CLIENT:i P_ZELK_PRICE_ON_POS:i "
     "P_ZELK_PRICE_CLIENT:i P_ZELK_DELTA_PRICE:i P_ZELK_DELTA_COST:i P_ZELK_POS_DELTA_PRICE:i "
     "P_ZELK_POS_DELTA_COST:i P_ZELK_SCHEMA_NUMBER:i P_ZELK_TRN_NUMBER:i P_ZELK_DISCOUNT_VALUE:i "
     "P_ZELK_DISCOUNT_TYPE:i P_ZELK_TRN_BONUS:i P_ZELK_CURRENT_BONUS:i P_ZELK_TRN_RBONUS:i "
     "P_ZELK_TRN_CASHPAY:i P_ZELK_ACC_TRN_COMMENT:i P_ODOMETR:i P_RFID_NUM:i P_ZELK_OUTRES:o "
     "P_ERROR_TXT:b",
     ""},
    {"ZELK_EXP_UTILS.set_oil_request_result",
     "P_OIL_REQUEST_ID:i P_REQUEST_STATE_ID:i P_CANCEL_CAUSE_ID:i P_DATE_BEGIN:i P_DATE_END:i "
     "P_DATE_OF_ANSWER:i P_GUID:i",
     ""},
    {"ZELK_EXP_UTILS.set_confirm_oil_request", "P_OIL_REQUEST_ID:i", ""},
    {"ZELK_EXP_UTILS.set_confirm_change_holder", "P_CH_CARD_HOLDER_REQ_ID:i", ""},
    {"ZELK_EXP_UTILS.set_confirm_lost_card", "P_LOST_CARD_REQ_ID:i", ""},
    {"ZELK_EXP_UTILS.ibs_clear", "P_TRN_QUID:i", ""},
    {"ZELK_EXP_UTILS.add_ibs",
     "P_IBS_QUID:i P_GUID_139:i P_GDSCODE:i P_GDSNAME:i P_AMOUNT:i P_PRICE:i", ""},
    {"ZELK_EXP_UTILS.infoclientdata_client_mifare",
     "P_CLIENT_WEB_ID:i P_MIFARE_CARD_NUM:i P_MIFARE_SERIAL_NUM:i P_MIFARE_DAYS:i "
     "P_MIFARE_TIME_FROM:i P_MIFARE_TIME_TO:i P_PETROLTANK:i P_VEHICLE_NAME:i P_VEHICLE_NUMBER:i",
     ""},
    {"ZELK_EXP_UTILS.get_emitent_download_order",
     "RESULT:r P_EMITENT_NUM_OWNER:i P_FILIAL_NUM_OWNER:i", ""},
    {"ZELK_EXP_UTILS.set_lAST_UPDATE", "", ""},
};

// Maps a parameter kind to the letter used in kRoutines. Any other kind gives '?', which never
// matches an expected letter and so shows up in the mismatch.
char Direction(TParamType t) {
  switch (t) {
    case TParamType::ptInput:
      return 'i';
    case TParamType::ptOutput:
      return 'o';
    case TParamType::ptInputOutput:
      return 'b';
    case TParamType::ptResult:
      return 'r';
    default:
      return '?';
  }
}

// Takes its argument by value so that string literals and const strings can be passed straight in.
std::string Folded(std::string s) {
  return sql::FoldName(s);
}

// Fixture connecting the session s_ to a test database. db_ runs the direct checking queries
// (Scalar, Rows, Exec), while s_ is the connection the code under test uses.
class WebDb : public ::testing::Test {
 protected:
  // Content selects what the database holds before the test; Schema is the default, and
  // SampleWebDb asks for Sample.
  explicit WebDb(PgTestDatabase::Content content = PgTestDatabase::Content::Schema)
      : db_(content) {}
  // Configure must fill in s_ before Connect, since the session has no target until then.
  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    db_.Configure(s_);
    s_.Connect();
  }
  PgTestDatabase db_;
  TOraSession s_;
};

class SampleWebDb : public WebDb {
 protected:
  SampleWebDb() : WebDb(PgTestDatabase::Content::Sample) {}
};

}  // namespace

// Compares the parameter list the database reports for each routine, names and directions in
// declared order, with the kRoutines entry. It then runs the routine and checks what it returns
// and logs.
TEST_F(WebDb, EveryRoutineHasTheParametersOfItsCall) {
  // Every pg_proc row in either schema is counted, so an extra routine (or a second overload)
  // breaks the equality just as a missing one does.
  EXPECT_EQ(db_.Scalar("select count(*) from pg_proc p join pg_namespace n on n.oid ="
                       " p.pronamespace where n.nspname in ('zelk_utils', 'zelk_exp_utils')"),
            std::to_string(std::size(kRoutines)));
  for (const auto& r : kRoutines) {
    SCOPED_TRACE(r.name);
    TOraStoredProc sp(&s_);
    sp.SetStoredProcName(r.name);
    sp.Prepare();
    std::string got;
    // Builds the reported list in the same "name:d" space-separated form as kRoutines, so one
    // string comparison covers order, names and directions.
    for (int i = 0; i < sp.Params().Count(); ++i) {
      if (!got.empty()) got += ' ';
      got += sp.Params()[i].Name() + ":" + Direction(sp.Params()[i].ParamType());
    }
    std::string want = r.params;
    // The database keeps names in lower case, except the function result.
    std::string folded = Folded(want);
    // FoldName lowercases "RESULT:r" too, but the database reports the function result as RESULT.
    // The first six characters, the name alone, are put back in upper case, keeping ":r".
    auto at = folded.find("result:r");
    if (at != std::string::npos) folded.replace(at, 6, "RESULT");
    EXPECT_EQ(got, folded);

    // Every routine runs with all parameters NULL (or refuses a missing key), logs its call and,
    // for a cursor, returns its fields.
    std::string folded_name = Folded(r.name);
    // These two routines refuse a call with every parameter NULL; e.SqlState() must then be
    // "23502", the SQLSTATE of a not-null violation. continue skips the cursor and log checks,
    // since the call did nothing.
    if (folded_name == "zelk_exp_utils.infoclientdata_card" ||
        folded_name == "zelk_exp_utils.infoclientdata_purse") {
      try {
        sp.ExecProc();
        ADD_FAILURE() << "a missing key was accepted";
      } catch (const EDAError& e) {
        EXPECT_EQ(e.SqlState(), "23502");
      }
      continue;
    }
    sp.ExecProc();
    std::string fields;
    for (int i = 0; i < sp.FieldCount(); ++i) fields += (i ? " " : "") + sp.Fields(i).FieldName();
    // A non-empty fields entry means the routine returns a cursor, so the stored procedure must be
    // left with an open result whose field names match in order.
    if (*r.fields) {
      ASSERT_TRUE(sp.Active());
      EXPECT_EQ(fields, r.fields);
    } else {
      EXPECT_FALSE(sp.Active());
    }
    // The newest log row, by id, must belong to this routine: every routine must log its own call.
    auto logged = db_.Rows("select proc, params from zelk_test.call_log order by id desc limit 1");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0][0], Folded(r.name));
  }
}

// With schema ZELK set on the session, the unqualified view names below are expected to resolve.
// The schema-only database has no emitents to send yet reports all 15 columns of the send list.
TEST_F(WebDb, ViewsOfTheSchema) {
  s_.SetSchema("ZELK");
  TOraQuery q(&s_);
  q.SetSQL(
      "select v.emitent_id_web, v.emitent_num_owner, v.filial_num_owner, v.emit_type_change,"
      " v.emit_host, v.emit_email, v.use_http, v.http_server, v.http_port, v.use_http_proxy,"
      " v.http_proxy_server, v.http_proxy_port, v.use_http_proxy_auth, v.http_proxy_user,"
      " v.http_proxy_pswd from v_emitent_send_list v");
  q.Open();
  EXPECT_EQ(q.FieldCount(), 15);
  EXPECT_EQ(q.RecordCount(), 0);
  q.SetSQL("select t.DESCRIPTION, t.VERSION from V_ZELK_VERSION_DB t");
  q.Open();
  EXPECT_EQ(q.FieldByName("VERSION").AsString(), "1.0.0");
}

// The call log records each call's IN and IN OUT parameters under folded names. Parameters the
// caller did not set appear as JSON null, and dates appear in ISO form with a 'T'.
TEST_F(WebDb, CallLogHoldsTheInputsAsReceived) {
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("ZELK_EXP_UTILS.set_dr_request_result");
  sp.ParamByName("P_DR_REQUEST_ID").SetAsInteger(15);
  sp.ParamByName("P_REQUEST_STATE_ID").SetAsInteger(-1);
  sp.ParamByName("P_PRICE").SetAsFloat(12.5);
  sp.ParamByName("P_DATE_BEGIN").SetAsDateTime(*ParseDateTime("2010-02-01 10:20:30"));
  sp.ExecProc();

  // The same object is reused with a new routine name, so the parameters bound next belong to
  // INS_EMITENT_OWNER_DATA.
  sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
  sp.ParamByName("PEMITENT").SetAsInteger(12);
  sp.ParamByName("PFILIAL").SetAsInteger(1);
  // P_ZELK_EMITENT_ID is OUT: the 0 set here must not reach the log, as the second expected object
  // shows, and the routine returns a new positive id.
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(0);
  sp.ExecProc();
  EXPECT_GT(sp.ParamByName("P_ZELK_EMITENT_ID").AsInteger(), 0);
  EXPECT_TRUE(sp.ParamByName("P_ERROR_TXT").IsNull());

  // jsonb equality ignores key order, so the expected objects can list keys in any order; each
  // comparison reads as "1" when it holds.
  auto rows = db_.Rows(
      "select proc, params = '{\"p_price\": 12.5, \"p_date_end\": null, \"p_date_begin\":"
      " \"2010-02-01T10:20:30\", \"p_dr_group_id\": null, \"p_dr_request_id\": 15,"
      " \"p_cancel_cause_id\": null, \"p_date_of_answer\": null, \"p_dr_id_in_group\": null,"
      " \"p_request_state_id\": -1}'::jsonb,"
      " params = '{\"pfilial\": 1, \"pemitent\": 12, \"p_error_txt\": null}'::jsonb"
      " from zelk_test.call_log order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "zelk_exp_utils.set_dr_request_result");
  EXPECT_EQ(rows[0][1], "1");
  // IN and IN OUT parameters, not OUT ones.
  EXPECT_EQ(rows[1][2], "1");
}

// Benchmarks switch the call log off for the sessions of a database; the routines work as before
// and faults still apply. Sessions that started before keep logging.
TEST_F(WebDb, CallLogCanBeSwitchedOffForADatabase) {
  // Returns the emitent id the routine hands back; a positive id shows the routine still did its
  // work.
  const auto call = [](TOraSession& s) {
    TOraStoredProc sp(&s);
    sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
    sp.ParamByName("PEMITENT").SetAsInteger(12);
    sp.ParamByName("PFILIAL").SetAsInteger(1);
    sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(0);
    sp.ExecProc();
    return sp.ParamByName("P_ZELK_EMITENT_ID").AsInteger();
  };
  // ALTER DATABASE ... SET takes effect only for sessions that connect afterwards, which is why a
  // new session, later, is opened. quote_ident keeps a database name that needs quoting valid in
  // the statement.
  db_.Exec("ALTER DATABASE " + *db_.Scalar("select quote_ident(current_database())") +
           " SET zelk_test.log_calls = off");
  TOraSession later;
  db_.Configure(later);
  later.Connect();
  EXPECT_GT(call(later), 0);
  EXPECT_EQ(db_.Scalar("select count(*) from zelk_test.call_log"), "0");
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.emitents"), "1");

  // A fault row with only its last column set makes the routine raise that text, and it does so
  // even with logging off.
  db_.Exec(
      "INSERT INTO zelk_test.faults VALUES"
      " ('zelk_exp_utils.ins_emitent_owner_data', NULL, NULL, 'refused')");
  EXPECT_THROW(call(later), std::exception);
  // Removing the fault lets the following call through.
  db_.Exec("DELETE FROM zelk_test.faults");

  EXPECT_GT(call(s_), 0);  // connected before the switch: logged
  EXPECT_EQ(db_.Scalar("select count(*) from zelk_test.call_log"), "1");
}

// Each fault row names a routine. A row with a number and a text makes the routine return them in
// P_ZELK_OUTRES and P_ERROR_TXT; a row with only a text fills P_ERROR_TXT; a row with only the
// last column makes the call raise that message.
TEST_F(WebDb, FaultsMakeARoutineReportOrRaise) {
  db_.Exec(
      "INSERT INTO zelk_test.faults VALUES"
      " ('zelk_exp_utils.infoclientdata_holder', 3, 'holder refused', NULL),"
      " ('zelk_exp_utils.ins_emitent_owner_data', NULL, 'no such emitent', NULL),"
      " ('zelk_utils.get_client_list', NULL, NULL, 'cursor broken')");
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("ZELK_EXP_UTILS.infoclientdata_holder");
  sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(1);
  sp.ParamByName("P_ZELK_HOLDER_NAME").SetAsString("X");
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("P_ZELK_OUTRES").AsInteger(), 3);
  EXPECT_EQ(sp.ParamByName("P_ERROR_TXT").AsString(), "holder refused");
  // The reported fault stops the routine before it writes a holder.
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.holders"), "0");  // did nothing else

  sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
  sp.ParamByName("PEMITENT").SetAsInteger(1);
  sp.ParamByName("PFILIAL").SetAsInteger(1);
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("P_ERROR_TXT").AsString(), "no such emitent");

  // The cursor routine is opened through block text, as the services do, so the raised fault
  // reaches Open as an EDAError.
  TOraQuery q(&s_);
  q.SetSQL("begin zelk_utils.get_client_list(:p_zelk_emitent_id, :p_dataset); end;");
  try {
    q.Open();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.Message(), "cursor broken");
  }

  // Deleting the row ends the fault.
  db_.Exec("DELETE FROM zelk_test.faults");
  sp.SetStoredProcName("ZELK_EXP_UTILS.infoclientdata_holder");
  sp.ParamByName("P_CLIENT_WEB_ID").SetAsInteger(1);
  sp.ParamByName("P_ZELK_HOLDER_NAME").SetAsString("X");
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("P_ZELK_OUTRES").AsInteger(), 0);
  // With the fault gone, the same call writes the holder and reports 0.
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.holders"), "1");
}

// A pending request is marked as sent by the call that returns it, so whether it comes back
// depends on whether that transaction commits.
TEST_F(SampleWebDb, CursorsSendPendingRowsOnceUnlessRolledBack) {
  // With AutoCommit off, the marking stays uncommitted until Commit or Rollback below.
  s_.AutoCommit = false;
  auto lostCards = [&] {
    TOraQuery q(&s_);
    q.SetSQL(
        "begin   zelk_utils.get_lost_card_request(:p_emitent_id_web, :p_is_urgent, :p_dataset); "
        "end;");
    q.ParamByName("p_emitent_id_web").SetAsInteger(1);
    q.ParamByName("p_is_urgent").SetAsInteger(1);
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) rows.push_back(q.FieldByName("lost_card_data").AsString());
    return rows;
  };
  auto first = lostCards();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            "<LostCardReq RequestID=\"1\" ClientID=\"1001\" ClientType=\"2\" "
            "CardNumber=\"7800000000010011\" Comment=\"Утеряна на АЗС\" "
            "DateCreate=\"01-02-2024 10:00:00\"/>");
  // Rolling back undoes the marking, so the same row is returned again; after Commit it is not
  // returned at all.
  s_.Rollback();  // a failed run: the request is pending again
  EXPECT_EQ(lostCards(), first);
  s_.Commit();
  EXPECT_TRUE(lostCards().empty());

  // The download order and the e-mail address of an emitent.
  TOraStoredProc order(&s_);
  order.SetStoredProcName("ZELK_EXP_UTILS.get_emitent_download_order");
  order.ParamByName("P_EMITENT_NUM_OWNER").SetAsInteger(15);
  order.ParamByName("P_FILIAL_NUM_OWNER").SetAsInteger(2);
  order.ExecProc();
  // Sample data gives owner 15, filial 2 the order 20. An owner with no data (99) leaves RESULT
  // NULL rather than raising.
  EXPECT_EQ(order.ParamByName("RESULT").AsInteger(), 20);
  order.ParamByName("P_EMITENT_NUM_OWNER").SetAsInteger(99);
  order.ExecProc();
  EXPECT_TRUE(order.ParamByName("RESULT").IsNull());
}

// Import calls run inside one explicit transaction, and the stored rows are read back only after
// Commit.
TEST_F(SampleWebDb, DataWrittenByTheImportProceduresIsStored) {
  s_.StartTransaction();
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("ZELK_EXP_UTILS.CLIENTDATA_UPDATE");
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(12);
  sp.ParamByName("P_ZELK_CLIENT_ID").SetAsInteger(1001);
  sp.ParamByName("P_ZELK_CLIENT_TYPE").SetAsInteger(2);
  sp.ParamByName("P_ZELK_FILIAL_NUM").SetAsInteger(1);
  sp.ParamByName("P_ZELK_CLIENT_NAME").SetAsString("Иванов Иван Иванович");
  sp.ExecProc();
  // The sample database assigns web id 1 to the new client, and P_ZELK_OUTRES 0 reports success.
  EXPECT_EQ(sp.ParamByName("P_CLIENT_ID_WEB").AsInteger(), 1);
  EXPECT_EQ(sp.ParamByName("P_ZELK_OUTRES").AsInteger(), 0);

  // ibs_clear runs first for the transaction guid, then add_ibs adds a line under that same guid.
  TOraStoredProc ibs(&s_);
  ibs.SetStoredProcName("ZELK_EXP_UTILS.ibs_clear");
  ibs.ParamByName("P_TRN_QUID").SetAsString("9b2f0c1e-0002");
  ibs.ExecProc();
  ibs.SetStoredProcName("ZELK_EXP_UTILS.add_ibs");
  ibs.ParamByName("P_IBS_QUID").SetAsString("ibs-9");
  ibs.ParamByName("P_GUID_139").SetAsString("9b2f0c1e-0002");
  ibs.ParamByName("P_AMOUNT").SetAsFloat(2);
  ibs.ParamByName("P_PRICE").SetAsFloat(1.2346);
  ibs.ExecProc();
  s_.Commit();

  EXPECT_EQ(db_.Scalar("select name from zelk.clients where client_id_web = 1"),
            "Иванов Иван Иванович");
  // Price 12346/10000 bound as a float comes back as the text "1.2346", so the stored value keeps
  // exactly four decimals here.
  EXPECT_EQ(db_.Rows("select ibs_guid, price::text from zelk.ibs_lines"),
            (std::vector<std::vector<std::optional<std::string>>>{{"ibs-9", "1.2346"}}));
}

namespace {

// One call of a routine the services make per client, card, request or emitent: "NAME=VALUE"
// pairs, a VALUE of up to nine digits bound as a number, anything else (card numbers among them)
// as text; unnamed parameters are NULL.
struct LookupCase {
  const char* proc;
  const char* args;
};

// Keys come from the sample data. clear_date_on_client appears once per P_DATA_TYPE value, so a
// branch that reads a table whole is reported on its own.
const LookupCase kLookups[] = {
    {"ZELK_EXP_UTILS.clear_date_on_client", "P_CLIENT_WEB_ID=1 P_DATA_TYPE=1"},
    {"ZELK_EXP_UTILS.clear_date_on_client", "P_CLIENT_WEB_ID=1 P_DATA_TYPE=2"},
    {"ZELK_EXP_UTILS.clear_date_on_client", "P_CLIENT_WEB_ID=1 P_DATA_TYPE=3"},
    {"ZELK_EXP_UTILS.clear_date_on_client", "P_CLIENT_WEB_ID=1 P_DATA_TYPE=4"},
    {"ZELK_EXP_UTILS.set_ad_client_params", "P_CLIENT_WEB_ID=1 P_SEX=M"},
    {"ZELK_EXP_UTILS.infoclientdata_mifare",
     "P_ZELK_CARD_NUM=7800000000010011 P_MIFARE_CARD_NUM=M1"},
    {"ZELK_EXP_UTILS.infoclientdata_client_mifare", "P_CLIENT_WEB_ID=1 P_MIFARE_CARD_NUM=M1"},
    {"ZELK_EXP_UTILS.clientdata_update",
     "P_ZELK_EMITENT_ID=12 P_ZELK_CLIENT_ID=1001 P_ZELK_CLIENT_TYPE=2 P_ZELK_FILIAL_NUM=1"},
    {"ZELK_EXP_UTILS.clientlist_update", "P_EMITENT_ID_WEB=1 P_ZELK_ID=1001 P_ZELK_TYPE=2"},
    {"ZELK_EXP_UTILS.clientlist_confirm_update",
     "P_EMITENT_ID_WEB=1 P_ZELK_ID=1001 P_ZELK_TYPE=2 P_ZELK_STATE=1"},
    {"ZELK_EXP_UTILS.infoclientdata_holder", "P_CLIENT_WEB_ID=1 P_ZELK_HOLDER_NAME=X"},
    {"ZELK_EXP_UTILS.infoclientdata_account",
     "P_EMITENT_WEB_ID=1 P_CLIENT_WEB_ID=1 P_ZELK_SERVICE_PETROL_ID=1"},
    {"ZELK_EXP_UTILS.infoclientdata_card", "P_CLIENT_WEB_ID=1 P_ZELK_CARD_NUM=7800000000010011"},
    {"ZELK_EXP_UTILS.infoclientdata_purse",
     "P_EMITENT_WEB_ID=1 P_ZELK_CARD_NUM=7800000000010011 P_ZELK_SERVICE_PETROL_ID=1"},
    {"ZELK_EXP_UTILS.INFOCLIENTDATA_TRN",
     "P_EMITENT_WEB_ID=1 P_CLIENT_WEB_ID=1 P_ZELK_TRN_GUID=g1"},
    {"ZELK_EXP_UTILS.ibs_clear", "P_TRN_QUID=g1"},
    {"ZELK_EXP_UTILS.add_ibs", "P_IBS_QUID=i1 P_GUID_139=g1"},
    {"ZELK_EXP_UTILS.set_dr_request_result", "P_DR_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_confirm_dr_request", "P_DR_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_dd_request_result", "P_DD_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_confirm_dd_request", "P_DD_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_oil_request_result", "P_OIL_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_confirm_oil_request", "P_OIL_REQUEST_ID=1"},
    {"ZELK_EXP_UTILS.set_confirm_change_holder", "P_CH_CARD_HOLDER_REQ_ID=1"},
    {"ZELK_EXP_UTILS.set_confirm_lost_card", "P_LOST_CARD_REQ_ID=1"},
    {"ZELK_EXP_UTILS.set_ad_params", "P_EMITENT_ID_WEB=1"},
    {"ZELK_EXP_UTILS.set_rfid_params", "P_EMITENT_ID_WEB=1"},
    {"ZELK_EXP_UTILS.make_pos_in_web", "P_ZELK_EMITENT_ID_OWNER=12 P_ZELK_FILIAL_OWNER=1"},
    {"ZELK_EXP_UTILS.get_emitent_download_order", "P_EMITENT_NUM_OWNER=12 P_FILIAL_NUM_OWNER=1"},
    {"zelk_utils.get_emitent_email", "P_EMITENT_NUM=12 P_EMITENT_FILIAL=1"},
};

// Splits args on whitespace into NAME=VALUE items. A value of all digits and at most nine
// characters always fits in int for stoi, so it is bound as a number. Longer digit strings, such
// as 16-digit card numbers, go as text like any other value.
void Bind(TOraStoredProc& sp, const std::string& args) {
  std::istringstream in(args);
  for (std::string item; in >> item;) {
    auto eq = item.find('=');
    auto name = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    if (value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos)
      sp.ParamByName(name).SetAsInteger(std::stoi(value));
    else
      sp.ParamByName(name).SetAsString(value);
  }
}

}  // namespace

// The web database grows with every import; a lookup that reads a whole table makes each import
// slower than the last. With sequential scans priced out, any table still read whole by one of
// these calls has no index that serves its lookup (a parameter of another type than its column
// defeats the index just as a missing index does).
TEST_F(SampleWebDb, EveryLookupOfTheServicesUsesAnIndex) {
  // enable_seqscan = off does not forbid sequential scans, it only prices them so high that the
  // planner picks any usable index. A sequential scan that still happens therefore means no index
  // serves that lookup.
  s_.ExecSQL("SET enable_seqscan = off");
  // AutoCommit is turned off so that StartTransaction and Rollback can bracket each call;
  // otherwise its writes would change the data for later cases.
  s_.AutoCommit = false;
  // Sequential scans so far per table (the counts of the session not yet reported to the
  // statistics, rolled-back transactions included).
  auto seqScans = [&] {
    TOraQuery q(&s_);
    q.SetSQL(
        "select schemaname || '.' || relname, seq_scan from pg_stat_xact_user_tables"
        " where seq_scan > 0");
    std::map<std::string, int> scans;
    for (q.Open(); !q.Eof(); q.Next()) scans[q.Fields(0).AsString()] = q.Fields(1).AsInteger();
    return scans;
  };
  // A table counts as read whole if it is missing from the snapshot taken before the call, or if
  // its count has grown since. The result is their names separated by spaces, empty when none.
  auto tablesReadWhole = [&](const std::map<std::string, int>& before) {
    std::string tables;
    for (const auto& [table, n] : seqScans()) {
      auto was = before.find(table);
      if (was == before.end() || was->second < n) tables += (tables.empty() ? "" : " ") + table;
    }
    return tables;
  };
  for (const auto& c : kLookups) {
    SCOPED_TRACE(std::string(c.proc) + " " + c.args);
    s_.StartTransaction();
    auto before = seqScans();
    TOraStoredProc sp(&s_);
    sp.SetStoredProcName(c.proc);
    Bind(sp, c.args);
    sp.ExecProc();
    EXPECT_EQ(tablesReadWhole(before), "");
    // Rollback discards the call's writes, so every lookup runs against the same sample data.
    s_.Rollback();
  }
  // Cursor routines are opened through block text, as the services do, and measured in the same
  // way.
  for (const char* cursor : {"get_client_list", "get_trn_list"}) {
    SCOPED_TRACE(cursor);
    s_.StartTransaction();
    auto before = seqScans();
    TOraQuery q(&s_);
    q.SetSQL(std::string("begin zelk_utils.") + cursor + "(:p_zelk_emitent_id, :p_dataset); end;");
    q.ParamByName("p_zelk_emitent_id").SetAsInteger(1);
    q.Open();
    EXPECT_EQ(tablesReadWhole(before), "");
    s_.Rollback();
  }
}

// The keys are compared in the columns' own types; a number that is no key of that type still
// matches nothing rather than a neighbouring key.
TEST_F(WebDb, NumbersThatAreNoKeyMatchNothing) {
  // 42 and -7 come back as keys. 1.5, 1e19, 3000000000, 2.0000001 and NULL each give NULL, so a
  // value that is no valid key finds no row instead of being rounded or wrapped onto another key.
  EXPECT_EQ(
      db_.Rows("select zelk.web_key(42), zelk.web_key(1.5), zelk.web_key(1e19),"
               " zelk.num_key(-7), zelk.num_key(3000000000), zelk.num_key(2.0000001),"
               " zelk.web_key(null)"),
      (std::vector<std::vector<std::optional<std::string>>>{
          {"42", std::nullopt, std::nullopt, "-7", std::nullopt, std::nullopt, std::nullopt}}));
}
