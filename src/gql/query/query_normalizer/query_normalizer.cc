#include "gql/query/query_normalizer/query_normalizer.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::gql::query::query_normalizer {

namespace ast = pkg::ast;
using pkg::operationreport::ExternalError;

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
  details_.assign(operation_->Selections.size(), Details{});
  backrefs_.clear();
  entrypoints_.clear();
  recorded_.clear();
}

void FragmentSpreadInliner::Inline(ast::Document* definition, ast::Document* operation,
                                   pkg::operationreport::Report* report) {
  operation_ = operation;
  definition_ = definition;
  report_ = report;
  fragments_.clear();
  if (operation->FragmentDefinitions.size() > kScannedFragments) {
    for (size_t i = 0; i < operation->FragmentDefinitions.size(); ++i) {
      fragments_.try_emplace(operation->FragmentDefinitionNameBytes(static_cast<int32_t>(i)), static_cast<int32_t>(i));
    }
  }
  beginWalk();
  // The lean walk ends at the first error; the walker then walks again from
  // the start and records it. A report that already holds errors goes to
  // the walker too.
  LeanVisit visit{*this};
  if (!lean_ || definition == nullptr || report->HasErrors() ||
      pkg::astvisitor::WalkSelections(*operation, *definition, fields_, frames_, visit) !=
          pkg::astvisitor::SelectionWalkResult::kDone) {
    beginWalk();
    walker_.Walk(operation, definition, report);
  }
  if (!report->HasErrors()) combine();
  for (int32_t set : builtSets_) {
    selections_[set].clear();
    hasSelections_[set] = 0;
  }
  builtSets_.clear();
  listed_.Clear();
  newInlineFragments_.clear();
  fragments_.clear();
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

int32_t FragmentSpreadInliner::FindFragment(std::string_view name) const {
  const size_t count = operation_->FragmentDefinitions.size();
  if (count <= kScannedFragments) {
    for (size_t i = 0; i < count; ++i) {
      if (operation_->FragmentDefinitionNameBytes(static_cast<int32_t>(i)) == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  auto it = fragments_.find(name);
  return it == fragments_.end() ? -1 : it->second;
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
  const std::string_view name = operation_->FragmentSpreadNameBytes(ref);
  const int32_t fragment = FindFragment(name);
  if (fragment < 0) {
    *error = pkg::operationreport::ErrFragmentUndefined(name);
    return false;
  }
  if (set < 0) return true;
  const std::span<const int32_t> view = operation_->Refs.View(operation_->SelectionSets[set].SelectionRefs);
  if (position >= view.size()) return true;
  const int32_t selection = view[position];

  const int inline_fragment = decide(fragment, enclosing, error);
  if (inline_fragment < 0) return false;
  if (report_->HasErrors()) return true;  // errors from before the walk: nothing is recorded

  Details& d = details_[selection];
  d.parent = set;
  d.replacement = operation_->FragmentDefinitions[fragment].SelectionSet;
  d.fragment = fragment;
  d.spread = ref;
  // A spread's directives stay in force on an inline fragment.
  d.inline_fragment = inline_fragment == 1 || !operation_->FragmentSpreads[ref].Directives.Refs.empty();
  d.present = true;
  d.pending = 0;
  for (int32_t inner : operation_->Refs.View(operation_->SelectionSets[d.replacement].SelectionRefs)) {
    if (operation_->Selections[inner].Kind != ast::SelectionKindFragmentSpread) continue;
    ++d.pending;
    backrefs_.emplace_back(inner, selection);
  }
  recorded_.push_back(selection);
  if (d.pending == 0) entrypoints_.push_back(selection);
  return true;
}

bool FragmentSpreadInliner::ShouldReplaceWithInlineFragment(int32_t fragment) {
  ExternalError error;
  const int decided = decide(fragment, walker_.EnclosingTypeDefinition, &error);
  if (decided < 0) walker_.StopWithExternalErr(std::move(error));
  return decided == 1;
}

int FragmentSpreadInliner::decide(int32_t fragment, ast::Node e, ExternalError* error) const {
  const std::string_view type_name = operation_->FragmentDefinitionTypeName(fragment);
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
    return 0;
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

std::vector<int32_t>& FragmentSpreadInliner::built(int32_t set) {
  if (selections_.size() < operation_->SelectionSets.size()) {
    selections_.resize(operation_->SelectionSets.size());
    hasSelections_.resize(operation_->SelectionSets.size(), 0);
  }
  std::vector<int32_t>& list = selections_[set];
  if (!hasSelections_[set]) {
    hasSelections_[set] = 1;
    builtSets_.push_back(set);
    list.clear();
    for (int32_t sel : operation_->Refs.View(operation_->SelectionSets[set].SelectionRefs)) {
      if (operation_->Selections[sel].Kind != ast::SelectionKindFragmentSpread) appendUnique(set, sel);
    }
  }
  return list;
}

void FragmentSpreadInliner::appendUnique(int32_t set, int32_t selection) {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(set)) << 32) | static_cast<uint32_t>(selection);
  if (listed_.Insert(key)) selections_[set].push_back(selection);
}

bool FragmentSpreadInliner::PairSet::Insert(uint64_t key) {
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

void FragmentSpreadInliner::PairSet::Grow() {
  std::vector<uint64_t> old(std::max<size_t>(64, 2 * slots_.size()), kEmpty);
  old.swap(slots_);
  size_ = 0;
  for (uint64_t key : old) {
    if (key != kEmpty) Insert(key);
  }
}

void FragmentSpreadInliner::PairSet::Clear() {
  if (size_ == 0) return;
  // A table grown by one large document is given back rather than cleared
  // in full for every later small one.
  if (slots_.size() > 4096 && 8 * size_ < slots_.size()) {
    slots_.clear();
    slots_.shrink_to_fit();
  } else {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }
  size_ = 0;
}

void FragmentSpreadInliner::combine() {
  ast::Document& doc = *operation_;
  const auto measured = expansion_->check.Measure(doc, true, kMaxExpandedSelections, false);
  if (measured.cycle) {
    report_->AddExternalError(ExternalError{"fragments cycle detected", {}, {}});
    return;
  }
  if (measured.too_large) {
    report_->AddExternalError(
        ExternalError{fmt::format("fragment spreads expand to more than {} selections", kMaxExpandedSelections), {}, {}});
    return;
  }

  // backrefs by the inner spread, each in walk order.
  std::stable_sort(backrefs_.begin(), backrefs_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  backrefStart_.assign(doc.Selections.size() + 1, 0);
  for (const auto& [inner, outer] : backrefs_) ++backrefStart_[inner + 1];
  for (size_t i = 1; i < backrefStart_.size(); ++i) backrefStart_[i] += backrefStart_[i - 1];

  for (size_t head = 0; head < entrypoints_.size(); ++head) {
    const int32_t p = entrypoints_[head];
    if (p < 0 || static_cast<size_t>(p) >= details_.size() || !details_[p].present) {
      report_->AddInternalError(libs::pkgerrors::New("fragment spread details are not found"));
      return;
    }
    const Details d = details_[p];
    built(d.parent);
    if (d.inline_fragment) {
      const ast::FragmentSpread& spread = doc.FragmentSpreads[d.spread];
      ast::InlineFragment fragment;
      fragment.Spread = spread.Spread;
      fragment.TypeCondition = doc.FragmentDefinitions[d.fragment].TypeCondition;
      fragment.Directives = spread.Directives;
      fragment.HasDirectives = !spread.Directives.Refs.empty();
      fragment.SelectionSet = d.replacement;
      fragment.HasSelections = true;  // settled once the sets are rewritten
      const int32_t inline_ref = doc.AddInlineFragment(fragment);
      newInlineFragments_.push_back(inline_ref);
      const int32_t selection = doc.AddSelectionToDocument(ast::Selection{ast::SelectionKindInlineFragment, inline_ref});
      appendUnique(d.parent, selection);
    } else {
      // Copied by value: `built` may grow the outer list.
      built(d.replacement);
      scratch_.assign(selections_[d.replacement].begin(), selections_[d.replacement].end());
      for (int32_t sel : scratch_) appendUnique(d.parent, sel);
    }
    for (uint32_t i = backrefStart_[p]; i < backrefStart_[p + 1]; ++i) {
      const int32_t o = backrefs_[i].second;
      if (!details_[o].present || details_[o].pending == 0) {
        report_->AddInternalError(libs::pkgerrors::New("fragment spread dependencies are not found"));
        return;
      }
      if (--details_[o].pending == 0) entrypoints_.push_back(o);
    }
  }
  for (int32_t p : recorded_) {
    if (details_[p].pending != 0) {
      report_->AddExternalError(ExternalError{"fragments cycle detected", {}, {}});
      return;
    }
  }

  // Every set with a built list is rewritten, those of flattened fragments
  // too: inline fragments made from a fragment share its set.
  for (int32_t set : builtSets_) doc.SelectionSets[set].SelectionRefs = doc.Refs.NewList(selections_[set]);
  for (size_t i = 0; i < doc.RootNodes.size(); ++i) {
    const ast::Node n = doc.RootNodes[i];
    if (n.Kind == ast::NodeKindFragmentDefinition) doc.UpdateRootNode(i, n.Ref, ast::NodeKindUnknown);
  }
  removeEmptied();
  for (int32_t ref : newInlineFragments_) {
    ast::InlineFragment& f = doc.InlineFragments[ref];
    f.HasSelections = !doc.SelectionSets[f.SelectionSet].SelectionRefs.empty();
  }
}

// Drops the fields and inline fragments whose selection sets are empty,
// children before parents, each shared set once.
void FragmentSpreadInliner::removeEmptied() {
  ast::Document& doc = *operation_;
  state_.assign(doc.SelectionSets.size(), 0);
  const auto child_set = [&](int32_t sel) -> int32_t {
    const ast::Selection& s = doc.Selections[sel];
    if (s.Kind == ast::SelectionKindField) {
      const ast::Field& f = doc.Fields[s.Ref];
      return f.HasSelections ? f.SelectionSet : -1;
    }
    if (s.Kind == ast::SelectionKindInlineFragment) return doc.InlineFragments[s.Ref].SelectionSet;
    return -1;
  };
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
        const int32_t child = child_set(view[next++]);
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
      for (int32_t sel : view) any = any || empty(child_set(sel));
      if (!any) continue;
      scratch_.clear();
      for (int32_t sel : view) {
        if (!empty(child_set(sel))) scratch_.push_back(sel);
      }
      doc.SelectionSets[done].SelectionRefs = doc.Refs.NewList(scratch_);
    }
  }
}

}  // namespace quorb::gql::query::query_normalizer
