#include "gql/query/query_normalizer/query_normalizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::gql::query::query_normalizer {

namespace ast = pkg::ast;

namespace {

// The selection set below a selection: a field's (if it has one) or an
// inline fragment's; -1 for a spread or a leaf field.
int32_t ChildSet(const ast::Document& doc, int32_t sel) {
  const ast::Selection& s = doc.Selections[sel];
  if (s.Kind == ast::SelectionKindField) {
    const ast::Field& f = doc.Fields[s.Ref];
    return f.HasSelections ? f.SelectionSet : -1;
  }
  if (s.Kind == ast::SelectionKindInlineFragment) return doc.InlineFragments[s.Ref].SelectionSet;
  return -1;
}

}  // namespace
using pkg::operationreport::ExternalError;

ExternalError ErrExpandedPastCeiling() {
  return ExternalError{fmt::format("fragment spreads expand to more than {} selections", kMaxExpandedSelections), {}, {}};
}

struct FragmentSpreadInliner::Scratch {
  pkg::astnormalization::internal::ExpansionCheck check;
};

FragmentSpreadInliner::FragmentSpreadInliner() : walker_(48), expansion_(std::make_unique<Scratch>()) {
  walker_.RegisterEnterFragmentSpreadVisitor(this);
}

FragmentSpreadInliner::~FragmentSpreadInliner() = default;

void FragmentSpreadInline(ast::Document* definition, ast::Document* operation,
                          pkg::operationreport::Report* report) {
  FragmentSpreadInliner inliner;
  inliner.Inline(definition, operation, report);
}

namespace {

// Whether each fragment definition of `doc` is listed among its roots, and
// once (as a parse lists them): the walks that meet spreads walk each root.
bool EveryFragmentARootOnce(const ast::Document& doc, std::vector<uint8_t>& listed) {
  listed.assign(doc.FragmentDefinitions.size(), 0);
  size_t roots = 0;
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindFragmentDefinition) continue;
    if (root.Ref < 0 || static_cast<size_t>(root.Ref) >= listed.size() || listed[root.Ref] != 0) return false;
    listed[root.Ref] = 1;
    ++roots;
  }
  return roots == listed.size();
}

}  // namespace

// The inliner as a visitor of the lean selection walk.
struct FragmentSpreadInliner::LeanVisit {
  FragmentSpreadInliner& inliner;
  bool EnterOperation(int32_t) { return true; }
  bool EnterField(int32_t, ast::Node, int32_t) { return true; }
  bool EnterInlineFragment(int32_t) { return true; }
  bool EnterFragmentSpread(int32_t ref, int32_t set, size_t position, ast::Node enclosing) {
    ExternalError error;
    return inliner.recordSpread(ref, set, position, enclosing, &error);
  }
};

void FragmentSpreadInliner::beginWalk() {
  // Sized for the document at its first spread: a document without any
  // holds nothing per selection.
  details_.clear();
  recorded_.clear();
  madeAtMost_ = 0;
  retyped_ = false;
  holdersKnown_ = false;
}

void FragmentSpreadInliner::Inline(ast::Document* definition, ast::Document* operation,
                                   pkg::operationreport::Report* report,
                                   const std::vector<pkg::astvisitor::SpreadVisit>* met,
                                   std::vector<uint8_t>* needs,
                                   const std::vector<std::pair<uint32_t, int32_t>>* below) {
  operation_ = operation;
  definition_ = definition;
  report_ = report;
  needsOut_ = nullptr;
  needs_ = met != nullptr && needs != nullptr && needs->size() == operation->SelectionSets.size() ? needs
                                                                                                   : nullptr;
  below_ = met != nullptr && below != nullptr && below->size() == operation->SelectionSets.size() ? below : nullptr;
  indexFragments();
  for (Decided& d : decided_) d = Decided{};
  decidedNext_ = 0;
  beginWalk();
  inlinedWalkHolds_ = false;
  keptEverySelection_ = false;
  deepest_ = 0;
  // The lean walk ends at the first error; the walker then walks again from
  // the start and records it. A report that already holds errors goes to
  // the walker too.
  bool walked_lean = false;
  if (lean_ && definition != nullptr && !report->HasErrors()) {
    if (met != nullptr) {
      walked_lean = true;
      holdersKnown_ = EveryFragmentARootOnce(*operation, fragmentRoot_);
      ExternalError error;
      for (const pkg::astvisitor::SpreadVisit& spread : *met) {
        if (spread.holder == pkg::astvisitor::SpreadVisit::kHolderUnknown) holdersKnown_ = false;
        if (!recordSpreadAt(spread.spread, spread.set, spread.selection, spread.enclosing, spread.holder, &error)) {
          walked_lean = false;
          break;
        }
      }
    } else {
      LeanVisit visit{*this};
      walked_lean = pkg::astvisitor::WalkSelections(*operation, *definition, fields_, frames_, visit, operation) ==
                    pkg::astvisitor::SelectionWalkResult::kDone;
    }
  }
  if (!walked_lean) {
    needs_ = nullptr;
    below_ = nullptr;
    beginWalk();
    walker_.Walk(operation, definition, report);
  }
  if (!report->HasErrors()) combine();
  if (!report->HasErrors()) needsOut_ = needs_;
  needs_ = nullptr;
  below_ = nullptr;
  // The lean walk over the inlined document meets each field on a type of
  // the name it was met on here (or, in an inline fragment made from a
  // spread, on the fragment's type condition, as in the fragment's own
  // walk) and each type condition again; only the nesting is new, and the
  // expansion measured it (the walk falls back from kMaxWalkDepth - 8 on).
  constexpr int32_t kDeepest = pkg::astvisitor::kMaxWalkDepth - 16;
  inlinedWalkHolds_ = walked_lean && !retyped_ && deepest_ < kDeepest && !report->HasErrors();
  newInlineFragments_.clear();
  operation_ = nullptr;
  definition_ = nullptr;
  report_ = nullptr;
}

void FragmentSpreadInliner::InlineWithWalker(ast::Document* definition, ast::Document* operation,
                                             pkg::operationreport::Report* report) {
  lean_ = false;
  Inline(definition, operation, report);
  lean_ = true;
}

void FragmentSpreadInliner::indexFragments() {
  const size_t count = operation_->FragmentDefinitions.size();
  if (count <= kScannedFragments) return;
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  fragments_.assign(slots, -1);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = operation_->FragmentDefinitionNameBytes(static_cast<int32_t>(i));
    for (size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
      const int32_t held = fragments_[at];
      if (held < 0) {
        fragments_[at] = static_cast<int32_t>(i);
        break;
      }
      // A name defined again keeps its first definition.
      if (operation_->FragmentDefinitionNameBytes(held) == name) break;
    }
  }
}

int32_t FragmentSpreadInliner::FindFragment(std::string_view name) const {
  const size_t count = operation_->FragmentDefinitions.size();
  if (count <= kScannedFragments) {
    for (size_t i = 0; i < count; ++i) {
      if (operation_->FragmentDefinitionNameBytes(static_cast<int32_t>(i)) == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  const size_t mask = fragments_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
    const int32_t held = fragments_[at];
    if (held < 0 || operation_->FragmentDefinitionNameBytes(held) == name) return held;
  }
}

void FragmentSpreadInliner::EnterFragmentSpread(int ref) {
  const ast::Node parent = walker_.Ancestor();
  ExternalError error;
  // A spread is always listed in a selection set; -1 stands for another
  // parent, which records nothing.
  const int32_t set = parent.Kind == ast::NodeKindSelectionSet ? parent.Ref : -1;
  if (!recordSpread(ref, set, walker_.SelectionsBefore.size(), walker_.EnclosingTypeDefinition, &error)) {
    walker_.StopWithExternalErr(std::move(error));
  }
}

bool FragmentSpreadInliner::recordSpread(int32_t ref, int32_t set, size_t position, ast::Node enclosing,
                                         ExternalError* error) {
  int32_t selection = -1;
  if (set >= 0) {
    const std::span<const int32_t> view = operation_->Refs.View(operation_->SelectionSets[set].SelectionRefs);
    if (position < view.size()) selection = view[position];
  }
  return recordSpreadAt(ref, set, selection, enclosing, pkg::astvisitor::SpreadVisit::kHolderUnknown, error);
}

bool FragmentSpreadInliner::recordSpreadAt(int32_t ref, int32_t set, int32_t selection, ast::Node enclosing,
                                           int32_t holder, ExternalError* error) {
  const std::string_view name = operation_->FragmentSpreadNameBytes(ref);
  const int32_t fragment = FindFragment(name);
  if (fragment < 0) {
    *error = pkg::operationreport::ErrFragmentUndefined(name);
    return false;
  }
  if (set < 0 || selection < 0) return true;

  const int inline_fragment = decide(fragment, enclosing, error);
  if (inline_fragment < 0) return false;
  if (report_->HasErrors()) return true;  // errors from before the walk: nothing is recorded

  if (details_.size() < operation_->FragmentSpreads.size()) details_.resize(operation_->FragmentSpreads.size());
  Details& d = details_[ref];
  d.parent = set;
  d.fragment = fragment;
  // A spread's directives stay in force on an inline fragment.
  d.inline_fragment = inline_fragment == 1 || !operation_->FragmentSpreads[ref].Directives.Refs.empty();
  // The fragment's fields, looked up on its type condition in its own
  // walk, are then selected on another type.
  if (inline_fragment == 2 && !d.inline_fragment) retyped_ = true;
  if (d.inline_fragment) ++madeAtMost_;
  d.made = -1;
  d.holder = holder;
  recorded_.push_back(ref);
  return true;
}

// The selection sets form a tree below each root, so a cycle of sets runs
// through spreads, and from each into a fragment whose selections hold the
// next: it is a cycle of the fragments, each joined to those its
// selections spread. Fragments that no fragment spreads are cleared first;
// clearing one clears its spreads; what stays uncleared waits on a cycle.
bool FragmentSpreadInliner::recordedSpreadsCycle() {
  const size_t fragments = operation_->FragmentDefinitions.size();
  holdsStart_.assign(fragments + 1, 0);
  spreadBy_.assign(fragments, 0);
  for (int32_t p : recorded_) {
    const Details& d = details_[p];
    if (d.holder < 0) continue;
    ++holdsStart_[d.holder + 1];
    ++spreadBy_[d.fragment];
  }
  for (size_t f = 1; f <= fragments; ++f) holdsStart_[f] += holdsStart_[f - 1];
  holds_.resize(holdsStart_[fragments]);
  scratch_.assign(holdsStart_.begin(), holdsStart_.end() - 1);
  for (int32_t p : recorded_) {
    const Details& d = details_[p];
    if (d.holder >= 0) holds_[static_cast<size_t>(scratch_[d.holder]++)] = d.fragment;
  }
  scratch_.clear();
  for (size_t f = 0; f < fragments; ++f) {
    if (spreadBy_[f] == 0) scratch_.push_back(static_cast<int32_t>(f));
  }
  for (size_t head = 0; head < scratch_.size(); ++head) {
    const int32_t f = scratch_[head];
    for (uint32_t i = holdsStart_[f]; i < holdsStart_[f + 1]; ++i) {
      if (--spreadBy_[holds_[i]] == 0) scratch_.push_back(holds_[i]);
    }
  }
  return scratch_.size() != fragments;
}

bool FragmentSpreadInliner::ShouldReplaceWithInlineFragment(int32_t fragment) {
  ExternalError error;
  const int decided = decide(fragment, walker_.EnclosingTypeDefinition, &error);
  if (decided < 0) walker_.StopWithExternalErr(std::move(error));
  return decided == 1;
}

int FragmentSpreadInliner::decide(int32_t fragment, ast::Node e, ExternalError* error) {
  const std::string_view type_name = operation_->FragmentDefinitionTypeName(fragment);
  for (const Decided& d : decided_) {
    if (d.decision >= 0 && d.enclosing.Kind == e.Kind && d.enclosing.Ref == e.Ref && d.type_name == type_name) {
      return d.decision;
    }
  }
  const int decision = decideAnew(fragment, type_name, e, error);
  if (decision >= 0) {
    decided_[decidedNext_] = Decided{type_name, e, decision};
    decidedNext_ = (decidedNext_ + 1) % kDecided;
  }
  return decision;
}

int FragmentSpreadInliner::decideAnew(int32_t fragment, std::string_view type_name, ast::Node e,
                                      ExternalError* error) const {
  const auto [t, found] = definition_->Index.FirstNodeByNameBytes(type_name);
  if (!found) {
    *error = pkg::operationreport::ErrTypeUndefined(type_name);
    return -1;
  }
  const ast::Document& schema = *definition_;
  const auto is = [](ast::Node n, ast::NodeKind k) { return n.Kind == k; };
  const bool t_object_or_interface =
      is(t, ast::NodeKindObjectTypeDefinition) || is(t, ast::NodeKindInterfaceTypeDefinition);
  if (e.Kind != ast::NodeKindUnknown && schema.NodeNameBytes(e) == type_name) return 0;
  if (is(t, ast::NodeKindInterfaceTypeDefinition) && is(e, ast::NodeKindObjectTypeDefinition) &&
      schema.NodeImplementsInterface(e, t)) {
    return 2;
  }
  if (is(t, ast::NodeKindUnionTypeDefinition) && schema.NodeIsUnionMember(e, t)) return 1;
  if (is(e, ast::NodeKindInterfaceTypeDefinition) && t_object_or_interface && schema.NodeImplementsInterface(t, e)) {
    return 1;
  }
  if (is(e, ast::NodeKindInterfaceTypeDefinition) && is(t, ast::NodeKindUnionTypeDefinition) &&
      schema.UnionNodeIntersectsInterfaceNode(t, e)) {
    return 1;
  }
  if (is(e, ast::NodeKindUnionTypeDefinition) && is(t, ast::NodeKindInterfaceTypeDefinition) &&
      schema.UnionNodeIntersectsInterfaceNode(e, t)) {
    return 1;
  }
  if (is(e, ast::NodeKindUnionTypeDefinition) && t_object_or_interface && schema.NodeIsUnionMember(t, e)) return 1;
  *error = ExternalError{
      fmt::format("invalid usage of fragment '{}'", operation_->FragmentDefinitionNameBytes(fragment)), {}, {}};
  return -1;
}

// The order of resolution: a spread inside a fragment's own set goes
// before the spreads of that fragment, whose selections are then complete;
// among the spreads that are ready, the first recorded goes first. Spreads
// of fragments without spreads of their own start, in walk order; once the
// last spread in a fragment's set is resolved, the spreads of that fragment
// follow, in walk order.
bool FragmentSpreadInliner::order() {
  const ast::Document& doc = *operation_;
  const size_t fragments = doc.FragmentDefinitions.size();
  const size_t sets = doc.SelectionSets.size();
  setFragment_.assign(sets, -1);
  pending_.assign(fragments, 0);
  for (size_t f = 0; f < fragments; ++f) {
    const int32_t set = doc.FragmentDefinitions[f].SelectionSet;
    if (set < 0 || static_cast<size_t>(set) >= sets) continue;
    setFragment_[set] = static_cast<int32_t>(f);
    for (int32_t sel : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
      if (doc.Selections[sel].Kind == ast::SelectionKindFragmentSpread) ++pending_[f];
    }
  }
  // The spreads of each fragment, in walk order.
  usersStart_.assign(fragments + 1, 0);
  for (int32_t p : recorded_) ++usersStart_[details_[p].fragment + 1];
  for (size_t f = 1; f <= fragments; ++f) usersStart_[f] += usersStart_[f - 1];
  users_.resize(recorded_.size());
  scratch_.assign(usersStart_.begin(), usersStart_.end() - 1);
  for (int32_t p : recorded_) users_[static_cast<size_t>(scratch_[details_[p].fragment]++)] = p;

  ordered_.clear();
  for (int32_t p : recorded_) {
    if (pending_[details_[p].fragment] == 0) ordered_.push_back(p);
  }
  for (size_t head = 0; head < ordered_.size(); ++head) {
    const int32_t p = ordered_[head];
    const int32_t holder = setFragment_[details_[p].parent];
    if (holder < 0 || pending_[holder] == 0 || --pending_[holder] != 0) continue;
    for (uint32_t i = usersStart_[holder]; i < usersStart_[holder + 1]; ++i) ordered_.push_back(users_[i]);
  }
  // A spread never resolved waits, through others, on itself.
  if (ordered_.size() != recorded_.size()) return false;

  // The spreads of each set in the order of resolution.
  spreadsStart_.assign(sets + 1, 0);
  for (int32_t p : ordered_) ++spreadsStart_[details_[p].parent + 1];
  for (size_t i = 1; i <= sets; ++i) spreadsStart_[i] += spreadsStart_[i - 1];
  setSpreads_.resize(ordered_.size());
  scratch_.assign(spreadsStart_.begin(), spreadsStart_.end() - 1);
  for (int32_t p : ordered_) setSpreads_[static_cast<size_t>(scratch_[details_[p].parent]++)] = p;
  return true;
}

int32_t FragmentSpreadInliner::madeFragment(int32_t spread) {
  Details& d = details_[spread];
  if (d.made >= 0) return d.made;
  ast::Document& doc = *operation_;
  const ast::FragmentSpread& node = doc.FragmentSpreads[spread];
  ast::InlineFragment fragment;
  fragment.Spread = node.Spread;
  fragment.TypeCondition = doc.FragmentDefinitions[d.fragment].TypeCondition;
  fragment.Directives = node.Directives;
  fragment.HasDirectives = !node.Directives.Refs.empty();
  fragment.SelectionSet = doc.FragmentDefinitions[d.fragment].SelectionSet;
  fragment.HasSelections = true;  // settled once the sets are rewritten
  const int32_t inline_ref = doc.AddInlineFragment(fragment);
  newInlineFragments_.push_back(inline_ref);
  d.made = doc.AddSelectionToDocument(ast::Selection{ast::SelectionKindInlineFragment, inline_ref});
  return d.made;
}

// The set's own fields and inline fragments, then, spread by spread in the
// order of resolution, an inline fragment for a spread that becomes one, or
// the selections of a flattened fragment as its own set lists them (its
// own, then its spreads' in their order), each fragment once.
bool FragmentSpreadInliner::expandSet(int32_t set) {
  const ast::Document& doc = *operation_;
  if (++mark_ == 0) {
    // The marks wrapped around: start them over.
    std::fill(selectionMark_.begin(), selectionMark_.end(), 0);
    std::fill(fragmentMark_.begin(), fragmentMark_.end(), 0);
    mark_ = 1;
  }
  const auto own = [&](int32_t of) {
    for (int32_t sel : doc.Refs.View(doc.SelectionSets[of].SelectionRefs)) {
      if (doc.Selections[sel].Kind != ast::SelectionKindFragmentSpread && !list(sel)) return false;
    }
    return true;
  };
  const auto start = static_cast<uint32_t>(lists_.size());
  if (!own(set)) return false;
  // (set whose spreads are being resolved, next of them)
  stack_.clear();
  stack_.emplace_back(set, spreadsStart_[set]);
  while (!stack_.empty()) {
    auto& [at, next] = stack_.back();
    if (next == spreadsStart_[at + 1]) {
      stack_.pop_back();
      continue;
    }
    const int32_t p = setSpreads_[next++];
    const Details& d = details_[p];
    if (d.inline_fragment) {
      if (!list(madeFragment(p))) return false;
      continue;
    }
    if (++followed_ > kMaxExpandedSelections) return false;
    if (fragmentMark_[d.fragment] == mark_) continue;  // listed here already
    fragmentMark_[d.fragment] = mark_;
    const int32_t replacement = doc.FragmentDefinitions[d.fragment].SelectionSet;
    if (!own(replacement)) return false;
    stack_.emplace_back(replacement, spreadsStart_[replacement]);
  }
  work_[set].from = start;
  work_[set].to = static_cast<uint32_t>(lists_.size());
  listedSets_.push_back(set);
  return true;
}

// Walks what the operations reach, depth first, making the list of each
// set that holds spreads as it is reached, and adds up the selections met
// (a set reached from several places counted at each).
bool FragmentSpreadInliner::expand() {
  const ast::Document& doc = *operation_;
  const size_t sets = doc.SelectionSets.size();
  // A selection's set lies one deeper than the selection's (SetWork::reach).
  work_.assign(sets, SetWork{});
  // And the set rules' bits: a set that lists spreads is judged by the
  // list made for it; kSetRulesBelow is worked out anew for every set
  // reached.
  std::vector<uint8_t>* const needs = needs_;
  // The sets summed up by the walk before (Inline's `below`): their bits
  // for the set rules are already those the walk below would give.
  const std::vector<std::pair<uint32_t, int32_t>>* const summed = below_;
  constexpr uint32_t kUnsummed = 1u << 31;
  const auto below = [&](int32_t set, int32_t child) {
    work_[set].reach = std::max(work_[set].reach, std::max(1, 2 + work_[child].reach));
    if (needs != nullptr && (*needs)[child] != 0) (*needs)[set] |= pkg::astnormalization::kSetRulesBelow;
  };
  fragmentMark_.assign(doc.FragmentDefinitions.size(), 0);
  // A selection of the document, or an inline fragment made for a spread
  // (one at most a spread recorded to become one).
  selectionMark_.assign(doc.Selections.size() + madeAtMost_, 0);
  mark_ = 0;
  lists_.clear();
  listedSets_.clear();
  listed_ = 0;
  followed_ = 0;
  const uint32_t cap = kMaxExpandedSelections + 1;  // sizes saturate here
  // The list of a set: its own, or the one made for it.
  const auto view = [&](int32_t set) -> std::span<const int32_t> {
    if (spreadsStart_[set] == spreadsStart_[set + 1]) return doc.Refs.View(doc.SelectionSets[set].SelectionRefs);
    const SetWork& w = work_[set];
    return std::span<const int32_t>(lists_.data() + w.from, w.to - w.from);
  };
  // (set, next selection), each with the size met below it so far.
  std::vector<std::pair<int32_t, uint32_t>>& walk = walk_;
  walk.clear();
  uint64_t total = 0;
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    const ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    if (!op.HasSelections || op.SelectionSet < 0) continue;
    const auto enter = [&](int32_t set) {
      work_[set].state = 1;
      const bool spreads = spreadsStart_[set] != spreadsStart_[set + 1];
      if (spreads && !expandSet(set)) return false;
      if (needs != nullptr) {
        uint8_t& need = (*needs)[set];
        if (spreads) {
          const bool own = pkg::astnormalization::SetRulesMayChange(doc, view(set), names_);
          need = own ? pkg::astnormalization::kSetRulesOwn : 0;
        } else {
          need &= pkg::astnormalization::kSetRulesOwn;
        }
        if (need != 0) need |= pkg::astnormalization::kSetRulesBelow;
      }
      walk.emplace_back(set, 0);
      return true;
    };
    if (work_[op.SelectionSet].state == 0 && !enter(op.SelectionSet)) return false;
    // The top set's list, taken again only when the top changes: entering
    // a set may list its spreads, which moves the lists made before.
    std::span<const int32_t> selections;
    bool fresh = false;
    while (!walk.empty()) {
      auto& [set, next] = walk.back();
      if (!fresh) {
        selections = view(set);
        fresh = true;
      }
      if (next < selections.size()) {
        const int32_t c = ChildSet(doc, selections[next++]);
        SetWork& at = work_[set];
        at.size = std::min(cap, at.size + 1);
        if (c < 0 || static_cast<size_t>(c) >= sets) continue;
        if (work_[c].state == 0 && summed != nullptr && (*summed)[c].first < kUnsummed) {
          // No spread at or below: as the walk of it would leave it.
          work_[c].size = std::min(cap, (*summed)[c].first);
          work_[c].reach = (*summed)[c].second;
          work_[c].state = 2;
        }
        if (work_[c].state == 2) {
          at.size = std::min(cap, at.size + work_[c].size);
          below(set, c);
        } else if (work_[c].state == 0) {
          fresh = false;
          if (!enter(c)) return false;
        }
        continue;
      }
      fresh = false;
      const int32_t done = set;
      walk.pop_back();
      work_[done].state = 2;
      if (!walk.empty()) {
        uint32_t& parent = work_[walk.back().first].size;
        parent = std::min(cap, parent + work_[done].size);
        below(walk.back().first, done);
      }
    }
    // An operation's set is walked at depth 2.
    deepest_ = std::max(deepest_, 2 + work_[op.SelectionSet].reach);
    total = std::min<uint64_t>(cap, total + work_[op.SelectionSet].size);
    if (total > kMaxExpandedSelections) return false;
  }
  return true;
}

// The measure of expand() where no spread exists: every set is reached
// once, from its parent, so each selection counts once, and the set rules'
// bits and the reach are settled set by set as the walk leaves it. A walk
// that meets more than the ceiling stops there.
bool FragmentSpreadInliner::measureTree() {
  const ast::Document& doc = *operation_;
  const size_t sets = doc.SelectionSets.size();
  std::vector<uint8_t>* const needs = needs_;
  uint64_t total = 0;
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    const ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    if (!op.HasSelections || op.SelectionSet < 0) continue;
    const auto enter = [&](int32_t set) {
      if (needs != nullptr) {
        uint8_t& need = (*needs)[set];
        need &= pkg::astnormalization::kSetRulesOwn;
        if (need != 0) need |= pkg::astnormalization::kSetRulesBelow;
      }
      tree_.push_back({set, 0, -1});
    };
    tree_.clear();
    enter(op.SelectionSet);
    for (;;) {
      TreeFrame& top = tree_.back();
      const std::span<const int32_t> selections = doc.Refs.View(doc.SelectionSets[top.set].SelectionRefs);
      if (top.next < selections.size()) {
        const int32_t c = ChildSet(doc, selections[top.next++]);
        if (++total > kMaxExpandedSelections) return false;
        if (c >= 0 && static_cast<size_t>(c) < sets) enter(c);
        continue;
      }
      const TreeFrame done = top;
      tree_.pop_back();
      if (tree_.empty()) {
        // An operation's set is walked at depth 2.
        deepest_ = std::max(deepest_, 2 + done.reach);
        break;
      }
      TreeFrame& parent = tree_.back();
      parent.reach = std::max(parent.reach, std::max(1, 2 + done.reach));
      if (needs != nullptr && (*needs)[done.set] != 0) (*needs)[parent.set] |= pkg::astnormalization::kSetRulesBelow;
    }
  }
  return true;
}

void FragmentSpreadInliner::combine() {
  ast::Document& doc = *operation_;
  listedSets_.clear();
  // Without a spread nothing is rewritten and nothing can cycle, and the
  // operations, whose sets form a tree as parsed, hold at most every
  // selection once: only a document of more selections than the ceiling
  // is measured, and as a tree.
  const bool spreads = !doc.FragmentSpreads.empty();
  const bool rewrites = spreads || doc.Selections.size() > kMaxExpandedSelections;
  // Cycles only: the size that counts is that of the inlined operations.
  // The spreads recorded with their holders are every spread a walk over
  // the fragments' selections would follow: the cycles are found among
  // them.
  const auto cycle = [&] { return holdersKnown_ ? recordedSpreadsCycle() : expansion_->check.FragmentCycle(doc); };
  if (spreads && (cycle() || !order())) {
    report_->AddExternalError(ExternalError{"fragments cycle detected", {}, {}});
    return;
  }
  if (rewrites && !(spreads ? expand() : measureTree())) {
    report_->AddExternalError(ErrExpandedPastCeiling());
    return;
  }
  // Without a spread, no fragment definition is inlined.
  const bool every_fragment = spreads ? inlinedEveryFragment() : doc.FragmentDefinitions.empty();
  for (int32_t set : listedSets_) {
    const SetWork& w = work_[set];
    doc.SelectionSets[set].SelectionRefs = doc.Refs.NewList(std::span<const int32_t>(lists_.data() + w.from, w.to - w.from));
  }
  for (size_t i = 0; i < doc.RootNodes.size(); ++i) {
    const ast::Node n = doc.RootNodes[i];
    if (n.Kind == ast::NodeKindFragmentDefinition) doc.UpdateRootNode(i, n.Ref, ast::NodeKindUnknown);
  }
  keptEverySelection_ = !removeEmptied() && every_fragment;
  for (int32_t ref : newInlineFragments_) {
    ast::InlineFragment& f = doc.InlineFragments[ref];
    f.HasSelections = !doc.SelectionSets[f.SelectionSet].SelectionRefs.empty();
  }
}

// A fragment flattened into a set is marked there (fragmentMark_, never 0
// once marked, unless the marks wrapped around: then it counts as not
// inlined); one made an inline fragment is reached through that fragment,
// whose set is the fragment definition's.
bool FragmentSpreadInliner::inlinedEveryFragment() const {
  const ast::Document& doc = *operation_;
  for (size_t f = 0; f < doc.FragmentDefinitions.size(); ++f) {
    if (fragmentMark_[f] != 0) continue;
    const int32_t set = doc.FragmentDefinitions[f].SelectionSet;
    if (set < 0 || static_cast<size_t>(set) >= work_.size() || work_[set].state == 0) return false;
  }
  return true;
}

// Drops the fields and inline fragments whose selection sets are empty,
// children before parents, each shared set once.
bool FragmentSpreadInliner::removeEmptied() {
  ast::Document& doc = *operation_;
  // Without an empty set nothing goes, and no set can empty another.
  if (std::none_of(doc.SelectionSets.begin(), doc.SelectionSets.end(),
                   [](const ast::SelectionSet& s) { return s.SelectionRefs.empty(); })) {
    return false;
  }
  state_.assign(doc.SelectionSets.size(), 0);
  const auto empty = [&](int32_t set) { return set >= 0 && doc.SelectionSets[set].SelectionRefs.empty(); };
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    // An operation written with an empty set ("{ }") has none.
    const ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    if (!op.HasSelections) continue;
    const int32_t top = op.SelectionSet;
    if (top < 0 || state_[top] != 0) continue;
    stack_.clear();
    stack_.emplace_back(top, 0);
    state_[top] = 1;
    while (!stack_.empty()) {
      auto& [set, next] = stack_.back();
      const std::span<const int32_t> view = doc.Refs.View(doc.SelectionSets[set].SelectionRefs);
      if (next < view.size()) {
        const int32_t child = ChildSet(doc, view[next++]);
        if (child >= 0 && state_[child] == 0) {
          state_[child] = 1;
          stack_.emplace_back(child, 0);
        }
        continue;
      }
      const int32_t done = set;
      stack_.pop_back();
      state_[done] = 2;
      bool any = false;
      for (int32_t sel : view) any = any || empty(ChildSet(doc, sel));
      if (!any) continue;
      scratch_.clear();
      for (int32_t sel : view) {
        if (!empty(ChildSet(doc, sel))) scratch_.push_back(sel);
      }
      doc.SelectionSets[done].SelectionRefs = doc.Refs.NewList(scratch_);
    }
  }
  return true;
}

}  // namespace quorb::gql::query::query_normalizer
