// Inlining of named fragment spreads.
//
// `FragmentSpreadInline` removes every named fragment spread from an
// operation document. A spread of a fragment on the enclosing type, or on an
// interface that the enclosing object type implements, is replaced by the
// fragment's selections (flattened); a spread of a fragment on an
// overlapping type (a union holding the enclosing object type, an
// implementation of the enclosing interface, ...) becomes an inline fragment
// on the fragment's type condition. Spreads inside fragments are resolved
// before the spreads of those fragments, so nested fragments of any depth
// end up inlined; the fragment definitions are then no longer part of the
// document.
//
// A rewritten selection set lists its own fields and inline fragments first,
// in their order, then the contributions of its spreads in the order in
// which the spreads are resolved (a spread inside a fragment before the
// spreads of that fragment); a selection is listed once, at its first
// place, and a fragment is expanded into a set once, however often its
// spreads reach it there. A spread carrying directives becomes an inline
// fragment on the fragment's type condition that carries them, so that
// @skip and @include on spreads stay in force.
//
// Refused, with errors in the report and the document left unrewritten: an
// undefined fragment ("fragment: <name> undefined"), a type condition that
// the schema lacks ("Unknown type \"<name>\"."), a fragment on a type that
// cannot overlap the enclosing one ("invalid usage of fragment '<name>'"),
// fragments that spread themselves at any depth, used or not ("fragments
// cycle detected"), and documents whose operations, once inlined, hold more
// than `kMaxExpandedSelections` selections ("fragment spreads expand to more
// than 100000 selections"). That count is of what the inlining keeps: the
// selections of the operations as the rest of the request path walks them,
// a set shared by several places counted at each. The same refusal ends an
// inlining that lists more selections into the rewritten sets, or follows
// more spreads, than that ceiling: so the work is bounded by the document's
// size and the ceiling, whatever the shape of its fragments.
//
// After inlining, a field or inline fragment left without selections (a
// fragment emptied by pruning) goes, climbing up to the operation's own
// selection set.
//
// The output shares selection sets and selection refs between places: the
// selections of a fragment may be listed in several sets, and inline
// fragments made from one fragment share its selection set. Code that
// rewrites one place in place rewrites them all.
//
// The spreads are found with the lean selection walk
// (astvisitor/selection_walk.h), or taken from a walk that already went over
// the document as that walk would (the sanitizer's); a document that walk
// does not take on, or on which the inlining meets an error, is walked again
// with the walker, which records the error with its path.
//
// Ownership and threads: an inliner is built once and serves one document
// at a time (pools hand one to each request); the schema document is only
// read.
#ifndef QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_
#define QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::query::query_normalizer {

// The most selections the operations of one document may expand to,
// fragments counted wherever they are spread.
inline constexpr uint64_t kMaxExpandedSelections = 100000;

// The error of an inlining refused for more than kMaxExpandedSelections
// selections.
pkg::operationreport::ExternalError ErrExpandedPastCeiling();

class FragmentSpreadInliner;

// Inlines the spreads of `operation` against `definition` with a fresh
// inliner; problems go into `report`.
void FragmentSpreadInline(pkg::ast::Document* definition, pkg::ast::Document* operation,
                          pkg::operationreport::Report* report);

// The reusable state of the inlining.
class FragmentSpreadInliner final : public pkg::astvisitor::EnterFragmentSpreadVisitor {
 public:
  FragmentSpreadInliner();
  ~FragmentSpreadInliner() override;
  FragmentSpreadInliner(const FragmentSpreadInliner&) = delete;
  FragmentSpreadInliner& operator=(const FragmentSpreadInliner&) = delete;

  // With `met`, the spreads that the lean selection walk meets in
  // `operation`, in its order, and the word of their maker that the walk
  // goes over the document to its end: the walk is not taken again. When
  // each of them names its holder and each fragment definition is a root
  // of the document once, fragment cycles are looked for among those
  // spreads alone (the fragments whose selections hold a spread of
  // another), not by a walk over every fragment's selections. With
  // `needs` as well, the same maker's per-set bits for the set rules
  // (astnormalization::SetRuleNeeds, spreads not counted), which the
  // inlining completes (SetNeeds). With `below` as well, the same maker's
  // (size, reach) of each selection set where no spread lies at or below
  // it (a size from 2^31 up elsewhere; query_sanitizer's SetsBelow): the
  // measure takes them instead of walking those sets.
  void Inline(pkg::ast::Document* definition, pkg::ast::Document* operation, pkg::operationreport::Report* report,
              const std::vector<pkg::astvisitor::SpreadVisit>* met = nullptr,
              std::vector<uint8_t>* needs = nullptr,
              const std::vector<std::pair<uint32_t, int32_t>>* below = nullptr);
  // The same with the walker only (tests compare the two).
  void InlineWithWalker(pkg::ast::Document* definition, pkg::ast::Document* operation,
                        pkg::operationreport::Report* report);

  void EnterFragmentSpread(int ref) override;

  // True after an Inline whose lean selection walk went over the whole
  // document and whose inlining cannot have given that walk anything to
  // fall back on in the result: every spread was flattened into a type of
  // its fragment's type condition's name or made an inline fragment, and
  // the result nests well within the walk's bound.
  bool InlinedWalkHolds() const { return inlinedWalkHolds_; }

  // True after an Inline without errors after which every selection the
  // document held is still reached from an operation: every fragment
  // definition was inlined somewhere in the operations (flattened or made
  // an inline fragment) and no selection went for an empty set.
  bool KeptEverySelection() const { return keptEverySelection_; }

  // After an Inline given `met` and `needs`, without errors: `needs` made
  // true of the inlined document. A set that lists spreads gets its bits
  // from the list it has now (its own selections and those its spreads
  // bring, astnormalization::SetRulesMayChange); each set the operations
  // reach gets kSetRulesBelow anew from the sets below it now. Null
  // otherwise. Valid until the next Inline.
  const std::vector<uint8_t>* SetNeeds() const { return needsOut_; }

  // True for an inline fragment, false for flattening; records an error and
  // stops the walk for an unknown type or a fragment that cannot apply.
  bool ShouldReplaceWithInlineFragment(int32_t fragment);

 private:
  // A recorded spread, filed under its spread node's ref (a parsed
  // document lists each spread node in one selection): one record a spread,
  // not a selection.
  struct Details {
    int32_t parent = -1;        // the selection set holding the spread
    int32_t fragment = -1;      // the fragment definition
    int32_t made = -1;          // the inline fragment's selection, once made
    // The fragment definition whose selections hold the spread, or
    // SpreadVisit::kInOperation / kHolderUnknown.
    int32_t holder = pkg::astvisitor::SpreadVisit::kHolderUnknown;
    bool inline_fragment = false;
  };
  // A decision of decide() for a type condition's name where the selections
  // are selected on `enclosing`.
  struct Decided {
    std::string_view type_name;
    pkg::ast::Node enclosing;
    int decision = -1;
  };
  struct Scratch;
  struct LeanVisit;

  // Starts the per-walk state over.
  void beginWalk();
  // Records the spread `ref`, listed at `position` in `set`, where the
  // selections are selected on `enclosing`; false with `*error` set when the
  // walk is to stop there.
  bool recordSpread(int32_t ref, int32_t set, size_t position, pkg::ast::Node enclosing,
                    pkg::operationreport::ExternalError* error);
  // The same for the spread's selection `selection` (-1: none, which records
  // nothing), held by `holder` (a fragment definition, or one of
  // SpreadVisit's kInOperation and kHolderUnknown).
  bool recordSpreadAt(int32_t ref, int32_t set, int32_t selection, pkg::ast::Node enclosing, int32_t holder,
                      pkg::operationreport::ExternalError* error);
  // Whether the fragments spread one another in a cycle, worked out from
  // the recorded spreads and their holders; for Inline given holders
  // (holdersKnown_), where it answers as ExpansionCheck::FragmentCycle.
  bool recordedSpreadsCycle();
  // 1 for an inline fragment, 0 for flattening into a type of the name of
  // the fragment's type condition, 2 for flattening into another (an
  // implementation of the condition's interface), -1 with `*error` set when
  // the fragment cannot apply where it is spread.
  int decide(int32_t fragment, pkg::ast::Node enclosing, pkg::operationreport::ExternalError* error);
  // decide()'s work, without the remembered decisions.
  int decideAnew(int32_t fragment, std::string_view type_name, pkg::ast::Node enclosing,
                 pkg::operationreport::ExternalError* error) const;
  void combine();
  // Orders the recorded spreads for resolution and groups them by set;
  // false when some spread can never be resolved (a cycle).
  bool order();
  // Lists the selection sets the operations reach with their spreads
  // resolved, and measures the result; false (with the error reported)
  // past the ceiling.
  bool expand();
  // expand() for a document without spreads, whose operations' sets form a
  // tree: measures it with a stack as deep as the tree, nothing per set.
  bool measureTree();
  // Lists set `set` with its spreads resolved into lists_.
  bool expandSet(int32_t set);
  // Adds a selection to the list being made (once); false past the ceiling.
  // selectionMark_ holds a mark for it.
  bool list(int32_t selection) {
    if (selectionMark_[selection] == mark_) return true;
    selectionMark_[selection] = mark_;
    lists_.push_back(selection);
    return ++listed_ <= kMaxExpandedSelections;
  }
  // The inline fragment standing for the recorded spread `spread`.
  int32_t madeFragment(int32_t spread);
  // False when no set was empty, and so nothing went.
  bool removeEmptied();
  // After expand: whether every fragment definition was inlined.
  bool inlinedEveryFragment() const;
  int32_t FindFragment(std::string_view name) const;

  pkg::astvisitor::Walker walker_;
  pkg::ast::Document* operation_ = nullptr;
  pkg::ast::Document* definition_ = nullptr;
  pkg::operationreport::Report* report_ = nullptr;
  // Up to this many fragment definitions are looked up by a scan (a
  // request's usual few cost no table); more go through fragments_.
  static constexpr size_t kScannedFragments = 8;
  // Fills fragments_ with the document's fragment definitions.
  void indexFragments();
  // An open-addressed table of the first definition of each fragment name
  // (-1: empty), a power of two in size, at most half full: one int per
  // slot, nothing per name on the heap.
  std::vector<int32_t> fragments_;
  std::vector<Details> details_;                             // per spread node, once a spread is met
  std::vector<int32_t> recorded_;                            // spread nodes in walk order
  size_t madeAtMost_ = 0;  // the recorded spreads that become inline fragments
  // The last few decisions of decide() in this Inline, the oldest replaced
  // first: a fragment is mostly spread again where it was spread before.
  static constexpr size_t kDecided = 4;
  Decided decided_[kDecided];
  size_t decidedNext_ = 0;
  std::vector<int32_t> ordered_;                             // spreads in the order of resolution
  std::vector<int32_t> setFragment_;                         // per selection set: its fragment, or -1
  std::vector<uint32_t> pending_;                            // per fragment: top-level spreads unresolved
  std::vector<uint32_t> usersStart_;                         // per fragment: first entry in users_
  std::vector<int32_t> users_;                               // spreads of each fragment, in walk order
  std::vector<uint32_t> spreadsStart_;                       // per selection set: first entry in setSpreads_
  std::vector<int32_t> setSpreads_;                          // spreads of each set, in the order of resolution
  // The lists made for the sets reached, in lists_: per set its range
  // (start, end) when it has one.
  std::vector<int32_t> lists_;
  // What expand() works out per selection set, in one record so that one
  // pass readies them all.
  struct SetWork {
    uint32_t from = 0;  // the list made for the set, in lists_ (from == to: none)
    uint32_t to = 0;
    uint32_t size = 0;  // the selections met at and below it, capped just past the ceiling
    // How much deeper than the set's own depth its deepest selection with
    // a set of its own lies (1 for one of its own selections), -1 for none.
    int32_t reach = -1;
    uint8_t state = 0;  // 0 not reached, 1 being walked, 2 walked
  };
  std::vector<SetWork> work_;
  std::vector<int32_t> listedSets_;
  std::vector<uint32_t> selectionMark_;                      // per selection: the set expansion that listed it
  std::vector<uint32_t> fragmentMark_;                       // per fragment: the set expansion that took it
  uint32_t mark_ = 0;
  uint64_t listed_ = 0;
  uint64_t followed_ = 0;
  std::vector<int32_t> newInlineFragments_;
  std::vector<uint8_t> state_;                               // per selection set, for the cleanup walk
  std::vector<std::pair<int32_t, uint32_t>> stack_;
  std::vector<std::pair<int32_t, uint32_t>> walk_;            // the measure's sets being walked
  std::vector<int32_t> scratch_;
  std::unique_ptr<Scratch> expansion_;
  pkg::astvisitor::DefinitionFields fields_;
  std::vector<pkg::astvisitor::SelectionFrame> frames_;
  bool lean_ = true;  // false: the walker only
  bool inlinedWalkHolds_ = false;
  bool keptEverySelection_ = false;
  std::vector<uint8_t>* needs_ = nullptr;           // Inline's `needs`, while it runs
  const std::vector<std::pair<uint32_t, int32_t>>* below_ = nullptr;  // Inline's `below`, while it runs
  const std::vector<uint8_t>* needsOut_ = nullptr;  // see SetNeeds
  std::vector<uint64_t> names_;                     // scratch of SetRulesMayChange
  bool retyped_ = false;      // a fragment flattened into a type of another name
  // Every spread was recorded from `met` with its holder, and every
  // fragment definition is a root of the document once.
  bool holdersKnown_ = false;
  std::vector<uint32_t> holdsStart_;  // per fragment: first entry in holds_
  std::vector<int32_t> holds_;        // the fragments each fragment's selections spread
  std::vector<uint32_t> spreadBy_;    // per fragment: spreads of it held by fragments not yet cleared
  std::vector<uint8_t> fragmentRoot_;  // per fragment: listed among the roots
  // measureTree's sets being walked: (set, next selection, reach).
  struct TreeFrame {
    int32_t set;
    uint32_t next;
    int32_t reach;
  };
  std::vector<TreeFrame> tree_;
  int32_t deepest_ = 0;         // the walk's depth of the deepest selection with a set
};

}  // namespace quorb::gql::query::query_normalizer

#endif  // QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_
