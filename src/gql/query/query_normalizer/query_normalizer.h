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
// which the spreads were resolved; a selection is listed once, at its first
// place. A spread carrying directives becomes an inline fragment on the
// fragment's type condition that carries them, so that @skip and @include
// on spreads stay in force.
//
// Refused, with errors in the report and the document left unrewritten: an
// undefined fragment ("fragment: <name> undefined"), a type condition that
// the schema lacks ("Unknown type \"<name>\"."), a fragment on a type that
// cannot overlap the enclosing one ("invalid usage of fragment '<name>'"),
// fragments that spread themselves at any depth, used or not ("fragments
// cycle detected"), and documents whose operations would expand to more
// than `kMaxExpandedSelections` selections ("fragment spreads expand to
// more than 100000 selections").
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
// (astvisitor/selection_walk.h); a document that walk does not take on, or
// on which the inlining meets an error, is walked again with the walker,
// which records the error with its path.
//
// Ownership and threads: an inliner is built once and serves one document
// at a time (pools hand one to each request); the schema document is only
// read.
#ifndef QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_
#define QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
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

  void Inline(pkg::ast::Document* definition, pkg::ast::Document* operation, pkg::operationreport::Report* report);
  // The same with the walker only (tests compare the two).
  void InlineWithWalker(pkg::ast::Document* definition, pkg::ast::Document* operation,
                        pkg::operationreport::Report* report);

  void EnterFragmentSpread(int ref) override;

  // True for an inline fragment, false for flattening; records an error and
  // stops the walk for an unknown type or a fragment that cannot apply.
  bool ShouldReplaceWithInlineFragment(int32_t fragment);

 private:
  struct Details {
    int32_t parent = -1;        // the selection set holding the spread
    int32_t replacement = -1;   // the fragment definition's selection set
    int32_t fragment = -1;      // the fragment definition
    int32_t spread = -1;        // the spread node
    bool inline_fragment = false;
    bool present = false;
    uint32_t pending = 0;       // unresolved spreads at its fragment's top level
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
  // 1 for an inline fragment, 0 for flattening, -1 with `*error` set when
  // the fragment cannot apply where it is spread.
  int decide(int32_t fragment, pkg::ast::Node enclosing, pkg::operationreport::ExternalError* error) const;
  void combine();
  void removeEmptied();
  void appendUnique(int32_t set, int32_t selection);
  std::vector<int32_t>& built(int32_t set);
  int32_t FindFragment(std::string_view name) const;

  pkg::astvisitor::Walker walker_;
  pkg::ast::Document* operation_ = nullptr;
  pkg::ast::Document* definition_ = nullptr;
  pkg::operationreport::Report* report_ = nullptr;
  // Up to this many fragment definitions are looked up by a scan (a
  // request's usual few cost no map entries); more go through fragments_.
  static constexpr size_t kScannedFragments = 8;
  std::unordered_map<std::string_view, int32_t> fragments_;  // name -> first definition
  std::vector<Details> details_;                             // per selection
  std::vector<std::pair<int32_t, int32_t>> backrefs_;        // (spread inside a fragment, spread of that fragment)
  std::vector<uint32_t> backrefStart_;                       // per selection: first entry in backrefs_
  std::vector<int32_t> entrypoints_;
  std::vector<int32_t> recorded_;                            // spreads in walk order
  std::vector<std::vector<int32_t>> selections_;            // per selection set: the list being built
  std::vector<uint8_t> hasSelections_;                       // per selection set
  std::vector<int32_t> builtSets_;
  // (set, selection) pairs already listed: open addressing in one array
  // that keeps its memory from one request to the next.
  class PairSet {
   public:
    bool Insert(uint64_t key);  // true when the key was not there yet
    void Clear();

   private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};  // no pair of two non-negative refs
    void Grow();
    std::vector<uint64_t> slots_;  // size 0 or a power of two
    size_t size_ = 0;
  };
  PairSet listed_;
  std::vector<int32_t> newInlineFragments_;
  std::vector<uint8_t> state_;                               // per selection set, for the cleanup walk
  std::vector<std::pair<int32_t, uint32_t>> stack_;
  std::vector<int32_t> scratch_;
  std::unique_ptr<Scratch> expansion_;
  pkg::astvisitor::DefinitionFields fields_;
  std::vector<pkg::astvisitor::SelectionFrame> frames_;
  bool lean_ = true;  // false: the walker only
};

}  // namespace quorb::gql::query::query_normalizer

#endif  // QUORB_GQL_QUERY_QUERY_NORMALIZER_QUERY_NORMALIZER_H_
