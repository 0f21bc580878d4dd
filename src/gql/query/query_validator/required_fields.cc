/*
 * Checks that selection sets in a GraphQL operation select the fields a per-type config demands.
 * CheckRequiredFields leases a pooled checker, whose Check walks the operation against the schema;
 * the walker calls back EnterSelectionSet for the selection sets it enters, and each set lacking
 * fields adds one external error. Those errors are then converted and appended to the caller's
 * list. The document pointers are held only for the length of one walk, so the callback relies on
 * Check having set them.
 */
#include "gql/query/query_validator/required_fields.h"

#include <algorithm>

#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/pool/object_pool.h"

namespace quorb::gql::query::query_validator {

namespace ast = pkg::ast;

// The walker keeps this pointer as its visitor, so the checker must stay at the same address while
// the walker is in use.
RequiredFieldsChecker::RequiredFieldsChecker() : walker_(48) { walker_.RegisterEnterSelectionSetVisitor(this); }

void RequiredFieldsChecker::Check(std::string_view operation_name, const ast::Document* definition,
                                  const ast::Document* operation, const ent::types::RequireFieldsConfig* required) {
  // Reset comes before the early returns, because a reused checker would otherwise still show the
  // previous run's errors.
  report_.Reset();
  own_report_.Reset();
  if (required == nullptr || required->empty()) {
    libs::log::Info(libs::log::kLimited).Msg("RequiredFieldsChecker: nothing to check against");
    return;
  }
  if (definition == nullptr) {
    own_report_.AddInternalError(libs::pkgerrors::New("RequiredFieldsChecker: definition is nil. Aborting check"));
    return;
  }
  if (operation == nullptr) {
    own_report_.AddInternalError(libs::pkgerrors::New("RequiredFieldsChecker: operation is nil. Aborting check"));
    return;
  }
  operation_ = operation;
  definition_ = definition;
  required_ = required;
  operationName_ = operation_name;
  // The walker takes mutable documents; the visitor only reads them.
  walker_.Walk(const_cast<ast::Document*>(operation), const_cast<ast::Document*>(definition), &report_);
  // The checker outlives the caller's documents, so the borrowed pointers are dropped here.
  operation_ = nullptr;
  definition_ = nullptr;
  required_ = nullptr;
  operationName_ = {};
}

void RequiredFieldsChecker::EnterSelectionSet(int ref) {
  if (walker_.Ancestors.empty()) return;
  const ast::Node root = walker_.Ancestors.front();
  // A fragment definition's own sets are examined where the fragment is
  // used: inlined fragments share them.
  if (root.Kind != ast::NodeKindOperationDefinition) return;
  // An empty operation name matches every operation in the document.
  if (!operationName_.empty() && operation_->OperationDefinitionNameBytes(root.Ref) != operationName_) return;

  const std::string_view type_name = walker_.EnclosingTypeDefinition.Kind == ast::NodeKindUnknown
                                         ? std::string_view()
                                         : definition_->NodeNameBytes(walker_.EnclosingTypeDefinition);
  const auto entry = required_->find(type_name);
  if (entry == required_->end()) return;

  present_.clear();
  // Only fields selected directly in this set count; one found inside a nested inline fragment
  // does not satisfy the outer set.
  for (const int32_t selection : operation_->Refs.View(operation_->SelectionSets[ref].SelectionRefs)) {
    const ast::Selection& s = operation_->Selections[selection];
    if (s.Kind == ast::SelectionKindField) present_.push_back(operation_->FieldNameBytes(s.Ref));
  }
  // binary_search below needs sorted input. With id and name present and id, email, phone
  // required, missing_ becomes "email,phone".
  std::sort(present_.begin(), present_.end());
  missing_.clear();
  for (const std::string& field : entry->second) {
    if (std::binary_search(present_.begin(), present_.end(), std::string_view(field))) continue;
    if (!missing_.empty()) missing_ += ',';
    missing_ += field;
  }
  if (missing_.empty()) return;
  constexpr std::string_view kBefore = "selection set of the '";
  constexpr std::string_view kMiddle = "' type is missing following required fields [";
  std::string message;
  // The extra 1 is for the closing bracket.
  message.reserve(kBefore.size() + type_name.size() + kMiddle.size() + missing_.size() + 1);
  message.append(kBefore).append(type_name).append(kMiddle).append(missing_).append("]");
  walker_.Report->AddExternalError(pkg::operationreport::ExternalError{std::move(message), walker_.Path, {}});
  // The error is added first, so the walk stops with the limit reached, not exceeded.
  if (walker_.Report->ExternalErrors.size() >= kMaxRequiredFieldsErrors) walker_.Stop();
}

namespace {

pkg::pool::ObjectPool<RequiredFieldsChecker>& Checkers() {
  // Allocated once on first use and never deleted, so no destructor runs at program exit.
  static auto* pool = new pkg::pool::ObjectPool<RequiredFieldsChecker>();
  return *pool;
}

}  // namespace

// Appends to out without clearing it. The errors belong to the leased checker, so they are
// converted before the lease ends.
void CheckRequiredFields(std::string_view operation_name, const ast::Document& definition,
                         const ast::Document& operation, const ent::types::RequireFieldsConfig& required,
                         std::string_view reason, std::vector<gqltypes::ErrorRef>& out) {
  pkg::pool::Lease<RequiredFieldsChecker> checker(Checkers());
  checker->Check(operation_name, &definition, &operation, &required);
  for (const auto& e : checker->Report().ExternalErrors) {
    out.push_back(gqltypes::FromExternalError(reason, e.Message, e.Path.DotDelimitedString(), e.Locations));
  }
}

}  // namespace quorb::gql::query::query_validator
