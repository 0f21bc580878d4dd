#include "agent_service/client/subscription_client.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "gattrel/subscription/subscription.h"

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
    run_ = std::thread([c = client_.get()] { c->Run(); });
  }

  ~GqlSubscriptionClient() override {
    Close();
    std::lock_guard lk(join_mu_);
    if (run_.joinable()) run_.join();
  }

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
    Error err = client_->Close();
    // The run thread ends once the client is closed; a handler that closes
    // the client runs on another thread, so the join cannot wait on itself.
    std::lock_guard lk(join_mu_);
    if (run_.joinable() && run_.get_id() != std::this_thread::get_id()) run_.join();
    return err;
  }

 private:
  std::unique_ptr<sub::SubscriptionClient> client_;
  std::mutex join_mu_;
  std::thread run_;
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
