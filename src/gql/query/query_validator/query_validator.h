// Checks of operation documents against the naming rules of the settings
// and against a profile's required fields.
//
// `RequestValidator` holds the names and text values of an operation
// document against `ValidatorRules`: the operation's name, the aliases of
// fields and the text values of arguments whose schema type is the scalar
// String (list and non-null wrappers removed). Each is searched, unanchored,
// with a regular expression in RE2 syntax: a pattern that must cover the
// whole value carries its own anchors. The first value that does not comply
// ends the walk and comes back as one GraphQL error,
//   <subject> '<value>' does not comply with rule '<pattern>'
// where the subject is "operation name", "alias name" or "argument name";
// alias and argument errors carry the field's name (never the alias) as a
// one-item path.
//
// Every operation and fragment definition of the document is walked, in
// document order: an operation's name first, then each field before its
// arguments and its sub-selections. Arguments of directives are checked
// under the name of the field entered last.
//
// What there is to check of an argument: a string literal's content as
// written (block strings included); a variable's value when the request's
// variables hold text under that name; each item of a list, literal or
// variable, in order. An argument the schema does not define, a null, a
// missing variable and a variable holding something other than text or a
// list give nothing to check: they never fail the request.
//
// Rules are compiled once, when settings arrive (`NewValidatorRules`), and
// then shared read-only by every request; compiled expressions are searched
// in time linear in the value.
//
// The walk follows the selections with the lean selection walk
// (astvisitor/selection_walk.h) and an index of the schema's fields of its
// own; a document that walk does not take on, and every document while
// debug logging is on, is walked with the walker, with the same outcome.
//
// Ownership and threads: a validator is reusable, serves one call at a time
// and keeps its scratch storage between calls, so a call that finds nothing
// allocates nothing after warm-up; the documents, variables and rules are
// only read. `ValidateRequest` takes a validator from a process-wide pool.
#ifndef QUORB_GQL_QUERY_QUERY_VALIDATOR_QUERY_VALIDATOR_H_
#define QUORB_GQL_QUERY_QUERY_VALIDATOR_QUERY_VALIDATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "gql/gqltypes/gql_error.h"
#include "gql/query/query_validator/ascii_pattern.h"
#include "libs/base/generation.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace re2 {
class RE2;
}

namespace quorb::gql::query::query_validator {

// One pattern of the settings with its compiled expression.
struct Rule {
  std::string RegexTmpl;                  // the pattern text, as configured
  std::shared_ptr<const re2::RE2> Regex;  // compiled once, shared
  // The same pattern as a table over ASCII bytes, when it has the plain
  // form that takes (ascii_pattern.h); compiled with Regex, shared.
  std::shared_ptr<const AsciiPattern> Ascii = nullptr;

  // Whether the expression is found anywhere in `value`: the table
  // answers where it can, RE2 otherwise.
  bool Matches(std::string_view value) const {
    if (Ascii != nullptr) {
      const AsciiPattern::Answer answer = Ascii->Search(value);
      if (answer != AsciiPattern::Answer::kNotAscii) return answer == AsciiPattern::Answer::kFound;
    }
    return MatchesWithRegex(value);
  }
  // The same with RE2 alone.
  bool MatchesWithRegex(std::string_view value) const;
};

// Compiles a pattern (RE2 syntax). A pattern that does not compile gives
// "invalid pattern '<pattern>': <reason>".
Expected<Rule> NewRule(std::string pattern);

// Field name -> argument name -> rule.
using ArgumentsValidationRules = std::map<std::string, std::map<std::string, Rule, std::less<>>, std::less<>>;
// Scalar type name -> rule for every argument of that type.
using ScalarsValidationRules = std::map<std::string, Rule, std::less<>>;

struct ValidatorRules {
  std::optional<Rule> OperationName;
  std::optional<Rule> DirectiveName;  // carried; no name is checked against it
  std::optional<Rule> AliasName;
  ArgumentsValidationRules ArgumentsRules;    // looked up first
  ScalarsValidationRules ScalarTypesRules;    // then by the argument's scalar type
  // Names this set of rules among all sets made in the process: outcomes
  // worked out under it are kept under it.
  libs::base::Generation Generation;
};

// The scalar types whose argument values are checked.
inline constexpr std::string_view kSupportedScalarTypes[] = {"String"};

// The rules of the settings' validation section: a non-empty operation-name,
// directive-name or alias-name pattern becomes that rule, a non-empty
// arguments "string" pattern the rule of the scalar type "String". No
// section gives null (validation off). The first pattern that does not
// compile fails the whole set.
Expected<std::shared_ptr<const ValidatorRules>> NewValidatorRules(
    const std::optional<config_service::ValidationConfig>& section);

// What a violation names.
enum class ValidationSubject : int32_t {
  kDirectiveName = 0,
  kOperationName = 1,
  kAliasName = 2,
  kArgumentName = 3,
};
// "directive name", "operation name", "alias name", "argument name".
std::string_view SubjectText(ValidationSubject subject);

// Values of an operation that documents of one shape hold differently
// (the literals of field arguments that a stored text's plan moves into
// variables), named by number. A plan made with them leaves the checks of
// those values to each run, which reads its own document's values of the
// same numbers: one plan serves every document of the shape.
struct NamedLiterals {
  const pkg::ast::Document* document = nullptr;
  size_t count = 0;
  // The value of number `i` (< count) in `document`; null where the
  // document holds none of that number.
  const pkg::ast::Value* (*at)(const void* context, size_t i) = nullptr;
  const void* context = nullptr;

  const pkg::ast::Value* At(size_t i) const { return i < count ? at(context, i) : nullptr; }
};

// What a walk of one document under one set of rules leaves to the
// variables' values. The checks the document's literals decide are worked
// out when the plan is made; what is kept is, in walk order, each check of
// a variable's value (which variable, against which rule, under which
// field) up to the first literal that does not comply or the walk's own
// failure, and, when debug lines were written while it was made, the lines
// of the walk in their places. Running the plan against a request's
// variables gives exactly what `RequestValidator::Validate` gives for them:
// the same first violation (or failure) and the same debug lines.
//
// A plan is immutable once made and may be run by any number of threads at
// once; it keeps its own copies of the names and rules it checks with.
class CheckPlan {
 public:
  // The first violation the walk finds with `variables` (as
  // `RequestValidator::Validate` takes them), with the plan's reason in its
  // extensions; null when everything complies; the walk's failure as its
  // error. Writes the walk's debug lines when the plan holds them and they
  // are written.
  Expected<gqltypes::ConstErrorRef> Run(const libs::base::JsonValue* variables) const;
  // The same for a plan made with named literals (RequestValidator::Plan),
  // run with the request's own `literals` (as many as the plan was made
  // with): each check of a literal reads the request's value of its number.
  // Nothing where `literals` does not fit the plan (a number it has no
  // value of).
  std::optional<Expected<gqltypes::ConstErrorRef>> Run(const libs::base::JsonValue* variables,
                                                       const NamedLiterals& literals) const;

  // The number of named literals the plan was made with; 0 for a plan made
  // without them.
  size_t Literals() const { return literals_; }
  // Whether the plan ends with the walk's own failure.
  bool Faults() const { return !steps_.empty() && steps_.back().kind == StepKind::kFault; }

  // Whether the plan holds the walk's debug lines (it was made while they
  // were written).
  bool HasLines() const { return lines_; }
  // The checks of variables' values the plan holds.
  size_t VariableChecks() const;
  // Heap bytes the plan holds, roughly.
  size_t Bytes() const;

 private:
  friend class RequestValidator;
  enum class StepKind : uint8_t {
    kVariable,       // a variable's value against rules_[rule], errors naming `field`
    kViolation,      // the literal violation (violation_): the walk's last check
    kFault,          // the walk's own failure (fault_): the end of the walk
    kLiteral,        // a named literal's value (number `literal`) against rules_[rule], errors naming `field`
    kMessage,        // a debug line with `text` as its message
    kOperationLine,  // the line after an operation name's check (`text`: the name)
    kAliasLine,      // the line after an alias's check (`text`: the field's name)
    kArgumentLine,   // the line after an argument's check (`text`: field:argument, `type`)
  };
  struct Step {
    StepKind kind;
    bool found = false;   // kArgumentLine: a rule applies
    bool global = false;  // kArgumentLine: the rule of the argument's scalar type
    uint32_t rule = 0;    // kVariable, kLiteral
    uint32_t literal = 0;  // kLiteral
    std::string text;     // kVariable: the variable's name
    std::string field;    // kVariable: the field errors name
    std::string type;     // kArgumentLine
  };

  // Writes the debug line `step` stands for.
  static void Write(const Step& step, bool result);
  // Run, with the named literals when the plan has them.
  Expected<gqltypes::ConstErrorRef> RunWith(const libs::base::JsonValue* variables,
                                            const NamedLiterals* literals) const;
  static bool EndsCheck(StepKind kind) {
    return kind == StepKind::kOperationLine || kind == StepKind::kAliasLine || kind == StepKind::kArgumentLine;
  }

  std::vector<Step> steps_;
  std::vector<Rule> rules_;  // those the variables are checked against
  gqltypes::ConstErrorRef violation_;
  std::string fault_;
  std::string reason_;
  size_t literals_ = 0;  // named literals the plan was made with
  bool lines_ = false;
};

// A reader of the fields of a validation's walk (RequestValidator::
// ValidateAlong): a second check that takes what the lean selection walk
// meets, so that the two need one walk.
class FieldsAlong {
 public:
  // Each field of the walk, in the walk's order, with the type that
  // declares it and its field definition (-1 for "__typename"), as
  // pkg::astvisitor::WalkSelections gives them to its visitor.
  virtual void Field(int32_t field, pkg::ast::Node declaring, int32_t field_definition) = 0;

  // Whether the reader takes only the fields whose definition carries a
  // directive: the walk then passes the others over without a call.
  bool DirectedOnly() const { return directed_only_; }

 protected:
  explicit FieldsAlong(bool directed_only = false) : directed_only_(directed_only) {}
  ~FieldsAlong() = default;

 private:
  bool directed_only_;
};

class RequestValidator final : public pkg::astvisitor::EnterOperationDefinitionVisitor,
                               public pkg::astvisitor::EnterFieldVisitor,
                               public pkg::astvisitor::EnterArgumentVisitor {
 public:
  RequestValidator();
  RequestValidator(const RequestValidator&) = delete;
  RequestValidator& operator=(const RequestValidator&) = delete;

  // The first violation of `operation` (walked against the schema's
  // `definition`) against `rules`, or null when everything complies.
  // `variables` is the request's variables object (null or another kind:
  // none). Fails with the walk report's text when the walk itself records
  // an error (a field or type the schema does not know, nesting too deep).
  // `read`, when given, receives the name of each variable whose value the
  // walk looked for (as the operation spells it, viewing its text; names
  // may repeat): the outcome depends on the variables through these
  // lookups alone.
  Expected<gqltypes::ErrorRef> Validate(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                                        const libs::base::JsonValue* variables, const ValidatorRules& rules,
                                        std::vector<std::string_view>* read = nullptr);
  // Validate, with `along` meeting every field of the same walk, to its
  // end, whatever the validation finds on the way. Nothing, and nothing
  // validated, where Validate would not take the lean walk through (it
  // falls back to the walker, or writes debug lines): `along` may then have
  // met some of the fields, and the caller validates and reads the fields
  // otherwise.
  std::optional<gqltypes::ErrorRef> ValidateAlong(const pkg::ast::Document& definition,
                                                  const pkg::ast::Document& operation,
                                                  const libs::base::JsonValue* variables, const ValidatorRules& rules,
                                                  FieldsAlong& along);
  // The plan of the walk of `operation` against `rules` for any variables
  // (see CheckPlan); `reason`, when not empty, is the reason each violation
  // it gives carries in its extensions. Made with the walk `Validate` takes
  // now: with debug lines written, the plan holds them.
  // With `literals` (values of `operation`), the checks of those values
  // are left to each run (CheckPlan::Run with a document's own literals),
  // and the walk goes on past them.
  std::shared_ptr<const CheckPlan> Plan(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                                        const ValidatorRules& rules, std::string_view reason = {},
                                        const NamedLiterals* literals = nullptr);
  // The same with the walker only (tests compare the two).
  std::shared_ptr<const CheckPlan> PlanWithWalker(const pkg::ast::Document& definition,
                                                  const pkg::ast::Document& operation, const ValidatorRules& rules,
                                                  std::string_view reason = {});
  // The same with the walker only (tests compare the two).
  Expected<gqltypes::ErrorRef> ValidateWithWalker(const pkg::ast::Document& definition,
                                                  const pkg::ast::Document& operation,
                                                  const libs::base::JsonValue* variables, const ValidatorRules& rules,
                                                  std::vector<std::string_view>* read = nullptr);

  void EnterOperationDefinition(int ref) override;
  void EnterField(int ref) override;
  void EnterArgument(int ref) override;

 private:
  struct LeanVisit;
  struct AlongVisit;

  void Begin(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
             const libs::base::JsonValue* variables, const ValidatorRules& rules, std::vector<std::string_view>* read);
  void End();
  // The lean walk's outcome, with `along` (if any) reading every field;
  // none where the walk falls back to the walker.
  std::optional<gqltypes::ErrorRef> WalkLean(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                                             const libs::base::JsonValue* variables, const ValidatorRules& rules,
                                             std::vector<std::string_view>* read, FieldsAlong* along);
  // The checks of an operation's name, of a field's alias (the field is
  // then the one argument errors name), and of an argument whose input
  // value definition in the schema is `definition_ref` (-1: none).
  void CheckOperationName(int32_t ref);
  void CheckAlias(int32_t ref);
  void CheckArgument(int32_t ref, int32_t definition_ref);
  // Checks each text the value holds against the rule; false once a
  // violation is recorded.
  bool CheckValue(const pkg::ast::Value& value, const Rule& rule);
  bool CheckJson(const libs::base::JsonValue& value, const Rule& rule);
  // Records the violation and stops the walk.
  void SetError(ValidationSubject subject, std::string_view value, const Rule& rule, std::string_view path_name);
  // Whether the walk's debug lines are written or planned.
  bool Lines() const;
  // Writes the debug line `step` stands for (with `result`), or adds it to
  // the plan being made.
  void Line(CheckPlan::Step step, bool result);
  // Walks for `plan_`: the lean walk, or the walker when `walker`.
  void PlanWalk(const pkg::ast::Document& definition, const pkg::ast::Document& operation,
                const ValidatorRules& rules, bool walker);

  pkg::astvisitor::Walker walker_;
  pkg::operationreport::Report report_;
  const pkg::ast::Document* operation_ = nullptr;
  const pkg::ast::Document* definition_ = nullptr;
  const ValidatorRules* rules_ = nullptr;
  const libs::base::JsonValue* variables_ = nullptr;
  const NamedLiterals* literals_ = nullptr;  // the plan being made leaves their checks to its runs
  std::vector<std::string_view>* read_ = nullptr;
  CheckPlan* plan_ = nullptr;  // the plan being made: variables are planned, not read
  gqltypes::ErrorRef error_;
  std::string_view currentFieldName_;
  std::vector<int32_t> valueStack_;                   // list values being checked
  std::vector<const libs::base::JsonValue*> jsonStack_;
  pkg::astvisitor::DefinitionFields fields_;
  std::vector<pkg::astvisitor::SelectionFrame> stack_;
};

// A new validator (one serves one call at a time; it may be reused).
std::unique_ptr<RequestValidator> NewRequestValidator();

// `RequestValidator::Validate` with a validator from a process-wide pool;
// any thread may call it.
Expected<gqltypes::ErrorRef> ValidateRequest(const pkg::ast::Document& definition,
                                             const pkg::ast::Document& operation,
                                             const libs::base::JsonValue* variables, const ValidatorRules& rules,
                                             std::vector<std::string_view>* read = nullptr);

// `RequestValidator::ValidateAlong` with a validator from the same pool.
std::optional<gqltypes::ErrorRef> ValidateRequestAlong(const pkg::ast::Document& definition,
                                                       const pkg::ast::Document& operation,
                                                       const libs::base::JsonValue* variables,
                                                       const ValidatorRules& rules, FieldsAlong& along);

// `RequestValidator::Plan` with a validator from the same pool.
std::shared_ptr<const CheckPlan> PlanRequest(const pkg::ast::Document& definition,
                                             const pkg::ast::Document& operation, const ValidatorRules& rules,
                                             std::string_view reason = {}, const NamedLiterals* literals = nullptr);

}  // namespace quorb::gql::query::query_validator

#endif  // QUORB_GQL_QUERY_QUERY_VALIDATOR_QUERY_VALIDATOR_H_
