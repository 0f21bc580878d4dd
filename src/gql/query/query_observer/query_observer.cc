/*
 * Collects the deprecated fields an operation selects, using one of two walks that feed the same
 * list. Check runs the lean walk, whose visitor hands each field to Field; when that walk falls
 * back, the registered walker goes over the operation again and calls EnterField. Both routes end
 * in Found, which tests the directive and drops repeats. Found reads the documents through
 * definition_ and operation_, so both are set before a walk starts and go back to null when it
 * ends.
 */
#include "gql/query/query_observer/query_observer.h"

#include "libs/pkgerrors/error.h"

namespace quorb::gql::query::query_observer {

namespace ast = pkg::ast;

// The checker as a visitor of the lean selection walk.
struct SelectionVisit {
  DeprecatedFieldsChecker& checker;
  bool EnterOperation(int32_t) { return true; }
  bool EnterInlineFragment(int32_t) { return true; }
  bool EnterFragmentSpread(int32_t, int32_t, size_t, ast::Node) { return true; }
  bool EnterField(int32_t field, ast::Node declaring, int32_t field_definition) {
    checker.Field(field, declaring, field_definition);
    return true;
  }
};

DeprecatedFieldsChecker::DeprecatedFieldsChecker() : Walker(48) { Walker.RegisterEnterFieldVisitor(this); }

void DeprecatedFieldsChecker::Check(ast::Document* definition, ast::Document* operation) {
  if (definition == nullptr || operation == nullptr) {
    // Begin needs references, so a null document takes the walker's path, which reports it and
    // returns before the list is cleared.
    CheckWithWalker(definition, operation);
    return;
  }
  Begin(*definition, *operation);
  SelectionVisit visit{*this};
  const pkg::astvisitor::SelectionWalkResult result =
      pkg::astvisitor::WalkSelections(*operation, *definition, fields_, stack_, visit);
  End();
  // Whatever the lean walk listed before falling back is cleared by CheckWithWalker, which starts
  // over.
  if (result == pkg::astvisitor::SelectionWalkResult::kFallBack) CheckWithWalker(definition, operation);
}

void DeprecatedFieldsChecker::Begin(const ast::Document& definition, const ast::Document& operation) {
  report_.Reset();
  definition_ = &definition;
  operation_ = &operation;
  deprecated.clear();
}

void DeprecatedFieldsChecker::Field(int32_t field, ast::Node declaring, int32_t field_definition) {
  // Most field definitions carry no directive at all.
  if (field_definition >= 0 && !definition_->FieldDefinitions[field_definition].Directives.Refs.empty()) {
    Found(field, declaring, field_definition);
  }
}

void DeprecatedFieldsChecker::End() {
  definition_ = nullptr;
  operation_ = nullptr;
}

void DeprecatedFieldsChecker::CheckWithWalker(ast::Document* definition, ast::Document* operation) {
  report_.Reset();
  if (definition == nullptr) {
    report_.AddInternalError(libs::pkgerrors::New("DeprecatedFieldsChecker: definition is nil. Aborting check"));
    return;
  }
  if (operation == nullptr) {
    report_.AddInternalError(libs::pkgerrors::New("DeprecatedFieldsChecker: operation is nil. Aborting check"));
    return;
  }
  definition_ = definition;
  operation_ = operation;
  deprecated.clear();
  Walker.Walk(operation, definition, &report_);
  definition_ = nullptr;
  operation_ = nullptr;
}

void DeprecatedFieldsChecker::EnterField(int ref) {
  // An indexed lookup on the enclosing type; `__typename` and fields the
  // type lacks have no definition.
  const auto [field_definition, found] = Walker.FieldDefinition(ref);
  if (!found) return;
  Found(ref, Walker.EnclosingTypeDefinition, field_definition);
}

void DeprecatedFieldsChecker::Found(int32_t field, ast::Node declaring, int32_t field_definition) {
  // Field lets through definitions with any directive, so the name still has to be matched here.
  if (!definition_->FieldDefinitionDirectiveByName(field_definition, "deprecated").second) return;
  // Views are enough for the lookup; strings are made only for a new pair. In `{ me { a: name b:
  // name } }` both uses give User and name, so the second returns early.
  const std::string_view type = definition_->NodeNameUnsafeString(declaring);
  const std::string_view name = operation_->FieldNameBytes(field);
  // The list holds the schema's deprecated fields in use: a handful.
  if (IncludesDeprecated(type, name)) return;
  deprecated.push_back(Deprecated{std::string(type), std::string(name)});
}

bool DeprecatedFieldsChecker::IncludesDeprecated(std::string_view type, std::string_view field) const {
  for (const Deprecated& d : deprecated) {
    if (d.Type == type && d.Field == field) return true;
  }
  return false;
}

}  // namespace quorb::gql::query::query_observer
