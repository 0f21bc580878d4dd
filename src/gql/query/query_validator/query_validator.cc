#include "gql/query/query_validator/query_validator.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/gqltext/gqltext.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_validator {

namespace ast = pkg::ast;
using libs::base::JsonValue;

// The search PartialMatch makes when asked for no submatch, without its
// argument handling (a table of pieces set up for every call).
bool Rule::MatchesWithRegex(std::string_view value) const {
  return Regex != nullptr &&
         Regex->Match(re2::StringPiece(value.data(), value.size()), 0, value.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

Expected<Rule> NewRule(std::string pattern) {
  re2::RE2::Options options;
  // A bad pattern comes back as an error value; nothing goes to the host's
  // standard error.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return tl::unexpected(libs::pkgerrors::New(fmt::format("invalid pattern '{}': {}", pattern, re->error())));
  }
  std::shared_ptr<const AsciiPattern> ascii;
  if (std::optional<AsciiPattern> table = AsciiPattern::Compile(pattern)) {
    ascii = std::make_shared<const AsciiPattern>(std::move(*table));
  }
  return Rule{std::move(pattern), std::move(re), std::move(ascii)};
}

Expected<std::shared_ptr<const ValidatorRules>> NewValidatorRules(
    const std::optional<config_service::ValidationConfig>& section) {
  if (!section) return std::shared_ptr<const ValidatorRules>();
  auto rules = std::make_shared<ValidatorRules>();
  const auto set = [](const std::string& pattern, std::optional<Rule>& out) -> Error {
    if (pattern.empty()) return Error();
    auto rule = NewRule(pattern);
    if (!rule) return rule.error();
    out = std::move(*rule);
    return Error();
  };
  if (Error err = set(section->OperationName, rules->OperationName)) return tl::unexpected(err);
  if (Error err = set(section->DirectiveName, rules->DirectiveName)) return tl::unexpected(err);
  if (Error err = set(section->AliasName, rules->AliasName)) return tl::unexpected(err);
  if (section->Arguments && !section->Arguments->String.empty()) {
    auto rule = NewRule(section->Arguments->String);
    if (!rule) return tl::unexpected(rule.error());
    rules->ScalarTypesRules.emplace("String", std::move(*rule));
  }
  return std::shared_ptr<const ValidatorRules>(std::move(rules));
}

std::string_view SubjectText(ValidationSubject subject) {
  switch (subject) {
    case ValidationSubject::kDirectiveName:
      return "directive name";
    case ValidationSubject::kOperationName:
      return "operation name";
    case ValidationSubject::kAliasName:
      return "alias name";
    case ValidationSubject::kArgumentName:
      return "argument name";
  }
  return "";
}

namespace {

bool IsSupportedScalar(std::string_view type_name) {
  for (std::string_view name : kSupportedScalarTypes) {
    if (name == type_name) return true;
  }
  return false;
}

// The first text `value` holds (itself, or the items of its lists in
// order) that `rule` refuses; null when none. `stack` is scratch.
const JsonValue* FirstRefused(const JsonValue& value, const Rule& rule, std::vector<const JsonValue*>& stack) {
  if (value.IsString()) return rule.Matches(value.AsString()) ? nullptr : &value;
  if (!value.IsArray()) return nullptr;
  stack.clear();
  stack.push_back(&value);
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    if (v->IsString()) {
      if (!rule.Matches(v->AsString())) return v;
    } else if (v->IsArray()) {
      const auto& items = v->AsArray();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    }
  }
  return nullptr;
}

gqltypes::ErrorRef Violation(ValidationSubject subject, std::string_view value, const Rule& rule,
                             std::string_view path_name) {
  std::string message = fmt::format("{} '{}' does not comply with rule '{}'", SubjectText(subject), value, rule.RegexTmpl);
  gqltypes::Path path;
  if (subject != ValidationSubject::kOperationName) path = gqltypes::Path({gqltypes::PathItem(std::string(path_name))});
  return gqltypes::NewError(std::move(message), std::move(path));
}

}  // namespace

RequestValidator::RequestValidator() : walker_(48) {
  walker_.RegisterEnterArgumentVisitor(this);
  walker_.RegisterEnterFieldVisitor(this);
  walker_.RegisterEnterOperationVisitor(this);
}

std::unique_ptr<RequestValidator> NewRequestValidator() { return std::make_unique<RequestValidator>(); }

// The validator as a visitor of the lean selection walk: each node's
// arguments and directives in the order the walker meets them.
struct RequestValidator::LeanVisit {
  RequestValidator& v;
  const ast::Document& doc;
  const ast::Document& schema;

  bool Directives(bool present, const ast::DirectiveList& list) {
    if (!present) return true;
    for (const int32_t directive : doc.Refs.View(list.Refs)) {
      const ast::Directive& d = doc.Directives[directive];
      if (!d.HasArguments) continue;
      const std::string_view name = doc.DirectiveNameBytes(directive);
      for (const int32_t arg : doc.Refs.View(doc.DirectiveArgumentRefs(d))) {
        v.CheckArgument(arg, schema.DirectiveArgumentInputValueDefinition(name, doc.ArgumentNameBytes(arg)));
        if (v.error_) return false;
      }
    }
    return true;
  }
  bool EnterOperation(int32_t ref) {
    v.CheckOperationName(ref);
    if (v.error_) return false;
    const ast::OperationDefinition& op = doc.OperationDefinitions[ref];
    if (op.HasVariableDefinitions) {
      for (const int32_t def : doc.Refs.View(op.VariableDefinitions.Refs)) {
        const ast::VariableDefinition& variable = doc.VariableDefinitions[def];
        if (!Directives(variable.HasDirectives, ast::DirectiveList{doc.VariableDefinitionDirectiveRefs(variable)})) return false;
      }
    }
    return Directives(op.HasDirectives, op.Directives);
  }
  bool EnterField(int32_t ref, ast::Node, int32_t field_definition) {
    const ast::Field& field = doc.Fields[ref];
    if (field.Alias.IsDefined) {
      v.CheckAlias(ref);
      if (v.error_) return false;
    } else {
      // No alias to check (CheckAlias's early way out, without the call):
      // the field only names the argument errors below it.
      v.currentFieldName_ = doc.Input.ByteSlice(field.Name);
    }
    for (const int32_t arg : doc.Refs.View(doc.FieldArgumentRefs(field))) {
      // The first argument definition of that name on the field's
      // definition; none for "__typename".
      int32_t definition_ref = -1;
      if (field_definition >= 0) {
        const std::string_view name = doc.ArgumentNameBytes(arg);
        for (const int32_t candidate :
             schema.Refs.View(schema.FieldDefinitions[field_definition].ArgumentsDefinition.Refs)) {
          if (pkg::gqltext::SameName(schema.Input.ByteSlice(schema.InputValueDefinitions[candidate].Name), name)) {
            definition_ref = candidate;
            break;
          }
        }
      }
      v.CheckArgument(arg, definition_ref);
      if (v.error_) return false;
    }
    // Most fields carry no directive: their side table is not read.
    return !field.HasDirectives || Directives(true, ast::DirectiveList{doc.FieldDirectiveRefs(field)});
  }
  bool EnterFragmentSpread(int32_t, int32_t, size_t, ast::Node) { return true; }
  bool EnterInlineFragment(int32_t ref) {
    const ast::InlineFragment& fragment = doc.InlineFragments[ref];
    return Directives(fragment.HasDirectives, fragment.Directives);
  }
};

// The lean visit, with a reader of every field beside it when there is
// one: the validation's checks up to where its own walk ends (its first
// violation), the reader's to the end of the walk. Every lean walk of the
// validator goes through this one visit.
struct RequestValidator::AlongVisit {
  LeanVisit lean;
  FieldsAlong* along = nullptr;
  bool checking = true;

  // Whether the field definition carries a directive.
  bool Directed(int32_t field_definition) const {
    return field_definition >= 0 && !lean.schema.FieldDefinitions[field_definition].Directives.Refs.empty();
  }
  // Whether the walk goes on after a check that gave `ok`.
  bool Next(bool ok) {
    checking = ok;
    return ok || along != nullptr;
  }
  bool EnterOperation(int32_t ref) { return !checking || Next(lean.EnterOperation(ref)); }
  bool EnterField(int32_t ref, ast::Node declaring, int32_t field_definition) {
    const bool go = !checking || Next(lean.EnterField(ref, declaring, field_definition));
    if (along != nullptr && (!along->DirectedOnly() || Directed(field_definition))) {
      along->Field(ref, declaring, field_definition);
    }
    return go;
  }
  bool EnterFragmentSpread(int32_t spread, int32_t set, size_t position, ast::Node enclosing) {
    return !checking || Next(lean.EnterFragmentSpread(spread, set, position, enclosing));
  }
  bool EnterInlineFragment(int32_t ref) { return !checking || Next(lean.EnterInlineFragment(ref)); }
};

void RequestValidator::Begin(const ast::Document& definition, const ast::Document& operation,
                             const JsonValue* variables, const ValidatorRules& rules,
                             std::vector<std::string_view>* read) {
  read_ = read;
  operation_ = &operation;
  definition_ = &definition;
  rules_ = &rules;
  variables_ = variables != nullptr && variables->IsObject() ? variables : nullptr;
  error_.reset();
  currentFieldName_ = {};
  report_.Reset();
}

void RequestValidator::End() {
  operation_ = nullptr;
  definition_ = nullptr;
  rules_ = nullptr;
  variables_ = nullptr;
  read_ = nullptr;
  currentFieldName_ = {};
}

std::optional<gqltypes::ErrorRef> RequestValidator::WalkLean(const ast::Document& definition,
                                                            const ast::Document& operation, const JsonValue* variables,
                                                            const ValidatorRules& rules,
                                                            std::vector<std::string_view>* read, FieldsAlong* along) {
  Begin(definition, operation, variables, rules, read);
  AlongVisit visit{LeanVisit{*this, operation, definition}, along};
  const pkg::astvisitor::SelectionWalkResult result =
      pkg::astvisitor::WalkSelections(operation, definition, fields_, stack_, visit);
  End();
  if (result == pkg::astvisitor::SelectionWalkResult::kFallBack) {
    error_.reset();
    return std::nullopt;
  }
  return std::exchange(error_, nullptr);
}

Expected<gqltypes::ErrorRef> RequestValidator::Validate(const ast::Document& definition, const ast::Document& operation,
                                                        const JsonValue* variables, const ValidatorRules& rules,
                                                        std::vector<std::string_view>* read) {
  // With debug logging on, the walker's walk logs each check once.
  if (!libs::log::Enabled(libs::log::Level::kDebug)) {
    if (std::optional<gqltypes::ErrorRef> walked = WalkLean(definition, operation, variables, rules, read, nullptr)) {
      return std::move(*walked);
    }
    if (read != nullptr) read->clear();
  }
  return ValidateWithWalker(definition, operation, variables, rules, read);
}

std::optional<gqltypes::ErrorRef> RequestValidator::ValidateAlong(const ast::Document& definition,
                                                                 const ast::Document& operation,
                                                                 const JsonValue* variables, const ValidatorRules& rules,
                                                                 FieldsAlong& along) {
  // Only a walk that ran to its end answers for both checks, also where
  // the validation's own walk would have ended before the fallback.
  if (libs::log::Enabled(libs::log::Level::kDebug)) return std::nullopt;
  return WalkLean(definition, operation, variables, rules, nullptr, &along);
}

Expected<gqltypes::ErrorRef> RequestValidator::ValidateWithWalker(const ast::Document& definition,
                                                                  const ast::Document& operation,
                                                                  const JsonValue* variables,
                                                                  const ValidatorRules& rules,
                                                                  std::vector<std::string_view>* read) {
  Begin(definition, operation, variables, rules, read);
  // The walker takes mutable documents; the visitors only read them.
  walker_.Walk(const_cast<ast::Document*>(&operation), const_cast<ast::Document*>(&definition), &report_);
  End();
  if (report_.HasErrors()) {
    error_.reset();
    return tl::unexpected(libs::pkgerrors::New(report_.Error()));
  }
  return std::exchange(error_, nullptr);
}

void RequestValidator::EnterOperationDefinition(int ref) { CheckOperationName(ref); }

void RequestValidator::CheckOperationName(int32_t ref) {
  const std::string_view name = operation_->OperationDefinitionNameBytes(ref);
  if (name.empty()) return;
  if (rules_->OperationName && !rules_->OperationName->Matches(name)) {
    SetError(ValidationSubject::kOperationName, name, *rules_->OperationName, {});
  }
  if (Lines()) Line({.kind = CheckPlan::StepKind::kOperationLine, .text = std::string(name)}, error_ == nullptr);
}

void RequestValidator::EnterField(int ref) { CheckAlias(ref); }

void RequestValidator::CheckAlias(int32_t ref) {
  currentFieldName_ = operation_->FieldNameBytes(ref);
  if (!operation_->FieldAliasIsDefined(ref)) return;
  const std::string_view alias = operation_->FieldAliasBytes(ref);
  if (rules_->AliasName && !rules_->AliasName->Matches(alias)) {
    SetError(ValidationSubject::kAliasName, alias, *rules_->AliasName, currentFieldName_);
  }
  if (Lines()) {
    Line({.kind = CheckPlan::StepKind::kAliasLine, .text = std::string(currentFieldName_)}, error_ == nullptr);
  }
}

void RequestValidator::EnterArgument(int ref) {
  const auto [definition_ref, found] = walker_.ArgumentInputValueDefinition(ref);
  CheckArgument(ref, found ? definition_ref : -1);
}

void RequestValidator::CheckArgument(int32_t ref, int32_t definition_ref) {
  // An argument the schema does not define has nothing to be checked
  // against; the upstream refuses it.
  if (definition_ref < 0) return;
  const std::string_view type_name =
      definition_->ResolveTypeNameBytes(definition_->InputValueDefinitionType(definition_ref));
  if (!IsSupportedScalar(type_name)) {
    if (Lines()) {
      Line({.kind = CheckPlan::StepKind::kMessage,
            .text = fmt::format("Validator : not supported type of argument - '{}'. Skipping argument validation.",
                                type_name)},
           true);
    }
    return;
  }
  const std::string_view argument_name = operation_->ArgumentNameBytes(ref);
  if (Lines()) {
    Line({.kind = CheckPlan::StepKind::kMessage,
          .text = fmt::format("Validator : entered argument {}:{} with type {}", currentFieldName_, argument_name,
                              type_name)},
         true);
  }

  const Rule* rule = nullptr;
  bool global = false;
  if (auto field = rules_->ArgumentsRules.find(currentFieldName_); field != rules_->ArgumentsRules.end()) {
    if (auto arg = field->second.find(argument_name); arg != field->second.end()) rule = &arg->second;
  }
  if (rule == nullptr) {
    if (auto scalar = rules_->ScalarTypesRules.find(type_name); scalar != rules_->ScalarTypesRules.end()) {
      rule = &scalar->second;
      global = true;
    }
  }
  bool matched = true;
  if (rule != nullptr) matched = CheckValue(operation_->ArgumentValue(ref), *rule);
  if (Lines()) {
    Line({.kind = CheckPlan::StepKind::kArgumentLine,
          .found = rule != nullptr,
          .global = global,
          .text = fmt::format("{}:{}", currentFieldName_, argument_name),
          .type = std::string(type_name)},
         matched);
  }
}

bool RequestValidator::CheckValue(const ast::Value& value, const Rule& rule) {
  // Lists are followed with an explicit stack of value refs, items in
  // document order.
  valueStack_.clear();
  const auto check = [&](const ast::Value& v) -> bool {
    if (plan_ != nullptr && literals_ != nullptr) {
      // A named literal is checked by each run with its own document's
      // value of that number, whatever its kind there: the walk goes on.
      for (size_t i = 0; i < literals_->count; ++i) {
        const ast::Value* named = literals_->At(i);
        if (named == nullptr || named->Kind != v.Kind || named->Ref != v.Ref) continue;
        uint32_t index = 0;
        while (index < plan_->rules_.size() && plan_->rules_[index].Regex != rule.Regex) ++index;
        if (index == plan_->rules_.size()) plan_->rules_.push_back(rule);
        plan_->steps_.push_back({.kind = CheckPlan::StepKind::kLiteral,
                                 .rule = index,
                                 .literal = static_cast<uint32_t>(i),
                                 .field = std::string(currentFieldName_)});
        return true;
      }
    }
    switch (v.Kind) {
      case ast::ValueKindString: {
        const std::string_view text = operation_->ValueContentString(v);
        if (rule.Matches(text)) return true;
        SetError(ValidationSubject::kArgumentName, text, rule, currentFieldName_);
        return false;
      }
      case ast::ValueKindVariable: {
        const std::string_view name = operation_->VariableValueNameBytes(v.Ref);
        if (read_ != nullptr) read_->push_back(name);
        if (plan_ != nullptr) {
          // Whatever the value, the walk goes on here when it complies.
          uint32_t index = 0;
          while (index < plan_->rules_.size() && plan_->rules_[index].Regex != rule.Regex) ++index;
          if (index == plan_->rules_.size()) plan_->rules_.push_back(rule);
          plan_->steps_.push_back({.kind = CheckPlan::StepKind::kVariable,
                                   .rule = index,
                                   .text = std::string(name),
                                   .field = std::string(currentFieldName_)});
          return true;
        }
        if (variables_ == nullptr) return true;
        const JsonValue* held = variables_->Find(name);
        return held == nullptr || CheckJson(*held, rule);
      }
      case ast::ValueKindList: {
        const auto refs = operation_->Refs.View(operation_->ListValues[v.Ref].Refs);
        for (auto it = refs.rbegin(); it != refs.rend(); ++it) valueStack_.push_back(*it);
        return true;
      }
      default:
        // Null and kinds a String argument cannot take: nothing to check.
        return true;
    }
  };
  if (!check(value)) return false;
  while (!valueStack_.empty()) {
    const int32_t item = valueStack_.back();
    valueStack_.pop_back();
    if (!check(operation_->Values[item])) return false;
  }
  return true;
}

bool RequestValidator::CheckJson(const JsonValue& value, const Rule& rule) {
  const JsonValue* refused = FirstRefused(value, rule, jsonStack_);
  if (refused == nullptr) return true;
  SetError(ValidationSubject::kArgumentName, refused->AsString(), rule, currentFieldName_);
  return false;
}

void RequestValidator::SetError(ValidationSubject subject, std::string_view value, const Rule& rule,
                                std::string_view path_name) {
  walker_.Stop();
  error_ = Violation(subject, value, rule, path_name);
  if (plan_ != nullptr) plan_->steps_.push_back({.kind = CheckPlan::StepKind::kViolation});
}

bool RequestValidator::Lines() const {
  return plan_ != nullptr ? plan_->lines_ : libs::log::Enabled(libs::log::Level::kDebug);
}

void RequestValidator::Line(CheckPlan::Step step, bool result) {
  if (plan_ != nullptr) {
    plan_->steps_.push_back(std::move(step));
  } else {
    CheckPlan::Write(step, result);
  }
}

std::shared_ptr<const CheckPlan> RequestValidator::Plan(const ast::Document& definition,
                                                        const ast::Document& operation, const ValidatorRules& rules,
                                                        std::string_view reason, const NamedLiterals* literals) {
  // With debug logging on, Validate takes the walker's walk, which logs.
  const bool lines = libs::log::Enabled(libs::log::Level::kDebug);
  auto plan = std::make_shared<CheckPlan>();
  plan->lines_ = lines;
  plan->reason_ = reason;
  plan->literals_ = literals != nullptr ? literals->count : 0;
  plan_ = plan.get();
  literals_ = literals != nullptr && literals->count > 0 ? literals : nullptr;
  PlanWalk(definition, operation, rules, lines);
  literals_ = nullptr;
  plan_ = nullptr;
  return plan;
}

std::shared_ptr<const CheckPlan> RequestValidator::PlanWithWalker(const ast::Document& definition,
                                                                  const ast::Document& operation,
                                                                  const ValidatorRules& rules,
                                                                  std::string_view reason) {
  auto plan = std::make_shared<CheckPlan>();
  plan->lines_ = libs::log::Enabled(libs::log::Level::kDebug);
  plan->reason_ = reason;
  plan_ = plan.get();
  PlanWalk(definition, operation, rules, true);
  plan_ = nullptr;
  return plan;
}

void RequestValidator::PlanWalk(const ast::Document& definition, const ast::Document& operation,
                                const ValidatorRules& rules, bool walker) {
  CheckPlan& plan = *plan_;
  bool walked = false;
  if (!walker) {
    Begin(definition, operation, nullptr, rules, nullptr);
    AlongVisit visit{LeanVisit{*this, operation, definition}};
    walked = pkg::astvisitor::WalkSelections(operation, definition, fields_, stack_, visit) !=
             pkg::astvisitor::SelectionWalkResult::kFallBack;
    End();
    if (!walked) {
      plan.steps_.clear();
      plan.rules_.clear();
    }
  }
  if (!walked) {
    Begin(definition, operation, nullptr, rules, nullptr);
    walker_.Walk(const_cast<ast::Document*>(&operation), const_cast<ast::Document*>(&definition), &report_);
    End();
    if (report_.HasErrors()) {
      error_.reset();
      plan.steps_.push_back({.kind = CheckPlan::StepKind::kFault});
      plan.fault_ = report_.Error();
      return;
    }
  }
  if (error_ != nullptr) {
    if (!plan.reason_.empty()) error_->SetReason(plan.reason_);
    plan.violation_ = std::exchange(error_, nullptr);
  }
}

namespace {

// The first text a named literal's value holds (itself, the value of a
// variable it is, or the items of its lists in order, as the walk checks
// an argument's value) that `rule` refuses, into `refused`; false when
// none.
bool LiteralRefused(const ast::Document& doc, const ast::Value& value, const Rule& rule, const JsonValue* values,
                    std::vector<const JsonValue*>& pending, std::string& refused) {
  switch (value.Kind) {
    case ast::ValueKindString: {
      const std::string_view text = doc.ValueContentString(value);
      if (rule.Matches(text)) return false;
      refused.assign(text);
      return true;
    }
    case ast::ValueKindVariable: {
      if (values == nullptr) return false;
      const JsonValue* held = values->Find(doc.VariableValueNameBytes(value.Ref));
      if (held == nullptr) return false;
      const JsonValue* first = FirstRefused(*held, rule, pending);
      if (first == nullptr) return false;
      refused = first->AsString();
      return true;
    }
    case ast::ValueKindList:
      for (const int32_t item : doc.Refs.View(doc.ListValues[value.Ref].Refs)) {
        if (LiteralRefused(doc, doc.Values[item], rule, values, pending, refused)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

Expected<gqltypes::ConstErrorRef> CheckPlan::Run(const JsonValue* variables) const {
  return RunWith(variables, nullptr);
}

std::optional<Expected<gqltypes::ConstErrorRef>> CheckPlan::Run(const JsonValue* variables,
                                                                const NamedLiterals& literals) const {
  if (literals.count != literals_ || literals.document == nullptr) return std::nullopt;
  for (const Step& step : steps_) {
    if (step.kind == StepKind::kLiteral && literals.At(step.literal) == nullptr) return std::nullopt;
  }
  return RunWith(variables, &literals);
}

Expected<gqltypes::ConstErrorRef> CheckPlan::RunWith(const JsonValue* variables, const NamedLiterals* literals) const {
  const JsonValue* values = variables != nullptr && variables->IsObject() ? variables : nullptr;
  const bool lines = lines_ && libs::log::Enabled(libs::log::Level::kDebug);
  gqltypes::ConstErrorRef error;
  thread_local std::vector<const JsonValue*> pending;  // scratch: the items of a list value still to check
  for (const Step& step : steps_) {
    switch (step.kind) {
      case StepKind::kVariable: {
        if (error != nullptr || values == nullptr) break;
        const JsonValue* held = values->Find(step.text);
        if (held == nullptr) break;
        const Rule& rule = rules_[step.rule];
        const JsonValue* refused = FirstRefused(*held, rule, pending);
        if (refused == nullptr) break;
        gqltypes::ErrorRef made = Violation(ValidationSubject::kArgumentName, refused->AsString(), rule, step.field);
        if (!reason_.empty()) made->SetReason(reason_);
        error = std::move(made);
        if (!lines) return error;
        break;
      }
      case StepKind::kLiteral: {
        if (error != nullptr) break;
        const ast::Value* value = literals != nullptr ? literals->At(step.literal) : nullptr;
        if (value == nullptr) return tl::unexpected(libs::pkgerrors::New("a literal of the plan has no value"));
        std::string refused;  // written only when a text is refused
        if (!LiteralRefused(*literals->document, *value, rules_[step.rule], values, pending, refused)) break;
        gqltypes::ErrorRef made = Violation(ValidationSubject::kArgumentName, refused, rules_[step.rule], step.field);
        if (!reason_.empty()) made->SetReason(reason_);
        error = std::move(made);
        if (!lines) return error;
        break;
      }
      case StepKind::kViolation:
        if (error == nullptr) error = violation_;
        if (!lines) return error;
        break;
      case StepKind::kFault:
        if (error != nullptr) return error;
        return tl::unexpected(libs::pkgerrors::New(fault_));
      default:
        // After a violation the walk writes the line that ends its check,
        // and stops.
        if (!lines) break;
        if (error == nullptr || EndsCheck(step.kind)) Write(step, error == nullptr);
        if (error != nullptr && EndsCheck(step.kind)) return error;
        break;
    }
  }
  return error;
}

void CheckPlan::Write(const Step& step, bool result) {
  switch (step.kind) {
    case StepKind::kMessage:
      libs::log::Debug().Msg(step.text);
      break;
    case StepKind::kOperationLine:
      libs::log::Debug().Str("operation name", step.text).Bool("result", result).Msg("operation name validation");
      break;
    case StepKind::kAliasLine:
      libs::log::Debug().Str("fieldName", step.text).Bool("result", result).Msg("Validator : validate field");
      break;
    case StepKind::kArgumentLine:
      libs::log::Debug()
          .Bool("found", step.found)
          .Bool("isGlobalRule", step.global)
          .Str("argument", step.text)
          .Str("type", step.type)
          .Bool("result", result)
          .Msg("Validator : validate argument");
      break;
    default:
      break;
  }
}

size_t CheckPlan::VariableChecks() const {
  size_t n = 0;
  for (const Step& step : steps_) n += step.kind == StepKind::kVariable ? 1 : 0;
  return n;
}

size_t CheckPlan::Bytes() const {
  size_t bytes = steps_.capacity() * sizeof(Step) + rules_.capacity() * sizeof(Rule) + fault_.capacity() +
                 reason_.capacity();
  for (const Step& step : steps_) bytes += step.text.capacity() + step.field.capacity() + step.type.capacity();
  for (const Rule& rule : rules_) bytes += rule.RegexTmpl.capacity();
  if (violation_ != nullptr) bytes += sizeof(gqltypes::Error) + violation_->Message.capacity();
  return bytes;
}

namespace {

// Every host thread validates: a validator a thread gives back stays in
// its hand for its next request.
pkg::pool::ObjectPool<RequestValidator, 2>& Validators() {
  static auto* pool = new pkg::pool::ObjectPool<RequestValidator, 2>();
  return *pool;
}

}  // namespace

Expected<gqltypes::ErrorRef> ValidateRequest(const ast::Document& definition, const ast::Document& operation,
                                             const JsonValue* variables, const ValidatorRules& rules,
                                             std::vector<std::string_view>* read) {
  pkg::pool::Lease validator(Validators());
  return validator->Validate(definition, operation, variables, rules, read);
}

std::optional<gqltypes::ErrorRef> ValidateRequestAlong(const ast::Document& definition, const ast::Document& operation,
                                                       const JsonValue* variables, const ValidatorRules& rules,
                                                       FieldsAlong& along) {
  pkg::pool::Lease validator(Validators());
  return validator->ValidateAlong(definition, operation, variables, rules, along);
}

std::shared_ptr<const CheckPlan> PlanRequest(const ast::Document& definition, const ast::Document& operation,
                                             const ValidatorRules& rules, std::string_view reason,
                                             const NamedLiterals* literals) {
  pkg::pool::Lease validator(Validators());
  return validator->Plan(definition, operation, rules, reason, literals);
}

}  // namespace quorb::gql::query::query_validator
