/*
 * Keeps the installed urgent sender in an atomic pointer that any thread may set or read.
 */
#include "export/urgenthttp.h"

#include <atomic>

namespace zelk {

namespace {
std::atomic<TUrgentHttpSender*> gSender{nullptr};
}  // namespace

void SetUrgentHttpSender(TUrgentHttpSender* Sender) {
  gSender = Sender;
}
TUrgentHttpSender* GetUrgentHttpSender() {
  return gSender;
}

}  // namespace zelk
