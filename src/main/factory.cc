/*
 * Builds a sidecar engine together with the validator and rate limiter it consults, and starts and
 * stops it. There are two ways in: a factory that first hands out the settings callback and later
 * starts the engine, and NewInstance, which takes finished parts and also registers a handle. In
 * both, the callback and the engine must share one EngineChecks, or new settings would not reach
 * the running engine.
 */
#include "main/factory.h"

#include "libs/ratelimiter/concurrency.h"
#include "main/create.h"
#include "main/handles.h"
#include "sidecar/engine.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/validator/validator.h"

namespace quorb::main {

EngineChecks NewEngineChecks() {
  EngineChecks checks;
  checks.validator = std::make_shared<sidecar::validator::Validator>();
  checks.rate_limiter = sidecar::ratelimit::NewRateLimiter();
  // Holds its own shares of both objects, so it stays valid after the EngineChecks it came from is
  // gone.
  checks.on_settings = [validator = checks.validator, limiter = checks.rate_limiter](
                           int64_t, const contracts::ConfigPtr& config) -> Error {
    // A null config leaves the current settings alone, whereas a config without a section passes
    // null on for that section.
    if (!config) return {};
    const config_service::ValidationConfig* section = nullptr;
    if (config->Security && config->Security->Validation) section = &*config->Security->Validation;
    validator->Update(section);
    limiter->UpdateConfig(config->RateLimit ? &*config->RateLimit : nullptr);
    return {};
  };
  return checks;
}

namespace {

// Keeps the checks between the two calls, so call MakeChecks before Start. A second MakeChecks
// replaces them for later starts.
class SidecarEngineFactory final : public EngineFactory {
 public:
  contracts::UpdateFunc MakeChecks() override {
    checks_ = NewEngineChecks();
    return checks_.on_settings;
  }

  std::shared_ptr<sidecar::Sidecar> Start(std::shared_ptr<const sidecar::config::SidecarConfig> config,
                                          std::shared_ptr<contracts::QueryDataWriter> writer,
                                          std::shared_ptr<contracts::ServiceManager> manager,
                                          std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> upload_limiter,
                                          std::function<Error()> shutdown) override {
    std::shared_ptr<sidecar::Sidecar> engine =
        sidecar::Sidecar::NewSidecar(std::move(config), checks_.validator, checks_.rate_limiter, std::move(writer),
                                     std::move(manager), std::move(upload_limiter));
    // Registered before Run, so the handler is in place once the engine is running; an empty
    // function is skipped.
    if (shutdown) engine->RegisterShutdownHandler(std::move(shutdown));
    engine->Run(libs::context::Background());
    return engine;
  }

 private:
  EngineChecks checks_;
};

}  // namespace

std::unique_ptr<EngineFactory> NewEngineFactory() { return std::make_unique<SidecarEngineFactory>(); }

// Bad counts and missing parts are refused before an engine exists: 0 workers fail and 1 passes, a
// buffer of -1 fails and 0 passes. The config must not be null. The settings callback is not
// connected here; that is left to the caller.
Expected<uint64_t> NewInstance(std::shared_ptr<const sidecar::config::SidecarConfig> config, const EngineChecks& checks,
                               const InstanceParts& parts, const libs::context::ContextPtr& ctx) {
  if (config->PostProcess.WorkerCount < 1) {
    return Unexpected(libs::pkgerrors::Errorf("post-processing worker count must be at least 1, got {}",
                                              config->PostProcess.WorkerCount));
  }
  if (config->PostProcess.QueueBuffer < 0) {
    return Unexpected(libs::pkgerrors::Errorf("post-processing queue buffer must not be negative, got {}",
                                              config->PostProcess.QueueBuffer));
  }
  if (!parts.manager || !parts.pipeline) {
    return Unexpected(libs::pkgerrors::New("an instance needs a manager and an upload pipeline"));
  }
  std::shared_ptr<sidecar::Sidecar> engine = sidecar::Sidecar::NewSidecar(
      std::move(config), checks.validator, checks.rate_limiter, parts.pipeline, parts.manager, parts.upload_limiter);
  engine->Run(ctx);
  // The record shares ownership of the parts, keeping them alive as long as the handle's entry.
  auto record = std::make_unique<Handle>();
  record->sidecar = std::move(engine);
  record->manager = parts.manager;
  record->agent = parts.agent;
  record->qd = parts.pipeline;
  record->upLimiter = parts.upload_limiter;
  record->subscription = parts.subscription;
  const uint64_t handle = NewHandle(std::move(record));
  if (handle == 0) return Unexpected(libs::pkgerrors::New("no instance handle left"));
  return handle;
}

// Stops the engine but leaves the handle registered. An unknown handle, or a record without an
// engine, is ignored.
void StopInstance(uint64_t handle) {
  Expected<Handle*> instance = LookupInstance(handle);
  if (instance && (*instance)->sidecar) (*instance)->sidecar->Stop();
}

}  // namespace quorb::main
