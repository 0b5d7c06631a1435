// Who may control a service: the one rule that the control client (MayControl of an open service,
// client.h) and the service host apply.
#pragma once

namespace zelk::svc {

// True for a caller that may start, stop, pause and continue a service that runs as the account
// accountUid: root, or that account. The host applies it to the peers of its control socket.
bool MayControl(unsigned callerUid, unsigned accountUid);

}  // namespace zelk::svc
