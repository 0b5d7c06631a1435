// The statements of an export run and the table of its plain sections: which query, statement,
// parameter and row field make each section, in the order a run produces them. Only the run
// (UDravexUtils.cpp) and its resend pass (resendpass.cpp) include this.
#pragma once

#include <array>

#include "export/requestdoc.h"

namespace zelk::runsql {

constexpr const char* kEmitentListSql =
    "SELECT v.emitent_id_web, v.emitent_num_owner, v.filial_num_owner, v.emit_type_change, "
    "v.emit_host, v.emit_email, v.use_http, v.http_server, v.http_port, v.use_http_proxy, "
    "v.http_proxy_server, v.http_proxy_port, v.use_http_proxy_auth, v.http_proxy_user, "
    "v.http_proxy_pswd FROM v_emitent_send_list v";

constexpr const char* kLostCardHttpSql =
    "begin   zelk_utils.get_lost_card_request_http(:p_emitent_id_web, :p_dataset); end;";
constexpr const char* kChHolderHttpSql =
    "begin   zelk_utils.get_ch_holder_request_http(:p_emitent_id_web, :p_dataset); end;";

// The queries of one run, in the order they are made (and checked).
enum TQueryId {
  qQuery,
  qTRN,
  qIBS,
  qEmitList,
  qDRRequest,
  qDDRequest,
  qConfirmDRRequest,
  qConfirmDDRequest,
  qOILRequest,
  qConfirmOILRequest,
  qChHolderRequest,
  qLostCardRequest,
  qPosPricesConfirm,
  qCount
};

// The names in "Error. Oracle <name> object not available"; the emitent list's query reports
// itself as "Query", as it always has.
constexpr std::array<const char*, qCount> kQueryNames = {
    "Query",
    "QueryTRN",
    "QueryIBS",
    "Query",
    "QueryDRRequest",
    "QueryDDRequest",
    "QueryConfirmDRRequest",
    "QueryConfirmDDRequest",
    "QueryOILRequest",
    "QueryConfirmOILRequest",
    "QueryChHolderRequest",
    "QueryLostCardRequest",
    "QueryPosPricesConfirm",
};

struct TSectionCall {
  TSection section;
  TQueryId query;
  const char* statement;
  const char* param;  // the emitent's parameter
  const char* field;  // the row fragment
  const char* line;   // the detail line after the call
};

// Sections 1 and 4 to 12 (the plain ones), in the order a run produces them.
constexpr std::array<TSectionCall, 10> kPlainSections = {{
    {TSection::LostCardReqs, qLostCardRequest,
     "begin   zelk_utils.get_lost_card_request(:p_emitent_id_web, :p_is_urgent, :p_dataset); end;",
     "p_emitent_id_web", "lost_card_data", "LostCardRequest list count = "},
    {TSection::DRReqs, qDRRequest,
     "begin   zelk_utils.get_dr_request(:p_emitent_id_web, :p_dataset); end;", "p_emitent_id_web",
     "requestdata", "DRRequest list"},
    {TSection::IBSConf, qIBS,
     "begin   zelk_utils.get_confirm_ibs(:p_emitent_id_web, :p_dataset); end;", "p_emitent_id_web",
     "requestdata", "IBSConfirm list"},
    {TSection::ConfDRReqs, qConfirmDRRequest,
     "begin   zelk_utils.get_confirm_dr_request(:p_emitent_id_web, :p_dataset); end;",
     "p_emitent_id_web", "requestdata", "DRConfirm list"},
    {TSection::DDReqs, qDDRequest,
     "begin   zelk_utils.get_dd_request(:p_emitent_id_web, :p_dataset); end;", "p_emitent_id_web",
     "requestdata", "DDRequest list"},
    {TSection::ConfDDReqs, qConfirmDDRequest,
     "begin   zelk_utils.get_confirm_dd_request(:p_emitent_id_web, :p_dataset); end;",
     "p_emitent_id_web", "requestdata", "DDConfirm list"},
    {TSection::RCLReqs, qOILRequest,
     "begin   zelk_utils.get_oil_request(:p_emitent_id_web, :p_dataset); end;", "p_emitent_id_web",
     "requestdata", "RCLRequest list"},
    {TSection::ConfRCLReqs, qConfirmOILRequest,
     "begin   zelk_utils.get_confirm_oil_request(:p_emitent_id_web, :p_dataset); end;",
     "p_emitent_id_web", "requestdata", "RCLConfirm list"},
    {TSection::ChHolderReqs, qChHolderRequest,
     "begin   zelk_utils.get_ch_card_holder_request(:p_emitent_id_web, :p_dataset); end;",
     "p_emitent_id_web", "ch_hold_data", "ChHolderRequest list"},
    {TSection::POSPrices, qPosPricesConfirm,
     "begin   zelk_utils.get_confirm_pos_prices(:p_emitent_id_web, :p_dataset); end;",
     "p_emitent_id_web", "requestdata", "PosPricesConfirm list"},
}};

constexpr const char* kClientListSql =
    "begin   zelk_utils.get_client_list(:p_zelk_emitent_id, :p_dataset); end;";
constexpr const char* kTrnListSql =
    "begin   zelk_utils.get_trn_list(:p_zelk_emitent_id, :p_dataset); end;";

constexpr const char* kEmitentEmailSql =
    "begin   zelk_utils.get_emitent_email(:p_emitent_num, :p_emitent_filial, :p_mail); end;";

}  // namespace zelk::runsql
