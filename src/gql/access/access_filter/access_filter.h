// The access filter: prunes a parsed, fragment-inlined operation document to
// what one access document allows, and reports what it removed.
//
// Rules. A field stays when its selection set's access rules name it, or a
// wildcard is in force (its budget counts the levels of fields below it);
// `__typename` always stays (tested on the field's name, never its alias).
// A field rule's own set, else the type block its type reference names,
// governs the fields below it; a rule with neither allows nothing below but
// `__typename`. Inline fragments are filtered with the rules of the level
// they stand in and add no path element. A rule's argument list removes the
// arguments it does not name, and an argument governed by an input block
// loses the input-object fields the block does not allow, in literals, in
// variable values and in variable defaults. Fail closed: a selection that is
// neither a field nor an inline fragment, a value of unknown kind, and
// input governed by a block without a set are removed.
//
// Output. The document is rewritten: an operation keeps the selections that
// survived and exactly the variable definitions its kept selections use
// (arguments and directives), and an operation that keeps nothing, or whose
// type has no block, loses its root node. A variable's value is deleted when
// no kept operation defines it. Records of the document are never changed
// in place once they may be shared: whatever changes is written as new
// records, so a selection set shared by two places can be filtered under
// different rules, and nothing is appended when nothing is removed. The
// document's edits depend on the document and the access rules alone,
// never on the variables' values (callers remember them on that ground).
//
// Concurrency. The access document is only read and may be shared by any
// number of threads; the operation document and the variables belong to the
// calling request. Selection nesting is bounded (`kMaxFilterDepth`); deeper
// selections are removed and recorded.
#ifndef QUORB_GQL_ACCESS_ACCESS_FILTER_ACCESS_FILTER_H_
#define QUORB_GQL_ACCESS_ACCESS_FILTER_ACCESS_FILTER_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "gql/gqltypes/operation_key.h"
#include "gql/gqltypes/path.h"
#include "libs/base/json_value.h"
#include "pkg/ast/document.h"

namespace quorb::gql::access::access_filter {

// The deepest nesting of selections (fields and inline fragments) and of
// input values that the filter descends into.
inline constexpr int kMaxFilterDepth = 256;

// An argument rule naming an input type that has no block.
struct MissingInputType {
  std::string Argument;
  std::string InputType;
  friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
};

// The warning the filter logs for one ("Input type not found", with
// "argument" and "Input type"); callers that replay a filter's outcome
// log it again with this.
void LogMissingInputType(const MissingInputType& missing);

struct FilterResult {
  // The removed fields' paths (names from the operation's root, never
  // aliases) per operation, in operation and walk order. An operation that
  // recorded nothing has no entry, except one whose type has no block,
  // which has an empty list.
  std::vector<std::pair<gqltypes::OperationKey, std::vector<gqltypes::Path>>> PrunedPaths;
  // One "<field> (<argument or value path>)" per removed argument or input
  // field, in walk order.
  std::vector<std::string> Messages;
  // The argument rules met whose input type has no block, in walk order:
  // each was logged with `LogMissingInputType` (and its argument kept).
  std::vector<MissingInputType> MissingInputTypes;
  // Whether the call read the values of the variables (a variable under
  // input rules). When it did not, the outcome (document, paths, messages,
  // warnings) is the same whatever variables are given, and the variables
  // change only by losing the members named in `RemovedVariables`.
  bool ReadVariables = false;
  // The names of the removed variable definitions that no kept operation
  // defines, sorted, each once: their members are deleted from the
  // variables, whatever their values, when the variables are an object.
  // They follow from the document and the access rules alone.
  std::vector<std::string> RemovedVariables;
  // The members taken out of the variables object for removed variable
  // definitions, names and values, for the caller to keep their storage or
  // let them go.
  std::vector<libs::base::JsonValue::Object::node_type> DroppedVariables;
  // Whether the document was changed at all. When it was not, it prints as
  // it printed before the call.
  bool Edited = false;

  // The paths recorded for a key, or null.
  const std::vector<gqltypes::Path>* Find(const gqltypes::OperationKey& key) const;
};

// Filters `operation` by `access` (no access document allows nothing) and
// deletes removed variables' values from `variables` when it is an object
// (anything else, or null, is read as no variables). Never fails.
FilterResult Filter(const access_ast::AccessDocument* access, pkg::ast::Document& operation,
                    libs::base::JsonValue* variables);

// `Filter` for a document the caller may not change in place: the call
// reads `operation` until its first edit, when it calls `edit` once for
// the document to write to, and from then on reads and writes that one.
// `edit` returns `operation` itself when the caller may change it after
// all, or a copy of it (the same records under the same refs). A call that
// removes nothing never calls `edit` (`Edited` false). `operation` must
// stay alive and unchanged until the call returns, also when `edit` gives
// a copy.
FilterResult FilterCopyOnEdit(const access_ast::AccessDocument* access, const pkg::ast::Document& operation,
                              const std::function<pkg::ast::Document&()>& edit, libs::base::JsonValue* variables);

// False when `Filter` under `access` never reads a variable's value: the
// access document has no input blocks.
bool MayReadVariableValues(const access_ast::AccessDocument* access);

// False when `Filter` with these arguments leaves `variables` as they are,
// whatever it removes: no variables are given (none, not an object, or an
// empty object), or `access` has no input blocks and no operation of
// `operation` defines variables. True when it may change them.
bool MayEditVariables(const access_ast::AccessDocument* access, const pkg::ast::Document& operation,
                      const libs::base::JsonValue* variables);

namespace internal {

// `Filter` walking every selection under a wildcard, as `Filter` does for
// a set it cannot keep whole: the same outcome, for tests to hold the two
// ways together.
FilterResult FilterWalkingEverySet(const access_ast::AccessDocument* access, pkg::ast::Document& operation,
                                   libs::base::JsonValue* variables);

}  // namespace internal

}  // namespace quorb::gql::access::access_filter

#endif  // QUORB_GQL_ACCESS_ACCESS_FILTER_ACCESS_FILTER_H_
