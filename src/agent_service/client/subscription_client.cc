#include "agent_service/client/subscription_client.h"

#include <atomic>
#include <chrono>

#include "gattrel/subscription/subscription.h"
#include "libs/log/log.h"
#include "libs/threads/threads.h"

namespace quorb::agent_service::client {
namespace {

namespace sub = gattrel::subscription;

class GqlSubscriptionClient final : public SubscriptionClient {
 public:
  GqlSubscriptionClient(std::string url, libs::base::JsonValue::Object params, sub::ConnFactory factory)
      : client_(std::make_unique<sub::SubscriptionClient>(std::move(url))) {
    client_->WithTimeout(std::chrono::seconds(60))
        .WithReadLimit(10485760)
        .WithRetryTimeout(std::chrono::seconds(60))
        .WithConnectionParams(std::move(params));
    if (factory) client_->WithWebSocket(std::move(factory));
    // On a parked thread: the client of an instance lives for the process,
    // and `Run` ends when a connection sequence gives up. Pushed updates
    // stop then; the settings still arrive with every heartbeat.
    running_ = libs::threads::RunParked([this] {
      Error err = client_->Run();
      if (err && !closing_.load()) {
        libs::log::Warn().Err(err).Msg(
            "settings subscription ended; settings now arrive with heartbeats only");
      }
    });
  }

  // A close's error has no one to go to here; callers that want it call
  // `Close` first (a second close does nothing).
  ~GqlSubscriptionClient() override { (void)Close(); }

  Expected<std::string> OnSidecarUpdate(OnSidecarUpdateHandler handler) override {
    return client_->SubscribeRaw(
        std::string(kOnSidecarUpdateDocument), std::nullopt,
        [handler = std::move(handler)](std::optional<std::string> data, Error failure) -> Error {
          if (failure) return handler(std::nullopt, std::move(failure));
          auto update = UnmarshalOnSidecarUpdate(data ? std::string_view(*data) : std::string_view());
          if (!update) return update.error();
          return handler(std::move(*update), Error());
        });
  }

  Error Close() override {
    closing_.store(true);
    Error err = client_->Close();
    // `Run` ends once the client is closed (not waited for when `Close` is
    // called from within `Run`).
    running_->Wait();
    return err;
  }

 private:
  std::unique_ptr<sub::SubscriptionClient> client_;
  std::shared_ptr<libs::threads::Running> running_;
  std::atomic<bool> closing_{false};
};

}  // namespace

std::shared_ptr<SubscriptionClient> NewSubscriptionClient(std::string url,
                                                          libs::base::JsonValue::Object connection_params) {
  return NewSubscriptionClient(std::move(url), std::move(connection_params), nullptr);
}

std::shared_ptr<SubscriptionClient> NewSubscriptionClient(std::string url,
                                                          libs::base::JsonValue::Object connection_params,
                                                          gattrel::subscription::ConnFactory factory) {
  return std::make_shared<GqlSubscriptionClient>(std::move(url), std::move(connection_params), std::move(factory));
}

}  // namespace quorb::agent_service::client
