/*
 * Builds the positioned errors by handing a position, the name concerned and a fixed message to
 * one helper, the only place that calls ErrorLocf. Functions that take a node read both position
 * and name from it. Those that take a bare position need the name as a separate argument, because
 * the thing at fault is passed as plain text without a place of its own.
 */
#include "gql/schema/schema_errors/schema_errors.h"

namespace quorb::gql::schema::schema_errors {

// The message goes in as an argument of "%s", not as the format, so a percent sign in it would be
// printed as it stands.
ErrorRef At(const ast::Position& pos, std::string_view attribute, std::string_view message) {
  return gqltypes::ErrorLocf(pos.Line, pos.Column, pos.File, pos.Service, attribute, "%s", message);
}

ErrorRef ErrorScalarAlreadyDefined(const ast::Scalar& n) { return At(n.Position, n.Name, "Duplicate scalar definition."); }
ErrorRef ErrorTypeAlreadyDefined(const ast::Type& n) { return At(n.Position, n.Name, "Duplicate type definition."); }
ErrorRef ErrorInterfaceAlreadyDefined(const ast::Interface& n) { return At(n.Position, n.Name, "Interface already defined."); }
ErrorRef ErrorInputAlreadyDefined(const ast::Input& n) { return At(n.Position, n.Name, "Duplicate input definition."); }
ErrorRef ErrorEnumAlreadyDefined(const ast::Enum& n) { return At(n.Position, n.Name, "Enum already defined."); }
ErrorRef ErrorUnionAlreadyDefined(const ast::Union& n) { return At(n.Position, n.Name, "Union already defined."); }
// A schema block has no name, so the attribute is empty.
ErrorRef ErrorSchemaDefinitionDuplicated(const ast::Schema& n) { return At(n.Position, "", "Duplicate schema definition."); }
ErrorRef ErrorSchemaDuplicatedOperation(const ast::Position& after, std::string_view kind) {
  return At(after, kind, "Duplicate base schema operation.");
}
ErrorRef ErrorDirectiveDefinitionDuplicated(const ast::DirectiveDefinition& n) {
  return At(n.Position, n.Name, "Duplicate directive definition.");
}
ErrorRef ErrorDirectiveDuplicatedLocation(const ast::Position& after, std::string_view location) {
  return At(after, location, "Duplicate directive location definition.");
}
ErrorRef ErrorInvalidDirectiveLocation(const ast::Position& after, std::string_view location) {
  return At(after, location, "Invalid directive location.");
}
ErrorRef ErrorTypeInterfaceDuplicated(const ast::Position& after, std::string_view name) {
  return At(after, name, "Type already implements interface.");
}
ErrorRef ErrorEnumDuplicatedValue(const ast::EnumValue& n) { return At(n.Position, n.Name, "Duplicate enum value."); }
ErrorRef ErrorUnionDuplicatedValue(const ast::UnionValue& n) { return At(n.Position, n.Name, "Duplicate union value."); }
// Field errors use Label() instead of the bare name, so that the attribute also tells the owner:
// field a of type T is reported as T.a.
ErrorRef ErrorTypeDuplicatedField(const ast::Field& f) { return At(f.Position, f.Label(), "Duplicate field name."); }
ErrorRef ErrorInterfaceDuplicatedField(const ast::Field& f) {
  return At(f.Position, f.Label(), "Duplicate interface field.");
}
ErrorRef ErrorInputDuplicatedField(const ast::Field& f) { return At(f.Position, f.Label(), "Duplicate input field."); }

ErrorRef ErrorTypeExtensionFieldOverride(const ast::Field& f) {
  return At(f.Position, f.Label(), "Type extension overrides field.");
}
ErrorRef ErrorInterfaceExtensionFieldOverride(const ast::Field& f) {
  return At(f.Position, f.Label(), "Interface extension overrides field.");
}
ErrorRef ErrorInputExtensionFieldOverride(const ast::Field& f) {
  return At(f.Position, f.Label(), "Input extension overrides field.");
}
// The error points at the start of the block, not at the operation inside it: "schema { query: R
// }" gives column 1 with attribute query.
ErrorRef ErrorSchemaExtensionOverridesOperation(const ast::Schema& ext, std::string_view kind) {
  return At(ext.Position, kind, "Schema extension overrides operation type.");
}
// Implemented interfaces are kept as plain strings, so the extension's position has to serve:
// "extend type T implements I" gives column 8, where the word type stands.
ErrorRef ErrorTypeExtensionInterfaceOverride(const ast::Position& ext, std::string_view name) {
  return At(ext, name, "Original type already implements interface.");
}
ErrorRef ErrorUnionExtensionValueOverride(const ast::UnionValue& v) {
  return At(v.Position, v.Name, "Union extension overrides value.");
}
ErrorRef ErrorEnumExtensionValueOverride(const ast::EnumValue& v) {
  return At(v.Position, v.Name, "Enum extension overrides value.");
}
ErrorRef ErrorNoDirectiveDefinition(const ast::Directive& d) {
  return At(d.Position, d.Name, "Directive definition not found.");
}
// Concerns a directive applied a second time, in spite of the function's name. Two definitions of
// one directive are reported by ErrorDirectiveDefinitionDuplicated.
ErrorRef ErrorDirectiveAlreadyDefined(const ast::Directive& d) {
  return At(d.Position, d.Name, "Directive is already applied.");
}

}  // namespace quorb::gql::schema::schema_errors
