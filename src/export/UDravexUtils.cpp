// The run thread: its life from creation to the end-of-run handler, the mail records it prepares,
// the body of a run (the emitents of v_emitent_send_list, the sections of each, and the pass that
// mails the zips left unsent by earlier deliveries), and the delivery of its documents: the remote
// call to the centre's import server, or a password zip in the export folder mailed to the centre
// with retries.
#include "export/UDravexUtils.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"
#include "base/posix/folder.h"
#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "export/exportfolder.h"
#include "export/runsql.h"
#include "export/sentzips.h"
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

std::string BackFolder(const TDravexSettings& Settings) {
  return Settings.FolderWebExport + "Back";
}

// A decimal integer as the conversion of the package names reads it: blanks in front are
// skipped ("'x' is not a valid integer value" otherwise).
int ToInteger(const std::string& s) {
  return ParseInteger<std::int32_t>(s, {Blanks::Leading});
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
  // Only the last package's zip, and only while it waits in the export folder: earlier unsent
  // zips of the run stay for the resend pass.
  if (FSettings.TypeChange == 1 && !FLastArchive.empty()) DeleteFiles(FLastArchive);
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
    TOraSessionLease session = OraSessionPool().Borrow(FSettings);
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
  Session.Commit();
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
  Session.Commit();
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
  Session.Commit();
}

void TMainZelkThread::ResendPass() {
  namespace fs = std::filesystem;
  WriteJournal("---------------- Search for not sent files ---------------",
               FSettings.WebExtendedLogs);
  try {
    // The names first: each file leaves the folder as it is sent.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FSettings.FolderWebExport)) {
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

void TMainZelkThread::SendXMLFile(std::string& Document) {
  const bool detail = FSettings.WebExtendedLogs;
  Document += kRequestDataClose;
  if (FSettings.WebOutFiles == 1) DumpXmlFile(Document);

  if (FEmitent.EmitTypeChange == 0) {
    WriteJournal("Connecting to \"" + FEmitent.EmitHost + "\"", detail);
    if (!FRemote) FRemote = CoZelkExportIn_::CreateRemote(FEmitent.EmitHost);
    WriteJournal("Connected to \"" + FEmitent.EmitHost + "\" successfully", detail);
    const std::int32_t result = FRemote->RequestData(Document);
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
  // file always had. The zip may get a numbered name when the plain one is taken: that name is
  // the one that is mailed, moved and cleaned up. A zip that cannot be written whole (a full
  // disk) leaves nothing behind and fails the run, so the section is not committed as sent.
  const std::string base = "ZelkWebExport_" + FPackageCode;
  std::string archive;
  try {
    archive =
        FZipper.Zip(Document, base + ".xml", FSettings.FolderWebExport + base + ".zip", password);
  } catch (const EArchiveError& e) {
    throw std::runtime_error(std::string("Package not made: ") + e.what());
  }
  FLastArchive = archive;
  const std::optional<std::uintmax_t> zipped = SizeOf(archive);
  ToInfo->AttachPaths = {archive};
  ToInfo->ToList = FEmitent.EmitEmail;

  WriteJournal("SendXMLFile - ZelkMailSend prepare", detail);
  bool sent = false;
  try {
    sent = SendMailWithRetry();
  } catch (const TRunStopped&) {
    // A stop ended the send: the section is not committed and its rows are made into a package
    // again by a later run, so this zip goes, or the resend pass would deliver them twice.
    posix::DiscardFile(archive);
    FLastArchive.clear();
    throw;
  }
  if (sent) {
    WriteJournal("SendXMLFile - ZelkMailSend finish", detail);
    WriteJournal("SendXMLFile - Move File prepare", detail);
    std::string placed;
    if (const int error = MoveToBack(archive, BackFolder(FSettings), placed); error != 0) {
      KeepSentZip(archive, FEmitent.EmitEmail, error);
    } else {
      WriteJournal(
          "File " + placed + " successfully sent to address \"" + FEmitent.EmitEmail + "\"",
          detail);
    }
    FMailSentInRun = true;
  } else if (zipped && SizeOf(archive) == zipped) {
    // Kept whole for the resend pass: the section counts as delivered.
    WriteJournal("Error! File not sent (SendXMLFile): " + archive, true);
  } else {
    // Gone (or cut) before its mail could go: the section must stay pending.
    WriteJournal("Error! File not sent (SendXMLFile) and not kept for the resend: " + archive +
                     " is gone; the section stays pending",
                 true);
    posix::DiscardFile(archive);
    FLastArchive.clear();
    throw TSectionLost{};
  }
}

void TMainZelkThread::KeepSentZip(const std::string& Path, const std::string& Address, int Error) {
  TExportZips::Entry entry;
  entry.kind = TExportZips::Entry::Sent;
  entry.name = FileNameOf(Path);
  entry.address = Address;
  TExportZips zips = ExportZips();
  const std::chrono::seconds wait = zips.MoveFailed(entry);
  std::string line = "Error! File " + Path + " sent to address \"" + Address +
                     "\" but not moved to " + BackFolder(FSettings) + ": " +
                     std::system_category().message(Error) +
                     "; it is not mailed again, only its move is tried again";
  try {
    zips.Put(entry);
  } catch (const std::exception& e) {
    line += " (not remembered: " + std::string(e.what()) + ")";
  }
  WriteJournal(line + (wait.count() > 0 ? " in " + std::to_string(wait.count()) + " s" : ""), true);
}

void TMainZelkThread::RetrySentZipMove(const std::string& FileName) {
  TExportZips zips = ExportZips();
  std::optional<TExportZips::Entry> entry = zips.Find(FileName);
  if (!entry || zips.Now() < entry->due) return;
  const std::string path = FSettings.FolderWebExport + FileName;
  std::string placed;
  if (const int error = MoveToBack(path, BackFolder(FSettings), placed); error != 0) {
    const std::chrono::seconds wait = zips.MoveFailed(*entry);
    zips.Put(*entry);
    WriteJournal("Error! Sent file " + path + " not moved to " + BackFolder(FSettings) + ": " +
                     std::system_category().message(error) + " (" +
                     std::to_string(entry->failures) + " failures); next try in " +
                     std::to_string(wait.count()) + " s",
                 true);
    return;
  }
  zips.Erase(FileName);
  WriteJournal("File " + placed + " successfully sent to address \"" + entry->address +
                   "\" (moved to " + BackFolder(FSettings) + " after " +
                   std::to_string(entry->failures) + " failed moves)",
               true);
}

void TMainZelkThread::ResendFile(const std::string& FileName) {
  const bool detail = FSettings.WebExtendedLogs;
  WriteJournal(std::string(30, '-'), detail);
  // The emitent is found by the whole code its name was made from: a fixed width would give one
  // centre the data of another when numbers are longer than the padding.
  const std::string code = EmitentCodeOfZip(FileName);
  const auto match = code.empty() ? FEmitentCodes.end() : FEmitentCodes.find(code);
  if (match == FEmitentCodes.end() || match->second.size() != 1) {
    TExportZips zips = ExportZips();
    if (zips.Find(FileName)) return;  // said before
    TExportZips::Entry entry;
    entry.kind = TExportZips::Entry::Unmatched;
    entry.name = FileName;
    zips.Put(entry);
    WriteJournal("Error! File " + FSettings.FolderWebExport + FileName + " is not sent: its name " +
                     (match == FEmitentCodes.end() ? std::string("matches no emitent")
                                                   : "matches more than one emitent") +
                     " of the list; it is left in the export folder",
                 true);
    return;
  }
  if (const auto known = ExportZips().Find(FileName);
      known && known->kind == TExportZips::Entry::Unmatched) {
    ExportZips().Erase(FileName);  // the emitent list knows it now
  }
  const auto& [num, filial] = *match->second.begin();
  if (FClientQuery == nullptr) throw std::runtime_error("Error. Oracle Query object not available");
  db::TOraQuery& q = *FClientQuery;
  q.SetSQL(kEmitentEmailSql);
  q.ParamByName("p_emitent_num").SetAsInteger(ToInteger(num));
  q.ParamByName("p_emitent_filial").SetAsInteger(ToInteger(filial));
  q.ParamByName("p_mail").SetParamType(db::TParamType::ptOutput);
  q.ParamByName("p_mail").SetDataType(db::TFieldType::ftString);
  q.ExecSQL();
  const std::string address = q.ParamByName("p_mail").AsString();
  q.Close();

  WriteJournal("File found for " + address, detail);
  const std::string path = FSettings.FolderWebExport + FileName;
  ToInfo->AttachPaths = {path};
  ToInfo->ToList = address;
  if (SendMailWithRetry()) {
    std::string placed;
    if (const int error = MoveToBack(path, BackFolder(FSettings), placed); error != 0) {
      KeepSentZip(path, address, error);
    } else {
      WriteJournal("File " + placed + " successfully sent to address \"" + address + "\"", detail);
    }
  } else {
    WriteJournal("Error! File not sent (RequestData): " + path, true);
  }
}

bool TMainZelkThread::SendMailWithRetry() {
  const bool detail = FSettings.WebExtendedLogs;
  WriteJournal("ZelkMailSend - start", detail);
  Sending = true;
  int mailAttemptWeb = 0;
  // Sent only when an attempt succeeded: with no attempt at all (TimeOutCountWeb 0 or less) the
  // zip is neither moved nor reported as sent.
  bool result = false;
  while (mailAttemptWeb < FSettings.TimeOutCountWeb && Sending) {
    bool failed = false;
    std::string error;
    try {
      TDM_ByEmail mail(SMTPInfo.get(), ComInfo.get(), ToInfo.get());
      // A stop ends a send that waits on the server; the caller decides what becomes of the zip.
      mail.StopRequested = [this] { return StopAsked(); };
      WriteJournal("ZelkMailSend - prepare", detail);
      if (mail.MailSend()) {
        WriteJournal("ZelkMailSend - mail sent succesful", detail);
        WriteJournal("Folder of sent files: " + BackFolder(FSettings), true);
        Sending = false;
        result = true;
      } else {
        // A send that ends without error but without handing the mail over is a failed attempt:
        // it counts, so that the loop always ends.
        failed = true;
        error = "The mail was not handed to the SMTP server";
      }
      WriteJournal("ZelkMailSend - finish", detail);
    } catch (const EByEmailError& e) {
      failed = true;
      error = e.what();
      // A wait that a limit or the stop ended is worth a line at every log level.
      if (!e.Limit().empty()) WriteJournal("ZelkMailSend: " + e.Limit(), true);
    } catch (...) {
      failed = true;
      error = ExceptionText(std::current_exception(), "Unknown exception");
    }
    if (!failed) continue;
    WriteJournal("ZelkMailSend error: " + error, detail);
    if (StopAsked()) throw TRunStopped{};
    Sending = true;
    ++mailAttemptWeb;
    WriteJournal("Error in sending files via e-mail. Attempt " + std::to_string(mailAttemptWeb) +
                     " of " + std::to_string(FSettings.TimeOutCountWeb),
                 detail);
    WriteJournal("Next send attempt starts after " + std::to_string(FSettings.TimeOutIntervalWeb) +
                     " second(s) ",
                 detail);
    if (mailAttemptWeb < FSettings.TimeOutCountWeb && FSettings.TimeOutIntervalWeb > 0)
      PauseOrStop(std::chrono::seconds(FSettings.TimeOutIntervalWeb));
    result = false;
  }
  return result;
}

}  // namespace zelk
