#include "gql/query/query_observer/query_observer.h"

#include "libs/pkgerrors/error.h"

namespace quorb::gql::query::query_observer {

namespace ast = pkg::ast;

DeprecatedFieldsChecker::DeprecatedFieldsChecker() : Walker(48) { Walker.RegisterEnterFieldVisitor(this); }

void DeprecatedFieldsChecker::Check(ast::Document* definition, ast::Document* operation) {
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
  if (!definition_->FieldDefinitionDirectiveByName(field_definition, "deprecated").second) return;
  const std::string_view type = definition_->NodeNameUnsafeString(Walker.EnclosingTypeDefinition);
  const std::string_view field = operation_->FieldNameBytes(ref);
  // The list holds the schema's deprecated fields in use: a handful.
  if (IncludesDeprecated(type, field)) return;
  deprecated.push_back(Deprecated{std::string(type), std::string(field)});
}

bool DeprecatedFieldsChecker::IncludesDeprecated(std::string_view type, std::string_view field) const {
  for (const Deprecated& d : deprecated) {
    if (d.Type == type && d.Field == field) return true;
  }
  return false;
}

}  // namespace quorb::gql::query::query_observer
