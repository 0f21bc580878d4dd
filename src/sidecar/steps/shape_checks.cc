#include "sidecar/steps/shape_checks.h"

#include <memory>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "libs/log/log.h"
#include "pkg/astnormalization/astnormalization.h"
#include "sidecar/engine.h"
#include "sidecar/steps/query_input.h"
#include "sidecar/steps/role_plan.h"
#include "sidecar/validator/validator.h"

namespace quorb::sidecar::steps {

namespace {

using gql::query::query_validator::NamedLiterals;

// The longest print whose checks are kept by its shape, as its measures
// and its query input are.
constexpr size_t kShapeChecksPrintBytes = 32 * 1024;

// The engine's validator when it is its own kind, else null (the plans
// of shapes are its own).
const validator::Validator* ShapeValidator(const Sidecar& engine) {
  static_assert(std::is_final_v<validator::Validator>);
  const RequestValidator& given = engine.Validator();
  return typeid(given) == typeid(validator::Validator) ? static_cast<const validator::Validator*>(&given)
                                                       : nullptr;
}

// The literals a stored text's plan moves into variables, named by their
// number among the variables it generates; a default of the schema is no
// value of the document.
const pkg::ast::Value* GeneratedValue(const void* context, size_t i) {
  const auto& generated = static_cast<const pkg::astnormalization::ExtractionPlan*>(context)->generated[i];
  return generated.of_schema ? nullptr : &generated.value;
}

NamedLiterals LiteralsOf(const cache::ParsedQuery& parsed) {
  return NamedLiterals{parsed.document.get(), parsed.plan->generated.size(), &GeneratedValue, &*parsed.plan};
}

}  // namespace

void FindShapeChecks(RequestContext& c) {
  RequestData& rd = c.rd;
  cache::QueryCache& cache = c.engine.Cache();
  const cache::ParsedQuery* parsed = c.parsed.get();
  // A document kept by its number has products of its own; the checks
  // keep no debug lines.
  if (!cache.Enabled() || rd.queryDocSource != 0 || parsed == nullptr ||
      rd.queryDoc.get() != parsed->document.get() || !parsed->printed ||
      parsed->printed->size() > kShapeChecksPrintBytes || libs::log::Enabled(libs::log::Level::kDebug)) {
    return;
  }
  const std::string_view shape = InputShape(c);
  if (shape.empty()) return;
  const uint64_t rules = OwnRulesGeneration(c.engine);
  const cache::ShapeChecks::Probe probe{shape, c.input_shape_key, parsed->schema, rd.info->Generation.Value(),
                                        rd.accessRoleNames, rules};
  const cache::Key key = cache::ShapeChecks::KeyOf(probe);
  c.shape_document = rd.queryDoc.get();
  c.shape_intact = true;
  const validator::Validator* own = ShapeValidator(c.engine);
  const std::shared_ptr<const gql::query::query_validator::ValidatorRules>* own_rules =
      own != nullptr && rules != 0 ? &own->Rules() : nullptr;
  if (own_rules != nullptr && (*own_rules == nullptr || (*own_rules)->Generation.Value() != rules))
    own_rules = nullptr;
  c.shape_checks = cache.Find<cache::ShapeChecks>(key, probe);
  if (c.shape_checks != nullptr) {
    // The naming rules' outcome with the request's own literals and its
    // variables as they come (the filter serves the plan only where it
    // changes neither the document nor the variables).
    if (c.shape_checks->plan != nullptr && own_rules != nullptr) {
      const libs::base::JsonValue* variables = c.request.Variables ? &*c.request.Variables : nullptr;
      auto outcome = validator::Validator::Check(*c.shape_checks->plan, variables, LiteralsOf(*parsed));
      if (outcome && *outcome) {
        c.validated_ahead = std::move(**outcome);
        c.validated_rules = *own_rules;
        c.validated_document = rd.queryDoc.get();
      }
    }
    return;
  }
  // Made from the second new text of the shape on: a shape sent once costs
  // what it would without a cache.
  if (!cache.SeenBefore(key)) return;
  auto made = std::make_shared<cache::ShapeChecks>();
  made->input_shape.assign(shape);
  made->schema = probe.schema;
  made->snapshot = probe.snapshot;
  made->roles.assign(rd.accessRoleNames.begin(), rd.accessRoleNames.end());
  made->rules = rules;
  if (own_rules != nullptr) {
    const NamedLiterals literals = LiteralsOf(*parsed);
    auto plan = own->PlanWith(**own_rules, *rd.info->Schema->Def, *rd.queryDoc, &literals);
    // A walk that fails by itself is the request's fault, told by the
    // naming rules' own step.
    if (!plan->Faults() && !plan->HasLines()) made->plan = std::move(plan);
  }
  c.shape_made = std::move(made);
  c.shape_key = key;
}

const cache::ShapeChecks* ShapeChecksServing(const RequestContext& c) {
  return c.shape_checks != nullptr && c.shape_intact && c.rd.queryDoc.get() == c.shape_document
             ? c.shape_checks.get()
             : nullptr;
}

bool ShapeValidated(const RequestContext& c) {
  return ShapeChecksServing(c) != nullptr && c.validated_ahead.has_value() &&
         c.validated_document == c.shape_document;
}

bool ShapeFiltersWhole(const RequestContext& c, const gql::access::access_ast::AccessDocument* rules) {
  const cache::ShapeChecks* checks = ShapeChecksServing(c);
  if (checks == nullptr || !checks->filtered_whole ||
      gql::access::access_filter::MayReadVariableValues(rules)) {
    return false;
  }
  // The warnings the filter's walk would write.
  for (const auto& missing : checks->missing_input_types)
    gql::access::access_filter::LogMissingInputType(missing);
  return true;
}

void NoteShapeFilter(RequestContext& c, const gql::access::access_ast::AccessDocument* rules,
                     const gql::access::access_filter::FilterResult& result) {
  if (c.shape_document == nullptr) return;
  bool whole = !result.Edited && result.Messages.empty() && !result.ReadVariables &&
               result.RemovedVariables.empty() && result.DroppedVariables.empty();
  for (const auto& [op, paths] : result.PrunedPaths) whole = whole && paths.empty();
  if (!whole) {
    // Nothing found or made for the document as parsed serves it now.
    c.shape_intact = false;
    if (c.shape_checks != nullptr) c.validated_ahead.reset();
    return;
  }
  if (c.shape_made != nullptr && !gql::access::access_filter::MayReadVariableValues(rules)) {
    c.shape_made->filtered_whole = true;
    c.shape_made->missing_input_types = result.MissingInputTypes;
  }
}

void KeepShapeChecks(RequestContext& c) {
  if (c.shape_made == nullptr) return;
  std::shared_ptr<cache::ShapeChecks> made = std::move(c.shape_made);
  cache::QueryCache& cache = c.engine.Cache();
  if (!c.shape_intact || c.rd.queryDoc.get() != c.shape_document ||
      libs::log::Enabled(libs::log::Level::kDebug) || !cache.Admits(made->Weight())) {
    return;
  }
  const cache::ShapeChecks::Probe probe{made->input_shape, c.input_shape_key, made->schema, made->snapshot,
                                        made->roles, made->rules};
  cache.Insert(c.shape_key, probe, std::shared_ptr<const cache::ShapeChecks>(std::move(made)));
}

}  // namespace quorb::sidecar::steps
