// The urgent requests of the centres that accept HTTP: for each such emitent one TdmHttpClient
// calls the centre's remote functions ReceiveLostCardRequest and ReceiveChangeHolderRequest on its
// module "/zelk_receiver" with the pending requests as a data set, and marks the requests the
// centre accepted as delivered through zelk_exp_utils.
//
// Threads: an urgent run configures the emitent's module and sends from its own thread; the call
// returns at once. The module's HTTP client makes the call in a worker thread of its own, one call
// after another (connect 15 s, whole call 60 s at most), and journals the connection events there
// as they happen.
//
// At most one call per kind (lost cards, holder changes) is under way for a centre: from the send
// until its answer has been confirmed, or until it failed. An urgent run that finds one leaves
// that kind's requests pending for a later run (nothing sent, nothing queued) and journals once
// per call that the centre still has the previous call. So a centre that holds its calls gets one,
// its answer confirms what it accepted once, and a stop cancels at most two calls per centre. The
// answer is handled in the module's worker, which confirms the accepted requests, each in a
// transaction of its own, on the module's own database connection, possibly long after the run
// has ended; a confirmation that waits on the database holds nothing of the service (its timer,
// the next runs, other centres). Cancelling (the service stops) ends the calls still waiting
// without an answer, nothing of them confirmed, and a confirmation under way at once: what it has
// not committed stays pending.
//
// The program owns one container and installs it as the urgent runs' sender before the first run:
//
//   zelk::THttpClientContainer HttpClientContainer;
//   zelk::SetUrgentHttpSender(&HttpClientContainer);
//
// It must go before the program ends (not at the exit of the process): its modules' threads end
// with it, and libraries they used (the TLS and random state under libpq and libcurl) free what
// each thread holds only while they are still there.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "export/remotefn.h"
#include "export/urgenthttp.h"
#include "platform/thread/mutex.h"

namespace zelk {

// The receiver of a remote call's result: OnReturn gets the call's data set and the result array.
struct TRtcResult {
  std::function<void(const rtc::TRtcDataSet& Data, const rtc::TRtcArray& Result)> OnReturn;
};

class TdmHttpClient : public std::enable_shared_from_this<TdmHttpClient> {
 public:
  TdmHttpClient();
  ~TdmHttpClient();
  TdmHttpClient(const TdmHttpClient&) = delete;
  TdmHttpClient& operator=(const TdmHttpClient&) = delete;

  // --- components ---
  rtc::TRtcHttpClient httpClient;
  rtc::TRtcClientModule cmClient;  // "/zelk_receiver", signed with the settings' HttpSecureKey
  TRtcResult resLostCardRequests;
  db::TOraStoredProc ospConfirmLostCardRequest;      // zelk_exp_utils.set_confirm_lost_card
  db::TOraStoredProc ospConfirmChangeHolderRequest;  // ZELK_EXP_UTILS.SET_CONFIRM_CHANGE_HOLDER
  TRtcResult resChangeHolderRequest;

  // --- fields ---
  THttpClientParams HttpParams GUARDED_BY(FLock);  // the values last given
  // The module's own connection, made at the first configuration with the connection values of
  // the session given then, connected when the first answer is confirmed. Only the thread that
  // handles answers uses it; its waits end with a cancel.
  std::unique_ptr<db::TOraSession> OwnSession;
  std::stop_source FCancel;
  std::string SchemaName;

  // Put in front of every journal line of the module.
  std::string LogPrefix() const EXCLUDES(FLock);

  // Called by an urgent run before each send, from its thread. The schema counts at the first
  // configuration only (the module keeps its own session); the key and the journal's detail of
  // the last one count. Errors are journaled; the send goes on with the client's previous
  // settings.
  void ConfigureClient(db::TOraSession& Session, const TUrgentCallSettings& Settings,
                       const THttpClientParams& Params, const std::string& Prefix) EXCLUDES(FLock);
  // Sends the rows of the open query to the centre, read again once no earlier call of the kind can
  // end (see TUrgentHttpSender::Send), and confirms what the answer accepts. Raises only when the
  // rows cannot be read; a failed call is journaled.
  void SendLostCardRequests(db::TOraQuery& Query);
  void SendChangeHolderRequests(db::TOraQuery& Query);

  // Ends the calls given so far that wait for their answers (see TRtcHttpClient::Cancel), and
  // the confirmation under way. BeginCancel asks, EndCancel waits until it is done.
  void Cancel();
  void BeginCancel();
  void EndCancel();
  // A call of this kind is under way: sent, and its answer not confirmed yet.
  bool CallWaiting(TUrgentRequestKind Kind) const EXCLUDES(FSlotLock);
  // Waits until every call given so far has ended; false when Limit passes first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds Limit) const;

  // The answers, in the module's worker.
  void resLostCardRequestsReturn(const rtc::TRtcDataSet& Data, const rtc::TRtcArray& Result);
  void resChangeHolderRequestReturn(const rtc::TRtcDataSet& Data, const rtc::TRtcArray& Result);
  // Confirms each identifier of Ids in its own transaction; an identifier that is not a RequestID
  // of Sent (the call's data set) is refused, so that a centre confirms only requests it was sent.
  void ConfirmLostCardRequests(const rtc::TRtcArray& Ids, const rtc::TRtcDataSet& Sent);
  void ConfirmChangeHolderRequests(const rtc::TRtcArray& Ids, const rtc::TRtcDataSet& Sent);

  // --- events of httpClient ---
  void httpClientConnect();
  void httpClientDisconnect();
  void httpClientException(const std::string& Message);
  void httpClientConnectFail();
  void httpClientConnectLost();
  void httpClientConnectError(const std::string& Message);

 private:
  struct TConfirmTexts;
  static const TConfirmTexts& LostCardTexts();
  static const TConfirmTexts& ChangeHolderTexts();
  void Send(TUrgentRequestKind Kind, const char* Function, TRtcResult TdmHttpClient::*Receiver,
            const char* Comment, db::TOraQuery& Query) EXCLUDES(FLock, FSlotLock);
  // The call of a kind has ended: the next run may send that kind again.
  void CallEnded(TUrgentRequestKind Kind) EXCLUDES(FSlotLock);
  void Return(const TConfirmTexts& K, db::TOraStoredProc& Proc, const char* Param,
              const rtc::TRtcDataSet& Data, const rtc::TRtcArray& Result);
  void Confirm(const TConfirmTexts& K, db::TOraStoredProc& Proc, const char* Param,
               const rtc::TRtcArray& Ids, const rtc::TRtcDataSet& Sent);
  void Journal(const std::string& Text, bool Always) const;
  // The detail lines are journaled (WebExtendedLogs of the last configuration).
  bool Detail() const { return FDetail; }
  bool ParamsChanged(const THttpClientParams& Params) const;
  std::string ServerText() const EXCLUDES(FLock);  // HttpParams' "Server:Port"

  // LogPrefix, HttpParams and the key, read by the client's worker and the thread that handles
  // answers.
  mutable Mutex FLock;
  std::string FLogPrefix GUARDED_BY(FLock);
  std::string FSecureKey GUARDED_BY(FLock);
  std::atomic<bool> FDetail{false};

  struct TCallSlot {
    bool waiting = false;
    bool told = false;  // the journal has said that the centre still has it
  };
  mutable Mutex FSlotLock;
  TCallSlot FSlots[2] GUARDED_BY(FSlotLock);  // by TUrgentRequestKind
};

// The emitents' modules by the decimal text of emitent_id_web, made on first use and owned here;
// the urgent runs' sender.
class THttpClientContainer : public TUrgentHttpSender {
 public:
  THttpClientContainer() = default;
  ~THttpClientContainer() override;
  THttpClientContainer(const THttpClientContainer&) = delete;
  THttpClientContainer& operator=(const THttpClientContainer&) = delete;

  TdmHttpClient& GetClient(int EmitentIdWeb) EXCLUDES(FLock);

  // GetClient, ConfigureClient, then SendLostCardRequests or SendChangeHolderRequests.
  void Send(TUrgentRequestKind Kind, int EmitentIdWeb, db::TOraSession& Session,
            const TUrgentCallSettings& Settings, const THttpClientParams& Params,
            const std::string& Prefix, db::TOraQuery& Rows) override;
  // Every module's Cancel.
  void CancelCalls() override;
  // Waits until no module has a call under way or waiting; false when Limit passes first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds Limit) const;

 private:
  std::vector<std::shared_ptr<TdmHttpClient>> Clients() const EXCLUDES(FLock);

  mutable Mutex FLock;
  std::map<std::string, std::shared_ptr<TdmHttpClient>> FClients GUARDED_BY(FLock);
};

}  // namespace zelk
