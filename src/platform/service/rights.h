// Who may control a service: the one rule that the control client and the service host apply.
#pragma once

#include "platform/service/client.h"

namespace zelk::svc {

// True when the calling user may start, stop, pause and continue the service: root, or the
// account the service runs as.
bool MayControl(const ServiceHandle& service);

// The rule itself, for a caller and a service account given by their user ids; the host applies
// it to the peers of its control socket.
bool MayControl(unsigned callerUid, unsigned accountUid);

}  // namespace zelk::svc
