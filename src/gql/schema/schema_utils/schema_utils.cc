/*
 * Finds the type behind a root operation and records implicit roots in the schema node; in both, a
 * root the node names itself wins.
 */
#include "gql/schema/schema_utils/schema_utils.h"

namespace quorb::gql::schema::schema_utils {

// The result can point into doc, so it must not outlive it.
std::string_view GetRootOperationTypeName(const schema_ast::SchemaDocument& doc, std::string_view kind) {
  if (doc.Schema) {
    if (const std::string* name = doc.Schema->Operations.Get(kind)) return *name;
  }
  std::string_view implicit = ImplicitTypeName(kind);
  if (!implicit.empty() && doc.Types.Has(implicit)) return implicit;
  return "unknown";
}

// The schema node must exist.
void AddSchemaDefinition(schema_ast::SchemaDocument& doc) {
  for (const auto& [kind, name] : OperationTypeImplicitTypeName) {
    if (!doc.Schema->Operations.Has(kind) && doc.Types.Has(name)) doc.Schema->Operations.Set(kind, std::string(name));
  }
}

}  // namespace quorb::gql::schema::schema_utils
