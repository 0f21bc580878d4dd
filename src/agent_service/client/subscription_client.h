// The agent service's pushed settings updates: the `OnSidecarUpdate`
// subscription over the graphql-ws subscription client.
//
// `NewSubscriptionClient` makes the subscription client for the agent
// service's URL (per read and write time-out 60 s, read limit 10485760
// bytes per message, retry time-out 60 s, the default websocket
// connection) with the given connection parameters as the payload of
// "connection_init" ("Authorization" with "Bearer <service token>" and
// "Quorb-Client-Version"), and starts its `Run` on a thread of its own at
// once.
//
// Thread safety: every member may be called from any thread; handlers run
// on the subscription client's handler threads, concurrently and in no
// order, and may call `Close`.
#ifndef QUORB_AGENT_SERVICE_CLIENT_SUBSCRIPTION_CLIENT_H_
#define QUORB_AGENT_SERVICE_CLIENT_SUBSCRIPTION_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_service/client/client.h"
#include "gattrel/subscription/websocket_conn.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::agent_service::client {

// Gets a pushed update, or a failure of the subscription; returns a
// failure or none.
using OnSidecarUpdateHandler = std::function<Error(std::optional<OnSidecarUpdateResponse>, Error)>;

class SubscriptionClient {
 public:
  virtual ~SubscriptionClient() = default;
  // Subscribes to the pushed updates; returns the subscription id. Data
  // that does not decode into an `OnSidecarUpdateResponse` never reaches
  // the handler.
  virtual Expected<std::string> OnSidecarUpdate(OnSidecarUpdateHandler handler) = 0;
  // Closes the subscription client for good; idempotent.
  virtual Error Close() = 0;
};

std::shared_ptr<SubscriptionClient> NewSubscriptionClient(std::string url,
                                                          libs::base::JsonValue::Object connection_params);

// The same over another connection factory (tests).
std::shared_ptr<SubscriptionClient> NewSubscriptionClient(std::string url,
                                                          libs::base::JsonValue::Object connection_params,
                                                          gattrel::subscription::ConnFactory factory);

}  // namespace quorb::agent_service::client

#endif  // QUORB_AGENT_SERVICE_CLIENT_SUBSCRIPTION_CLIENT_H_
