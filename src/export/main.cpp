// dravex: the export service. With INSTALL, UNINSTALL or SILENT it installs or removes the service
// "DravexService"; without them it runs as the service in the foreground until it is stopped.
#include <sys/stat.h>

#include <QCoreApplication>
#include <string>
#include <vector>

#include "common/OraUtilsUnit_Journal.h"
#include "common/uOrvikResLib.h"
#include "export/UDravex.h"
#include "export/udmHttpClient.h"
#include "platform/service/host.h"

int main(int argc, char** argv) {
  ::umask(0027);  // whatever starts it: what it writes is its account's and group's alone
  // Asking for the usage opens nothing: it is answered before the resources and the event log.
  if (const auto answered = zelk::svc::AnswerCommandLine(argc, argv, zelk::kDravexServiceName,
                                                         zelk::kDravexDisplayName)) {
    return *answered;
  }
  // A stop that runs out of time is told in the journal, which lives as long as the process.
  zelk::svc::SetStopDeadlineReport([](const std::vector<std::string>& Waits) {
    std::vector<std::string> lines{"The stop did not end within " +
                                   std::to_string(zelk::svc::kStopDeadline.count()) +
                                   " s: the service ends itself. What its threads wait for:"};
    for (const std::string& wait : Waits) lines.push_back("  " + wait);
    zelk::WriteJournalAtEnd(lines);
  });
  zelk::TOrvikResLib res_lib;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(zelk::kDravexDescription);
  // The centres' modules outlive the service's runs, which hand them calls until they end.
  zelk::THttpClientContainer HttpClientContainer;
  zelk::SetUrgentHttpSender(&HttpClientContainer);
  int status = 0;
  {
    zelk::TDravexService service;
    zelk::DravexService = &service;
    status = service.Run(argc, argv);
    // No call of a centre outlives the service: the journal and the application go next.
    HttpClientContainer.CancelCalls();
    zelk::DravexService = nullptr;
  }  // the service joins the threads of its runs as it goes
  zelk::SetUrgentHttpSender(nullptr);
  return status;  // the modules' threads end with the container, before the process does
}
