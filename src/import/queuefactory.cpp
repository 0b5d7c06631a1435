/*
 * Chooses the service's package queue: the package manager wired to the service settings, handed
 * out behind the IPackageQueue interface.
 */
#include "import/queuefactory.h"

#include "import/uPackageManager.h"

namespace zelk {

std::unique_ptr<IPackageQueue> MakePackageQueue(const std::string& ImportFolder,
                                                const TLogEvent& OnLog,
                                                const TParamsStorage& Settings) {
  return MakeServicePackageManager(ImportFolder, OnLog, Settings);
}

}  // namespace zelk
