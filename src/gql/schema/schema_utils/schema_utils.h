// Root operation types: the implicit root type names and the root lookup.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_UTILS_SCHEMA_UTILS_H_
#define QUORB_GQL_SCHEMA_SCHEMA_UTILS_SCHEMA_UTILS_H_

#include <array>
#include <string_view>
#include <utility>

#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_utils {

// Operation kind to the root type name a schema uses when its schema
// definition names none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> OperationTypeImplicitTypeName = {{
    {"query", "Query"},
    {"mutation", "Mutation"},
    {"subscription", "Subscription"},
}};

// The implicit root type name of an operation kind; "" for other kinds.
constexpr std::string_view ImplicitTypeName(std::string_view kind) {
  for (const auto& [k, v] : OperationTypeImplicitTypeName) {
    if (k == kind) return v;
  }
  return {};
}

// The schema node's entry for the kind; else the implicit name when the
// document has an object type of that name; else "unknown".
std::string_view GetRootOperationTypeName(const schema_ast::SchemaDocument& doc, std::string_view kind);

// Names the implicit root types the schema node lacks, for each kind whose
// implicit object type exists.
void AddSchemaDefinition(schema_ast::SchemaDocument& doc);

}  // namespace quorb::gql::schema::schema_utils

#endif  // QUORB_GQL_SCHEMA_SCHEMA_UTILS_SCHEMA_UTILS_H_
