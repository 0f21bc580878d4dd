// The two steps every schema build shares: parsing and combining the
// sources of a schema, and normalizing the result.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_H_
#define QUORB_GQL_SCHEMA_SCHEMA_H_

#include <vector>

#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::schema {

// Parses each source in order (the first that fails ends with its error
// list) and combines the documents.
Expected<schema_ast::SchemaDocumentPtr> Parse(const std::vector<schema_ast::Source>& sources);

// Adds the standard directives and scalars the document lacks, names the
// implicit root types the schema node lacks, and positions a schema node
// that names roots but was written by no source (so that it prints).
void Normalize(schema_ast::SchemaDocument& doc);

}  // namespace quorb::gql::schema

#endif  // QUORB_GQL_SCHEMA_SCHEMA_H_
