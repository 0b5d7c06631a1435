// What an urgent run needs from the remote-function clients of the centres that accept HTTP: the
// run reads the pending lost-card and change-holder requests of such an emitent and hands the rows
// to the emitent's client, which calls the centre and confirms the accepted requests later.
//
// The clients live beside the runs (one per emitent for the life of the program); the program
// installs them here once, before the first run starts.
#pragma once

#include <string>

namespace zelk::db {
class TOraSession;
class TOraQuery;
}  // namespace zelk::db

namespace zelk {

// The connection values of one emitent, from its row of v_emitent_send_list.
struct THttpClientParams {
  std::string Server;         // http_server
  int Port = 0;               // http_port
  bool UseProxy = false;      // use_http_proxy = 1
  std::string ProxyServer;    // http_proxy_server
  int ProxyPort = 0;          // http_proxy_port
  bool UseProxyAuth = false;  // use_http_proxy_auth = 1
  std::string ProxyUser;      // http_proxy_user
  std::string ProxyPassword;  // http_proxy_pswd
};

// What the urgent calls take from the service's settings.
struct TUrgentCallSettings {
  std::string ShemaWeb;          // the schema of the confirmations
  std::string HttpSecureKey;     // signs the calls
  bool WebExtendedLogs = false;  // the detail lines of the calls and their answers
};

enum class TUrgentRequestKind {
  LostCard,      // ReceiveLostCardRequest, rows of get_lost_card_request_http
  ChangeHolder,  // ReceiveChangeHolderRequest, rows of get_ch_holder_request_http
};

class TUrgentHttpSender {
 public:
  virtual ~TUrgentHttpSender() = default;
  // Takes the emitent's client (made on first use), configures it with the run's session, the
  // settings, the emitent's connection values and the journal prefix "[<emitent>, <branch>] ",
  // reads every row of Rows (an open query, opened again once no earlier call of the kind can end,
  // so that what its answer confirmed is not sent again) and starts the call; returns without
  // waiting for the answer. Called from the run's thread; at most one urgent run is in progress.
  virtual void Send(TUrgentRequestKind Kind, int EmitentIdWeb, db::TOraSession& Session,
                    const TUrgentCallSettings& Settings, const THttpClientParams& Params,
                    const std::string& Prefix, db::TOraQuery& Rows) = 0;
  // Ends the calls that still wait for their centres' answers, without confirming anything of
  // them, and returns when they have ended (the service stops). Later sends work again.
  virtual void CancelCalls() {}
};

// The sender urgent runs use; not owned. Null until the program installs one: the requests then
// stay pending in the database, as after a call that failed.
void SetUrgentHttpSender(TUrgentHttpSender* Sender);
TUrgentHttpSender* GetUrgentHttpSender();

}  // namespace zelk
