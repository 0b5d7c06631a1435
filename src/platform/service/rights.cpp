#include "platform/service/rights.h"

#include <unistd.h>

namespace zelk::svc {

// The account comes from the entry as read when the service was opened: recorded in an entry of
// root's, or the entry's owner, which an ordinary user cannot forge (only root gives files away).
bool MayControl(const ServiceHandle& service) {
  if (!service) return false;
  return MayControl(::geteuid(), service.Entry().account_uid);
}

bool MayControl(unsigned callerUid, unsigned accountUid) {
  return callerUid == 0 || callerUid == accountUid;
}

}  // namespace zelk::svc
