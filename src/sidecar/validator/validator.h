// The request validator: naming rules of the settings' validation section,
// applied to each parsed request.
//
// `Update` turns the section into a rule set (operation names, aliases, the
// values of String arguments; a directive-name pattern is carried but no
// directive is checked against it) and publishes it whole; `Validate` reads
// the set once per request, so a running validation keeps the set it
// started with and readers never wait for an update. A pattern that RE2
// cannot compile is left out of the set and logged: the request path goes on
// with the other rules.
//
// Thread safety: `Update` (the settings path) and `Validate` (the host's
// request threads) may run at the same time on any threads.
#ifndef QUORB_SIDECAR_VALIDATOR_VALIDATOR_H_
#define QUORB_SIDECAR_VALIDATOR_VALIDATOR_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "gql/gqltypes/gql_error.h"
#include "gql/query/query_validator/query_validator.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"
#include "libs/syncg/snapshot.h"
#include "pkg/ast/document.h"
#include "sidecar/contracts/collaborators.h"

namespace quorb::sidecar::validator {

using gql::query::query_validator::ValidatorRules;

// Thrown by `Validate` when the walk fails.
class ValidationFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reason a violation carries in its extensions.
inline constexpr std::string_view kRequestValidationError = "REQUEST_VALIDATION_ERROR";

class Validator final : public contracts::RequestValidator {
 public:
  Validator() = default;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Rebuilds the rules from `section`; null turns validation off. Non-empty
  // "operationName", "directiveName" and "aliasName" patterns become those
  // rules, a non-empty "arguments"."string" the rule of the scalar type
  // "String". A pattern that does not compile is logged at error level
  // ("validation rule dropped", with "rule" and "error") and left out.
  void Update(const config_service::ValidationConfig* section) override;

  // The first violation of `operation` (walked against the schema's
  // `definition`, with the request's `variables` object or null), with the
  // reason "REQUEST_VALIDATION_ERROR" in its extensions; null when
  // validation is off or everything complies. A walk that fails by itself
  // (a field or type the schema does not know, nesting too deep) throws
  // ValidationFault with the walk report's text: a fault of the request,
  // for the engine's fault handling.
  gql::gqltypes::ConstErrorRef Validate(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                                        const libs::base::JsonValue* variables) const override;
  // The same with `rules` (as `Rules` gave them; null: validation off), so
  // that a caller knows which rules an outcome was found with; `read`, when
  // given, receives the names of the variables whose values the walk looked
  // for (see RequestValidator::Validate).
  gql::gqltypes::ConstErrorRef ValidateWith(const std::shared_ptr<const ValidatorRules>& rules,
                                            const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                                            const libs::base::JsonValue* variables,
                                            std::vector<std::string_view>* read = nullptr) const;

  // ValidateWith without `read`, with `along` meeting every field of the
  // same walk (RequestValidator::ValidateAlong); nothing, and nothing
  // validated, where that walk cannot serve both: the caller then validates
  // with ValidateWith and reads the fields otherwise.
  std::optional<gql::gqltypes::ConstErrorRef> ValidateAlong(const std::shared_ptr<const ValidatorRules>& rules,
                                                            const pkg::ast::Document& definition,
                                                            const pkg::ast::Document& operation,
                                                            const libs::base::JsonValue* variables,
                                                            gql::query::query_validator::FieldsAlong& along) const;

  // The plan of the walk of `operation` under `rules` (non-null, as `Rules`
  // gave them) for any variables: `Check` with a request's variables gives
  // what ValidateWith gives for them.
  // With `literals`, the plan serves every document of the operation's
  // shape: each leaves the checks of its named literals to `Check`.
  std::shared_ptr<const gql::query::query_validator::CheckPlan> PlanWith(
      const ValidatorRules& rules, const pkg::ast::Document& definition, const pkg::ast::Document& operation,
      const gql::query::query_validator::NamedLiterals* literals = nullptr) const;
  // `plan` run with the request's `variables` object (or null): the first
  // violation, or null; throws ValidationFault as Validate does.
  static gql::gqltypes::ConstErrorRef Check(const gql::query::query_validator::CheckPlan& plan,
                                            const libs::base::JsonValue* variables);
  // `plan`, made with named literals, run with the request's own
  // `literals`: what ValidateWith gives for its document and `variables`,
  // or the walk's failure's text as the error; nothing where `literals` do
  // not fit the plan.
  static std::optional<Expected<gql::gqltypes::ConstErrorRef>> Check(
      const gql::query::query_validator::CheckPlan& plan, const libs::base::JsonValue* variables,
      const gql::query::query_validator::NamedLiterals& literals);

  // The rules in force; null when validation is off. Borrowed: valid on the
  // calling thread until its next read of this validator's rules.
  const std::shared_ptr<const ValidatorRules>& Rules() const { return rules_.Read(); }

 private:
  libs::syncg::Snapshot<ValidatorRules> rules_;
};

}  // namespace quorb::sidecar::validator

#endif  // QUORB_SIDECAR_VALIDATOR_VALIDATOR_H_
