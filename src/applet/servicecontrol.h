// The services page's control of the export and the import service: starts and stops them through
// the service control manager and keeps their buttons in step with their states, and says beside
// a service's buttons when it does not answer. The calls run in a worker per service
// (servicewatch.h); their outcomes come back to the window's thread as queued calls.
#pragma once

#include <memory>
#include <string>

class QLabel;
class QPushButton;

namespace zelk {

class IFormMessages;
class TServiceWatch;
struct TServiceReading;

// The services that the services page controls.
inline constexpr const char* kExportServiceName = "DravexService";
inline constexpr const char* kImportServiceName = "srvIntavo";

class TServicesControl {
 public:
  // The page's controls of the two services.
  struct Controls {
    QPushButton* outStart;
    QPushButton* outStop;
    QLabel* outState;  // the note
    QPushButton* inStart;
    QPushButton* inStop;
    QLabel* inState;
    QLabel* outStatus;  // the state the manager reports
    QLabel* inStatus;
  };

  // Made in the window's thread, where the readings arrive; Messages gives the page's words.
  TServicesControl(Controls Controls, const IFormMessages& Messages);
  // Leaves after the calls that run (within the service layer's wait for each).
  ~TServicesControl();
  TServicesControl(const TServicesControl&) = delete;
  TServicesControl& operator=(const TServicesControl&) = delete;

  // Asks both services for their states; a reading still under way is not asked for again.
  void Refresh();
  // Starts or stops the service of that name; a click while a control of it runs or waits is
  // dropped.
  void Start(const std::string& Name);
  void Stop(const std::string& Name);

 private:
  void Show(const TServiceReading& reading);
  TServiceWatch& WatchOf(const std::string& name);

  Controls c_;
  const IFormMessages& messages_;
  bool out_undelivered_ = false;  // the service's last control was not delivered
  bool in_undelivered_ = false;
  std::unique_ptr<TServiceWatch> out_watch_;
  std::unique_ptr<TServiceWatch> in_watch_;
};

}  // namespace zelk
