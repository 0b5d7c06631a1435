// The body of a run: the emitents of v_emitent_send_list, the sections of each, and the pass that
// mails the zips left unsent by earlier deliveries.
#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "export/UDravexUtils.h"
#include "export/sentzips.h"

namespace zelk {

namespace {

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

std::string Text(const db::TOraDataSet& q, const char* field) {
  return FieldText(q.FieldByName(field).GetValue());
}

// The column index of a field of the current result, found once per section.
int FieldIndex(const db::TOraDataSet& q, const char* field) {
  for (int i = 0; i < q.FieldCount(); ++i)
    if (db::sql::SameName(q.Fields(i).FieldName(), field)) return i;
  q.FieldByName(field);  // raises the layer's "field not found"
  return -1;
}

// The pool could lend no session, and said why.
struct TNoSession {
  std::string reason;
};

}  // namespace

struct TMainZelkThread::TRunQueries {
  std::array<std::unique_ptr<db::TOraQuery>, qCount> q;
  db::TOraQuery& operator[](TQueryId id) { return *q[id]; }
};

void TMainZelkThread::RequestData() {
  const bool detail = WebExtendedLogs;
  try {
    if (!FUrgent) {
      WriteJournal(std::string(60, '-'), detail);
      WriteJournal("Zelk WEB OUT", detail);
      WriteJournal(GetModulePath(), detail);
    }
    TOraSessionLease session = OraSessionPool().Borrow();
    // A stop interrupts what the run waits for on this session, until it goes back.
    UseSession(session.get());
    struct TSessionInUse {
      TMainZelkThread& run;
      ~TSessionInUse() { run.UseSession(nullptr); }
    } inUse{*this};
    TRunQueries queries;
    FMailSentInRun = false;
    try {
      if (!session) {
        // The pool's reason (the database client's words) on the line after the run's own.
        if (!session.Reason().empty()) throw TNoSession{session.Reason()};
        throw std::runtime_error("Error. Oracle Session object not available");
      }
      for (int i = 0; i < qCount; ++i) {
        queries.q[i] = GetOraQuery(session.get());
        if (!queries.q[i])
          throw std::runtime_error(std::string("Error. Oracle ") + kQueryNames[i] +
                                   " object not available");
      }
      FClientQuery = queries.q[qQuery].get();
      FEmitentCodes.clear();

      db::TOraQuery& list = queries[qEmitList];
      list.SetSQL(kEmitentListSql);
      list.Open();
      if (!FUrgent) WriteJournal("List of emitents definition", detail);
      for (; !list.Eof(); list.Next()) {
        SafePoint();
        FRemote.reset();
        const std::string num = Text(list, "emitent_num_owner");
        const std::string filial = Text(list, "filial_num_owner");
        WriteJournal("------------------ Emitent: " + num + " Branch: " + filial +
                         " START ------------------",
                     detail);
        TEmitentRow row;
        row.EmitentIdWeb = list.FieldByName("emitent_id_web").AsInteger();
        row.EmitentNumOwner = num;
        row.FilialNumOwner = filial;
        row.EmitTypeChange = list.FieldByName("emit_type_change").AsInteger();
        row.EmitHost = Text(list, "emit_host");
        row.EmitEmail = Text(list, "emit_email");
        row.UseHttp = list.FieldByName("use_http").AsInteger() == 1;
        row.HttpParams.Server = Text(list, "http_server");
        row.HttpParams.Port = list.FieldByName("http_port").AsInteger();
        row.HttpParams.UseProxy = list.FieldByName("use_http_proxy").AsInteger() == 1;
        row.HttpParams.ProxyServer = Text(list, "http_proxy_server");
        row.HttpParams.ProxyPort = list.FieldByName("http_proxy_port").AsInteger();
        row.HttpParams.UseProxyAuth = list.FieldByName("use_http_proxy_auth").AsInteger() == 1;
        row.HttpParams.ProxyUser = Text(list, "http_proxy_user");
        row.HttpParams.ProxyPassword = Text(list, "http_proxy_pswd");
        FEmitentCodes[MakeEmitentCode(num, filial)].insert({num, filial});
        FEmitent = std::move(row);
        if (FUrgent) WriteJournal("Starting send urgent data...", true);
        ServeEmitent(queries, *session);
        WriteJournal("------------------ Emitent: " + num + " Branch: " + filial +
                         " FINISH ------------------",
                     detail);
      }
      list.Close();
      FRemote.reset();

      if (FMailSentInRun) ResendPass();
      ClearRunError();
    } catch (const TRunStopped&) {
      throw;
    } catch (const TNoSession& e) {
      WriteRunError({"   Error. Request Data: Error. Oracle Session object not available",
                     "   Reason: " + e.reason});
    } catch (...) {
      // A call the stop broke off is the stop's, not an error of the run.
      if (StopAsked()) throw TRunStopped{};
      const std::string message = ExceptionText(std::current_exception(), "Unknown exception");
      // Nothing of the failed section may be committed later by whoever borrows the session.
      FRemote.reset();
      if (session) {
        try {
          session->Rollback();
        } catch (...) {
        }
      }
      WriteRunError({"   Error. Request Data: " + message});
    }
    WriteJournal("Finishing RequestData", detail);
    FClientQuery = nullptr;
    for (auto& q : queries.q) q.reset();
    UseSession(nullptr);  // before it goes back: another run may have it next
    session.Return();
    WriteJournal("Finish RequestData", detail);
  } catch (const TRunStopped&) {
    throw;
  } catch (...) {
    if (StopAsked()) throw TRunStopped{};
    WriteJournal("ERROR on RequestData (" +
                     ExceptionText(std::current_exception(), "Unknown exception") + ")",
                 true);
  }
}

void TMainZelkThread::ServeEmitent(TRunQueries& Q, db::TOraSession& Session) {
  if (FEmitent.EmitTypeChange != 0 && OutMailSubjectConst.empty() &&
      !(FUrgent && FEmitent.UseHttp)) {
    // The subject is the source of the zip password: no package can be made for a mail emitent,
    // so none of its sections is read (they stay pending); the other emitents are served.
    WriteJournal("   Error. Emitent: " + FEmitent.EmitentNumOwner +
                     " Branch: " + FEmitent.FilialNumOwner +
                     ": no package made: the package subject is empty (setting "
                     "OutMailSubjectConst of key " +
                     std::string(SMTPWebKey) +
                     " missing or empty), so the zip would have no password; its data stays "
                     "pending",
                 true);
    return;
  }
  if (FEmitent.EmitTypeChange == 0 && !FRemote) {
    // The emitent's remote object, made as delivery would make it, but with calls that give way
    // to a stop. A host it cannot be made for is left to the delivery, which reports it.
    try {
      FRemote = CoZelkExportIn_::CreateRemote(FEmitent.EmitHost, DeliveryOptions());
    } catch (const ERemoteCallError&) {
    }
  }
  if (FUrgent && FEmitent.UseHttp) {
    UrgentHttp(Q, Session);
    return;
  }
  // A section whose zip was neither sent nor kept for the resend is rolled back (its rows stay
  // pending); the emitent's other sections go on.
  const auto section = [&](const auto& Body) {
    try {
      Body();
    } catch (const TSectionLost&) {
      Session.Rollback();
    }
  };
  section([&] { PlainSection(Q, Session, TSection::LostCardReqs); });
  if (FUrgent) return;
  section([&] { ClientListAndTrns(Q, Session); });
  for (const auto& call : kPlainSections)
    if (call.section != TSection::LostCardReqs)
      section([&] { PlainSection(Q, Session, call.section); });
}

void TMainZelkThread::PlainSection(TRunQueries& Q, db::TOraSession& Session, TSection Section) {
  const auto& call = *std::find_if(kPlainSections.begin(), kPlainSections.end(),
                                   [&](const TSectionCall& c) { return c.section == Section; });
  const bool detail = WebExtendedLogs;
  db::TOraQuery& q = Q[call.query];
  q.SetSQL(call.statement);
  q.ParamByName(call.param).SetAsInteger(FEmitent.EmitentIdWeb);
  if (Section == TSection::LostCardReqs) q.ParamByName("p_is_urgent").SetAsInteger(FUrgent ? 1 : 0);
  q.Open();
  if (Section == TSection::LostCardReqs)
    WriteJournal(call.line + std::to_string(q.RecordCount()), detail);
  else
    WriteJournal(call.line, detail);

  TRequestDataDocument doc([this](std::string& d) { SendXMLFile(d); });
  doc.BeginSection(Section);
  if (!q.Eof()) {
    const int field = FieldIndex(q, call.field);
    const int dateOf = Section == TSection::DRReqs ? FieldIndex(q, "date_of") : -1;
    const int dateBegin = Section == TSection::RCLReqs ? FieldIndex(q, "date_begin") : -1;
    const int rclDateOf = Section == TSection::RCLReqs ? FieldIndex(q, "date_of") : -1;
    for (; !q.Eof(); q.Next()) {
      SafePoint();
      const db::TOraField f = q.Fields(field);
      switch (Section) {
        case TSection::DRReqs:
          // The fragment ends inside an attribute value: the date completes it.
          doc.AddRow(f.AsString(), FormatDrDate(q.Fields(dateOf).AsDateTime()) + "\"/>");
          break;
        case TSection::RCLReqs:
          doc.AddRow(FormatRclRow(f.AsString(), FieldText(q.Fields(dateBegin).GetValue()),
                                  FieldText(q.Fields(rclDateOf).GetValue())));
          break;
        default:
          doc.AddRow(f.AsString());
          break;
      }
    }
  }
  doc.EndSection();
  q.Close();
  Session.Commit();
}

void TMainZelkThread::ClientListAndTrns(TRunQueries& Q, db::TOraSession& Session) {
  const bool detail = WebExtendedLogs;
  TRequestDataDocument doc([this](std::string& d) { SendXMLFile(d); });

  db::TOraQuery& clients = Q[qQuery];
  clients.SetSQL(kClientListSql);
  clients.ParamByName("p_zelk_emitent_id").SetAsInteger(FEmitent.EmitentIdWeb);
  clients.Open();
  WriteJournal("Client list", detail);
  doc.BeginClientList();
  if (!clients.Eof()) {
    const int field = FieldIndex(clients, "requestdata");
    for (; !clients.Eof(); clients.Next()) {
      SafePoint();
      doc.AddClient(clients.Fields(field).AsString());
    }
  }
  clients.Close();

  db::TOraQuery& trns = Q[qTRN];
  trns.SetSQL(kTrnListSql);
  trns.ParamByName("p_zelk_emitent_id").SetAsInteger(FEmitent.EmitentIdWeb);
  trns.Open();
  WriteJournal("Trn list", detail);
  doc.BeginTrns();
  if (!trns.Eof()) {
    const int type = FieldIndex(trns, "client_type");
    const int field = FieldIndex(trns, "requestdata2");
    for (; !trns.Eof(); trns.Next()) {
      SafePoint();
      doc.AddTrn(trns.Fields(type).AsInteger(), trns.Fields(field).AsString());
    }
  }
  doc.EndTrns();
  trns.Close();
  Session.Commit();
}

void TMainZelkThread::UrgentHttp(TRunQueries& Q, db::TOraSession& Session) {
  const bool detail = WebExtendedLogs;
  const std::string prefix = "[" + FEmitent.EmitentNumOwner + ", " + FEmitent.FilialNumOwner + "] ";
  struct TList {
    TQueryId query;
    const char* statement;
    TUrgentRequestKind kind;
    const char* start;
    const char* finish;
  };
  const TList lists[] = {
      {qLostCardRequest, kLostCardHttpSql, TUrgentRequestKind::LostCard,
       "Lost Card Requests http send start", "Lost Card Requests http send finish"},
      {qChHolderRequest, kChHolderHttpSql, TUrgentRequestKind::ChangeHolder,
       "Change Holder Requests http send start", "Change Holder Requests http send finish"},
  };
  for (const auto& l : lists) {
    SafePoint();
    db::TOraQuery& q = Q[l.query];
    q.SetSQL(l.statement);
    q.ParamByName("p_emitent_id_web").SetAsInteger(FEmitent.EmitentIdWeb);
    q.Open();
    WriteJournal(l.start, detail);
    if (!q.Eof()) {
      SafePoint();  // a stopping service takes no new call
      if (TUrgentHttpSender* sender = GetUrgentHttpSender()) {
        sender->Send(l.kind, FEmitent.EmitentIdWeb, Session, ShemaWeb, FEmitent.HttpParams, prefix,
                     q);
      } else {
        // Not confirmed, so they stay pending for the next urgent run.
        WriteJournal(prefix + "Error! No HTTP client available: requests stay pending", true);
      }
    }
    WriteJournal(l.finish, detail);
    q.Close();
  }
  Session.Commit();
}

void TMainZelkThread::ResendPass() {
  namespace fs = std::filesystem;
  WriteJournal("---------------- Search for not sent files ---------------", WebExtendedLogs);
  try {
    // The names first: each file leaves the folder as it is sent.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FolderWebExport)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= 18 && name.rfind("ZelkWebExport_", 0) == 0 &&
          name.compare(name.size() - 4, 4, ".zip") == 0 && e.is_regular_file())
        names.push_back(name);
    }
    // What is remembered of zips that have left the folder is forgotten.
    ExportZips().Retain(std::set<std::string>(names.begin(), names.end()));
    for (const auto& name : names) {
      SafePoint();
      const auto known = ExportZips().Find(name);
      if (known && known->kind == TExportZips::Entry::Sent) {
        RetrySentZipMove(name);  // mailed already: never again
        continue;
      }
      ResendFile(name);
    }
  } catch (const TRunStopped&) {
    throw;
  } catch (...) {
    WriteJournal("   Error on processing not sent files: " +
                     ExceptionText(std::current_exception(), "Unknown exception"),
                 true);
  }
}

}  // namespace zelk
