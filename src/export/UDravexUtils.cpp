// The run thread: its life from creation to the end-of-run handler, the mail records it prepares,
// the body of a run (the emitents of v_emitent_send_list and the sections of each, then the resend
// pass of resendpass.h), and the hand-over of its documents: the remote call to the centre's
// import server, or a password zip in the export folder that the mailer of delivery.h mails to
// the centre.
#include "export/UDravexUtils.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/codepage/codepage.h"
#include "base/posix/folder.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/backoff.h"
#include "common/exceptiontext.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "export/delivery.h"
#include "export/exportfolder.h"
#include "export/resendpass.h"
#include "export/runsql.h"
#include "export/zipledger.h"
#include "platform/thread/post.h"

namespace zelk {

using namespace runsql;

namespace {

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

// The service's export ledger: in the folder "state" of the journal folder.
std::string LedgerPath() {
  const MutexLock lock(JournalLock);
  return JournalFolder + "state/" + kExportLedgerFile;
}

// A ledger that cannot be used is the same trouble at every run: said at growing intervals.
Mutex LedgerTroubleLock;
TRepeatedError LedgerTrouble GUARDED_BY(LedgerTroubleLock);

// The sections a document holds, as the ledger records them: the element after the header, and
// "TRNs" after the client list, which never travels alone.
std::string SectionsOf(std::string_view Document) {
  constexpr std::string_view root = "<RequestData>";
  const std::size_t at = Document.find(root);
  if (at == std::string_view::npos) return {};
  std::string_view rest = Document.substr(at + root.size());
  if (rest.empty() || rest.front() != '<') return {};
  rest.remove_prefix(1);
  const std::string name(rest.substr(0, std::min(rest.find_first_of("> "), std::size_t{40})));
  return name == "ClientList" ? name + ",TRNs" : name;
}

}  // namespace

TMainZelkThread::TMainZelkThread(bool Urgent, TDravexSettings Settings)
    : FUrgent(Urgent), FSettings(std::move(Settings)) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    FEndBox.reset(new PostBox);
    if (FEndBox->thread() != app->thread()) FEndBox->moveToThread(app->thread());
  }
}

TMainZelkThread::~TMainZelkThread() {
  if (!FThread.Started()) return;
  // Nobody can resume or wait for it any more: it ends at its next safe point. The run's thread
  // holds no reference to it, so this never runs in that thread.
  Stop();
  FThread.Join();
}

std::shared_ptr<TMainZelkThread> TMainZelkThread::Create(bool Urgent, TDravexSettings Settings) {
  std::shared_ptr<TMainZelkThread> run(new TMainZelkThread(Urgent, std::move(Settings)));
  try {
    run->PrepareMail();
  } catch (const std::exception& e) {
    throw EPrepareMailError(std::string("Error. Preparation mail. ") + e.what());
  }
  return run;
}

void TMainZelkThread::PrepareMail() {
  SMTPInfo = std::make_unique<TSMTPConnectInfo>();
  ComInfo = std::make_unique<TEMailMessageComInfo>();
  ToInfo = std::make_unique<TEMailMessageToInfo>();
  // Nothing is checked here: an empty server or sender shows when a mail is sent.
  SMTPInfo->Host = FSettings.SMTPServer;
  SMTPInfo->Port = FSettings.SMTPPort;
  SMTPInfo->UseAuthentication = FSettings.SMTPUseAuthentication == 1;
  SMTPInfo->Login = FSettings.SMTPLogin;
  SMTPInfo->Password = FSettings.SMTPPass;
  SMTPInfo->Extra.clear();
  ComInfo->FromAddress = FSettings.SMTPSender;
  ToInfo->Subject = FSettings.OutMailSubjectConst;
}

void TMainZelkThread::Start() {
  // The thread works on the run without owning it: the owner's last release joins it.
  FThread.Start([this](std::stop_token) { ThreadBody(this); });
}

void TMainZelkThread::ThreadBody(TMainZelkThread* Self) {
  Self->Execute();
  // A stopped run ends as the program would have ended it: nothing more of it happens.
  if (!Self->FEndedByStop) {
    Self->DeliverOnTerminate();
    Self->Destroy();
  }
  {
    const MutexLock lock(Self->FStateLock);
    Self->FFinished = true;
    Self->FSuspendRequested = false;
  }
  Self->FStateChanged.notify_all();
}

void TMainZelkThread::DeliverOnTerminate() {
  if (!OnTerminate) return;
  if (FEndBox && FEndBox->thread() != QThread::currentThread()) {
    // The handler runs while the run's owner keeps it (the service does until the handler has
    // run); a reference of the run's own thread could make that thread the run's last owner.
    FEndBox->Post([weak = weak_from_this()] {
      const std::shared_ptr<TMainZelkThread> self = weak.lock();
      if (!self) return;
      try {
        self->OnTerminate(*self);
      } catch (...) {
        WriteJournal("Erorr. Main Zelk Thread: " +
                         ExceptionText(std::current_exception(), "Unknown exception"),
                     true);
      }
    });
    return;
  }
  try {
    OnTerminate(*this);
  } catch (...) {
    WriteJournal(
        "Erorr. Main Zelk Thread: " + ExceptionText(std::current_exception(), "Unknown exception"),
        true);
  }
}

void TMainZelkThread::Execute() {
  try {
    RequestData();
  } catch (const TRunStopped&) {
    FEndedByStop = true;
    FClientQuery = nullptr;
  } catch (...) {
    WriteJournal(
        "Erorr. Main Zelk Thread: " + ExceptionText(std::current_exception(), "Unknown exception"),
        true);
  }
}

void TMainZelkThread::Destroy() {
  // The zips of the run are the ledger's: the one TypeChange = 1 deletes went with its section
  // before the session was given back (RequestData), so nothing is left to do here.
  FLedger.reset();
}

void TMainZelkThread::Suspend() {
  const MutexLock lock(FStateLock);
  if (!FFinished) FSuspendRequested = true;
}

void TMainZelkThread::Resume() {
  {
    const MutexLock lock(FStateLock);
    FSuspendRequested = false;
  }
  FStateChanged.notify_all();
}

bool TMainZelkThread::Suspended() const {
  return FSuspendRequested;
}

bool TMainZelkThread::EndedByStop() const {
  const MutexLock lock(FStateLock);
  return FFinished && FEndedByStop;
}

bool TMainZelkThread::Finished() const {
  const MutexLock lock(FStateLock);
  return FFinished;
}

void TMainZelkThread::WaitFor() const {
  MutexLock lock(FStateLock);
  FStateChanged.wait(lock, [this]() REQUIRES(FStateLock) { return FFinished; });
}

bool TMainZelkThread::WaitFor(std::chrono::milliseconds Timeout) const {
  MutexLock lock(FStateLock);
  return FStateChanged.wait_for(lock, Timeout, [this]() REQUIRES(FStateLock) { return FFinished; });
}

void TMainZelkThread::Stop() {
  {
    const MutexLock lock(FStateLock);
    FThread.RequestStop();
    // A database call the run waits in ends now; the delivery call sees the flag within a second.
    if (FSession) FSession->Interrupt();
  }
  FStateChanged.notify_all();
}

void TMainZelkThread::UseSession(db::TOraSession* Session) {
  const MutexLock lock(FStateLock);
  FSession = Session;
  if (FSession && StopAsked()) FSession->Interrupt();
}

TRemoteCallOptions TMainZelkThread::DeliveryOptions() const {
  TRemoteCallOptions options;
  options.Cancelled = [this] { return StopAsked(); };
  options.Stop = FThread.Token();
  return options;
}

void TMainZelkThread::SafePoint() {
  if (FSuspendRequested) {
    MutexLock lock(FStateLock);
    FThread.Wait(FStateChanged, lock, [this] { return !FSuspendRequested; });
  }
  if (StopAsked()) throw TRunStopped{};
}

void TMainZelkThread::PauseOrStop(std::chrono::seconds Pause) {
  {
    MutexLock lock(FStateLock);
    FThread.WaitFor(FStateChanged, lock, Pause, [] { return false; });
  }
  if (StopAsked()) throw TRunStopped{};
}

void TMainZelkThread::SetEmitent(const TEmitentRow& Emitent) {
  FEmitent = Emitent;
  FRemote.reset();
}

struct TMainZelkThread::TRunQueries {
  std::array<std::unique_ptr<db::TOraQuery>, qCount> q;
  db::TOraQuery& operator[](TQueryId id) { return *q[id]; }
};

void TMainZelkThread::RequestData() {
  const bool detail = FSettings.WebExtendedLogs;
  try {
    if (!FUrgent) {
      WriteJournal(std::string(60, '-'), detail);
      WriteJournal("Zelk WEB OUT", detail);
      WriteJournal(GetModulePath(), detail);
    }
    // The borrow's connect and test, and the give-back, follow the run's stop.
    TOraSessionLease session = OraSessionPool().Borrow(FSettings, FThread.Token());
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
      FLedger.reset();
      FLedgerTried = false;
      FOwner = std::make_unique<TZipOwner>();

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
      // Held for TypeChange = 1 to the end: the last package's zip went unsent, so it goes, and
      // the rows it held stay pending for the next run.
      if (FMadeUnsent > 0)
        RollBackSection(*session, "its package was not sent and TypeChange = 1 deletes it");
      ClearRunError();
    } catch (const TRunStopped&) {
      // The stop ends the run where it stands: its session is rolled back when it goes back, so
      // the zips made since the last commit go, without a line.
      DropMadeZips({});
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
      DropMadeZips("the run ended with an error before its section was committed");
    }
    WriteJournal("Finishing RequestData", detail);
    FClientQuery = nullptr;
    FOwner.reset();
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
  if (FEmitent.EmitTypeChange != 0 && FSettings.OutMailSubjectConst.empty() &&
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
  if (FEmitent.EmitTypeChange != 0 && !(FUrgent && FEmitent.UseHttp) && !FLedgerTried) OpenLedger();
  if (FEmitent.EmitTypeChange != 0 && !FLedger && !(FUrgent && FEmitent.UseHttp)) {
    // No package is made that the ledger could not record: the emitent's data stays pending (the
    // run's first line said why).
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
      RollBackSection(Session, "its section is rolled back");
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
  const bool detail = FSettings.WebExtendedLogs;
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
  CommitSection(Session);
}

void TMainZelkThread::ClientListAndTrns(TRunQueries& Q, db::TOraSession& Session) {
  const bool detail = FSettings.WebExtendedLogs;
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
  CommitSection(Session);
}

void TMainZelkThread::UrgentHttp(TRunQueries& Q, db::TOraSession& Session) {
  const bool detail = FSettings.WebExtendedLogs;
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
        const TUrgentCallSettings settings{FSettings.ShemaWeb, FSettings.HttpSecureKey,
                                           FSettings.WebExtendedLogs};
        sender->Send(l.kind, FEmitent.EmitentIdWeb, Session, settings, FEmitent.HttpParams, prefix,
                     q);
      } else {
        // Not confirmed, so they stay pending for the next urgent run.
        WriteJournal(prefix + "Error! No HTTP client available: requests stay pending", true);
      }
    }
    WriteJournal(l.finish, detail);
    q.Close();
  }
  // The calls went out: nothing here is held back.
  FDeliveredInTransaction = true;
  CommitSection(Session);
}

void TMainZelkThread::OpenLedger() {
  FLedgerTried = true;
  std::string line;
  try {
    FLedger = std::make_unique<TZipLedger>(TZipLedger::Open(LedgerPath()));
    const MutexLock lock(LedgerTroubleLock);
    LedgerTrouble.Clear();
    return;
  } catch (const EZipLedgerError& e) {
    const MutexLock lock(LedgerTroubleLock);
    line = LedgerTrouble.Line(
        std::string("   Error. Export ledger: ") + e.what() +
            ": no package is made or mailed until it can be used; the data of the mail "
            "emitents stays pending",
        TRepeatedError::Clock::now());
  }
  if (!line.empty()) WriteJournal(line, true);
}

void TMainZelkThread::CommitSection(db::TOraSession& Session) {
  if (FSettings.TypeChange == 1 && FMadeUnsent > 0 && !FDeliveredInTransaction) {
    // The run's last package went unsent and TypeChange = 1 deletes it at the end of the run:
    // its section stays open until a later delivery commits it (and keeps the zip for the
    // resend) or the run ends and rolls it back.
    return;
  }
  // The ledger first: a crash between the two leaves a zip pending whose rows are pending too
  // (sent twice at worst), never rows committed whose zip is forgotten.
  std::vector<std::string> pending;
  if (FLedger && FOwner) pending = FLedger->Commit(FOwner->Token());
  try {
    Session.Commit();
  } catch (...) {
    if (FLedger && FOwner) {
      try {
        FLedger->Uncommit(pending, FOwner->Token());
      } catch (const EZipLedgerError&) {
      }
    }
    throw;
  }
  FMadeUnsent = 0;
  FDeliveredInTransaction = false;
}

void TMainZelkThread::RollBackSection(db::TOraSession& Session, const std::string& Why) {
  Session.Rollback();
  DropMadeZips(Why);
}

void TMainZelkThread::DropMadeZips(const std::string& Why) {
  const int unsent = FMadeUnsent;
  FMadeUnsent = 0;
  FDeliveredInTransaction = false;
  if (!FLedger || !FOwner || unsent == 0) return;
  std::vector<TZipRecord> dropped;
  try {
    dropped = FLedger->RollBack(FOwner->Token());
  } catch (const EZipLedgerError& e) {
    // Left made under a run that is gone: the next resend pass drops them.
    if (!Why.empty()) WriteJournal("   Error. Export ledger: " + std::string(e.what()), true);
    return;
  }
  for (const TZipRecord& r : dropped) {
    const std::string path = FSettings.FolderWebExport + r.Name;
    posix::DiscardFile(path);
    if (r.Name == FileNameOf(FLastArchive)) FLastArchive.clear();
    if (Why.empty()) continue;
    WriteJournal("Error! File " + path + " is deleted unsent: " + Why + "; the data of " +
                     r.Section + " for emitent " + r.Emitent + " branch " + r.Filial +
                     " stays pending",
                 true);
  }
}

void TMainZelkThread::ResendPass() {
  WriteJournal("---------------- Search for not sent files ---------------",
               FSettings.WebExtendedLogs);
  if (!FLedger || !FOwner) return;
  TZipMailer mailer = Mailer();
  TResendPass(FSettings, *FLedger, *FOwner, FClientQuery, mailer, [this] { SafePoint(); }).Run();
}

TZipMailer TMainZelkThread::Mailer() {
  TDeliveryStop stop;
  stop.Asked = [this] { return StopAsked(); };
  stop.Token = FThread.Token();
  stop.PauseOrStop = [this](std::chrono::seconds Pause) { PauseOrStop(Pause); };
  return TZipMailer(FSettings, *SMTPInfo, *ComInfo, *ToInfo, std::move(stop));
}

void TMainZelkThread::SendXMLFile(std::string& Document) {
  const bool detail = FSettings.WebExtendedLogs;
  Document += kRequestDataClose;
  if (FSettings.WebOutFiles == 1) DumpXmlFile(Document);

  if (FEmitent.EmitTypeChange == 0) {
    WriteJournal("Connecting to \"" + FEmitent.EmitHost + "\"", detail);
    if (!FRemote) FRemote = CoZelkExportIn_::CreateRemote(FEmitent.EmitHost);
    WriteJournal("Connected to \"" + FEmitent.EmitHost + "\" successfully", detail);
    const std::int32_t result = FRemote->RequestData(Document);
    FDeliveredInTransaction = true;
    if (result != 0) {
      WriteJournal("   Error. Zelk RequestData returned result is " + std::to_string(result) +
                       " | Emitent: " + FEmitent.EmitentNumOwner +
                       " Branch: " + FEmitent.FilialNumOwner,
                   true);
    } else {
      WriteJournal("   Data transfer completed", detail);
    }
    return;
  }

  // The subject is the source of the zip password: without it a package would go in clear.
  // Nothing is made then; the section stays pending until the setting is there. (The run does
  // not serve a mail emitent then: see ServeEmitent.)
  if (FSettings.OutMailSubjectConst.empty()) {
    throw std::runtime_error(
        "No package made: the package subject is empty (setting OutMailSubjectConst of key " +
        std::string(SMTPWebKey) + " missing or empty), so the zip would have no password");
  }
  // Nor is one made that the ledger could not record (see ServeEmitent).
  if (!FLedger || !FOwner)
    throw std::runtime_error("No package made: the export ledger is not open");
  const std::string password = XorScramble1(cp::Utf8ToCp1251(FSettings.OutMailSubjectConst));

  const std::string code = MakeEmitentCode(FEmitent.EmitentNumOwner, FEmitent.FilialNumOwner);
  // The numbers come from the database and become part of a path.
  if (code.find_first_of(std::string("/\0", 2)) != std::string::npos)
    throw std::runtime_error("Invalid emitent or branch number for a package name: " + code);
  FPackageCode = code + "0001" + "_" + FormatStamp(Now());

  try {
    posix::MakeFolder(FSettings.FolderWebExport);  // the last level only
  } catch (const posix::FileError&) {
    // The zip below cannot be written then, and says so.
  }
  // The document is zipped from memory as the one entry of its zip, under the name the document
  // file always had. The zip's name is taken in the ledger first, with the record of whose it is:
  // another run making a package of the same code in the same millisecond takes a numbered name
  // and never writes over this one. A zip that cannot be written whole (a full disk) leaves
  // nothing behind and fails the run, so the section is not committed as sent.
  const std::string base = "ZelkWebExport_" + FPackageCode;
  TZipRecord record;
  record.Emitent = FEmitent.EmitentNumOwner;
  record.Filial = FEmitent.FilialNumOwner;
  record.Section = SectionsOf(Document);
  record.Address = FEmitent.EmitEmail;
  std::string name =
      FLedger->Reserve(FSettings.FolderWebExport, base, ".zip", record, FOwner->Token());
  ++FMadeUnsent;
  // (A zip that fails goes with its section: the run's error rolls it back.)
  std::string archive;
  try {
    archive = FZipper.Zip(Document, base + ".xml", FSettings.FolderWebExport + name, password);
  } catch (const EArchiveError& e) {
    throw std::runtime_error(std::string("Package not made: ") + e.what());
  }
  if (FileNameOf(archive) != name) {
    // A file of that name came into the folder meanwhile, and the zip took a numbered name.
    FLedger->Rename(name, FileNameOf(archive));
    name = FileNameOf(archive);
  }
  FLastArchive = archive;
  const std::optional<std::uintmax_t> zipped = SizeOf(archive);
  TZipMailer mailer = Mailer();

  WriteJournal("SendXMLFile - ZelkMailSend prepare", detail);
  // A stop ends the send: the section is not committed and its rows are made into a package again
  // by a later run, so this zip goes with it (RequestData).
  if (mailer.Send(archive, FEmitent.EmitEmail)) {
    // Accepted by the server: sent, whatever becomes of the file.
    FLedger->Sent(name, false);
    --FMadeUnsent;
    FDeliveredInTransaction = true;
    WriteJournal("SendXMLFile - ZelkMailSend finish", detail);
    WriteJournal("SendXMLFile - Move File prepare", detail);
    mailer.MoveSent(*FLedger, archive, FEmitent.EmitEmail);
    FMailSentInRun = true;
  } else if (zipped && SizeOf(archive) == zipped) {
    // Kept whole: pending for the resend once its section is committed.
    WriteJournal("Error! File not sent (SendXMLFile): " + archive, true);
  } else {
    // Gone (or cut) before its mail could go: the section must stay pending.
    WriteJournal("Error! File not sent (SendXMLFile) and not kept for the resend: " + archive +
                     " is gone; the section stays pending",
                 true);
    throw TSectionLost{};
  }
}

}  // namespace zelk
