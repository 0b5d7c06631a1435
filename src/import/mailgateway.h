// The mailbox intake as the package thread sees it: one operation, Receive, which fetches the
// package mails into the import folder. The thread makes its gateway through MakeMailGateway
// (gatewayfactory.h; only when mail intake is on), so the gateway that the service runs is chosen
// in one place and the thread's code stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace zelk {

struct TMailGatewaySettings {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Username;
  std::string Password;  // clear text
  std::string Subject;   // the subject that package mails carry
  // True when the service stops: a check in progress is given up at once. None: never.
  std::function<bool()> Stopped;
  // The same stop as a token: the waits on the server wake at once when it is asked, rather than
  // at their next look at Stopped.
  std::stop_token StopToken;
  // The service's state folder (ending in "/"), where the saved mails are remembered across
  // restarts; empty: in memory only.
  std::string StateFolder;
};

class IMailGateway {
 public:
  virtual ~IMailGateway() = default;
  // Fetches the waiting package mails. Reports its own errors through its log and never raises.
  virtual void Receive() = 0;
};

}  // namespace zelk
