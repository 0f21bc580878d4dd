/*
 * Decides from the parsed query alone, without a schema, whether the chosen operation asks only
 * for introspection. Both steps share document_ and isParsed_: once a parse has succeeded, later
 * calls answer from the kept document even if Query has changed, while OperationName can still
 * pick another operation.
 */
#include "pkg/graphql/request.h"

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/astparser/parser.h"

namespace quorb::pkg::graphql {

operationreport::Report Request::parseQueryOnce() {
  if (isParsed_) return operationreport::Report();
  auto [document, report] = astparser::ParseGraphqlDocumentString(Query);
  document_ = std::move(document);
  isParsed_ = !report.HasErrors();
  // A structured binding is not moved from implicitly on return, so the move is spelled out.
  return std::move(report);
}

Expected<bool> Request::IsIntrospectionQuery() {
  const operationreport::Report report = parseQueryOnce();
  if (report.HasErrors()) return Unexpected(report.AsError());

  std::vector<int32_t> operations;
  for (const ast::Node& node : document_.RootNodes) {
    if (node.Kind == ast::NodeKindOperationDefinition) operations.push_back(node.Ref);
  }
  if (operations.empty()) return false;
  int32_t chosen = -1;
  if (operations.size() == 1) {
    chosen = operations.front();
  } else {
    for (const int32_t op : operations) {
      if (document_.OperationDefinitionNameBytes(op) == OperationName) {
        chosen = op;
        break;
      }
    }
    if (chosen == -1) return false;
  }

  const ast::OperationDefinition& operation = document_.OperationDefinitions[chosen];
  // HasSelections is tested before SelectionSet serves as an index below.
  if (operation.OperationType != ast::OperationTypeQuery || !operation.HasSelections) return false;
  for (const int32_t selection_ref :
       document_.Refs.View(document_.SelectionSets[operation.SelectionSet].SelectionRefs)) {
    const ast::Selection& selection = document_.Selections[selection_ref];
    if (selection.Kind != ast::SelectionKindField) continue;
    const std::string_view name = document_.FieldNameBytes(selection.Ref);
    if (name != "__schema" && name != "__type") return false;
  }
  // Also reached when the top level holds only fragments, as in "{ ...F }".
  return true;
}

}  // namespace quorb::pkg::graphql
