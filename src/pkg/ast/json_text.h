// JSON text of GraphQL string values (internal to the package).
#ifndef QUORB_PKG_AST_JSON_TEXT_H_
#define QUORB_PKG_AST_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace quorb::pkg::ast {

// Appends the content of a GraphQL string value as a JSON string. In an
// ordinary string an escape sequence that JSON shares with GraphQL is kept as
// written and the text between such sequences is escaped by the library's
// JSON string writer; a block string's value is plain text, its
// backslashes included, and is written by the JSON string writer whole.
void AppendGraphQLStringAsJSON(std::string_view content, bool block_string, std::string& out);

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_JSON_TEXT_H_
