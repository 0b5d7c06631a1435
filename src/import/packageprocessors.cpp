// The data-file processors that the service runs, by the kind that a package's order file names.
// A kind without an entry here is skipped when a package lists it.
#include "import/uPackageManager.h"
#include "import/uProcessorInfoData.h"
#include "import/uProcessorsDataFiles.h"
#include "import/uProcessorsDataFiles_ClientData.h"

namespace zelk {

TProcessorRegistry StandardProcessors(const TParamsStorage& Settings) {
  TProcessorRegistry registry;
  RegisterClientProcessors(registry, Settings);  // ClientListConfirm, ClientList
  RegisterClientDataProcessor(registry, Settings);
  RegisterInfoDataProcessor(registry, Settings);
  return registry;
}

}  // namespace zelk
