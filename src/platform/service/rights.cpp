#include "platform/service/rights.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zelk::svc {

// The account a service runs as owns its entry in the service database: installation gives the
// entry to that account, and only root can give a file away, so the owner cannot be forged by an
// ordinary user.
bool MayControl(const ServiceHandle& service) {
  if (!service) return false;
  const uid_t caller = ::geteuid();
  if (caller == 0) return true;
  struct stat st {};
  if (::stat(service.Paths().entry.c_str(), &st) != 0) return false;
  return MayControl(caller, st.st_uid);
}

bool MayControl(unsigned caller_uid, unsigned account_uid) {
  return caller_uid == 0 || caller_uid == account_uid;
}

}  // namespace zelk::svc
