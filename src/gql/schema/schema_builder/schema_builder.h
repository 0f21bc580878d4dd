// The runtime schema record: the canonical schema text and its hash, the
// keyed schema document, the same schema as a GraphQL document, and its
// introspection data with their JSON text. The introspection data also
// lists the directives include and skip, which the canonical text does not
// declare.
//
// Three inputs: schema texts (sources), one subgraph schema text, and the
// introspection data of an upstream server. A build runs on the caller's
// thread, touches no shared state (apart from the read-only built-in
// tables) and never returns a partial record. Once published a record is
// read by many threads and not changed again; `Doc` is never printed
// again after the build (printing sorts directive lists).
#ifndef QUORB_GQL_SCHEMA_SCHEMA_BUILDER_SCHEMA_BUILDER_H_
#define QUORB_GQL_SCHEMA_SCHEMA_BUILDER_SCHEMA_BUILDER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/base/generation.h"
#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/introspection/data.h"

namespace quorb::gql::schema::schema_builder {

// Where a schema came from; set by the service manager before publishing.
enum SchemaSource : int {
  SchemaSourceNotSet = 0,
  SchemaSourceGateway = 1,  // passed in by the host or fetched upstream
  SchemaSourceConfig = 2,   // taken from the control-plane settings
};

struct Schema {
  std::string Hash;  // MD5 of Str, lower-case hexadecimal
  std::string Str;   // the canonical text of Doc
  std::shared_ptr<pkg::ast::Document> Def;  // Str parsed as GraphQL
  schema_ast::SchemaDocumentPtr Doc;
  SchemaSource Source = SchemaSourceNotSet;
  std::string IntrospectionStr;  // {"data":<introspection JSON>}
  pkg::introspection::Data IntrospectionDoc;
  // Names this record among all schema records of the process: what is
  // worked out from a query under this schema is kept under it.
  libs::base::Generation Generation;
};
using SchemaPtr = std::shared_ptr<Schema>;

// Parse, normalize, validate, then PrepareSidecarSchema.
Expected<SchemaPtr> BuildSchemaFromSources(const std::vector<schema_ast::Source>& sources);
// One source named "sdl"; federation support runs before normalizing.
Expected<SchemaPtr> BuildSchemaFromSDL(std::string_view text);
// Converts the data to a document, prints it without descriptions and
// builds from that text (source "from_introspection"). No data: the error
// "introspection is disabled".
Expected<SchemaPtr> BuildSchemaFromIntrospection(const pkg::introspection::Data* data);
// One text as the source "from_introspection".
Expected<SchemaPtr> BuildSchemaFromString(std::string_view text);
// The record of a validated document: canonical text, its GraphQL
// document, introspection data and JSON, hash.
Expected<SchemaPtr> PrepareSidecarSchema(schema_ast::SchemaDocumentPtr doc);

}  // namespace quorb::gql::schema::schema_builder

#endif  // QUORB_GQL_SCHEMA_SCHEMA_BUILDER_SCHEMA_BUILDER_H_
