#include "sidecar/steps/validation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/steps/role_plan.h"
#include "sidecar/steps/shape_checks.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar::steps {

using gql::query::query_validator::ValidatorRules;

namespace {

// The engine's validator when it is its own kind, else null.
const validator::Validator* OwnValidator(const Sidecar& engine) {
  // The kind is final: comparing types is all a cast needs to do.
  static_assert(std::is_final_v<validator::Validator>);
  const RequestValidator& given = engine.Validator();
  return typeid(given) == typeid(validator::Validator) ? static_cast<const validator::Validator*>(&given) : nullptr;
}

// Whether the step validates the record's document with a walk of its own
// (no plan kept for the document).
bool WalksItself(const cache::QueryCache& cache, const RequestData& rd,
                 const std::shared_ptr<const ValidatorRules>& rules) {
  return rules == nullptr || !cache.Enabled() || rd.queryDocSource == 0;
}

}  // namespace

bool ValidateAhead(RequestContext& c, gql::query::query_validator::FieldsAlong& along) {
  c.validated_ahead.reset();
  c.validated_rules.reset();
  const validator::Validator* own = OwnValidator(c.engine);
  if (own == nullptr) return false;
  const std::shared_ptr<const ValidatorRules>& rules = own->Rules();
  if (rules == nullptr || !WalksItself(c.engine.Cache(), c.rd, rules)) return false;
  const libs::base::JsonValue* variables = c.request.Variables ? &*c.request.Variables : nullptr;
  std::optional<gql::gqltypes::ConstErrorRef> outcome =
      own->ValidateAlong(rules, *c.rd.info->Schema->Def, *c.rd.queryDoc, variables, along);
  if (!outcome) return false;
  c.validated_ahead = std::move(outcome);
  c.validated_rules = rules;
  c.validated_document = c.rd.queryDoc.get();
  return true;
}

Next Validation(RequestContext& c) {
  RequestData& rd = c.rd;
  const gql::gqltypes::Request& request = c.request;
  cache::QueryCache& cache = c.engine.Cache();
  const libs::base::JsonValue* variables = request.Variables ? &*request.Variables : nullptr;
  // Outcomes are kept for the engine's own validator, under the rules it
  // validated with.
  const RequestValidator& given = c.engine.Validator();
  const validator::Validator* own = OwnValidator(c.engine);
  gql::gqltypes::ConstErrorRef err;
  std::shared_ptr<const cache::Validated> made;  // for the role plan
  if (own == nullptr) {
    // A walk that fails by itself throws: a fault of the request.
    err = given.Validate(*rd.info->Schema->Def, *rd.queryDoc, variables);
  } else {
    // Borrowed, not copied (a count every thread would write): nothing
    // below reads the validator's rules again.
    const std::shared_ptr<const ValidatorRules>& rules = own->Rules();
    if (WalksItself(cache, rd, rules)) {
      // Worked out in the observer's walk, when that walk took this one.
      if (c.validated_ahead && c.validated_rules == rules && c.validated_document == rd.queryDoc.get()) {
        err = std::move(*c.validated_ahead);
      } else {
        err = own->ValidateWith(rules, *rd.info->Schema->Def, *rd.queryDoc, variables);
      }
    } else {
      // The walk's plan for the document serves every request of it: each
      // runs the plan's checks of variables with its own values.
      const cache::Validated::Probe probe{rd.queryDocSource, rules->Generation.Value()};
      const cache::Validated* kept = nullptr;
      if (c.role_plan != nullptr && c.role_plan->validated != nullptr && c.role_plan->validated->Matches(probe)) {
        cache.CountHits({cache::Kind::kValidated});
        kept = c.role_plan->validated.get();
      } else {
        made = cache::FindOrMake<cache::Validated>(cache, probe, [&] {
          auto fresh = std::make_shared<cache::Validated>();
          fresh->document = probe.document;
          fresh->rules = probe.rules;
          fresh->plan = own->PlanWith(*rules, *rd.info->Schema->Def, *rd.queryDoc);
          return std::shared_ptr<const cache::Validated>(std::move(fresh));
        });
        kept = made.get();
      }
      err = validator::Validator::Check(*kept->plan, variables);
    }
  }
  c.validated_ahead.reset();
  c.validated_rules.reset();
  KeepRolePlan(c, std::move(made));
  KeepShapeChecks(c);
  if (err) {
    libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Str("error", err->Text()).Msg("processRequest:validate");
    rd.RecordGQLError(std::move(err));
  }
  rd.Step("validation");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
