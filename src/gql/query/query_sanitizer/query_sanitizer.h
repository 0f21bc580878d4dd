// Removal of the fields that the schema does not define.
//
// `OperationSanitizer` walks a freshly parsed operation document against the
// schema document and removes every field whose enclosing type has no field
// definition of its name (`__typename` always stays), inside operations,
// inline fragments and fragment definitions alike. Each removed field is
// reported by its response path: aliases where given, the operation's "query"
// and "mutation" prefix left out ("subscription" stays), and the type
// condition's name first inside a fragment definition (`User.nickname`).
//
// A field or inline fragment whose selections have all been removed goes as
// well, without a path of its own, climbing up to the operation's selection
// set, which may end up empty; the upstream refuses empty selection sets, so
// none is left below that level.
//
// Variable definitions that only pruned fields used go as well, once the
// pipeline is through (`DropVariablesLeftUnused`).
//
// Removals are gathered per selection set and applied once the walk leaves
// the set, so kept siblings are not walked again for each removal.
//
// The walk is the walker's own protocol, run by the sanitizer over the
// selections alone for the documents a request brings (operations and
// fragment definitions): the same visits in the same order, the same
// effects, the same errors at the same paths, without the walker's general
// bookkeeping. Documents holding type-system definitions go through the
// walker.
//
// The walk also lists the fragment spreads it meets in the sets it keeps,
// for the inlining after it (`SpreadsMet`): when every type and field on
// its way is one the schema's index answers for and nothing nests near the
// walk's bound, these are the spreads, in their order, that the lean
// selection walk (astvisitor/selection_walk.h) meets in the pruned
// document, and that walk would go over it to its end.
//
// When it vouches so, it also tells whether the normalizer's set rules can
// find anything to change in the pruned document (`SetsSettled`): no set
// it kept holds an inline fragment or a spread, a field aliased to its own
// name, or two fields of one name and one alias; and the same per set
// (`SetNeeds`), for the inlining to complete where spreads bring
// selections.
//
// Ownership and threads: a sanitizer owns its walker, is built once and
// serves one document at a time (pools hand one to each request); the schema
// document is only read. After warm-up a call that removes nothing
// allocates nothing.
#ifndef QUORB_GQL_QUERY_QUERY_SANITIZER_QUERY_SANITIZER_H_
#define QUORB_GQL_QUERY_QUERY_SANITIZER_QUERY_SANITIZER_H_

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "gql/gqltypes/path.h"
#include "pkg/ast/document.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_sanitizer {

class OperationSanitizer final : public pkg::astvisitor::FieldVisitor,
                                 public pkg::astvisitor::LeaveInlineFragmentVisitor,
                                 public pkg::astvisitor::LeaveSelectionSetVisitor {
 public:
  OperationSanitizer();
  OperationSanitizer(const OperationSanitizer&) = delete;
  OperationSanitizer& operator=(const OperationSanitizer&) = delete;

  // Prunes `operation` against `definition`; problems go into `report` (a
  // report of the sanitizer's own when null). Returns the removed fields'
  // paths in removal order (empty when nothing was removed); none when an
  // input is missing.
  std::optional<std::vector<gqltypes::Path>> Run(pkg::ast::Document* definition, pkg::ast::Document* operation,
                                                 pkg::operationreport::Report* report);

  // Once the document has been pruned, inlined and normalized: removes the
  // variable definitions that no longer have a use in their operation but
  // had one somewhere in the document before `Run` (definitions that were
  // never used stay as the client wrote them). With `every_selection_kept`,
  // the caller's word that inlining and normalization left every selection
  // of the document reached from an operation, but for what include/skip
  // dropped: then a document of one operation, of which this sanitizer
  // pruned nothing and in which no directive is named include or skip and
  // no fragment or variable definition carries directives, still uses
  // every variable it used, and nothing is walked. `operation` is the
  // document Run pruned; the uses before Run are read from the arguments it
  // held then, here and only when needed: the steps in between add
  // arguments at most, and change none of those it held (nor their values).
  void DropVariablesLeftUnused(pkg::ast::Document* operation, bool every_selection_kept = false);

  // After Run: the spreads the lean selection walk meets in the pruned
  // document, in its order, when Run's walk vouches for that walk (see
  // above); null otherwise. Each names its holder: the fragment definition
  // whose selections list it at some depth, or kInOperation. Valid until
  // the next Run.
  const std::vector<pkg::astvisitor::SpreadVisit>* SpreadsMet() const { return spreadsHold_ ? &spreads_ : nullptr; }

  // After Run: true when SpreadsMet is given and the pruned document has
  // nothing for the set rules (self-alias removal, inline fragment
  // merging, field merging and deduplication) to change: no inline
  // fragment or spread, no field whose alias is its name, and no two
  // fields of one set with equal names and equal aliases (which those
  // rules ask of any two fields they merge or deduplicate). Removals,
  // such as the inlining's or include/skip's, keep that true.
  bool SetsSettled() const { return spreadsHold_ && settled_; }

  // After Run, when SpreadsMet is given: per selection set of the pruned
  // document, what the set rules may change in it and below it
  // (astnormalization::SetRuleNeeds), for the inlining to complete
  // (FragmentSpreadInliner::Inline): it works out the sets that list
  // spreads anew, from the lists it makes for them, and what lies below
  // each set once spreads are inlined; here a spread alone does not count.
  // Sets this walk did not keep have both bits. Null otherwise. Valid
  // until the next Run.
  pkg::astnormalization::SetRuleNeeds* SetNeeds() { return spreadsHold_ && needsHold_ ? &needs_ : nullptr; }

  // After Run, when SpreadsMet is given and the document holds spreads:
  // per selection set, (size, reach) of what the pruned document holds at
  // and below it, for the inlining's measure (FragmentSpreadInliner::
  // Inline), where no spread lies there. Size: the selections of its list
  // and of the sets below, each with a set counted once a place; reach:
  // how much deeper than the set its deepest selection with a set lies (1
  // for one of its own), -1 for none. A size with kUnsummed set where a
  // spread lies at or below the set, or where the walk did not sum it up
  // (a set below it left empty, an inline fragment's set it did not walk,
  // a set it did not reach). Null otherwise. Valid until the next Run.
  static constexpr uint32_t kUnsummed = 1u << 31;
  const std::vector<std::pair<uint32_t, int32_t>>* SetsBelow() const {
    return spreadsHold_ && summed_ ? &below_ : nullptr;
  }

  // With `leaves` above 0, for the next runs: a walk of a document without
  // fragment spreads that keeps more than `leaves` leaf fields in the sets
  // of its operations looks, from the next selection on, only for what can
  // still fail (the errors the walk reports, in its order and at its
  // paths) and for what SpreadsMet vouches; it records, prunes and weighs
  // nothing more, and OverCeiling says so. A kept leaf keeps its set, and
  // so its place in the operation: the pruned document would hold more
  // than `leaves` selections in its operations. 0 (at first): the walk
  // does all.
  void CutPastKeptLeaves(size_t leaves) { leafCeiling_ = leaves; }

  // After Run: whether its walk went past the ceiling of kept leaves (see
  // above). The document is then pruned in part, and only the report and
  // whether SpreadsMet is given stand.
  bool OverCeiling() const { return over_; }

  void EnterField(int ref) override;
  void LeaveField(int ref) override;
  void LeaveInlineFragment(int ref) override;
  void LeaveSelectionSet(int ref) override;

  // `Run` with the walker only (tests compare the two).
  std::optional<std::vector<gqltypes::Path>> RunWithWalker(pkg::ast::Document* definition,
                                                           pkg::ast::Document* operation,
                                                           pkg::operationreport::Report* report);

 private:
  // One selection set being walked, with the node it belongs to.
  struct Frame : pkg::astvisitor::SetListPass {
    int32_t depth;                  // the set's walk depth
    pkg::ast::Node type;            // the type its fields are selected on
    pkg::ast::SelectionKind owner;  // a field, an inline fragment, or unknown for a root node
    int32_t owner_ref;
    int32_t parent_set;             // the set listing the owner, and its place there
    uint32_t position;
    uint32_t serial;                // the set's mark in stamps_
    bool repeats;                   // two kept fields of the set may share a definition
    bool own;                       // the set rules may change the set (but for repeats)
    bool below;                     // they may change a set below it
    // For SetsBelow, while the walk sums them up: the size of the sets
    // left below it so far, with kUnsummed set when it cannot be summed up.
    uint32_t size_below = 0;
    int32_t reach = -1;
  };
  // The walk of `Run` without the walker (see above); false when the
  // document is the walker's, before anything was done.
  bool walkSelections(pkg::operationreport::Report* report);
  // walkSelections' walk; kCounts: it counts the kept leaves of the
  // operations and goes on with checkPastCeiling past the ceiling; kSums:
  // it sums up the sets for SetsBelow.
  template <bool kCounts, bool kSums>
  bool walkSelectionsCounting(pkg::operationreport::Report* report);
  // The rest of walkSelections' walk once past the ceiling of kept leaves:
  // the sets on the stack, then the roots from `next_root` on, for their
  // errors and SpreadsMet's vouching alone.
  void checkPastCeiling(size_t next_root);
  // Whether the walk takes the document on.
  bool takesOn() const;
  // The walker's lookup of a type by name; records its error and stops
  // when there is none.
  // The lean walk's answers come from the index alone: one from the
  // definition's own lookup withdraws the walk's vouching.
  bool lookupType(std::string_view name, pkg::ast::Node* out);
  // Records the error at the walker's path at this point (pathAt) and
  // stops.
  void fail(pkg::operationreport::ExternalError error, int32_t pending);
  // The walker's path at this point of the walk: the root node's item, one
  // item per field whose set is on the stack, and `pending`, a field whose
  // item the walker holds already (-1: none). The walk changes no field's
  // name or alias, so the items are those the walker took.
  const pkg::ast::Path& pathAt(int32_t pending);

  // Marks for removal the selection of that kind and ref in `set`, looked for
  // first at `position`.
  void MarkForRemoval(int32_t set, size_t position, pkg::ast::SelectionKind kind, int32_t ref);
  // Marks the field or inline fragment, listed at `position` in
  // `parent_set`, when its set was emptied.
  void RemoveWhenEmptied(pkg::ast::SelectionKind kind, int32_t ref, int32_t own_set, int32_t parent_set,
                         size_t position);
  // Marks the field listed at `position` in `set` and records its path
  // (`path` is the walk's path at the field, without its own item).
  void Prune(int32_t ref, int32_t set, size_t position, const pkg::ast::Path& path);

  // Adds the names of the variables that the value uses to `out`.
  void CollectVariables(const pkg::ast::Document& doc, pkg::ast::Value value, std::vector<std::string_view>& out);
  void CollectArguments(const pkg::ast::Document& doc, const pkg::ast::ArgumentList& args,
                        std::vector<std::string_view>& out);
  void CollectDirectives(const pkg::ast::Document& doc, const pkg::ast::DirectiveList& directives,
                         std::vector<std::string_view>& out);

  pkg::astvisitor::Walker walker_;
  bool lean_ = true;  // false: the walker only
  pkg::astvisitor::WalkerTypes types_;
  std::vector<Frame> frames_;
  pkg::ast::Path path_;  // the root node's item
  pkg::ast::Path at_;    // pathAt's
  pkg::operationreport::ExternalError error_;  // scratch for lookups
  pkg::operationreport::Report* report_ = nullptr;
  bool stopped_ = false;
  bool removed_any_ = false;  // Run marked a selection for removal
  pkg::ast::Document* operation_ = nullptr;
  pkg::ast::Document* definition_ = nullptr;
  std::vector<gqltypes::Path> pruned_;
  std::vector<uint8_t> removed_;    // per selection: marked for removal
  std::vector<uint8_t> dirty_;      // per selection set: holds marked selections
  std::vector<int32_t> scratch_;
  std::vector<std::string_view> usedBefore_;  // sorted, unique
  size_t argumentsBefore_ = 0;                // the arguments the document held at Run
  std::vector<std::string_view> usedAfter_;
  std::vector<std::string_view> candidates_;  // sorted, unique: defined, with a use before
  std::vector<uint8_t> found_;                // per candidate: a use left
  // A list's or an object's items not yet met by CollectVariables.
  struct OpenValue {
    std::span<const int32_t> items;
    bool list;
  };
  std::vector<OpenValue> open_;
  std::vector<uint8_t> seen_;                 // per selection set
  std::vector<int32_t> sets_;
  pkg::operationreport::Report own_report_;
  std::vector<pkg::astvisitor::SpreadVisit> spreads_;
  bool spreadsHold_ = false;  // see SpreadsMet
  bool settled_ = false;      // see SetsSettled
  pkg::astnormalization::SetRuleNeeds needs_;  // see SetNeeds
  std::vector<std::pair<uint32_t, int32_t>> below_;  // see SetsBelow
  bool summed_ = false;
  bool needsHold_ = false;
  // Per field definition of the schema (and one more for "__typename"):
  // the serial of the set that last kept a field of it. Serials grow
  // across runs, so the marks are never cleared but on wrapping.
  std::vector<uint32_t> stamps_;
  uint32_t serial_ = 0;
  std::vector<uint64_t> names_;  // scratch of SetRulesMayChange
  size_t leafCeiling_ = 0;       // see CutPastKeptLeaves
  bool over_ = false;            // see OverCeiling
};

}  // namespace quorb::gql::query::query_sanitizer

#endif  // QUORB_GQL_QUERY_QUERY_SANITIZER_QUERY_SANITIZER_H_
