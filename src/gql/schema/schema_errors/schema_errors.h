// Positioned errors of the schema model: the parser raises them while it
// reads one source, combining while it merges extensions. Each error has
// the fixed message, one location (the position's line and column) and the
// extensions "file" and "subgraph" (the position's source name and
// service) and "attribute" (the name concerned).
#ifndef QUORB_GQL_SCHEMA_SCHEMA_ERRORS_SCHEMA_ERRORS_H_
#define QUORB_GQL_SCHEMA_SCHEMA_ERRORS_SCHEMA_ERRORS_H_

#include <string_view>

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_errors {

using gqltypes::ErrorRef;
namespace ast = schema_ast;

// The error with `message` at `pos`, attribute `attribute`.
ErrorRef At(const ast::Position& pos, std::string_view attribute, std::string_view message);

// Raised by the parser.
ErrorRef ErrorScalarAlreadyDefined(const ast::Scalar& n);
ErrorRef ErrorTypeAlreadyDefined(const ast::Type& n);
ErrorRef ErrorInterfaceAlreadyDefined(const ast::Interface& n);
ErrorRef ErrorInputAlreadyDefined(const ast::Input& n);
ErrorRef ErrorEnumAlreadyDefined(const ast::Enum& n);
ErrorRef ErrorUnionAlreadyDefined(const ast::Union& n);
ErrorRef ErrorSchemaDefinitionDuplicated(const ast::Schema& n);
// At the token after the operation; attribute the operation kind.
ErrorRef ErrorSchemaDuplicatedOperation(const ast::Position& after, std::string_view kind);
ErrorRef ErrorDirectiveDefinitionDuplicated(const ast::DirectiveDefinition& n);
// At the token after the location; attribute the location.
ErrorRef ErrorDirectiveDuplicatedLocation(const ast::Position& after, std::string_view location);
ErrorRef ErrorInvalidDirectiveLocation(const ast::Position& after, std::string_view location);
// At the token after the name; attribute the interface name.
ErrorRef ErrorTypeInterfaceDuplicated(const ast::Position& after, std::string_view name);
ErrorRef ErrorEnumDuplicatedValue(const ast::EnumValue& n);
ErrorRef ErrorUnionDuplicatedValue(const ast::UnionValue& n);
ErrorRef ErrorTypeDuplicatedField(const ast::Field& f);
ErrorRef ErrorInterfaceDuplicatedField(const ast::Field& f);
ErrorRef ErrorInputDuplicatedField(const ast::Field& f);

// Raised by combining.
ErrorRef ErrorTypeExtensionFieldOverride(const ast::Field& f);
ErrorRef ErrorInterfaceExtensionFieldOverride(const ast::Field& f);
ErrorRef ErrorInputExtensionFieldOverride(const ast::Field& f);
// At the extension's position; attribute the operation kind.
ErrorRef ErrorSchemaExtensionOverridesOperation(const ast::Schema& ext, std::string_view kind);
// At the extension's position; attribute the interface name.
ErrorRef ErrorTypeExtensionInterfaceOverride(const ast::Position& ext, std::string_view name);
ErrorRef ErrorUnionExtensionValueOverride(const ast::UnionValue& v);
ErrorRef ErrorEnumExtensionValueOverride(const ast::EnumValue& v);
ErrorRef ErrorNoDirectiveDefinition(const ast::Directive& d);
ErrorRef ErrorDirectiveAlreadyDefined(const ast::Directive& d);

}  // namespace quorb::gql::schema::schema_errors

#endif  // QUORB_GQL_SCHEMA_SCHEMA_ERRORS_SCHEMA_ERRORS_H_
