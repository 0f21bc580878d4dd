// The allow-list hash of a query: the MD5 digest, as 32 lower-case
// hexadecimal digits, of the compact canonical access text of the query's
// shape (operation types, field names and their nesting). Operation names,
// variables, arguments, aliases, directives, fragment definitions, field
// order, repeated selections, white space and comments do not change it; a
// query that uses a fragment spread or an inline fragment has no hash.
//
// Both functions may run on any number of threads; HashQueryString reads
// the query into storage its thread keeps for the next call (about 16 KiB),
// nothing else is kept.
#ifndef QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_
#define QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_

#include <string>
#include <string_view>

#include "gql/access/query_parser/query_parser.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::query_hash {

// Parses the query strictly (GraphQL's published grammar) and hashes it. A
// syntax error is returned with the reader's text unchanged
// ("input:<line>: <message>").
Expected<std::string> HashQueryString(std::string_view query);

// The hash of a parsed query; the empty hash for no document.
Expected<std::string> HashQuery(const query_parser::QueryDocument* query);

}  // namespace quorb::gql::access::query_hash

#endif  // QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_
