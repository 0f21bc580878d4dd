// What every schema declares even when its sources do not: the standard
// scalars and the directives deprecated and specifiedBy.
//
// The table is built on first use and only read afterwards; any number of
// threads may normalize different documents at once.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_BUILTIN_SCHEMA_BUILTIN_H_
#define QUORB_GQL_SCHEMA_SCHEMA_BUILTIN_SCHEMA_BUILTIN_H_

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_builtin {

// The standard scalars, in the order they are added.
inline constexpr std::array<std::string_view, 5> kStandardScalars = {"Int", "Float", "String", "Boolean", "ID"};

// deprecated(reason: String = "No longer supported") and
// specifiedBy(url: String!), by name.
const std::vector<std::pair<std::string_view, schema_ast::DirectiveDefinition>>& SchemaDirectives();
const schema_ast::DirectiveDefinition& DirectiveDeprecated();
const schema_ast::DirectiveDefinition& DirectiveSpecifiedBy();

// Adds each standard scalar the document lacks (an entry of that name,
// whatever it holds, stays).
void AddScalars(schema_ast::SchemaDocument& doc);
// Adds a copy of each standard directive definition the document lacks.
void AddSchemaDirectives(schema_ast::SchemaDocument& doc);

}  // namespace quorb::gql::schema::schema_builtin

#endif  // QUORB_GQL_SCHEMA_SCHEMA_BUILTIN_SCHEMA_BUILTIN_H_
