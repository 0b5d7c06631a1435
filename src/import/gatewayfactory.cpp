/*
 * Chooses the package thread's mail gateway: every call builds a POP3 gateway from the given
 * import folder, log and settings.
 */
#include "import/gatewayfactory.h"

#include "import/uPop3Gateway.h"

namespace zelk {

std::unique_ptr<IMailGateway> MakeMailGateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings) {
  return MakePop3Gateway(ImportFolder, OnLog, Settings);
}

}  // namespace zelk
