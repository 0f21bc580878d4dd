// The query-text services the engine calls: the stored query texts
// (argument values pruned or moved into variables) and the variable
// collector.
//
// They are gathered behind this header so that the engine's files name
// each service once; every function here is a thin call into its package.
// Each is safe on any thread; documents handed in belong to the caller.
#ifndef QUORB_SIDECAR_QUERY_SEAMS_H_
#define QUORB_SIDECAR_QUERY_SEAMS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "libs/base/json_value.h"
#include "pkg/ast/document.h"

namespace quorb::sidecar::seams {

// A query text with comments, strings and argument values removed and
// white space collapsed; `ok` false (and an empty text) when its brackets
// do not balance.
struct PrunedText {
  std::string text;
  bool ok = true;
};
PrunedText PruneArgumentValues(std::string_view text);

// A query text with its literal argument values moved into variables, the
// document it was made from (null when the text did not parse), and the
// variables (the given ones plus the moved values).
struct ExtractedQuery {
  std::string text;
  std::shared_ptr<pkg::ast::Document> document;
  std::optional<libs::base::JsonValue> variables;
};
// From text; gives the text unchanged whenever a step fails.
ExtractedQuery ParseAndExtractVariables(std::string_view text, const libs::base::JsonValue* variables,
                                        const pkg::ast::Document& definition);
// From a parsed document, which is rewritten in place; the empty text on
// failure.
ExtractedQuery ExtractVariables(pkg::ast::Document& operation, const libs::base::JsonValue* variables,
                                const pkg::ast::Document& definition);

// The variables without the arguments and input fields the settings say to
// leave out.
libs::base::JsonValue OmitVariables(const gql::schema::schema_ast::SchemaDocument& schema,
                                    const pkg::ast::Document& operation, const libs::base::JsonValue& variables,
                                    const config_service::CollectVariableValues& settings);

}  // namespace quorb::sidecar::seams

#endif  // QUORB_SIDECAR_QUERY_SEAMS_H_
