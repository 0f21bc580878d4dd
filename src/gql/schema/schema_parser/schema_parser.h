// The schema parser: one schema text into a `SchemaDocument`, by recursive
// descent over the schema lexer's tokens, and the field lookup by path.
//
// A syntax or lexical error stops reading (the production in progress still
// records the expectations it checks); semantic problems (duplicates,
// extensions that override) are collected and reading goes on. Any
// recorded error means no document: the error is the list of all of them.
// Extensions are merged as soon as they are read.
//
// Type references and literal values nest at most kMaxNestingDepth
// levels; deeper input gets a positioned syntax error, so the parser's
// stack use is bounded.
//
// Parse shares nothing between calls except the process logger; the field
// lookup reads the document only and allocates nothing.
#ifndef QUORB_GQL_SCHEMA_SCHEMA_PARSER_SCHEMA_PARSER_H_
#define QUORB_GQL_SCHEMA_SCHEMA_PARSER_SCHEMA_PARSER_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::schema::schema_parser {

namespace ast = schema_ast;

// The document of one source, or the list of its errors (a GqlErrors).
Expected<ast::SchemaDocumentPtr> Parse(const ast::Source& source);

// Raised by GetFieldDefinition when a path's root cannot be resolved.
class FieldLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The field a dotted path leads to ("query.user.name"): the first segment
// is an operation kind, the others field names, followed through object
// types only. Null when the path leads nowhere. Raises FieldLookupError
// ("cannot find root operation name: %s", "unknown root operation: %s")
// when the root type cannot be resolved.
const ast::Field* GetFieldDefinition(const ast::SchemaDocument& doc, std::string_view path);

// The field of the last of the dot-separated `segments` (at least one,
// possibly empty), starting at
// `start`; null when a name is missing or a step leaves the object types.
const ast::Field* findField(const ast::TypeMap& types, const ast::Type& start, std::string_view segments);

}  // namespace quorb::gql::schema::schema_parser

#endif  // QUORB_GQL_SCHEMA_SCHEMA_PARSER_SCHEMA_PARSER_H_
