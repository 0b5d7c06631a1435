#include "import/packagequeue.h"

namespace zelk {

namespace {

// Until the package manager is part of the service: a queue that never holds a package, so the
// service runs and moves zips into the import folder, where they wait.
class TNullPackageQueue : public IPackageQueue {
 public:
  void DeleteTempDirs() override {}
  void RestoreFromTemp() override {}
  void Scan() override {}
  bool ProcessNext() override { return false; }
};

}  // namespace

std::unique_ptr<IPackageQueue> MakePackageQueue(const std::string& /*ImportFolder*/,
                                                const TLogEvent& /*OnLog*/) {
  return std::make_unique<TNullPackageQueue>();
}

}  // namespace zelk
