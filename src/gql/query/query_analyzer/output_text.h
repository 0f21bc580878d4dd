// The request analysis's output as one line of text, for tests that
// compare outputs: the scalars, then each map in key order.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_

#include <string>

#include "gql/query/query_analyzer/query_analyzer.h"

namespace quorb::gql::query::query_analyzer {

inline std::string OutputText(const RequestVisitorOutput& o) {
  std::string s = "name=" + o.OperationName + " type=" + o.OperationType + " root=" + o.OperationTypeName +
                  " depth=" + std::to_string(o.Depth) + " height=" + std::to_string(o.Height) +
                  " directives=" + std::to_string(o.DirectiveCount) + " aliases=" + std::to_string(o.AliasesCount) +
                  " rootQ=" + std::to_string(o.RootLevelQueries) + " rootM=" + std::to_string(o.RootLevelMutations);
  s += " |types";
  for (const auto& [k, v] : o.TypeCounts) s += " " + k + ":" + std::to_string(v);
  s += " |paths";
  for (const auto& [k, v] : o.PathCounts) s += " " + k + ":" + std::to_string(v);
  s += " |tags";
  for (const auto& [k, v] : o.Tags) {
    s += " " + k + "=";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  }
  s += " |map";
  for (const auto& [k, v] : o.PathTypeMap) {
    s += " " + k + "=" + v.TypeName + "/" + v.FieldName + "/" + v.ParentTypeName + "/" + v.TypePath + "/" +
         (v.IsScalar ? "leaf" : "set");
  }
  return s;
}

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_
