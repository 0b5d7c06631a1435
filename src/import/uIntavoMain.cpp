#include "import/uIntavoMain.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/posix/folder.h"
#include "common/dailylog.h"
#include "common/exceptiontext.h"
#include "common/settings.h"
#include "common/uZelkCrypto.h"
#include "common/uZelkExport_Constants.h"
#include "import/filedrop.h"
#include "import/packageroad.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"
#include "platform/registry/registry.h"

namespace zelk {

namespace {

// The version that this build of the service reports for its program file.
constexpr const char* kFileVersion = "1.0.0.0";

// The process's event log, made and released by TIntavoUnit while no other thread runs.
std::unique_ptr<evlog::EventLogger> EventLogger;
std::atomic<int> EventNumber{1};

const std::string& Source() {
  static const std::string source(kIntavoSource);
  return source;
}

void WriteEntry(const std::string& Msg, evlog::EntryType Type, int Number) {
  if (EventLogger) EventLogger->LogMessage(Msg, Type, 0, Number);
}

}  // namespace

// ---- The process-wide event log.

TIntavoUnit::TIntavoUnit(std::unique_ptr<evlog::EventSink> Sink) {
  try {
    EventLogger = std::make_unique<evlog::EventLogger>(Source(), std::move(Sink));
    WriteEntry("Utility \"" + Source() + "\" Init...", evlog::EntryType::Information,
               EventNumber++);
  } catch (const std::exception& e) {
    WriteEventLog("Error. Init on \"" + Source() + "\": " + e.what());
  }
}

TIntavoUnit::~TIntavoUnit() {
  try {
    WriteEntry("Utility \"" + Source() + "\" UnInit...", evlog::EntryType::Information,
               EventNumber.load());
  } catch (const std::exception& e) {
    WriteEventLog("Error. UnInit on \"" + Source() + "\": " + e.what());
  }
  EventLogger.reset();
}

void WriteEventLog(const std::string& Msg) {
  try {
    WriteEntry(Msg, evlog::EntryType::Error, EventNumber++);
  } catch (...) {
  }
}

void WriteEventLogInfo(const std::string& Msg) {
  try {
    WriteEntry(Msg, evlog::EntryType::Information, EventNumber.load());
  } catch (...) {
  }
}

std::string GetFileVersion(const std::string& FileName) {
  std::error_code error;
  if (std::filesystem::equivalent(FileName, GetModulePath(), error)) return kFileVersion;
  return {};
}

// ---- The daily log.

TIntavoLog::TIntavoLog(std::string ProgramFolder)
    : program_folder_(std::move(ProgramFolder)), log_([this](LocalTime Day) REQUIRES(LogLock) {
        return LogFileName(LogFolderLocked(), Day);
      }) {}
TIntavoLog::TIntavoLog() : TIntavoLog(GetModuleFolder()) {}
TIntavoLog::~TIntavoLog() = default;

void TIntavoLog::UseSettings(const TParamsStorage& Settings) {
  const MutexLock lock(LogLock);
  folder_setting_ = Settings.FolderWebInSrvc;
  extended_ = Settings.WebExtendedLogs;
}

std::string TIntavoLog::LogFolder() const {
  const MutexLock lock(LogLock);
  return LogFolderLocked();
}

std::string TIntavoLog::LogFolderLocked() const {
  return folder_setting_.empty() ? program_folder_ : folder_setting_ + "/";
}

std::string TIntavoLog::LogFileName(const std::string& Folder, LocalTime Day) {
  return Folder + std::string(kIntavoSource) + "_" + FormatDate(Day) + ".log";
}

LocalTime TIntavoLog::LogDate() const {
  const MutexLock lock(LogLock);
  return log_.Date();
}

void TIntavoLog::OpenLog() {
  const MutexLock lock(LogLock);
  try {
    log_.Close();
    const LocalTime now = Now();
    log_.Date() = now;
    const std::string folder = LogFolderLocked();
    try {
      posix::MakeFolders(folder);
    } catch (const posix::FileError& e) {
      throw std::runtime_error("Cannot create folder \"" + folder + "\". " + e.code().message());
    }
    try {
      log_.Open(now);
    } catch (const posix::FileError& e) {
      const int code = e.code().value();
      if (code == EINVAL || code == EISDIR) throw std::runtime_error(e.what());  // refused
      throw std::runtime_error("Cannot create file \"" + e.path() + "\". " + e.code().message());
    }
    opened_ = true;
    closed_ = false;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error. Creating journal file. ") + e.what());
  }
}

void TIntavoLog::WriteLog(const std::string& Msg, bool Always) noexcept {
  try {
    if (!Always && !extended_) return;
    if (!opened_) return;
    const MutexLock lock(LogLock);
    if (closed_) return;  // after the service's last line
    const LocalTime now = Now();
    const std::string stamp = "[" + FormatTime(now) + "] ";
    try {
      // A new day opens the day's file. So does a file that could not be opened before: a failed
      // roll-over must not silence the log for the rest of the run.
      log_.Append(now, JournalLine(now, Msg));
    } catch (...) {
      WriteEventLogInfo(stamp + Msg);
    }
  } catch (...) {
  }
}

void TIntavoLog::WriteLastLine(const std::string& Msg) noexcept {
  WriteLog(Msg, true);
  const MutexLock lock(LogLock);
  closed_ = true;
}

void TIntavoLog::LogError(const std::string& Msg) noexcept {
  try {
    WriteLog("Error: " + Msg, true);
  } catch (...) {
  }
}

// ---- The worker threads.

TIntavoThread::~TIntavoThread() {
  Stop();
}

void TIntavoThread::Start() {
  worker_.Start([this](std::stop_token) {
    try {
      Execute();
    } catch (...) {
      // Execute logs its own errors; nothing may leave a thread.
    }
  });
}

void TIntavoThread::Terminate() {
  worker_.RequestStop();
}

bool TIntavoThread::Terminated() const {
  return worker_.StopRequested();
}

std::stop_token TIntavoThread::StopToken() const {
  return worker_.Token();
}

void TIntavoThread::WaitFor() {
  worker_.Join();
}

bool TIntavoThread::Running() const {
  return worker_.Running();
}

bool TIntavoThread::Finished() const {
  return worker_.Finished();
}

void TIntavoThread::Pause(std::chrono::milliseconds Interval) {
  if (changes_) {
    changes_->Wait(Interval, worker_.Token());
    return;
  }
  MutexLock lock(mutex_);
  worker_.WaitFor(wake_, lock, Interval, [] { return false; });
}

void TIntavoThread::WatchFolder(const std::string& Folder) {
  if (!changes_) changes_ = std::make_unique<TFolderChanges>();
  changes_->Watch(Folder);
}

void TIntavoThread::Stop() {
  Terminate();
  WaitFor();
}

struct TCheckerSharingFolder::State {
  State(const std::string& Sharing, const std::string& Import, std::chrono::milliseconds Quiet,
        const TMoveRetries::Clock& Clock)
      : sharing("sharing", Sharing),
        import("import", Import),
        drops("sharing", Sharing, Quiet, Clock),
        moves(Clock) {}
  TFolderWatch sharing;
  TFolderWatch import;
  TDropWatch drops;    // when a zip's writer is done
  TMoveRetries moves;  // by the zip's name
};

TCheckerSharingFolder::TCheckerSharingFolder() = default;

TCheckerSharingFolder::~TCheckerSharingFolder() {
  Stop();
}

int TCheckerSharingFolder::SendOlderToBack(const TPackageRoad& Road, const std::string& Name,
                                           std::string& Failed) {
  const std::string waiting = Road.PathOf(EPlace::Import, Name);
  struct stat st {};
  if (::lstat(waiting.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;  // taken meanwhile
  if (!S_ISREG(st.st_mode)) return EEXIST;  // a folder or a link in the way: not ours to move
  // Still being written (by the mail intake) or taken by the package thread: a second later.
  if (!CanOpenExclusive(waiting)) return EBUSY;
  // A zip kept in "Back" under that name stays: this one is numbered then.
  std::string placed;
  if (const int error = Road.MoveNumbered(Name, EPlace::Import, Name, EPlace::Back, placed);
      error != 0) {
    if (error == ENOENT) return 0;  // taken meanwhile
    Failed = waiting;
    return error;
  }
  Log(waiting + " is replaced by a newer zip of the same name and moved to folder " +
          Road.FolderOf(EPlace::Back) + (placed != Name ? " as " + placed : std::string()),
      true);
  return 0;
}

void TCheckerSharingFolder::MoveReadyFiles() {
  try {
    if (!state_) {
      state_ = std::make_unique<State>(SharingFolder, ImportFolder, QuietPeriod, RetryClock);
    }
    const TLogEvent log = [this](const std::string& Msg, bool Always) { Log(Msg, Always); };
    const bool sharing = state_->sharing.Check(log);
    const bool import = state_->import.Check(log);
    if (!sharing || !import) return;  // said once; nothing can move meanwhile
    state_->drops.Update(log);

    const TPackageRoad road(ImportFolder, SharingFolder);
    const std::vector<std::string> names = road.Zips(EPlace::Sharing);
    state_->moves.ForgetIf([&](const std::string& Name) {
      return !std::binary_search(names.begin(), names.end(), Name);
    });
    for (const std::string& name : names) {
      if (!state_->moves.Due(name)) continue;
      const std::string from = road.PathOf(EPlace::Sharing, name);
      if (!state_->drops.Finished(name)) continue;  // its writer is not done: again a second later
      const std::string to = road.PathOf(EPlace::Import, name);
      std::string failed = from;
      int error = road.MoveNew(name, EPlace::Sharing, EPlace::Import);
      if (error == EEXIST) {
        error = SendOlderToBack(road, name, failed);
        if (error == EBUSY) continue;
        if (error == 0) {
          failed = from;
          error = road.MoveNew(name, EPlace::Sharing, EPlace::Import);
          if (error == EEXIST) continue;  // another namesake came meanwhile: the next pass
        }
      }
      if (error == 0) {
        state_->moves.Forget(name);
        Log(from + " moved to folder " + to, true);
      } else if (error == EAGAIN) {
        // Written to while it was copied: its writer was not done after all, and the watch
        // waits for it anew.
        Log(from + " changed while it was copied to folder " + ImportFolder +
                "; it is taken once its writer is done",
            true);
      } else {
        LogError(state_->moves.Failed(name, failed, error));
      }
    }
  } catch (...) {
    LogError(ExceptionText(std::current_exception(), "Unknown error"));
  }
}

void TCheckerSharingFolder::Execute() {
  while (!Terminated()) {
    try {
      MoveReadyFiles();
    } catch (...) {
      LogError(ExceptionText(std::current_exception(), "Unknown error"));
    }
    WatchFolder(SharingFolder);
    Pause(PassInterval);
  }
}

TManagerPackageThread::~TManagerPackageThread() {
  Stop();
  Manager.reset();
  Gateway.reset();
}

void TManagerPackageThread::Execute() {
  try {
    const std::string program = GetModulePath();
    Log("Service version = " + GetFileVersion(program), true);
    Log("Service file = " + program, true);
    Log("Computer name = " + Settings.ComputerName, true);
    Log("Folder import = " + ImportFolder, true);
    Log("Folder sharing = " + SharingFolder, true);
    Log("Folder log = " + Settings.FolderWebInSrvc, true);

    if (Settings.Pop3Enable) {
      TMailGatewaySettings settings;
      settings.Host = Settings.POP3Server;
      settings.Port = Settings.POP3Port;
      settings.Username = Settings.POP3Login;
      settings.Password = Settings.POP3Pass;
      settings.Subject = Settings.MailSubject;
      settings.Stopped = [this] { return Terminated(); };  // a stop gives up a check under way
      settings.StopToken = StopToken();
      settings.StateFolder = StateFolder;
      Gateway = MakeGateway(ImportFolder, OnLog, settings);
    }
    Manager = MakeQueue(ImportFolder, OnLog, Settings);
    if (!StateFolder.empty()) Manager->KeepStateIn(StateFolder);
    Manager->DeleteTempDirs();

    bool first = true;
    LocalTime last_check = Now();
    while (!Terminated()) {
      try {
        if (Settings.Pop3Enable && Gateway && !Terminated()) {
          const auto since = std::chrono::duration_cast<std::chrono::seconds>(Now() - last_check);
          if (first || since.count() > Settings.IntervalWebInSrvc) {
            Log("Start checking mail", true);
            Gateway->Receive();
            Log("Mail completed", true);
            last_check = Now();
            first = false;
          }
        }
        // Every package that waits, also those that arrive meanwhile, before the pass ends; after
        // a stop none more, and no retry: they wait for the next start.
        if (!Terminated()) {
          Manager->RestoreFromTemp();
          Manager->Scan();
        }
        while (!Terminated() && Manager->ProcessNext()) {
          if (!Terminated()) Manager->Scan();
        }
      } catch (...) {
        LogError(ExceptionText(std::current_exception(), "Unknown error"));
      }
      WatchFolder(ImportFolder);
      Pause(PassInterval);
    }
  } catch (...) {
    LogError(ExceptionText(std::current_exception(), "Unknown error"));
  }
}

// ---- The service module.

namespace {

// A stop asked for during the start; the text says what the start was waiting for.
struct StartAbandoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::string kStartedLine = "Utility \"" + std::string(kIntavoSource) + "\" started...";
const std::string kFinishedLine = "Utility \"" + std::string(kIntavoSource) + "\" finished...";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "key=value" pairs, values plain or in single quotes with backslash escapes.
std::string MaskKeyValuePassword(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t key_end = i;
    while (key_end < text.size() && text[key_end] != '=' && !IsSpace(text[key_end])) ++key_end;
    const std::string key = text.substr(i, key_end - i);
    std::size_t at = key_end;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') {  // not a pair: leave the rest as it is
      out += text.substr(i);
      break;
    }
    ++at;
    while (at < text.size() && IsSpace(text[at])) ++at;
    std::size_t value_end = at;
    if (value_end < text.size() && text[value_end] == '\'') {
      for (++value_end; value_end < text.size() && text[value_end] != '\''; ++value_end) {
        if (text[value_end] == '\\') ++value_end;
      }
      if (value_end < text.size()) ++value_end;
    } else {
      while (value_end < text.size() && !IsSpace(text[value_end])) ++value_end;
    }
    out += text.substr(i, at - i);
    out += key == "password" ? "***" : text.substr(at, value_end - at);
    i = value_end;
  }
  return out;
}

std::string MaskUriPassword(std::string text) {
  const std::size_t scheme = text.find("://");
  const std::size_t start = scheme + 3;
  const std::size_t authority_end = text.find_first_of("/?", start);
  const std::size_t at =
      text.rfind('@', authority_end == std::string::npos ? text.size() - 1 : authority_end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = text.find(':', start);
    if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
  }
  // A password among the query parameters.
  for (std::size_t q = text.find('?'); q != std::string::npos; q = text.find('&', q + 1)) {
    if (text.compare(q + 1, 9, "password=") != 0) continue;
    const std::size_t value = q + 10;
    const std::size_t end = text.find('&', value);
    text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
  }
  return text;
}

}  // namespace

std::string ServerForLog(const std::string& Server) {
  if (Server.rfind("postgresql://", 0) == 0 || Server.rfind("postgres://", 0) == 0) {
    return MaskUriPassword(Server);
  }
  return MaskKeyValuePassword(Server);
}

TsrvIntavo::TsrvIntavo(TdmConnection& Connection, TdmMainDataModule& MainDataModule,
                       std::string ProgramFolder)
    : svc::Service(kIntavoServiceName, kIntavoDisplayName),
      connection_(Connection),
      data_(MainDataModule),
      program_folder_(std::move(ProgramFolder)),
      log_(program_folder_) {
  SetAllowPause(false);
}

TsrvIntavo::TsrvIntavo(TdmConnection& Connection, TdmMainDataModule& MainDataModule)
    : TsrvIntavo(Connection, MainDataModule, GetModuleFolder()) {}

TsrvIntavo::~TsrvIntavo() {
  // The threads write into the log and use the database: they end first. The report of an overdue
  // stop writes into the log too, and goes with it.
  FolderThread.reset();
  ManagerThread.reset();
  svc::SetStopDeadlineReport({});
}

void TsrvIntavo::OpenLog() {
  log_.OpenLog();
}

void TsrvIntavo::WriteLog(const std::string& Msg, bool Always) noexcept {
  log_.WriteLog(Msg, Always);
}

void TsrvIntavo::LogError(const std::string& Msg) noexcept {
  log_.LogError(Msg);
}

void TsrvIntavo::ServiceStart(bool& Started) {
  bool log_open = false;
  bool reported = false;  // in the event log already
  // What the start is waiting for: a stop asked for meanwhile is seen when the wait ends (each
  // wait on the database is bounded by the database layer), and the start goes no further.
  std::string waiting = "before connecting to the database";
  const auto stop_asked = [&] { return Terminated(); };
  try {
    settings_ = TParamsStorage{};
    settings_.Load(program_folder_);
    log_.UseSettings(settings_);
    try {
      OpenLog();
    } catch (const std::exception& e) {
      WriteEventLog("Error. Init on \"" + std::string(kIntavoSource) + "\": " + e.what());
      reported = true;
      throw;
    }
    log_open = true;
    svc::SetStopDeadlineReport(
        [this](const std::vector<std::string>& Waits) { ReportStopOverdue(Waits); });
    WriteLog("", true);
    WriteLog("", true);
    WriteLog(kStartedLine, true);
    if (const std::string note = SecretsInClearNote(); !note.empty()) WriteLog(note, true);
    if (stop_asked()) throw StartAbandoned(waiting);

    connection_.Username = settings_.WebDBLogin;
    connection_.Password = settings_.WebDBPass;
    connection_.Home = settings_.OraHomeWeb;
    connection_.Schema = settings_.ShemaWeb;
    connection_.Server = settings_.ServerNameWeb;
    connection_.OraSession.StopWith(start_stop_.get_token(), std::chrono::milliseconds(0));
    waiting = "while connecting to the database " + ServerForLog(settings_.ServerNameWeb);
    db::TOraSession* session = connection_.Connect();
    if (session == nullptr) throw std::runtime_error(connection_.LastErrorText());
    if (stop_asked()) throw StartAbandoned(waiting);

    WriteLog("Connection: ok", true);
    waiting = "while reading the database version";
    const std::string version = data_.GetDbVersion(*session);
    if (stop_asked()) throw StartAbandoned(waiting);
    WriteLog("Database zelk verion = " + version, true);
    WriteLog("Username = " + session->Username, true);
    WriteLog("Server = " + ServerForLog(session->Server), true);
    WriteLog("Schema = " + session->Schema, true);
    WriteLog("Home = " + std::to_string(session->Home), true);

    const TLogEvent on_log = [this](const std::string& Msg, bool Always) { WriteLog(Msg, Always); };
    FolderThread = std::make_unique<TCheckerSharingFolder>();
    FolderThread->OnLog = on_log;
    FolderThread->SharingFolder = settings_.FolderSharing;
    FolderThread->ImportFolder = settings_.FolderWebImport;
    FolderThread->QuietPeriod = std::chrono::seconds(settings_.SharingQuietPeriod);
    FolderThread->Start();

    ManagerThread = std::make_unique<TManagerPackageThread>();
    ManagerThread->OnLog = on_log;
    ManagerThread->Settings = settings_;
    ManagerThread->SharingFolder = settings_.FolderSharing;
    ManagerThread->ImportFolder = settings_.FolderWebImport;
    ManagerThread->StateFolder = log_.LogFolder() + "state/";
    ManagerThread->MakeQueue = MakeQueue;
    ManagerThread->MakeGateway = MakeGateway;
    // From now on only the package thread uses the session: its waits follow that thread's stop.
    connection_.OraSession.StopWith(ManagerThread->StopToken(), kStopGrace);
    ManagerThread->Start();

    Started = true;
  } catch (const StartAbandoned& e) {
    Started = false;
    const std::string line = std::string("Start abandoned: a stop was asked ") + e.what() +
                             "; the service does not start";
    SetStartError(line);
    log_.WriteLastLine(line);
  } catch (const std::exception& e) {
    Started = false;
    SetStartError(StartFailureReason(e.what()));
    LogError(e.what());
    // Before the log is open the reason would otherwise be nowhere: a settings value of the wrong
    // type, for one.
    if (!log_open && !reported) WriteEventLog(e.what());
    if (log_open && stop_asked()) {
      log_.WriteLastLine(std::string("Start abandoned: a stop was asked ") + waiting +
                         "; the service does not start");
    }
  }
}

void TsrvIntavo::ServiceStop(bool& Stopped) {
  try {
    if (FolderThread) {
      FolderThread->Terminate();
      FolderThread->WaitFor();
    }
    if (ManagerThread) {
      ManagerThread->Terminate();
      ManagerThread->WaitFor();
    }
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  log_.WriteLastLine(kFinishedLine);
  // The session must not keep a tie to a thread that is gone.
  connection_.OraSession.StopWith({}, std::chrono::milliseconds(0));
  ManagerThread.reset();
  Stopped = true;
}

void TsrvIntavo::ReportStopOverdue(const std::vector<std::string>& Waits) noexcept {
  WriteLog("The stop did not end within " + std::to_string(svc::kStopDeadline.count()) +
               " s: the service ends itself. What its threads wait for:",
           true);
  for (const std::string& wait : Waits) WriteLog("  " + wait, true);
  log_.WriteLastLine(kFinishedLine);
}

void TsrvIntavo::ServiceStartCancelled() {
  start_stop_.request_stop();
}

void TsrvIntavo::ServiceAfterInstall() {
  reg::Registry registry(reg::Access::ReadWrite);
  if (registry.OpenKey(svc::ServiceRegistryKey(Name()), false)) {
    registry.WriteString("Description", kIntavoDescription);
    registry.CloseKey();
  }
}

}  // namespace zelk
