#include "import/mailgateway.h"

namespace zelk {

namespace {

// Until the POP3 intake is part of the service: a mailbox that is always empty.
class TNullMailGateway : public IMailGateway {
 public:
  void Receive() override {}
};

}  // namespace

std::unique_ptr<IMailGateway> MakeMailGateway(const std::string& /*ImportFolder*/,
                                              const TLogEvent& /*OnLog*/,
                                              const TMailGatewaySettings& /*Settings*/) {
  return std::make_unique<TNullMailGateway>();
}

}  // namespace zelk
