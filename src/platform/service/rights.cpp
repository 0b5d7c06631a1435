/*
 * Grants control of a service only to user id 0 (root) or to the account it runs as.
 */
#include "platform/service/rights.h"

namespace zelk::svc {

bool MayControl(unsigned callerUid, unsigned accountUid) {
  return callerUid == 0 || callerUid == accountUid;
}

}  // namespace zelk::svc
