// Helpers of the access rules: a query's selections as access rules, and
// the reading of introspection answers.
#ifndef QUORB_GQL_ACCESS_UTILS_UTILS_H_
#define QUORB_GQL_ACCESS_UTILS_UTILS_H_

#include <span>
#include <utility>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_parser/query_parser.h"
#include "gql/gqltypes/gql_error.h"
#include "pkg/introspection/data.h"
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

// The error MapSelectionSet gives for `selections`, found without mapping
// them: that of the last fragment spread or inline fragment in document
// order (what an inline fragment holds is not looked at, as the mapping does
// not); no error when there is none.
Error SelectionSetError(std::span<const query_parser::Selection> selections);

// The answer of a GraphQL server to an introspection query.
struct IntrospectionResponse {
  pkg::introspection::Data Data;                 // "data"
  std::vector<gqltypes::ConstErrorRef> Errors;   // "errors"
};

// Reads the JSON body of an introspection answer. A body that cannot be
// read gives "failed to parse introspection json: <reader's error>"; an
// answer with errors gives the first error's message, unchanged. Either a
// record or an error, never both.
Expected<IntrospectionResponse> ParseIntrospectionResponse(std::string_view body);

}  // namespace quorb::gql::access::utils

#endif  // QUORB_GQL_ACCESS_UTILS_UTILS_H_
