#include "sidecar/steps/role_plan.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include "sidecar/engine.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar::steps {

uint64_t OwnRulesGeneration(const Sidecar& engine) {
  const RequestValidator& given = engine.Validator();
  if (typeid(given) != typeid(validator::Validator)) return 0;
  const auto& rules = static_cast<const validator::Validator&>(given).Rules();
  return rules != nullptr ? rules->Generation.Value() : 0;
}

void FindRolePlan(RequestContext& c) {
  RequestData& rd = c.rd;
  cache::QueryCache& cache = c.engine.Cache();
  if (!cache.Enabled() || !c.keep || c.parsed == nullptr || rd.queryDocSource != c.parsed->id ||
      rd.queryDoc.get() != c.parsed->document.get()) {
    return;
  }
  c.role_document = c.parsed->id;
  c.role_rules = OwnRulesGeneration(c.engine);
  const cache::RolePlan::Probe probe{c.role_document, rd.info->Generation.Value(), rd.accessRoleNames, c.role_rules};
  c.role_plan = cache.Find<cache::RolePlan>(cache::RolePlan::KeyOf(probe), probe);
}

void KeepRolePlan(RequestContext& c, std::shared_ptr<const cache::Validated> validated) {
  RequestData& rd = c.rd;
  cache::QueryCache& cache = c.engine.Cache();
  if (c.role_plan != nullptr || c.role_document == 0 || rd.queryDocSource == 0) return;
  auto made = std::make_shared<cache::RolePlan>();
  made->document = c.role_document;
  made->snapshot = rd.info->Generation.Value();
  made->roles.assign(rd.accessRoleNames.begin(), rd.accessRoleNames.end());
  made->rules = c.role_rules;
  // An outcome of the variables' values serves only those values.
  // (An outcome without a count is the request's own, never kept.)
  if (c.access != nullptr && !Borrowed(c.access) && !c.access->read_variables) made->access = c.access;
  const cache::Observed::Probe observed{rd.queryDocSource};
  made->observed = cache.Held<cache::Observed>(cache::Observed::KeyOf(observed), observed);
  made->validated = std::move(validated);
  // A plan heavier than the store admits leaves out its heaviest products,
  // which their steps then look up on their own: a plan is kept either
  // way, so that the requests of these roles do not make one each time.
  if (!cache.Admits(made->Weight())) made->access.reset();
  if (!cache.Admits(made->Weight())) made->validated.reset();
  if (!cache.Admits(made->Weight())) return;
  const cache::RolePlan::Probe probe{made->document, made->snapshot, made->roles, made->rules};
  cache.Insert(cache::RolePlan::KeyOf(probe), probe, std::shared_ptr<const cache::RolePlan>(std::move(made)));
}

}  // namespace quorb::sidecar::steps
