/*
 * Stops a request, recording a GraphQL error on it, when no operation in its parsed document
 * selects anything; otherwise the request goes on unchanged.
 */
#include "sidecar/steps/empty_operation.h"

#include "gql/query/query_parser/query_parser.h"
#include "libs/log/log.h"
#include "pkg/ast/document.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

Next EmptyOperation(RequestContext& c) {
  RequestData& rd = c.rd;
  const pkg::ast::Document& doc = *rd.queryDoc;
  // Stays true for a document of fragments alone, which is therefore stopped too; one operation
  // that selects something clears it.
  bool empty = true;
  for (const pkg::ast::Node& node : doc.RootNodes) {
    if (node.Kind != pkg::ast::NodeKindOperationDefinition) continue;
    if (gql::query::query_parser::OperationSelectsSomething(doc, node.Ref)) {
      empty = false;
      break;
    }
  }
  if (!empty) return Next::kGo;
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:empty operation");
  rd.RecordGQLError(EmptyOperationError());
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
