// The builders that `create` uses: the library's own request engine,
// service manager, upload pipeline and subscription client.
#include "main/create.h"
#include "main/factory.h"
#include "sidecar/pipeline/pipeline.h"
#include "sidecar/service/manager.h"

namespace quorb::main {

// Built once, on first use, and never destroyed, so the reference stays valid even while the
// process exits. The schema wait and poll interval are not set here and keep their defaults of 30
// seconds and 100 milliseconds.
const InstanceBuilders& DefaultBuilders() {
  static const auto* builders = new InstanceBuilders{
      .engine = [] { return NewEngineFactory(); },
      .pipeline = [](const PipelineSettings& s) -> Expected<std::shared_ptr<contracts::UploadPipeline>> {
        namespace pipeline = sidecar::pipeline;
        // The decrement callback is how the pipeline gives counts back to the upload limiter that
        // creation made beside it.
        auto made = pipeline::New({
            pipeline::WithStorageClient(s.storage_client),
            pipeline::WithHttpClient(s.http_client),
            pipeline::WithEnv(s.env),
            pipeline::WithWorkersNumber(s.workers_number),
            pipeline::WithUploadMaxTries(s.upload_max_tries),
            pipeline::WithUploadChunkSize(s.upload_chunk_size),
            pipeline::WithUploadDecrement(s.upload_decrement),
            pipeline::WithNativeFormat(s.native_format),
        });
        // Creation turns this error into the last-error text and returns handle 0.
        if (!made) return Unexpected(made.error());
        return std::shared_ptr<contracts::UploadPipeline>(std::move(*made));
      },
      .manager = [](const ManagerParts& parts) -> Expected<std::shared_ptr<contracts::Manager>> {
        sidecar::service::ManagerOptions options;
        options.agent_client = parts.agent;
        options.notifier = parts.subscription;
        options.storage_client = parts.storage;
        // Null unless the configuration came with a subgraph URL.
        options.schema_fetcher = parts.schema_fetcher;
        auto made = sidecar::service::NewManager(std::move(options));
        if (!made) return Unexpected(made.error());
        return std::shared_ptr<contracts::Manager>(std::move(*made));
      },
      .subscription =
          [](std::string url, libs::base::JsonValue::Object params) {
            // Returned without an Expected: creation has no failure path for this step, unlike for
            // the pipeline and the manager.
            return agent_service::client::NewSubscriptionClient(std::move(url), std::move(params));
          },
  };
  return *builders;
}

}  // namespace quorb::main
