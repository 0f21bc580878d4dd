// The schema hash: MD5 of the canonical schema text, 32 lower-case
// hexadecimal digits.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_HASH_SCHEMA_HASH_H_
#define QUORB_GQL_SCHEMA_SCHEMA_HASH_SCHEMA_HASH_H_

#include <string>
#include <string_view>

#include "gql/schema/schema_ast/schema_ast.h"

namespace quorb::gql::schema::schema_hash {

// The hash of the document's canonical text; "" for no document. Prints
// the document, so it sorts its applied-directive lists like printing.
std::string HashSchemaDoc(schema_ast::SchemaDocument* doc);

// MD5 of bytes as lower-case hexadecimal.
std::string Md5Hex(std::string_view bytes);

}  // namespace quorb::gql::schema::schema_hash

#endif  // QUORB_GQL_SCHEMA_SCHEMA_HASH_SCHEMA_HASH_H_
