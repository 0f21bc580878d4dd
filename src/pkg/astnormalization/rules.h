// Internal to the package: the rule visitors, their registration, and the
// helpers they share.
#ifndef QUORB_PKG_ASTNORMALIZATION_RULES_H_
#define QUORB_PKG_ASTNORMALIZATION_RULES_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::astnormalization::internal {

// Every rule visitor derives from Rule so that its owner can keep it.
class Rule {
 public:
  virtual ~Rule() = default;
};

using RuleList = std::vector<std::unique_ptr<Rule>>;

// ---- Registration: each makes the rule's visitor, registers it on the
// walker and hands it to `rules`. -------------------------------------------

void directiveIncludeSkip(astvisitor::Walker* walker, RuleList& rules);
void removeSelfAliasing(astvisitor::Walker* walker, RuleList& rules);
void mergeInlineFragments(astvisitor::Walker* walker, RuleList& rules);
void mergeFieldSelections(astvisitor::Walker* walker, RuleList& rules);
void deduplicateFields(astvisitor::Walker* walker, RuleList& rules);
void fragmentSpreadInline(astvisitor::Walker* walker, RuleList& rules);
void removeFragmentDefinitions(astvisitor::Walker* walker, RuleList& rules);
void deleteUnusedVariables(astvisitor::Walker* walker, RuleList& rules);

// The walk of a walker that holds exactly the selection rules of a
// normalizer without options (self-alias removal, inline fragment merging,
// field merging, deduplication, registered in that order), run over the
// selections without the walker: the walker's protocol (the set rules when a
// set is entered, self-alias removal before a field is typed, a set whose
// list changed walked again), with the same effects and the same errors at
// the same paths. Returns false, having done nothing, for other rules and
// for documents holding anything but operations and fragment definitions.
//
// With `vouched`, the caller vouches that the lean selection walk goes over
// the document to its end (see NormalizeMeasuredOperation): every field is
// found with a known type and nothing nests near the bound. In a document
// without inline fragments the rules then act on each set as they would on
// its list alone (the inline fragment rule has nothing to splice, so every
// field stays selected on the type it was found on, and merging nests
// nothing deeper): no walk can fail, and the fields are not typed again.
//
// With `needs` as well (see SetRuleNeeds; only with `vouched`), the rules
// run on the sets that may change (kSetRulesOwn), self-alias removal on
// their fields only; a set below which nothing may change is not entered
// while the types on the way to it are those the vouched walk met: until a
// set above it had an inline fragment spliced into it, whose fields are
// then typed on the set's type, not the fragment's. So a set left out is
// one on which the walk would have changed nothing and met no error.
struct SelectionRulesWalk {
  struct Frame : astvisitor::SetListPass {
    int32_t depth;       // the set's walk depth
    ast::Node type;      // the type its fields are selected on
    int32_t field;       // the field whose set it is (its path item), -1 for others
    bool rules;          // the rules ran on the set (and self-alias removal runs on its fields)
    bool met;            // the types of the sets below are those the vouched walk met
  };
  astvisitor::WalkerTypes types;
  std::vector<Frame> frames;
  // The root node's path item only: the items of the fields entered are
  // those of the frames, put together when an error needs the path.
  ast::Path path;
  operationreport::ExternalError error;  // scratch for lookups
};
bool WalkSelectionRules(const std::vector<std::unique_ptr<Rule>>& rules, size_t first, size_t count,
                        ast::Document* operation, ast::Document* definition, operationreport::Report* report,
                        SelectionRulesWalk& state, bool vouched = false, const SetRuleNeeds* needs = nullptr);

// Sets the operation name of the literal extraction rule.
void SetOperationName(VariablesExtractionVisitor* visitor, std::string_view name);

// The definition rules, in their order on one walker.
void setupDefinitionRules(astvisitor::Walker* walker, RuleList& rules);

// ---- Expansion bound ----------------------------------------------------------

// Measures, over the selection sets of a document as a graph (fields and
// inline fragments lead to their sets; with `follow_spreads`, spreads lead
// to the set of the first fragment definition of their name), how many
// selections a walk meets, without recursion. Buffers are kept between
// calls.
class ExpansionCheck {
 public:
  struct Result {
    bool cycle = false;        // a spread leads back into a set being measured
    bool too_large = false;    // the expansion passes the limit
    uint64_t total = 0;        // selections met from the root nodes (saturating)
  };
  // Measures from the operations and fragment definitions among the root
  // nodes. Without `count_fragments` the fragment definitions are still
  // measured (cycles through them are found) but only the operations'
  // selections count towards `total` and the limit.
  Result Measure(const ast::Document& doc, bool follow_spreads, uint64_t limit, bool count_fragments = true);
  // Whether a spread leads back into a set being measured (Measure's
  // `cycle` with follow_spreads), measured from the fragment definitions
  // alone. In a document whose fields and inline fragments lead to sets of
  // their own (a tree, as the parser makes it), every cycle runs through a
  // spread and so through the set of the fragment definition it leads to:
  // the operations' sets need not be walked to find one.
  bool FragmentCycle(const ast::Document& doc);
  // After Measure with follow_spreads: how many levels of spreads lie below
  // the set (0 when none), or -1 for a set not measured.
  int32_t SpreadHeight(int32_t set) const;

 private:
  int32_t ChildSet(const ast::Document& doc, int32_t selection, bool follow_spreads, bool* via_spread);
  Result run(const ast::Document& doc, bool follow_spreads, uint64_t limit, bool count_fragments, bool operations);

  std::vector<uint8_t> state_;    // per set: 0 new, 1 on the stack, 2 done
  std::vector<uint64_t> size_;    // per set: selections met below it
  std::vector<int32_t> height_;   // per set: spread levels below it
  struct Frame {
    int32_t set;
    uint32_t next;
    uint64_t size;
    int32_t height;
  };
  std::vector<Frame> stack_;
  std::vector<std::pair<uint64_t, int32_t>> fragments_;  // name hash, first fragment definition; sorted
};

// The limit for a document.
uint64_t ExpansionLimit(const ast::Document& doc);

// ---- Hashing ------------------------------------------------------------------------

// Hashes that agree with the document model's equality: equal values,
// argument lists and directive lists hash equally. Iterative.
class Hasher {
 public:
  uint64_t Value(const ast::Document& doc, const ast::Value& value);
  uint64_t Arguments(const ast::Document& doc, std::span<const int32_t> arguments);
  uint64_t Directives(const ast::Document& doc, std::span<const int32_t> directives);

 private:
  std::vector<ast::Value> stack_;
};

uint64_t HashBytes(std::string_view bytes, uint64_t seed);
inline uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

// An open-addressing table from 64-bit keys to small integers, emptied in
// O(1) by a generation count; its storage is kept.
class KeyTable {
 public:
  // Starts an empty table with room for `n` keys.
  void Start(size_t n);
  // Calls `same(value)` for each value stored under `key` until it returns
  // true; returns that value, or -1.
  template <class Same>
  int32_t Find(uint64_t key, Same&& same) const {
    for (size_t i = key & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.gen != gen_) return -1;
      if (s.key == key && same(s.value)) return s.value;
    }
  }
  // Stores the value under the key (keys may repeat); the table grows when
  // more keys are stored than it was started for.
  void Insert(uint64_t key, int32_t value);

 private:
  void Grow();

  struct Slot {
    uint64_t key = 0;
    uint32_t gen = 0;
    int32_t value = 0;
  };
  std::vector<Slot> slots_;
  std::vector<Slot> moving_;
  size_t mask_ = 0;
  size_t count_ = 0;
  uint32_t gen_ = 0;
};

}  // namespace quorb::pkg::astnormalization::internal

#endif  // QUORB_PKG_ASTNORMALIZATION_RULES_H_
