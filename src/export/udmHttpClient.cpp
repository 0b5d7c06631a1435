#include "export/udmHttpClient.h"

#include <atomic>
#include <set>
#include <utility>

#include "common/OraUtilsUnit_Journal.h"
#include "common/exceptiontext.h"

namespace zelk {

// The journal texts of one kind of request. The lost-card and change-holder texts differ in their
// leading blanks; both are kept as the journal has always shown them.
struct TdmHttpClient::TConfirmTexts {
  const char* K;
  const char* NoResults;
  const char* ServerError;
  const char* Start;
  const char* Finish;
  const char* Request;
  const char* Confirmed;
  const char* Cannot;
  const char* DueTo;
  const char* Summary;
  const char* Of;
  const char* Requests;
};

namespace {

const char* const kModuleFileName = "/zelk_receiver";

// The identifiers of the call's data set.
std::set<std::int64_t> RequestIds(const rtc::TRtcDataSet& Data) {
  std::set<std::int64_t> ids;
  for (int row = 0; row < Data.RowCount(); ++row)
    if (const rtc::TRtcField* f = Data.Find(row, "RequestID"); f && f->IsInteger)
      ids.insert(f->Integer);
  return ids;
}

// An element as the journal shows it.
std::string TextOf(const rtc::TRtcValue& v) {
  return v.Integer ? std::to_string(*v.Integer) : v.Text;
}

}  // namespace

// ---- TdmHttpClient ------------------------------------------------------------------------------

const TdmHttpClient::TConfirmTexts& TdmHttpClient::LostCardTexts() {
  static const TConfirmTexts t{"Lost card request. ",
                               " No results of requests to confirm",
                               " Cannot confirm requests. Error on server.",
                               " Start confirm requests",
                               " Finish confirm requests",
                               "Request with ID = ",
                               " confirmed",
                               "Cannot confirm request with ID = ",
                               " due to error: ",
                               "Confirmed ",
                               " of ",
                               " requests"};
  return t;
}

const TdmHttpClient::TConfirmTexts& TdmHttpClient::ChangeHolderTexts() {
  static const TConfirmTexts t{"Change holder request. ",
                               "No results of requests to confirm",
                               " Cannot confirm requests. Error on server.",
                               "Start confirm requests",
                               "Finish confirm requests",
                               " Request with ID = ",
                               " confirmed",
                               " Cannot confirm request with ID = ",
                               " due to error: ",
                               " Confirmed ",
                               " of ",
                               " requests"};
  return t;
}

TdmHttpClient::TdmHttpClient() : cmClient(httpClient) {
  httpClient.AutoConnect = true;
  httpClient.OnConnect = [this] { httpClientConnect(); };
  httpClient.OnDisconnect = [this] { httpClientDisconnect(); };
  httpClient.OnException = [this](const std::string& m) { httpClientException(m); };
  httpClient.OnConnectFail = [this] { httpClientConnectFail(); };
  httpClient.OnConnectLost = [this] { httpClientConnectLost(); };
  httpClient.OnConnectError = [this](const std::string& m) { httpClientConnectError(m); };
  cmClient.ModuleFileName = kModuleFileName;
  resLostCardRequests.OnReturn = [this](const rtc::TRtcDataSet& d, const rtc::TRtcArray& r) {
    resLostCardRequestsReturn(d, r);
  };
  ospConfirmLostCardRequest.SetStoredProcName("zelk_exp_utils.set_confirm_lost_card");
  ospConfirmChangeHolderRequest.SetStoredProcName("ZELK_EXP_UTILS.SET_CONFIRM_CHANGE_HOLDER");
  resChangeHolderRequest.OnReturn = [this](const rtc::TRtcDataSet& d, const rtc::TRtcArray& r) {
    resChangeHolderRequestReturn(d, r);
  };
}

TdmHttpClient::~TdmHttpClient() {
  // Calls still waiting end first: their events use the module.
  httpClient.Cancel();
  // The stored procedures are bound to the own session: they let go of it first.
  ospConfirmLostCardRequest.Close();
  ospConfirmChangeHolderRequest.Close();
  ospConfirmLostCardRequest.SetSession(nullptr);
  ospConfirmChangeHolderRequest.SetSession(nullptr);
  if (OwnSession && OwnSession->Connected()) OwnSession->Disconnect();
  OwnSession.reset();
}

std::string TdmHttpClient::LogPrefix() const {
  const MutexLock lock(FLock);
  return FLogPrefix;
}

void TdmHttpClient::Journal(const std::string& Text, bool Write) const {
  WriteJournal(Text, Write);
}

bool TdmHttpClient::ParamsChanged(const THttpClientParams& Params) const {
  const rtc::TRtcHttpClient& c = httpClient;
  if (c.ServerAddr != Params.Server || c.ServerPort != std::to_string(Params.Port)) return true;
  // The proxy address is not compared: a new proxy server or port alone waits for another change.
  const bool proxyOffBoth = !c.UseProxy && !Params.UseProxy;
  const bool proxyOnBoth = c.UseProxy && Params.UseProxy;
  const bool noAuth =
      proxyOnBoth && !Params.UseProxyAuth && c.ProxyUserName.empty() && c.ProxyPassword.empty();
  const bool sameAuth = proxyOnBoth && Params.UseProxyAuth && c.ProxyUserName == Params.ProxyUser &&
                        c.ProxyPassword == Params.ProxyPassword;
  return !(proxyOffBoth || noAuth || sameAuth);
}

void TdmHttpClient::ConfigureClient(db::TOraSession& Session, const TUrgentCallSettings& Settings,
                                    const THttpClientParams& Params, const std::string& Prefix) {
  FDetail = Settings.WebExtendedLogs;
  {
    const MutexLock lock(FLock);
    FSecureKey = Settings.HttpSecureKey;
  }
  try {
    {
      const MutexLock lock(FLock);
      HttpParams = Params;
    }
    if (!OwnSession) {
      // A connection of the module's own with the values of the run's session: its answers are
      // confirmed in the main thread while that session may serve another run.
      auto own = std::make_unique<db::TOraSession>();
      own->Server = Session.Server;
      own->Username = Session.Username;
      own->Password = Session.Password;
      own->Home = Session.Home;
      own->ConnectPrompt = false;
      own->Schema = Settings.ShemaWeb;
      own->AutoCommit = false;
      // A cancel (the service stops) ends a confirmation's wait on the database at once.
      own->StopWith(FCancel.get_token(), std::chrono::milliseconds(0));
      SchemaName = Settings.ShemaWeb;
      for (db::TOraStoredProc* sp : {&ospConfirmLostCardRequest, &ospConfirmChangeHolderRequest}) {
        sp->SetSession(own.get());
        if (sp->StoredProcName().find(SchemaName + ".") == std::string::npos)
          sp->SetStoredProcName(SchemaName + "." + sp->StoredProcName());
      }
      OwnSession = std::move(own);
    }
    {
      const MutexLock lock(FLock);
      FLogPrefix = Prefix;
    }
    if (ParamsChanged(Params)) {
      Journal(Prefix + " Connection params changed. Setting new params.", Detail());
      // Queued behind the calls still under way; closes the connection only when one is open
      // by then.
      httpClient.Disconnect();
      httpClient.ServerAddr = Params.Server;
      httpClient.ServerPort = std::to_string(Params.Port);
      httpClient.UseProxy = Params.UseProxy;
      if (Params.UseProxy) {
        httpClient.ProxyAddr = Params.ProxyServer + ":" + std::to_string(Params.ProxyPort);
        if (Params.UseProxyAuth) {
          httpClient.ProxyUserName = Params.ProxyUser;
          httpClient.ProxyPassword = Params.ProxyPassword;
        }
      }
      httpClient.AutoConnect = true;
    }
  } catch (...) {
    Journal(LogPrefix() + " Error in initialization params: " +
                ExceptionText(std::current_exception(), "Unknown error"),
            true);
  }
}

void TdmHttpClient::SendLostCardRequests(db::TOraQuery& Query) {
  Send(TUrgentRequestKind::LostCard, "ReceiveLostCardRequest", &TdmHttpClient::resLostCardRequests,
       "Comment", Query);
}

void TdmHttpClient::SendChangeHolderRequests(db::TOraQuery& Query) {
  Send(TUrgentRequestKind::ChangeHolder, "ReceiveChangeHolderRequest",
       &TdmHttpClient::resChangeHolderRequest, "NewName", Query);
}

bool TdmHttpClient::CallWaiting(TUrgentRequestKind Kind) const {
  const MutexLock lock(FSlotLock);
  return FSlots[static_cast<int>(Kind)].waiting;
}

void TdmHttpClient::CallEnded(TUrgentRequestKind Kind) {
  const MutexLock lock(FSlotLock);
  FSlots[static_cast<int>(Kind)] = TCallSlot{};
}

void TdmHttpClient::Send(TUrgentRequestKind Kind, const char* Function,
                         TRtcResult TdmHttpClient::*Receiver, const char* Comment,
                         db::TOraQuery& Query) {
  {
    MutexLock lock(FSlotLock);
    TCallSlot& slot = FSlots[static_cast<int>(Kind)];
    if (slot.waiting) {
      // Another call would only queue behind the one the centre holds, and its answer would
      // confirm the same requests again: they wait for a run after that call has ended.
      const bool tell = !slot.told;
      slot.told = true;
      lock.unlock();
      const TConfirmTexts& k =
          Kind == TUrgentRequestKind::LostCard ? LostCardTexts() : ChangeHolderTexts();
      if (tell)
        Journal(LogPrefix() + k.K +
                    "The centre still has the previous call: requests stay pending until it ends",
                true);
      return;
    }
    slot.waiting = true;
    slot.told = false;
  }
  // Until the call has been handed over, any way out ends it here.
  bool handedOver = false;
  struct TEndUnlessHandedOver {
    TdmHttpClient& me;
    TUrgentRequestKind kind;
    const bool& handedOver;
    ~TEndUnlessHandedOver() {
      if (!handedOver) me.CallEnded(kind);
    }
  } guard{*this, Kind, handedOver};

  // The rows were read before the slot was known to be free: the answer to a call of this kind
  // that ended meanwhile may have confirmed some of them, and the centre must not get those again.
  // No call of the kind can end now, so the rows read again are the ones still pending.
  Query.Close();
  Query.Open();
  if (Query.Eof()) return;

  const char* commentColumn = std::string_view(Comment) == "Comment" ? "lost_comment" : "new_name";
  rtc::TRtcDataSet data;
  Query.First();
  for (; !Query.Eof(); Query.Next()) {
    data.Append();
    data.SetInteger("RequestID", Query.FieldByName("request_id").AsLargeInt());
    data.SetInteger("ClientID", Query.FieldByName("client_id").AsLargeInt());
    data.SetInteger("ClientType", Query.FieldByName("client_type").AsLargeInt());
    data.SetText("CardNumber", Query.FieldByName("card_number").AsString());
    data.SetText(Comment, Query.FieldByName(commentColumn).AsString());
    data.SetText("DateCreate", Query.FieldByName("date_create").AsString());
  }

  {
    const MutexLock lock(FLock);
    cmClient.SecureKey = FSecureKey;
  }
  // A module the container owns is kept alive by its answer until the answer has been handled;
  // one that is gone by then (the program ends) leaves its requests pending.
  const std::weak_ptr<TdmHttpClient> weak = weak_from_this();
  const bool owned = !weak.expired();
  TdmHttpClient* const me = this;
  // The call counts as under way until its answer has been confirmed in the main thread; a call
  // without an answer to confirm ends when the client is done with it.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto onReturn = [weak, owned, me, Kind, Receiver, answered, sent = data](rtc::TRtcArray answer) {
    std::shared_ptr<TdmHttpClient> self = weak.lock();
    if (owned && !self) return;
    *answered = true;
    // Confirmed here, in the client's worker: a confirmation that waits on the database holds
    // this centre's next call, never the service's timer, the other centres or a stop.
    try {
      const TRtcResult& receiver = me->*Receiver;
      if (receiver.OnReturn) receiver.OnReturn(sent, answer);
    } catch (...) {
      me->httpClientException(ExceptionText(std::current_exception(), "Unknown error"));
    }
    me->CallEnded(Kind);
  };
  auto onEnded = [weak, owned, me, Kind, answered] {
    if (*answered) return;
    std::shared_ptr<TdmHttpClient> self = weak.lock();
    if (owned && !self) return;
    me->CallEnded(Kind);
  };
  try {
    cmClient.Call(Function, "data", data, std::move(onReturn), std::move(onEnded));
    handedOver = true;
  } catch (...) {
    httpClientException(ExceptionText(std::current_exception(), "Unknown error"));
  }
}

void TdmHttpClient::Cancel() {
  BeginCancel();
  EndCancel();
}

void TdmHttpClient::BeginCancel() {
  FCancel.request_stop();
  httpClient.BeginCancel();
}

void TdmHttpClient::EndCancel() {
  httpClient.EndCancel();
  // The worker is idle now: later answers are confirmed again.
  FCancel = std::stop_source();
  if (OwnSession) OwnSession->StopWith(FCancel.get_token(), std::chrono::milliseconds(0));
}

bool TdmHttpClient::WaitIdle(std::chrono::milliseconds Limit) const {
  return httpClient.WaitIdle(Limit);
}

void TdmHttpClient::resLostCardRequestsReturn(const rtc::TRtcDataSet& Data,
                                              const rtc::TRtcArray& Result) {
  Return(LostCardTexts(), ospConfirmLostCardRequest, "P_LOST_CARD_REQ_ID", Data, Result);
}

void TdmHttpClient::resChangeHolderRequestReturn(const rtc::TRtcDataSet& Data,
                                                 const rtc::TRtcArray& Result) {
  Return(ChangeHolderTexts(), ospConfirmChangeHolderRequest, "P_CH_CARD_HOLDER_REQ_ID", Data,
         Result);
}

void TdmHttpClient::ConfirmLostCardRequests(const rtc::TRtcArray& Ids,
                                            const rtc::TRtcDataSet& Sent) {
  Confirm(LostCardTexts(), ospConfirmLostCardRequest, "P_LOST_CARD_REQ_ID", Ids, Sent);
}

void TdmHttpClient::ConfirmChangeHolderRequests(const rtc::TRtcArray& Ids,
                                                const rtc::TRtcDataSet& Sent) {
  Confirm(ChangeHolderTexts(), ospConfirmChangeHolderRequest, "P_CH_CARD_HOLDER_REQ_ID", Ids, Sent);
}

void TdmHttpClient::Return(const TConfirmTexts& K, db::TOraStoredProc& Proc, const char* Param,
                           const rtc::TRtcDataSet& Data, const rtc::TRtcArray& Result) {
  const std::string p = LogPrefix() + K.K;
  if (Result.empty()) {
    Journal(p + K.NoResults, Detail());
    return;
  }
  if (Result.front().Integer == -1) {
    Journal(p + K.ServerError, Detail());
    return;
  }
  Journal(p + K.Start, Detail());
  Confirm(K, Proc, Param, Result, Data);
  Journal(p + K.Finish, Detail());
}

void TdmHttpClient::Confirm(const TConfirmTexts& K, db::TOraStoredProc& Proc, const char* Param,
                            const rtc::TRtcArray& Ids, const rtc::TRtcDataSet& Sent) {
  const std::string p = LogPrefix() + K.K;
  const std::set<std::int64_t> sent = RequestIds(Sent);
  // A connection that broke since the last answer is made again by the first confirmation.
  if (OwnSession && OwnSession->Connected()) {
    try {
      OwnSession->Ping();
    } catch (...) {
    }
  }
  int confirmed = 0;
  for (const rtc::TRtcValue& id : Ids) {
    if (FCancel.stop_requested()) {
      Journal(p + "Confirmation abandoned at the stop: the requests not confirmed stay pending",
              true);
      break;
    }
    const std::string text = TextOf(id);
    try {
      if (!OwnSession) throw std::runtime_error("Error. Oracle Session object not available");
      if (!id.Integer) throw std::runtime_error("'" + id.Text + "' is not a valid integer value");
      if (sent.count(*id.Integer) == 0)
        throw std::runtime_error("the centre was not sent a request with this ID");
      OwnSession->Connect();
      OwnSession->StartTransaction();
      Proc.Prepare();
      Proc.ParamByName(Param).SetAsInteger(*id.Integer);
      Proc.ExecProc();
      // Journaled once committed: a commit that fails is no confirmation.
      OwnSession->Commit();
      Journal(p + K.Request + text + K.Confirmed, Detail());
      ++confirmed;
    } catch (...) {
      Journal(
          p + K.Cannot + text + K.DueTo + ExceptionText(std::current_exception(), "Unknown error"),
          true);
      try {
        if (OwnSession && OwnSession->Connected()) OwnSession->Rollback();
      } catch (...) {
        // The connection is gone; so is the transaction.
      }
    }
  }
  Journal(
      p + K.Summary + std::to_string(confirmed) + K.Of + std::to_string(Ids.size()) + K.Requests,
      true);
}

// ---- events -------------------------------------------------------------------------------------

void TdmHttpClient::httpClientConnect() {
  const rtc::TRtcEndpoint at = httpClient.Connection();
  Journal(LogPrefix() + " Connected to " + at.Addr + ":" + at.Port, Detail());
}

void TdmHttpClient::httpClientDisconnect() {
  const rtc::TRtcEndpoint at = httpClient.Connection();
  Journal(LogPrefix() + " Disconnected from " + at.Addr + ":" + at.Port, Detail());
}

void TdmHttpClient::httpClientException(const std::string& Message) {
  Journal(LogPrefix() + " Error in sending via http: " + Message, true);
}

std::string TdmHttpClient::ServerText() const {
  const MutexLock lock(FLock);
  return HttpParams.Server + ":" + std::to_string(HttpParams.Port);
}

void TdmHttpClient::httpClientConnectFail() {
  Journal(
      LogPrefix() + " Error! Cannot connect to " + ServerText() + ". Check connection settings.",
      true);
}

void TdmHttpClient::httpClientConnectLost() {
  const rtc::TRtcEndpoint at = httpClient.Connection();
  Journal(LogPrefix() + " Error! Connection to " + at.Addr + ":" + at.Port + " lost", true);
}

void TdmHttpClient::httpClientConnectError(const std::string& Message) {
  Journal(
      LogPrefix() + " Error! Cannot connect to " + ServerText() + ". Error returned: " + Message,
      true);
}

// ---- THttpClientContainer -----------------------------------------------------------------------

TdmHttpClient& THttpClientContainer::GetClient(int EmitentIdWeb) {
  const MutexLock lock(FLock);
  auto& slot = FClients[std::to_string(EmitentIdWeb)];
  if (!slot) slot = std::make_shared<TdmHttpClient>();
  return *slot;
}

void THttpClientContainer::Send(TUrgentRequestKind Kind, int EmitentIdWeb, db::TOraSession& Session,
                                const TUrgentCallSettings& Settings,
                                const THttpClientParams& Params, const std::string& Prefix,
                                db::TOraQuery& Rows) {
  TdmHttpClient& client = GetClient(EmitentIdWeb);
  client.ConfigureClient(Session, Settings, Params, Prefix);
  if (Kind == TUrgentRequestKind::LostCard)
    client.SendLostCardRequests(Rows);
  else
    client.SendChangeHolderRequests(Rows);
}

}  // namespace zelk

namespace zelk {

std::vector<std::shared_ptr<TdmHttpClient>> THttpClientContainer::Clients() const {
  const MutexLock lock(FLock);
  std::vector<std::shared_ptr<TdmHttpClient>> all;
  for (const auto& [id, client] : FClients) all.push_back(client);
  return all;
}

void THttpClientContainer::CancelCalls() {
  const auto all = Clients();
  for (const auto& client : all) client->BeginCancel();
  for (const auto& client : all) client->EndCancel();
}

bool THttpClientContainer::WaitIdle(std::chrono::milliseconds Limit) const {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  for (const auto& client : Clients()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!client->WaitIdle(std::max(left, std::chrono::milliseconds{0}))) return false;
  }
  return true;
}

THttpClientContainer::~THttpClientContainer() {
  // Every worker is idle before the first module goes: none of them holds a module then.
  CancelCalls();
}

}  // namespace zelk
