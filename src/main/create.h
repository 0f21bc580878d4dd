// Instance creation: what `create` does between reading the host's
// configuration record and returning the new instance handle.
//
// In this order: the configuration (defaults, built-in endpoints, the
// QUORB_* environment, then the record's slots), logged masked; the count
// checks; the validator and rate limiter with their settings callback; the
// service token's claims; the storage-service and agent-service clients;
// the shared parts (subscription client, upload concurrency limiter,
// upload pipeline), either taken over from the instance named by the
// record's parent handle or made and started here; the manager with its
// callbacks, token and schema; the request engine and its workers; the wait
// for a given schema; the instance record under a new handle.
//
// The engine, the manager and the pipeline are made by their own packages
// through `InstanceBuilders`; tests put doubles there.
//
// Thread safety: any number of threads may create instances at once.
#ifndef QUORB_MAIN_CREATE_H_
#define QUORB_MAIN_CREATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent_service/client/client.h"
#include "agent_service/client/subscription_client.h"
#include "libs/httplib/httplib.h"
#include "libs/pkgerrors/error.h"
#include "libs/ratelimiter/concurrency.h"
#include "quorb.h"
#include "sidecar/config/config.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/service/schema_fetcher.h"
#include "storage_service/client/client.h"

namespace quorb::sidecar {
class Sidecar;
}  // namespace quorb::sidecar

namespace quorb::main {

namespace contracts = sidecar::contracts;

// The request engine's side of creation: its checks before anything else
// is made, and the engine itself once the manager exists.
class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // Makes the request validator and the per-profile rate limiter, both
  // empty, and returns the settings callback over them: it hands the
  // validation section of a settings document's security section (none
  // when that section is absent) to the validator and the rate-limit
  // section to the rate limiter, and returns no error. The callback owns
  // what it uses: it outlives this factory.
  virtual contracts::UpdateFunc MakeChecks() = 0;
  // Makes the request engine from the configuration, the checks made
  // above, the query-data writer, the manager and the upload limiter;
  // registers `shutdown` with it and starts its post-processing workers
  // with a context that is never cancelled. Called once, after
  // `MakeChecks`.
  virtual std::shared_ptr<sidecar::Sidecar> Start(std::shared_ptr<const sidecar::config::SidecarConfig> config,
                                                  std::shared_ptr<contracts::QueryDataWriter> writer,
                                                  std::shared_ptr<contracts::ServiceManager> manager,
                                                  std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> upload_limiter,
                                                  std::function<Error()> shutdown) = 0;
};

// The upload pipeline's settings, one per option, in the order the
// pipeline takes its options.
struct PipelineSettings {
  std::shared_ptr<const storage_service::client::Client> storage_client;  // WithStorageClient
  std::shared_ptr<const libs::httplib::Doer> http_client;                // WithHttpClient
  std::string env;                                                       // WithEnv
  int64_t workers_number = 0;                                            // WithWorkersNumber
  int64_t upload_max_tries = 0;                                          // WithUploadMaxTries
  int64_t upload_chunk_size = 0;                                         // WithUploadChunkSize
  std::function<void(int64_t)> upload_decrement;                         // WithUploadDecrement
  bool native_format = false;                                            // WithNativeFormat
};

// What the manager is made from.
struct ManagerParts {
  std::shared_ptr<const agent_service::client::Client> agent;
  std::shared_ptr<agent_service::client::SubscriptionClient> subscription;
  std::shared_ptr<const storage_service::client::Client> storage;
  std::shared_ptr<const sidecar::service::SchemaFetcher> schema_fetcher;  // none without a subgraph URL
};

struct InstanceBuilders {
  std::function<std::unique_ptr<EngineFactory>()> engine;
  std::function<Expected<std::shared_ptr<contracts::UploadPipeline>>(const PipelineSettings&)> pipeline;
  std::function<Expected<std::shared_ptr<contracts::Manager>>(const ManagerParts&)> manager;
  std::function<std::shared_ptr<agent_service::client::SubscriptionClient>(
      std::string url, libs::base::JsonValue::Object connection_params)>
      subscription;
  // How long creation waits for a given schema to become usable.
  std::chrono::milliseconds schema_wait{30'000};
  std::chrono::milliseconds schema_poll{100};
};

// The builders of the library's own engine, manager and pipeline (a
// builder whose package is not part of the build is left empty, and
// creation then fails naming what is missing).
const InstanceBuilders& DefaultBuilders();

// `create` with the given builders. Returns the handle, or 0 with the
// failure text in the last error.
uint64_t CreateWith(const quorb_create_config* record, const InstanceBuilders& builders);

// The parts an instance shares with the instances created with its
// handle: its pipeline, upload limiter and subscription client.
struct SharedParts {
  std::shared_ptr<contracts::UploadPipeline> pipeline;
  std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> upload_limiter;
  std::shared_ptr<agent_service::client::SubscriptionClient> subscription;
};

// The shared parts of the instance behind `parent`. Fails with "instance
// handle not found" when there is no entry and "invalid instance handle"
// when the entry is a request record.
Expected<SharedParts> tryToDeriveShared(uint64_t parent);

}  // namespace quorb::main

#endif  // QUORB_MAIN_CREATE_H_
