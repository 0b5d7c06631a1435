// intavo: the import service "srvIntavo". Without switches it runs as the service in the
// foreground; INSTALL, UNINSTALL and SILENT (with "/" or "-") install and remove it.
#include <sys/stat.h>

#include "import/uIntavoMain.h"
#include "import/udmConnection.h"
#include "platform/service/host.h"

int main(int argc, char** argv) {
  ::umask(0027);  // whatever starts it: what it writes is its account's and group's alone
  // Asking for the usage writes no event-log entry: it is answered before the event log opens.
  if (const auto answered = zelk::svc::AnswerCommandLine(argc, argv, zelk::kIntavoServiceName,
                                                         zelk::kIntavoDisplayName)) {
    return *answered;
  }
  zelk::TIntavoUnit unit;  // the event log, for the whole life of the process

  zelk::TdmConnection connection;
  zelk::TdmMainDataModule main_data_module(connection);
  zelk::dmConnection = &connection;
  zelk::dmMainDataModule = &main_data_module;

  int status;
  {
    zelk::TsrvIntavo service(connection, main_data_module);
    status = service.Run(argc, argv);
  }
  zelk::dmMainDataModule = nullptr;
  zelk::dmConnection = nullptr;
  return status;
}
