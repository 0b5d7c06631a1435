// Where the package thread's queue comes from: the one place that chooses the queue the service
// runs. Kept apart from the queue's interface (packagequeue.h), which the queue itself includes.
#pragma once

#include <memory>
#include <string>

#include "import/logevent.h"
#include "import/packagequeue.h"
#include "import/uParamsStorage.h"

namespace zelk {

// The queue of ImportFolder (ending in "/") with the service's Settings, logging through OnLog.
// Called in the package thread.
std::unique_ptr<IPackageQueue> MakePackageQueue(const std::string& ImportFolder,
                                                const TLogEvent& OnLog,
                                                const TParamsStorage& Settings);

}  // namespace zelk
