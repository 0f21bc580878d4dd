// The request engine's share of instance creation.
//
// `create` makes the engine through `NewEngineFactory` (the `engine`
// builder of `DefaultBuilders`): `MakeChecks` makes the validator and the
// per-profile rate limiter, empty, and the settings callback over them;
// `Start` makes the engine (`NewSidecar`), registers the shutdown handler
// and starts the post-processing workers with a context that is never
// cancelled.
//
// Tests and benchmarks that want an instance over doubles, without the
// clients, token and configuration loading of `create`, use `NewInstance`:
//
//   EngineChecks checks = NewEngineChecks();
//   manager->RegisterUpdate(checks.on_settings);
//   uint64_t handle = *NewInstance(config, checks, {.manager = manager, .pipeline = pipeline}, ctx);
//   ...
//   StopInstance(handle);  // before the test's doubles go away
//
// Thread safety: every function may run on several threads at once; each
// call builds its own instance.
#ifndef QUORB_MAIN_FACTORY_H_
#define QUORB_MAIN_FACTORY_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/config/config.h"
#include "sidecar/contracts/control_plane.h"
#include "sidecar/contracts/interfaces.h"

// Held by pointer only: a caller that uses them includes their headers.
namespace quorb::libs::ratelimiter {
class ConcurrencyLimiter;
}  // namespace quorb::libs::ratelimiter
namespace quorb::sidecar::contracts {
class RateLimiter;
}  // namespace quorb::sidecar::contracts
namespace quorb::sidecar::validator {
class Validator;
}  // namespace quorb::sidecar::validator

namespace quorb::main {

namespace contracts = sidecar::contracts;
class EngineFactory;  // main/create.h

// The engine's checking collaborators, made empty (no validation rules, no
// rate-limited profile), and the settings callback that refills them: it
// hands the settings' validation section (none without a security section)
// to the validator and the rate-limit section to the rate limiter, and
// returns no error. The callback keeps both alive.
struct EngineChecks {
  std::shared_ptr<sidecar::validator::Validator> validator;
  std::shared_ptr<sidecar::contracts::RateLimiter> rate_limiter;
  contracts::UpdateFunc on_settings;
};
EngineChecks NewEngineChecks();

// The library's request engine for `create`.
std::unique_ptr<EngineFactory> NewEngineFactory();

// What an instance made by `NewInstance` holds besides its engine.
// `manager` and `pipeline` are required; the others may be null (no
// control-plane client: `gateway_info` writes nothing; no upload limiter:
// every record is admitted). Each member has an initializer, so that a
// designated initializer may leave any of them out.
struct InstanceParts {
  std::shared_ptr<contracts::Manager> manager{};
  std::shared_ptr<contracts::UploadPipeline> pipeline{};
  std::shared_ptr<const contracts::ControlPlaneClient> agent{};
  std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> upload_limiter{};
  std::shared_ptr<contracts::SubscriptionClient> subscription{};
};

// Makes the engine over the parts with the given checks, starts its
// post-processing workers with `ctx` (end it before dropping the engine)
// and registers the instance record under a new handle. Fails when the
// post-processing worker count is below 1, the queue capacity is negative,
// or a required part is missing.
Expected<uint64_t> NewInstance(std::shared_ptr<const sidecar::config::SidecarConfig> config, const EngineChecks& checks,
                               const InstanceParts& parts, const libs::context::ContextPtr& ctx);

// Ends the post-processing workers of the instance behind `handle` and
// joins them (`Sidecar::Stop`), for tests and benchmarks that end before
// the process does: instance records are never freed, so nothing else ever
// joins the workers of a cancelled `ctx`. The handle stays registered; no
// request may reach the instance afterwards. Does nothing for a handle
// that names no instance.
void StopInstance(uint64_t handle);

}  // namespace quorb::main

#endif  // QUORB_MAIN_FACTORY_H_
