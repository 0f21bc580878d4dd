// A strict reader of GraphQL executable documents, for the allow-list hash.
//
// It follows the published GraphQL grammar exactly (names of letters,
// digits and "_", strings with the standard escapes, no empty selection
// sets or argument lists), unlike the request path's parser, which is
// lenient where gateways are. It keeps what the hash reads: each
// operation's type, name and selections (fields with name and alias,
// fragment spreads, inline fragments) and the fragment definitions' names;
// arguments, variables, directives and values are checked and dropped.
//
// Errors are positioned like those of the access language, with the file
// "input": "input:<line>: <message>". Selection sets, list and object
// values and list types nest at most access_ast::kMaxNestingDepth levels.
//
// A parsed document refers to the query text and to the arena given to
// `Parse`; both must outlive it. One call serves one thread.
#ifndef QUORB_GQL_ACCESS_QUERY_PARSER_QUERY_PARSER_H_
#define QUORB_GQL_ACCESS_QUERY_PARSER_QUERY_PARSER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::query_parser {

enum class SelectionKind { kField, kFragmentSpread, kInlineFragment };

struct Selection {
  SelectionKind Kind = SelectionKind::kField;
  std::string_view Name;           // field or fragment name
  std::string_view Alias;          // fields only; empty when none
  std::string_view TypeCondition;  // inline fragments only; empty when none
  int64_t Line = 0;
  int64_t Column = 0;
  std::span<const Selection> SelectionSet;
};

struct Operation {
  std::string_view Type;  // "query", "mutation" or "subscription"
  std::string_view Name;
  std::span<const Selection> SelectionSet;
};

struct QueryDocument {
  std::vector<query_parser::Operation> Operations;
  std::vector<std::string_view> Fragments;
};

// Parses `text` into `doc` (cleared first), allocating selections in
// `arena`.
Error Parse(std::string_view text, access_ast::Arena& arena, QueryDocument& doc);

}  // namespace quorb::gql::access::query_parser

#endif  // QUORB_GQL_ACCESS_QUERY_PARSER_QUERY_PARSER_H_
