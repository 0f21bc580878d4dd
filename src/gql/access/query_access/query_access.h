// A parsed query's shape as an access document, for the allow-list hash.
#ifndef QUORB_GQL_ACCESS_QUERY_ACCESS_QUERY_ACCESS_H_
#define QUORB_GQL_ACCESS_QUERY_ACCESS_QUERY_ACCESS_H_

#include <utility>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_parser/query_parser.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::access::query_access {

// One operation block per operation type, holding the union of the fields
// of every operation of that type (operation names, variables, arguments,
// aliases, directives and fragment definitions are not read). The document
// is complete also when there is an error: the error of the last fragment
// spread or inline fragment met. The document refers to the query's text.
std::pair<access_ast::AccessDocumentPtr, Error> MapQueryToAccess(const query_parser::QueryDocument& query);

}  // namespace quorb::gql::access::query_access

#endif  // QUORB_GQL_ACCESS_QUERY_ACCESS_QUERY_ACCESS_H_
