// The services page: starts and stops the export and the import service through the service
// control manager and keeps their buttons in step with their states, once a second. The calls
// run in the page's own thread (servicewatch.h); their outcomes come back as queued calls.
#include <QLabel>
#include <QPushButton>

#include "aside.h"
#include "platform/service/client.h"
#include "platform/service/rights.h"
#include "servicewatch.h"
#include "uCPLMain.h"
#include "uFormConfig.h"

namespace zelk {

namespace {

// The page's reading of a service state: 0 running (or on its way), 1 paused, 2 stopped, 3 none
// of these.
int PageState(svc::State state) {
  switch (state) {
    case svc::State::Running:
    case svc::State::StartPending:
    case svc::State::ContinuePending:
      return 0;
    case svc::State::Paused:
    case svc::State::PausePending:
      return 1;
    case svc::State::Stopped:
    case svc::State::StopPending:
      return 2;
  }
  return 3;
}

void ShowState(int state, QPushButton* start, QPushButton* stop) {
  switch (state) {
    case 0:
      start->setEnabled(false);
      stop->setEnabled(true);
      break;
    case 1:
      start->setEnabled(true);
      stop->setEnabled(true);
      break;
    case 2:
      start->setEnabled(true);
      stop->setEnabled(false);
      break;
    default:
      break;
  }
}

}  // namespace

void TfmConfig::ControlServiceByName(const std::string& Name, int Action) {
  svc::ScmHandle manager;
  svc::ServiceHandle service;
  try {
    manager = svc::OpenSCManager();
    service = svc::OpenService(manager, Name);
  } catch (const std::exception&) {
    return;
  }
  // Opening the service asks for every right on it: a user who may not control it gets nothing.
  if (!svc::MayControl(service)) return;
  // A stopped service is started and a paused one resumes; the call that does not apply fails
  // without effect. Results are not looked at: the timer shows what the service does.
  const auto attempt = [](auto&& call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  switch (Action) {
    case 0:
      // Returns once the manager has taken the start: the form's thread never waits for a service's
      // own start, and the timer shows the outcome.
      attempt([&] { svc::StartService(service, svc::StartUntil::Taken); });
      attempt([&] { svc::ControlService(service, svc::Control::Continue); });
      break;
    case 1:
      attempt([&] { svc::ControlService(service, svc::Control::Pause); });
      break;
    case 2:
      attempt([&] { svc::ControlService(service, svc::Control::Stop); });
      break;
    default:
      break;
  }
  svc::CloseServiceHandle(service);
  svc::CloseServiceHandle(manager);
}

bool TfmConfig::GetServiceState(const std::string& Name, int& State) {
  TServiceReading reading{Name, false, State};
  ReadServiceState(reading);
  State = reading.state;
  return !reading.disabled;
}

void TfmConfig::ReadServiceState(TServiceReading& Reading) {
  svc::ScmHandle manager;
  svc::ServiceHandle service;
  try {
    manager = svc::OpenSCManager();
    service = svc::OpenService(manager, Reading.name);
  } catch (const std::exception&) {
    Reading.disabled = true;
    return;
  }
  if (!svc::MayControl(service)) {
    Reading.disabled = true;
    return;
  }
  try {
    Reading.state = PageState(svc::QueryServiceStatus(service).current_state);
  } catch (const svc::ServiceError& e) {
    // The state stays as it was; a service that let the layer's wait run out does not answer.
    Reading.answering = e.code() != svc::ErrorCode::RequestTimeout;
  } catch (const std::exception&) {
  }
  svc::CloseServiceHandle(service);
  svc::CloseServiceHandle(manager);
}

void TfmConfig::ShowOutServiceState(int State) {
  ShowState(State, btnOutStart, btnOutStop);
}

void TfmConfig::ShowInSrvcServiceState(int State) {
  ShowState(State, btnInSrvcStart, btnInSrvcStop);
}

void TfmConfig::StartService(const char* name) {
  // The service starts with what the user sees: every setting but the timetable is saved first,
  // and a field that cannot be saved starts nothing and writes nothing.
  if (!CheckSaveFields()) return;
  const TSettingsValues values = Values();
  if (!WriteAside([&] { RunAside([&] { module_.SaveSettings(values); }); })) return;
  (void)WatchOf(name).Control(0);
}

void TfmConfig::StopService(const char* name) {
  (void)WatchOf(name).Control(2);
}

void TfmConfig::btnOutStartClick() {
  StartService(kExportServiceName);
}

void TfmConfig::btnOutStopClick() {
  StopService(kExportServiceName);
}

void TfmConfig::btnInSrvcStartClick() {
  StartService(kImportServiceName);
}

void TfmConfig::btnInSrvcStopClick() {
  StopService(kImportServiceName);
}

void TfmConfig::StartServiceWatch() {
  TServiceWatch::Calls calls;
  calls.control = [](const std::string& name, int action) { ControlServiceByName(name, action); };
  calls.state = [](TServiceReading& reading) { ReadServiceState(reading); };
  const auto show = [this](const TServiceReading& reading) { ShowServiceReading(reading); };
  out_watch_ = std::make_unique<TServiceWatch>(this, kExportServiceName, calls, show);
  in_watch_ = std::make_unique<TServiceWatch>(this, kImportServiceName, calls, show);
}

TServiceWatch& TfmConfig::WatchOf(const std::string& name) {
  return name == kExportServiceName ? *out_watch_ : *in_watch_;
}

void TfmConfig::ShowServiceReading(const TServiceReading& r) {
  const bool out = r.name == kExportServiceName;
  if (!out && r.name != kImportServiceName) return;
  QLabel* note = out ? lblOutState : lblInSrvcState;
  note->setText(r.answering || r.disabled ? QString() : Word("rstrsrvcnotanswering"));
  if (r.disabled) {
    (out ? btnOutStart : btnInSrvcStart)->setEnabled(false);
    (out ? btnOutStop : btnInSrvcStop)->setEnabled(false);
  } else if (out) {
    ShowOutServiceState(r.state);
  } else {
    ShowInSrvcServiceState(r.state);
  }
}

void TfmConfig::RefreshServiceButtons() {
  // A reading still under way is not asked for again: the next tick tries again.
  (void)out_watch_->Poll();
  (void)in_watch_->Poll();
}

void TfmConfig::TabSheet7Show() {
  RefreshServiceButtons();
}

void TfmConfig::tmrServicesTimer() {
  RefreshServiceButtons();
}

}  // namespace zelk
