#include "import/queuefactory.h"

#include "import/uPackageManager.h"

namespace zelk {

std::unique_ptr<IPackageQueue> MakePackageQueue(const std::string& ImportFolder,
                                                const TLogEvent& OnLog) {
  return MakeServicePackageManager(ImportFolder, OnLog);
}

}  // namespace zelk
