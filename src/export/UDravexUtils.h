// The export runs. Every run, main or urgent, is one worker thread, TMainZelkThread: it borrows a
// database session from the pool, reads the emitents to serve, builds their RequestData documents
// from the rows the database prepares, delivers each document by the remote call or as a mailed
// zip (delivery.h), and after the emitents mails again the zips that earlier deliveries left
// unsent (resendpass.h).
//
// How the service drives a run:
//
//   auto run = TMainZelkThread::Create(/*Urgent=*/false, Settings);  // PrepareMail; may raise
//   run->OnTerminate = [](TMainZelkThread& r) { ... };     // the end-of-run handler
//   run->Start();
//   ...
//   run->Suspend(); run->Resume(); run->Terminate();
//
// A run keeps its own copy of the service's settings, made with it.
//
// The run is owned by its callers' shared_ptrs and owns its thread, which holds no reference to
// it: the last owner to let go stops the run (at its next safe point) and joins its thread. The
// service lets go once the run has finished and its end has been handled.
//
// OnTerminate runs once, after the run's body has returned. When the run was made while a
// QCoreApplication existed, it is posted to the application's thread and runs there from its event
// loop (the service's main thread), provided an owner still keeps the run then; otherwise it runs
// in the run's own thread.
//
// Suspend cannot stop a thread where it stands (there is no such operation here, and stopping a
// thread that holds locks, a database call or a mail exchange midway would be unsafe). Instead the
// run stops at its next safe point: before each row it reads, before each emitent, and before
// each left-over zip of the resend pass. A call, a mail or a pause between mail attempts that is
// under way when Suspend comes finishes first. Resume lets it go on.
//
// Terminate only sets a flag that the service may read back: a run goes on to its end.
//
// Stop is the service's stop: the run ends at its next safe point (or at once, from a pause, from
// the wait between mail attempts, from a database call it waits in, and within about a second
// from a delivery call) without a further journal line, without its end handler and without
// cleaning up after itself, as if the program had ended there. What it has not committed is
// rolled back when its session goes back to the pool: the section under way stays pending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/OraUtilsUnit_Settings.h"
#include "common/uDM_ByEmail.h"
#include "common/uZelkArchiveUtils.h"
#include "export/ZelkExportIn_TLB.h"
#include "export/delivery.h"
#include "export/exportfolder.h"
#include "export/requestdoc.h"
#include "export/urgenthttp.h"
#include "export/zipledger.h"
#include "platform/thread/mutex.h"
#include "platform/thread/postptr.h"
#include "platform/thread/worker.h"

namespace zelk {

namespace db {
class TOraSession;
class TOraQuery;
}  // namespace db

// Raised by Create when the mail records cannot be prepared: "Error. Preparation mail. " + cause.
class EPrepareMailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of v_emitent_send_list, as a run keeps it.
struct TEmitentRow {
  int EmitentIdWeb = 0;
  std::string EmitentNumOwner;  // text, for the journal and the package code
  std::string FilialNumOwner;
  int EmitTypeChange = 0;  // 0 the remote call to EmitHost, any other value e-mail to EmitEmail
  std::string EmitHost;
  std::string EmitEmail;
  bool UseHttp = false;  // urgent requests go as remote function calls
  THttpClientParams HttpParams;
};

class TMainZelkThread : public std::enable_shared_from_this<TMainZelkThread> {
 public:
  using TNotifyEvent = std::function<void(TMainZelkThread& Sender)>;

  // A run of the kind asked for with the service's Settings, not started yet, with its mail
  // records prepared from them. Raises EPrepareMailError.
  static std::shared_ptr<TMainZelkThread> Create(bool Urgent, TDravexSettings Settings);
  ~TMainZelkThread();
  TMainZelkThread(const TMainZelkThread&) = delete;
  TMainZelkThread& operator=(const TMainZelkThread&) = delete;

  // The end-of-run handler; assign before Start.
  TNotifyEvent OnTerminate;

  // Starts the run's thread. Once only; later calls do nothing.
  void Start();
  bool Urgent() const { return FUrgent; }
  const TDravexSettings& Settings() const { return FSettings; }

  // Stop at the next safe point / go on (see the top of this file). Either may be called from any
  // thread, before or during the run; after the run they do nothing.
  void Suspend() EXCLUDES(FStateLock);
  void Resume() EXCLUDES(FStateLock);
  bool Suspended() const;

  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }

  // Ends the run at its next safe point (see the top of this file). Any thread, any time.
  void Stop() EXCLUDES(FStateLock);
  // True once the run has ended by a stop (read after Finished).
  bool EndedByStop() const EXCLUDES(FStateLock);

  // True once the run has ended: its body returned, OnTerminate handed over, Destroy done.
  bool Finished() const EXCLUDES(FStateLock);
  // Blocks until Finished (the run never waits for OnTerminate to have run, so this may be called
  // from the thread OnTerminate is posted to); with a Timeout, true when it finished within it.
  void WaitFor() const EXCLUDES(FStateLock);
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds Timeout) const EXCLUDES(FStateLock);

  // The run's mail records (made with the run, released with it). ToInfo gives the subject and
  // the body; each mail's zip and address are given to its send.
  std::unique_ptr<TSMTPConnectInfo> SMTPInfo;
  std::unique_ptr<TEMailMessageComInfo> ComInfo;
  std::unique_ptr<TEMailMessageToInfo> ToInfo;

  // --- the parts of the run, public so that tests can drive them one by one ---

  // The thread body: RequestData, with any error that escapes it journaled.
  void Execute();
  // Fills the three mail records from the settings.
  void PrepareMail();
  // What the run leaves behind when it ends. (With TypeChange = 1 the last package's zip left
  // unsent is deleted, and its section rolled back, by RequestData before its session goes back:
  // a zip is never deleted while its section counts as sent.)
  void Destroy();
  // The run itself: every emitent of v_emitent_send_list, then the resend pass. Journals its own
  // errors.
  void RequestData();
  // Delivers the open document (its text up to the section's close tags) to the current emitent.
  void SendXMLFile(std::string& Document);

  // The package code of the last package made by e-mail delivery in this run, and the zip that
  // package was written to (empty until then).
  const std::string& LastPackageCode() const { return FPackageCode; }
  const std::string& LastArchive() const { return FLastArchive; }
  bool MailSentInRun() const { return FMailSentInRun; }

  // Uses this emitent for SendXMLFile (RequestData sets it per emitent row). For tests.
  void SetEmitent(const TEmitentRow& Emitent);

 private:
  TMainZelkThread(bool Urgent, TDravexSettings Settings);

  // The zip of a section was neither sent nor kept whole for the resend (it vanished before its
  // attempt): the section is rolled back and stays pending. Journaled where it is raised.
  struct TSectionLost {};

  static void ThreadBody(TMainZelkThread* Self);
  // The session the run works on (null: none), interrupted by a stop.
  void UseSession(db::TOraSession* Session) EXCLUDES(FStateLock);
  // The delivery calls of this run: they give way to a stop.
  TRemoteCallOptions DeliveryOptions() const;
  void DeliverOnTerminate();
  // Blocks while the run is suspended; raises TRunStopped once the run is to stop.
  void SafePoint() EXCLUDES(FStateLock);
  // Waits Pause, or less when the run is to stop (then raises TRunStopped).
  void PauseOrStop(std::chrono::seconds Pause) EXCLUDES(FStateLock);
  // Stop has been called.
  bool StopAsked() const { return FThread.StopRequested(); }

  struct TRunQueries;
  void ServeEmitent(TRunQueries& Q, db::TOraSession& Session);
  void PlainSection(TRunQueries& Q, db::TOraSession& Session, TSection Section);
  void ClientListAndTrns(TRunQueries& Q, db::TOraSession& Session);
  void UrgentHttp(TRunQueries& Q, db::TOraSession& Session);
  // The resend pass (resendpass.h), when the run has a ledger.
  void ResendPass();
  // The run's mail delivery: the run's mail records, giving way to its stop.
  TZipMailer Mailer();
  // Opens the run's export ledger, at its first mail emitent; none when it cannot be used (said
  // at growing intervals).
  void OpenLedger();
  // The end of a section's database work: committed, its unsent zips becoming pending in the
  // ledger; or, with TypeChange = 1 while the run's last package is unsent and nothing was
  // delivered since the last commit, held open for a later commit or the run's end.
  void CommitSection(db::TOraSession& Session);
  // The work since the last commit is rolled back; its unsent zips are deleted, each with a line
  // that gives Why.
  void RollBackSection(db::TOraSession& Session, const std::string& Why);
  // Drops the unsent zips made since the last commit (their files go), each with a line giving
  // Why (none when it is empty: a stop).
  void DropMadeZips(const std::string& Why);

  const bool FUrgent;
  const TDravexSettings FSettings;
  std::atomic<bool> FTerminated{false};
  // The run's thread; its stop is the run's stop, asked for by Stop (also before the start).
  Worker FThread;
  // Where the end handler goes when the run was made while a QCoreApplication existed: that
  // application's thread. Null without one.
  PostBoxPtr FEndBox;

  mutable Mutex FStateLock;
  mutable std::condition_variable_any FStateChanged;
  std::atomic<bool> FSuspendRequested{false};  // changed under FStateLock, for the waits on it
  bool FFinished GUARDED_BY(FStateLock) = false;
  bool FEndedByStop = false;  // the run's thread only
  db::TOraSession* FSession GUARDED_BY(FStateLock) = nullptr;

  // Per-run state of the deliveries.
  TEmitentRow FEmitent;
  std::unique_ptr<IZelkExportIn> FRemote;  // the current emitent's connection, made on first use
  bool FMailSentInRun = false;
  std::string FPackageCode;
  std::string FLastArchive;
  TDocumentZipper FZipper;  // the run's documents, one archive each, with buffers kept between
  db::TOraQuery* FClientQuery = nullptr;  // the query the resend pass looks addresses up with
  // The export ledger while the run works (none: it cannot be used, and nothing is mailed), and
  // the run's name in it.
  std::unique_ptr<TZipLedger> FLedger;
  std::unique_ptr<TZipOwner> FOwner;
  bool FLedgerTried = false;             // OpenLedger ran in this run
  int FMadeUnsent = 0;                   // zips made since the last commit and not sent
  bool FDeliveredInTransaction = false;  // a document went out since the last commit
};

}  // namespace zelk
