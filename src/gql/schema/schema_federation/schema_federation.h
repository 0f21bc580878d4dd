// Federated subgraph support: a subgraph's schema, which declares entity
// keys with @key and may extend types it does not define, becomes a
// complete schema with what a federation gateway expects of a subgraph:
// the _Entity union, the _Any and _FieldSet scalars, the _Service type,
// the federation directive definitions, the _entities and _service fields
// of the query root, and no extension flags. A document without entities
// is left as it is.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_FEDERATION_SCHEMA_FEDERATION_H_
#define QUORB_GQL_SCHEMA_SCHEMA_FEDERATION_SCHEMA_FEDERATION_H_

#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_federation {

// Changes the document in place. When the schema block names a query root
// that is not an object type of the document, that type is created (as
// Query is when there is no schema block), so the fields always land in
// the root the schema names.
void BuildSubGraphFederationDoc(schema_ast::SchemaDocument& doc);

}  // namespace quorb::gql::schema::schema_federation

#endif  // QUORB_GQL_SCHEMA_SCHEMA_FEDERATION_SCHEMA_FEDERATION_H_
