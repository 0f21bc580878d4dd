// Measures of one operation of a parsed query document.
//
// `AnalyzeRequest` measures the operation a request runs against the keyed
// schema document: name, type and root type, depth (root fields at level 1,
// inline fragments adding no level), height (fields measured, `__typename`
// included), directives and aliases on fields, root selections of queries
// and mutations, how often each type and each name path ("query.user.id")
// occurs, the tags of fields (the directives applied to their schema
// definitions and the settings' field tags), and for every response
// position, keyed by its alias path ("data.me.id"), the type of value found
// there.
//
// The document is the query pipeline's output: spreads are inlined (a
// spread left over is an internal error), and selection sets shared between
// places are measured in each place. A field inside an inline fragment is
// looked up on the fragment's type condition. Problems go into the report as
// internal errors; the output is complete as far as measuring went. A
// schema without the operation's root type raises
// `schema_parser::FieldLookupError` as soon as a field is measured.
//
// Nesting is followed with an explicit stack, so deep documents are safe on
// small host stacks. Counts saturate at the int32 maximum.
//
// Threads: each call has its own state and output; the documents and the
// settings are only read.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "pkg/ast/document.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_analyzer {

// What stands at one response position.
struct typeInfo {
  std::string TypeName;        // the named type of the field's definition; the root type for "data"
  std::string FieldName;       // the field's name; empty for "data"
  std::string ParentTypeName;  // the type the field was looked up on; empty for "data"
  std::string TypePath;        // the name path text; the operation type text for "data"
  bool IsScalar = false;       // the field has no selection set
  friend bool operator==(const typeInfo&, const typeInfo&) = default;
};

struct RequestVisitorOutput {
  std::string OperationName;
  std::string OperationTypeName;  // the schema's root type name; "unknown" when none
  std::string OperationType;      // "query", "mutation", "subscription"; empty otherwise
  int32_t DirectiveCount = 0;
  int32_t Depth = 0;
  int32_t Height = 0;
  std::map<std::string, int32_t, std::less<>> TypeCounts;
  std::map<std::string, int32_t, std::less<>> PathCounts;
  int32_t RootLevelQueries = 0;
  int32_t RootLevelMutations = 0;
  int32_t AliasesCount = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> Tags;
  std::map<std::string, typeInfo, std::less<>> PathTypeMap;
};

// Measures the operation of `operation` that the request runs: the only
// one when there is exactly one, else each named `operation_name`.
// `settings` may be null; a null report makes a report of the call's own.
RequestVisitorOutput AnalyzeRequest(std::string_view operation_name, const pkg::ast::Document& operation,
                                    const schema::schema_ast::SchemaDocument& schema,
                                    const config_service::Config* settings, pkg::operationreport::Report* report);

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_QUERY_ANALYZER_H_
