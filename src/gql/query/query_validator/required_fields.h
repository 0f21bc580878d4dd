// Enforcement of a profile's required fields.
//
// For chosen types, the settings list fields that every selection set on
// that type must select (`RequireFieldsConfig`: type name -> field names).
// `RequiredFieldsChecker::Check` walks an operation document and adds to
// the walker's report one external error per selection set that lacks any
// of them:
//   selection set of the '<type>' type is missing following required fields [<a>,<b>]
// with the missing names in the configured order, joined by "," without a
// blank, the walker's path at that set (the operation type, then the alias
// or name of each enclosing field) and no locations. The walk goes on, so
// every offending set has its own error, up to `kMaxRequiredFieldsErrors`:
// fragment inlining shares a set between every place its fragment is used,
// so a short query can stand a set in tens of thousands of places; the
// first errors already decide the request, and the walk stops there.
//
// What counts as present: the names (never aliases) of the set's own field
// selections. Fields inside an inline fragment count only for the
// fragment's own set, which is examined on the fragment's type; that
// includes the inline fragments that fragment inlining made from named
// fragments, so a named fragment cannot carry a selection past the check.
// Sets standing inside a fragment definition itself are not examined (they
// are examined where the fragment is used). When an operation name is
// given, only the sets of that operation are examined.
//
// Ownership and threads: a checker owns its walker, serves one call at a
// time and may be reused; after warm-up a call that finds nothing
// allocates nothing. The documents and the map are only read.
// `CheckRequiredFields` takes a checker from a process-wide pool.
#ifndef QUORB_GQL_QUERY_QUERY_VALIDATOR_REQUIRED_FIELDS_H_
#define QUORB_GQL_QUERY_QUERY_VALIDATOR_REQUIRED_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ent/types/maps.h"
#include "gql/gqltypes/gql_error.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_validator {

// The most errors one check records.
inline constexpr size_t kMaxRequiredFieldsErrors = 100;

class RequiredFieldsChecker final : public pkg::astvisitor::EnterSelectionSetVisitor {
 public:
  RequiredFieldsChecker();
  RequiredFieldsChecker(const RequiredFieldsChecker&) = delete;
  RequiredFieldsChecker& operator=(const RequiredFieldsChecker&) = delete;

  // Checks the operation named `operation_name` (every operation when
  // empty) of `operation` against the schema's `definition`. The errors
  // are the external errors of `Report()` afterwards; errors the walker
  // records itself (a type the schema does not know) land there as well.
  // An absent or empty map logs "RequiredFieldsChecker: nothing to check
  // against" at info level and walks nothing; an absent document records
  // an internal error in a report of its own, not in `Report()`.
  void Check(std::string_view operation_name, const pkg::ast::Document* definition,
             const pkg::ast::Document* operation, const ent::types::RequireFieldsConfig* required);

  // The report of the last walk (empty before the first).
  const pkg::operationreport::Report& Report() const { return report_; }
  // Where failures about absent documents go.
  const pkg::operationreport::Report& OwnReport() const { return own_report_; }

  void EnterSelectionSet(int ref) override;

 private:
  pkg::astvisitor::Walker walker_;
  pkg::operationreport::Report report_;
  pkg::operationreport::Report own_report_;
  const pkg::ast::Document* operation_ = nullptr;
  const pkg::ast::Document* definition_ = nullptr;
  const ent::types::RequireFieldsConfig* required_ = nullptr;
  std::string_view operationName_;
  std::vector<std::string_view> present_;
  std::string missing_;
};

// Checks with a pooled checker and appends one GraphQL error per offending
// selection set to `out`: the message, the path (from the report path's
// dot-delimited text) and the reason `reason` in its extensions.
void CheckRequiredFields(std::string_view operation_name, const pkg::ast::Document& definition,
                         const pkg::ast::Document& operation, const ent::types::RequireFieldsConfig& required,
                         std::string_view reason, std::vector<gqltypes::ErrorRef>& out);

}  // namespace quorb::gql::query::query_validator

#endif  // QUORB_GQL_QUERY_QUERY_VALIDATOR_REQUIRED_FIELDS_H_
