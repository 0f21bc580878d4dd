// Validation of a schema document before the runtime schema is built:
// every applied directive is defined and allowed where it stands, every
// field's type exists, and the schema names at least one root operation.
// All problems are reported at once; ValidateDoc shares nothing between
// calls.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_VALIDATE_SCHEMA_VALIDATE_H_
#define QUORB_GQL_SCHEMA_SCHEMA_VALIDATE_SCHEMA_VALIDATE_H_

#include "gql/gqltypes/gql_error.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::schema::schema_validate {

namespace ast = schema_ast;

// No error, or a GqlErrors list of every problem ("no root operations
// defined" last).
Error ValidateDoc(ast::SchemaDocument& doc);

// "Directive '%s' is found on '%s', which is invalid location.", at the
// directive.
gqltypes::ErrorRef ErrorInvalidDirectiveLocation(const ast::Directive& d);
// "Type '%s' not found", at the field's outermost type reference.
gqltypes::ErrorRef ErrorTypeNotFound(const ast::TypeDefinition& t);
// "no root operations defined", without location.
gqltypes::ErrorRef ErrorNoRootOperations();

}  // namespace quorb::gql::schema::schema_validate

#endif  // QUORB_GQL_SCHEMA_SCHEMA_VALIDATE_SCHEMA_VALIDATE_H_
