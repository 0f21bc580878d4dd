/*
 * Resolves a dotted path such as query.user.name to the field its last segment names. The first
 * segment picks the root type, and the rest is walked from type to type. An unusable root throws,
 * while a later segment that cannot be followed gives nullptr.
 */
#include <fmt/format.h>

#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"

namespace quorb::gql::schema::schema_parser {

const ast::Field* findField(const ast::TypeMap& types, const ast::Type& start, std::string_view segments) {
  const ast::Type* current = &start;
  for (;;) {
    size_t dot = segments.find('.');
    std::string_view name = segments.substr(0, dot);
    const ast::Field* field = current->Fields.Get(name);
    if (!field) return nullptr;
    if (dot == std::string_view::npos) return field;
    // Only object types are in this map, so a path cannot go on through a scalar, interface or
    // union field.
    current = types.Get(field->Type.Name());
    if (!current) return nullptr;
    segments.remove_prefix(dot + 1);
  }
}

const ast::Field* GetFieldDefinition(const ast::SchemaDocument& doc, std::string_view path) {
  size_t dot = path.find('.');
  std::string_view kind = path.substr(0, dot);
  const std::string* root = nullptr;
  if (doc.Schema) root = doc.Schema->Operations.Get(kind);
  std::string_view root_name;
  bool resolved = false;
  // A root declared in the schema block wins over the implicit type name, which also has to exist
  // in the document.
  if (root) {
    root_name = *root;
    resolved = true;
  } else if (auto implicit = schema_utils::ImplicitTypeName(kind); !implicit.empty() && doc.Types.Has(implicit)) {
    root_name = implicit;
    resolved = true;
  }
  if (resolved && root_name.empty()) {
    throw FieldLookupError(fmt::format("cannot find root operation name: {}", kind));
  }
  const ast::Type* type = resolved ? doc.Types.Get(root_name) : nullptr;
  if (!type) throw FieldLookupError(fmt::format("unknown root operation: {}", kind));
  if (dot == std::string_view::npos) return nullptr;
  return findField(doc.Types, *type, path.substr(dot + 1));
}

}  // namespace quorb::gql::schema::schema_parser
