/*
 * Turns source texts into one combined schema document and completes such a document in place;
 * Normalize works on whatever document it is given, so it belongs after Parse has combined all
 * sources.
 */
#include "gql/schema/schema.h"

#include "gql/schema/schema_builtin/schema_builtin.h"
#include "gql/schema/schema_combine/schema_combine.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_utils/schema_utils.h"

namespace quorb::gql::schema {

Expected<schema_ast::SchemaDocumentPtr> Parse(const std::vector<schema_ast::Source>& sources) {
  std::vector<schema_ast::SchemaDocumentPtr> docs;
  docs.reserve(sources.size());
  for (const auto& src : sources) {
    auto doc = schema_parser::Parse(src);
    if (!doc) return Unexpected(doc.error());
    docs.push_back(std::move(*doc));
  }
  return schema_combine::CombineSchemaDocs(docs);
}

void Normalize(schema_ast::SchemaDocument& doc) {
  schema_builtin::AddSchemaDirectives(doc);
  schema_builtin::AddScalars(doc);
  schema_utils::AddSchemaDefinition(doc);
  // Tested after AddSchemaDefinition, which may supply the root names this condition looks for; a
  // position already set is kept.
  if (doc.Schema->Position.IsEmpty() && !doc.Schema->Operations.empty()) {
    doc.Schema->Position = schema_ast::PositionBuiltIn();
  }
}

}  // namespace quorb::gql::schema
