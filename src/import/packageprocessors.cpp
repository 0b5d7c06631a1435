// The data-file processors that the service runs, by the kind that a package's order file names.
// A kind without an entry here is skipped when a package lists it.
#include "import/uPackageManager.h"
#include "import/uProcessorInfoData.h"
#include "import/uProcessorsDataFiles.h"

namespace zelk {

TProcessorRegistry StandardProcessors() {
  TProcessorRegistry registry;
  RegisterClientProcessors(registry);  // ClientListConfirm, ClientList, ClientData
  RegisterInfoDataProcessor(registry);
  return registry;
}

}  // namespace zelk
