// The request analysis's output as one line of text, for tests that
// compare outputs: the scalars, then each map in key order.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "gql/query/query_analyzer/query_analyzer.h"

namespace quorb::gql::query::query_analyzer {

// Renders the scalars first, then four sections opened by "|types", "|paths", "|tags" and "|map";
// the markers are written even when a map is empty, so two outputs always line up section by
// section.
inline std::string OutputText(const RequestVisitorOutput& o) {
  std::string s = "name=" + o.OperationName + " type=" + o.OperationType + " root=" + o.OperationTypeName +
                  " depth=" + std::to_string(o.Depth) + " height=" + std::to_string(o.Height) +
                  " directives=" + std::to_string(o.DirectiveCount) + " aliases=" + std::to_string(o.AliasesCount) +
                  " rootQ=" + std::to_string(o.RootLevelQueries) + " rootM=" + std::to_string(o.RootLevelMutations);
  // Some pieces view std::to_string temporaries, which live only until the calling statement ends,
  // so they are appended at once and not kept.
  const auto text = [&s](std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) s.append(piece);
  };
  s += " |types";
  for (const auto& [k, v] : o.TypeCounts) text({" ", k, ":", std::to_string(v)});
  s += " |paths";
  for (const auto& [k, v] : o.PathCounts) text({" ", k, ":", std::to_string(v)});
  s += " |tags";
  for (const auto& [k, v] : o.Tags) {
    text({" ", k, "="});
    // Paths keep their stored order: "query.me" then "query.me.name" under one tag prints as
    // "query.me,query.me.name".
    for (size_t i = 0; i < v.size(); ++i) text({i ? "," : "", v[i]});
  }
  s += " |map";
  // PathTypes() first makes any writes the analysis deferred; PathTypeMap itself could still be
  // empty.
  for (const auto& [k, v] : o.PathTypes()) {
    text({" ", k, "=", v.TypeName, "/", v.FieldName, "/", v.ParentTypeName, "/", v.TypePath, "/",
          v.IsScalar ? "leaf" : "set"});
  }
  return s;
}

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_OUTPUT_TEXT_H_
