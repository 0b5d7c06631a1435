#include "servicecontrol.h"

#include <QLabel>
#include <QPushButton>

#include "formmessages.h"
#include "platform/service/client.h"
#include "platform/service/rights.h"
#include "servicewatch.h"

namespace zelk {

namespace {

// The words of the states 1 to 7.
constexpr const char* kStateWords[] = {"rstrsrvcstate1", "rstrsrvcstate2", "rstrsrvcstate3",
                                       "rstrsrvcstate4", "rstrsrvcstate5", "rstrsrvcstate6",
                                       "rstrsrvcstate7"};

// The page's reading of a service state: 0 running (or on its way), 1 paused, 2 stopped, 4
// stopping (its process has not ended yet: it can be neither stopped again nor started), 3 none of
// these.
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
      return 2;
    case svc::State::StopPending:
      return 4;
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
    case 4:
      start->setEnabled(false);
      stop->setEnabled(false);
      break;
    default:
      break;
  }
}

// Action 0 start, 1 pause, 2 stop; failures are not reported, apart from a request that the
// service did not take within the service layer's wait: the service drops such a request when it
// reads it late, and the page says it was not delivered. Runs in the service's own worker.
bool ControlServiceByName(const std::string& Name, int Action) {
  svc::ScmHandle manager;
  svc::ServiceHandle service;
  try {
    manager = svc::OpenSCManager();
    service = svc::OpenService(manager, Name);
  } catch (const std::exception&) {
    return true;
  }
  // Opening the service asks for every right on it: a user who may not control it gets nothing.
  if (!svc::MayControl(service)) return true;
  // A stopped service is started and a paused one resumes; the call that does not apply fails
  // without effect. Other results are not looked at: the timer shows what the service does.
  bool delivered = true;
  const auto attempt = [&delivered](auto&& call) {
    try {
      call();
    } catch (const svc::ServiceError& e) {
      if (e.code() == svc::ErrorCode::RequestTimeout) delivered = false;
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
  return delivered;
}

// Runs in the service's own worker.
void ReadServiceState(TServiceReading& Reading) {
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
    const svc::State current = svc::QueryServiceStatus(service).current_state;
    Reading.state = PageState(current);
    Reading.current = static_cast<int>(current);
  } catch (const svc::ServiceError& e) {
    // The state stays as it was; a service that let the layer's wait run out does not answer.
    Reading.answering = e.code() != svc::ErrorCode::RequestTimeout;
  } catch (const std::exception&) {
  }
  svc::CloseServiceHandle(service);
  svc::CloseServiceHandle(manager);
}

}  // namespace

TServicesControl::TServicesControl(Controls Controls, const IFormMessages& Messages)
    : c_(Controls), messages_(Messages) {
  TServiceWatch::Calls calls;
  calls.control = ControlServiceByName;
  calls.state = ReadServiceState;
  const auto show = [this](const TServiceReading& reading) { Show(reading); };
  out_watch_ = std::make_unique<TServiceWatch>(kExportServiceName, calls, show);
  in_watch_ = std::make_unique<TServiceWatch>(kImportServiceName, calls, show);
}

TServicesControl::~TServicesControl() = default;

void TServicesControl::Refresh() {
  // A reading still under way is not asked for again: the next tick tries again.
  (void)out_watch_->Poll();
  (void)in_watch_->Poll();
}

void TServicesControl::Start(const std::string& Name) {
  (void)WatchOf(Name).Control(0);
}

void TServicesControl::Stop(const std::string& Name) {
  (void)WatchOf(Name).Control(2);
}

TServiceWatch& TServicesControl::WatchOf(const std::string& name) {
  return name == kExportServiceName ? *out_watch_ : *in_watch_;
}

void TServicesControl::Show(const TServiceReading& r) {
  const bool out = r.name == kExportServiceName;
  if (!out && r.name != kImportServiceName) return;
  QLabel* note = out ? c_.outState : c_.inState;
  // The state as the service control manager reports it; kept while the service cannot be read.
  QLabel* state = out ? c_.outStatus : c_.inStatus;
  if (r.disabled) {
    state->clear();
  } else if (r.current >= 1 && r.current <= 7) {
    state->setText(messages_.Word(kStateWords[r.current - 1]));
  }
  // A control that was not delivered stays said until the next control of the service.
  bool& undelivered = out ? out_undelivered_ : in_undelivered_;
  if (r.after_control) undelivered = !r.delivered;
  if (undelivered) {
    note->setText(messages_.Word("rstrsrvcnotdelivered"));
  } else {
    note->setText(r.answering || r.disabled ? QString() : messages_.Word("rstrsrvcnotanswering"));
  }
  if (r.disabled) {
    (out ? c_.outStart : c_.inStart)->setEnabled(false);
    (out ? c_.outStop : c_.inStop)->setEnabled(false);
  } else {
    ShowState(r.state, out ? c_.outStart : c_.inStart, out ? c_.outStop : c_.inStop);
  }
}

}  // namespace zelk
