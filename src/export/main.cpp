// dravex: the export service. With INSTALL, UNINSTALL or SILENT it installs or removes the service
// "DravexService"; without them it runs as the service in the foreground until it is stopped.
#include <QCoreApplication>

#include "common/uOrvikResLib.h"
#include "export/UDravex.h"
#include "export/udmHttpClient.h"
#include "platform/service/host.h"

int main(int argc, char** argv) {
  // Asking for the usage opens nothing: it is answered before the resources and the event log.
  if (const auto answered = zelk::svc::AnswerCommandLine(argc, argv, zelk::kDravexServiceName,
                                                         zelk::kDravexDisplayName)) {
    return *answered;
  }
  zelk::TOrvikResLib res_lib;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(zelk::kDravexDescription);
  zelk::TDravexService service;
  zelk::DravexService = &service;
  zelk::SetUrgentHttpSender(&zelk::HttpClientContainer);
  const int status = service.Run(argc, argv);
  // No call of a centre outlives the service: the journal and the application go next.
  zelk::HttpClientContainer.CancelCalls();
  zelk::DravexService = nullptr;
  return status;  // the service joins the threads of its runs as it goes
}
