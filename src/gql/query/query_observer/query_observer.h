// Which deprecated fields an operation selects.
//
// `DeprecatedFieldsChecker::Check` walks an operation document against the
// schema's definition document and lists every field whose schema
// definition carries the `deprecated` directive, as the pair of the type the
// field was selected on and the field's name (never its alias). Each pair is
// listed once, in the order in which the walk first meets it; a field inside
// an inline fragment is listed under the fragment's type. The engine turns
// the list into the response's "observe" extension.
//
// Problems (a missing document, an unknown type met by the walk) stay in a
// report of the checker's own and are not passed on.
//
// The check follows the selections with the lean selection walk
// (astvisitor/selection_walk.h) and its own index of the schema's fields;
// a document that walk does not take on is walked with the walker, with the
// same outcome.
//
// Ownership and threads: a checker owns its walker (ancestor capacity 48),
// is built once and serves one check at a time; pools hand one to each
// request. The documents are only read. After warm-up a check that finds
// nothing allocates nothing.
#ifndef QUORB_GQL_QUERY_QUERY_OBSERVER_QUERY_OBSERVER_H_
#define QUORB_GQL_QUERY_QUERY_OBSERVER_QUERY_OBSERVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_observer {

// One deprecated field in use.
struct Deprecated {
  std::string Type;   // the type the field was selected on
  std::string Field;  // the field's name
  friend bool operator==(const Deprecated&, const Deprecated&) = default;
};

class DeprecatedFieldsChecker final : public pkg::astvisitor::EnterFieldVisitor {
 public:
  DeprecatedFieldsChecker();
  DeprecatedFieldsChecker(const DeprecatedFieldsChecker&) = delete;
  DeprecatedFieldsChecker& operator=(const DeprecatedFieldsChecker&) = delete;

  // Fills the list for `operation` walked against `definition`. With either
  // document null the list is left as it was ("DeprecatedFieldsChecker:
  // definition is nil. Aborting check", "... operation is nil. ..." go to
  // the checker's own report).
  void Check(pkg::ast::Document* definition, pkg::ast::Document* operation);
  // The same with the walker only (tests compare the two).
  void CheckWithWalker(pkg::ast::Document* definition, pkg::ast::Document* operation);

  void EnterField(int ref) override;

  // The check over a walk that another check runs, meeting the fields of
  // `operation` as the lean selection walk over it against `definition`
  // meets them (pkg::astvisitor::WalkSelections): `Begin` empties the
  // list, `Field` takes each field the walk meets, `End` closes. A walk
  // that did not meet every field leaves a list that is not the
  // document's: `Check` gives it then. The documents must outlive `End`.
  void Begin(const pkg::ast::Document& definition, const pkg::ast::Document& operation);
  void Field(int32_t field, pkg::ast::Node declaring, int32_t field_definition);
  void End();

  bool HasDeprecated() const { return !deprecated.empty(); }
  const std::vector<Deprecated>& GetDeprecated() const { return deprecated; }
  bool IncludesDeprecated(std::string_view type, std::string_view field) const;

  // The walker, public so that the engine's pool can rebind it; its report
  // holds the last check's problems.
  pkg::astvisitor::Walker Walker;
  // The fields found by the last check, without repeats, in first-use order.
  std::vector<Deprecated> deprecated;

 private:
  friend struct SelectionVisit;
  // Lists the field when its definition is deprecated.
  void Found(int32_t field, pkg::ast::Node declaring, int32_t field_definition);

  const pkg::ast::Document* operation_ = nullptr;
  const pkg::ast::Document* definition_ = nullptr;
  pkg::operationreport::Report report_;
  pkg::astvisitor::DefinitionFields fields_;
  std::vector<pkg::astvisitor::SelectionFrame> stack_;
};

}  // namespace quorb::gql::query::query_observer

#endif  // QUORB_GQL_QUERY_QUERY_OBSERVER_QUERY_OBSERVER_H_
