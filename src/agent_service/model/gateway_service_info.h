// One service of the composed gateway, as the library hands it to the host.
#ifndef QUORB_AGENT_SERVICE_MODEL_GATEWAY_SERVICE_INFO_H_
#define QUORB_AGENT_SERVICE_MODEL_GATEWAY_SERVICE_INFO_H_

#include <string>

namespace quorb::agent_service::model {

// JSON members "name", "label", "url", "token", in this order. `Token` is
// the service's secret: never logged.
struct GatewayServiceInfo {
  std::string Name;
  std::string Label;
  std::string URL;
  std::string Token;
  friend bool operator==(const GatewayServiceInfo&, const GatewayServiceInfo&) = default;
};

}  // namespace quorb::agent_service::model

#endif  // QUORB_AGENT_SERVICE_MODEL_GATEWAY_SERVICE_INFO_H_
