// The run thread: its life from creation to the end-of-run handler, the mail records it prepares,
// and the helpers of the package names.
#include "export/UDravexUtils.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <filesystem>
#include <utility>

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Settings.h"
#include "common/exceptiontext.h"
#include "db/db.h"

namespace zelk {

namespace {

std::string PadWithZeros(const std::string& value, std::size_t width) {
  std::string s = value.size() < width ? std::string(width - value.size(), ' ') + value : value;
  for (auto& c : s)
    if (c == ' ') c = '0';
  return s;
}

}  // namespace

std::string MakeEmitentCode(const std::string& Emitent, const std::string& Branch) {
  return PadWithZeros(Emitent, 5) + PadWithZeros(Branch, 2);
}

void DeleteFiles(const std::string& Mask) {
  namespace fs = std::filesystem;
  const auto slash = Mask.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "./" : Mask.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? Mask : Mask.substr(slash + 1);
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    const std::string path = folder + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(path.c_str());  // one that cannot go stays, without a message
  }
}

TMainZelkThread::TMainZelkThread(bool Urgent) : FUrgent(Urgent) {}

TMainZelkThread::~TMainZelkThread() {
  if (!FThread.Started()) return;
  // Nobody can resume or wait for it any more: it ends at its next safe point. The run's thread
  // holds no reference to it, so this never runs in that thread.
  Stop();
  FThread.Join();
}

std::shared_ptr<TMainZelkThread> TMainZelkThread::Create(bool Urgent) {
  std::shared_ptr<TMainZelkThread> run(new TMainZelkThread(Urgent));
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
  SMTPInfo->Host = SMTPServer;
  SMTPInfo->Port = SMTPPort;
  SMTPInfo->UseAuthentication = SMTPUseAuthentication == 1;
  SMTPInfo->Login = SMTPLogin;
  SMTPInfo->Password = SMTPPass;
  SMTPInfo->Extra.clear();
  ComInfo->FromAddress = SMTPSender;
  ToInfo->Subject = OutMailSubjectConst;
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
    std::lock_guard lock(Self->FStateLock);
    Self->FFinished = true;
    Self->FSuspendRequested = false;
  }
  Self->FStateChanged.notify_all();
}

void TMainZelkThread::DeliverOnTerminate() {
  if (!OnTerminate) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && app->thread() != QThread::currentThread()) {
    // The handler runs while the run's owner keeps it (the service does until the handler has
    // run); a reference of the run's own thread could make that thread the run's last owner.
    QMetaObject::invokeMethod(
        app,
        [weak = weak_from_this()] {
          const std::shared_ptr<TMainZelkThread> self = weak.lock();
          if (!self) return;
          try {
            self->OnTerminate(*self);
          } catch (...) {
            WriteJournal("Erorr. Main Zelk Thread: " +
                             ExceptionText(std::current_exception(), "Unknown exception"),
                         true);
          }
        },
        Qt::QueuedConnection);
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
  if (TypeChange == 1 && !FLastArchive.empty()) DeleteFiles(FLastArchive);
}

void TMainZelkThread::Suspend() {
  std::lock_guard lock(FStateLock);
  if (!FFinished) FSuspendRequested = true;
}

void TMainZelkThread::Resume() {
  {
    std::lock_guard lock(FStateLock);
    FSuspendRequested = false;
  }
  FStateChanged.notify_all();
}

bool TMainZelkThread::Suspended() const {
  return FSuspendRequested;
}

bool TMainZelkThread::EndedByStop() const {
  std::lock_guard lock(FStateLock);
  return FFinished && FEndedByStop;
}

bool TMainZelkThread::Finished() const {
  std::lock_guard lock(FStateLock);
  return FFinished;
}

void TMainZelkThread::WaitFor() const {
  std::unique_lock lock(FStateLock);
  FStateChanged.wait(lock, [this] { return FFinished; });
}

bool TMainZelkThread::WaitFor(std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FStateLock);
  return FStateChanged.wait_for(lock, Timeout, [this] { return FFinished; });
}

void TMainZelkThread::Stop() {
  {
    std::lock_guard lock(FStateLock);
    FThread.RequestStop();
    // A database call the run waits in ends now; the delivery call sees the flag within a second.
    if (FSession) FSession->Interrupt();
  }
  FStateChanged.notify_all();
}

void TMainZelkThread::UseSession(db::TOraSession* Session) {
  std::lock_guard lock(FStateLock);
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
    std::unique_lock lock(FStateLock);
    FThread.Wait(FStateChanged, lock, [this] { return !FSuspendRequested; });
  }
  if (StopAsked()) throw TRunStopped{};
}

void TMainZelkThread::PauseOrStop(std::chrono::seconds Pause) {
  {
    std::unique_lock lock(FStateLock);
    FThread.WaitFor(FStateChanged, lock, Pause, [] { return false; });
  }
  if (StopAsked()) throw TRunStopped{};
}

void TMainZelkThread::SetEmitent(const TEmitentRow& Emitent) {
  FEmitent = Emitent;
  FRemote.reset();
}

}  // namespace zelk
