// The package queue as the service runs it, wired to the service's settings and database module.
#include <stdexcept>

#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

// Builds the setup from Settings: the package password comes from the mail subject setting, and
// the processors come from StandardProcessors.
TPackageSetup ServicePackageSetup(const TParamsStorage& Settings) {
  TPackageSetup setup;
  setup.Password = PackagePassword(Settings.MailSubject);
  setup.Processors = StandardProcessors(Settings);
  // The lambda reads dmMainDataModule at each call, not when the setup is built. If the module is
  // absent at that moment, the call throws std::runtime_error instead of dereferencing null.
  setup.GetDownloadOrder = [](std::int32_t EmitentNum, std::int32_t FilialNum) {
    if (!dmMainDataModule) throw std::runtime_error("The main data module does not exist");
    return dmMainDataModule->GetDownloadOrder(EmitentNum, FilialNum);
  };
  return setup;
}

std::unique_ptr<TPackageManager> MakeServicePackageManager(const std::string& ImportFolder,
                                                           const TLogEvent& OnLog,
                                                           const TParamsStorage& Settings) {
  auto manager = std::make_unique<TPackageManager>(ImportFolder, ServicePackageSetup(Settings));
  manager->OnLog = OnLog;
  return manager;
}

}  // namespace zelk
