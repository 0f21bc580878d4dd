/*
 * Turns the validation section into a rule set, swaps it in as one snapshot, and checks parsed
 * requests against it. Update fills a fresh set and publishes it last; Validate reads the current
 * set and hands it to ValidateWith, while ValidateAlong and PlanWith take the set from their
 * caller. A failed walk is kept apart from a violation: ValidateWith and the Check without
 * literals throw ValidationFault for it.
 */
#include "sidecar/validator/validator.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/log/log.h"

namespace quorb::sidecar::validator {
namespace {

namespace log = libs::log;
namespace qv = gql::query::query_validator;

// The compiled rule of `pattern`, or nothing (logged) when it does not
// compile.
std::optional<qv::Rule> Compile(std::string_view name, const std::string& pattern) {
  auto rule = qv::NewRule(pattern);
  if (rule) return std::move(*rule);
  log::Error().Str("rule", name).Str("error", rule.error().Text()).Msg("validation rule dropped");
  return std::nullopt;
}

}  // namespace

void Validator::Update(const config_service::ValidationConfig* section) {
  if (!section) {
    rules_.Publish(nullptr);
    return;
  }
  // A section that is present publishes a non-null set even when no pattern ends up in it, so
  // ValidateRequest is still called and can still fail; only a null section skips it.
  auto rules = std::make_shared<ValidatorRules>();
  // An empty pattern leaves the member unset, and so does one that fails to compile: readers of
  // the set cannot tell the two apart.
  if (!section->OperationName.empty()) rules->OperationName = Compile("operationName", section->OperationName);
  if (!section->DirectiveName.empty()) rules->DirectiveName = Compile("directiveName", section->DirectiveName);
  if (!section->AliasName.empty()) rules->AliasName = Compile("aliasName", section->AliasName);
  if (section->Arguments && !section->Arguments->String.empty()) {
    if (auto rule = Compile("arguments.string", section->Arguments->String)) {
      rules->ScalarTypesRules.emplace("String", std::move(*rule));
    }
  }
  // Publishing comes last because readers may hold the set from here on; it must not be changed
  // afterwards.
  rules_.Publish(std::move(rules));
}

gql::gqltypes::ConstErrorRef Validator::Validate(const pkg::ast::Document& definition,
                                                 const pkg::ast::Document& operation,
                                                 const libs::base::JsonValue* variables) const {
  return ValidateWith(rules_.Read(), definition, operation, variables);
}

gql::gqltypes::ConstErrorRef Validator::ValidateWith(const std::shared_ptr<const ValidatorRules>& rules,
                                                     const pkg::ast::Document& definition,
                                                     const pkg::ast::Document& operation,
                                                     const libs::base::JsonValue* variables,
                                                     std::vector<std::string_view>* read) const {
  if (!rules) return nullptr;
  auto violation = qv::ValidateRequest(definition, operation, variables, *rules, read);
  if (!violation) throw ValidationFault(violation.error().Text());
  // An inner null means everything complies. The reason has to be set here, before the error is
  // returned as a reference to const.
  if (*violation) (*violation)->SetReason(kRequestValidationError);
  return std::move(*violation);
}

std::optional<gql::gqltypes::ConstErrorRef> Validator::ValidateAlong(
    const std::shared_ptr<const ValidatorRules>& rules, const pkg::ast::Document& definition,
    const pkg::ast::Document& operation, const libs::base::JsonValue* variables,
    qv::FieldsAlong& along) const {
  if (!rules) return std::nullopt;
  std::optional<gql::gqltypes::ErrorRef> violation = qv::ValidateRequestAlong(definition, operation, variables, *rules, along);
  // An empty result tells the caller to validate again by ValidateWith; it differs from a present
  // null, which means no violation.
  if (!violation) return std::nullopt;
  if (*violation) (*violation)->SetReason(kRequestValidationError);
  return gql::gqltypes::ConstErrorRef(std::move(*violation));
}

std::shared_ptr<const qv::CheckPlan> Validator::PlanWith(const ValidatorRules& rules,
                                                         const pkg::ast::Document& definition,
                                                         const pkg::ast::Document& operation,
                                                         const qv::NamedLiterals* literals) const {
  // The reason goes into the plan here, since neither Check adds one to the violation it returns.
  return qv::PlanRequest(definition, operation, rules, kRequestValidationError, literals);
}

std::optional<Expected<gql::gqltypes::ConstErrorRef>> Validator::Check(const qv::CheckPlan& plan,
                                                                       const libs::base::JsonValue* variables,
                                                                       const qv::NamedLiterals& literals) {
  return plan.Run(variables, literals);
}

gql::gqltypes::ConstErrorRef Validator::Check(const qv::CheckPlan& plan, const libs::base::JsonValue* variables) {
  auto violation = plan.Run(variables);
  if (!violation) throw ValidationFault(violation.error().Text());
  return std::move(*violation);
}

}  // namespace quorb::sidecar::validator
