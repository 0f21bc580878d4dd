// The products of a document that depend on the caller's role names and
// the naming rules (cache::RolePlan): looked up once before the access
// filter, they serve the access filter, the deprecated-field observer and
// the naming rules; the naming rules' step makes the plan from what a
// request that found none used.
#ifndef QUORB_SIDECAR_STEPS_ROLE_PLAN_H_
#define QUORB_SIDECAR_STEPS_ROLE_PLAN_H_

#include <cstdint>
#include <memory>

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

// The generation of the rules of the engine's own validator; 0 with
// another validator or with validation off.
uint64_t OwnRulesGeneration(const Sidecar& engine);

// Looks the request's RolePlan up, for a request whose parsed document the
// cache kept (and is not edited yet).
void FindRolePlan(RequestContext& c);

// Keeps a RolePlan of the products the request used (`validated`: the
// naming rules' plan it checked with, when kept), when it looked one up
// and found none.
void KeepRolePlan(RequestContext& c, std::shared_ptr<const cache::Validated> validated);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_ROLE_PLAN_H_
