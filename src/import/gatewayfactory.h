// Where the package thread's mail gateway comes from: the one place that chooses the gateway the
// service runs. Kept apart from the gateway's interface (mailgateway.h), which the gateway itself
// includes.
#pragma once

#include <memory>
#include <string>

#include "import/logevent.h"
#include "import/mailgateway.h"

namespace zelk {

// The gateway into ImportFolder (ending in "/"), logging through OnLog. Called in the package
// thread.
std::unique_ptr<IMailGateway> MakeMailGateway(const std::string& ImportFolder,
                                              const TLogEvent& OnLog,
                                              const TMailGatewaySettings& Settings);

}  // namespace zelk
