// Helpers of the access rules: a query's selections as access rules.
#ifndef QUORB_GQL_ACCESS_UTILS_UTILS_H_
#define QUORB_GQL_ACCESS_UTILS_UTILS_H_

#include <span>
#include <utility>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_parser/query_parser.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::utils {

// The selections of a parsed query as an access selection set (null for an
// empty list): one rule per field name (aliases, arguments and directives
// dropped), the rules of a field selected again merged. A fragment spread
// or an inline fragment adds nothing and makes the error
// "unknown type: <the selection>"; the mapping goes on, and the error
// returned is that of the last such selection in document order. Records
// are allocated in `arena`.
std::pair<const access_ast::SelectionSet*, Error> MapSelectionSet(std::span<const query_parser::Selection> selections,
                                                                   access_ast::Arena& arena);

}  // namespace quorb::gql::access::utils

#endif  // QUORB_GQL_ACCESS_UTILS_UTILS_H_
