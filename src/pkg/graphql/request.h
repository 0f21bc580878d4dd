// One GraphQL request and the question whether it is an introspection query.
//
// The request engine asks `IsIntrospectionQuery` for requests whose query
// text mentions "__schema": an operation that only asks for the schema
// through the introspection fields is answered by the engine itself instead
// of being forwarded. The test parses the query and looks at the chosen
// operation's top-level selections; it needs no schema.
//
// Thread safety: a Request serves one caller at a time.
#ifndef QUORB_PKG_GRAPHQL_REQUEST_H_
#define QUORB_PKG_GRAPHQL_REQUEST_H_

#include <string>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::graphql {

class Request {
 public:
  // The operation the client named; empty when it named none.
  std::string OperationName;
  // The variables as raw JSON bytes (not read by the test).
  std::string Variables;
  // The query text.
  std::string Query;

  // Whether the chosen operation is a query whose top-level fields are all
  // "__schema" or "__type" (by name, not alias; fragment spreads and inline
  // fragments at the top level are passed over). The operation is the only
  // one of the document, or else the first whose name equals OperationName
  // byte for byte; none matching, no operation at all, a mutation or
  // subscription, or an operation without selections answer false. A query
  // that does not parse gives the parse report's text as the error.
  Expected<bool> IsIntrospectionQuery();

 private:
  // Parses Query into a fresh document unless an earlier parse succeeded;
  // the report of this parse (empty when nothing was parsed).
  operationreport::Report parseQueryOnce();

  ast::Document document_;
  bool isParsed_ = false;
};

}  // namespace quorb::pkg::graphql

#endif  // QUORB_PKG_GRAPHQL_REQUEST_H_
