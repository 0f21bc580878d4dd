// The builders that `create` uses: the library's own request engine,
// service manager, upload pipeline and subscription client.
#include "main/create.h"
#include "main/factory.h"

namespace quorb::main {

const InstanceBuilders& DefaultBuilders() {
  static const auto* builders = new InstanceBuilders{
      .engine = [] { return NewEngineFactory(); },
      .pipeline = nullptr,
      .manager = nullptr,
      .subscription =
          [](std::string url, libs::base::JsonValue::Object params) {
            return agent_service::client::NewSubscriptionClient(std::move(url), std::move(params));
          },
  };
  return *builders;
}

}  // namespace quorb::main
