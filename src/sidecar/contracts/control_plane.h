// The control-plane clients of one instance as the other sides name them.
// Kept apart from interfaces.h: only instance creation, its tests and the
// doubles need the clients' declarations.
#ifndef QUORB_SIDECAR_CONTRACTS_CONTROL_PLANE_H_
#define QUORB_SIDECAR_CONTRACTS_CONTROL_PLANE_H_

#include "agent_service/client/client.h"
#include "agent_service/client/subscription_client.h"

namespace quorb::sidecar::contracts {

// The subscription client of pushed settings updates: its connection loop
// starts when it is made; instance creation hands it to the manager and
// keeps it, and may `Close` it. Thread-safe.
using SubscriptionClient = agent_service::client::SubscriptionClient;

// The agent-service client. The engine calls only `GatewayInfo` (for the
// boundary's gateway-information list); the answer is the client's plain
// records (`GatewayInfoResponse`). Thread-safe.
using ControlPlaneClient = agent_service::client::Client;
using agent_service::client::GatewayInfoGatewayInfo;
using agent_service::client::GatewayInfoGatewayInfoServices;
using agent_service::client::GatewayInfoResponse;

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_CONTROL_PLANE_H_
