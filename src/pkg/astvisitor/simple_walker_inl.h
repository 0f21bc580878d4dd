// The walk of `SimpleWalker` (simple_walker.h), generic in the visitor's
// type. Included only where a walk is instantiated: simple_walker.cc for
// the visitor interface, and a package that walks with a final visitor
// type of its own.
#ifndef QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_INL_H_
#define QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_INL_H_

#include <utility>

#include "libs/pkgerrors/error.h"
#include "pkg/astvisitor/simple_walker.h"
#include "pkg/astvisitor/walker.h"

namespace quorb::pkg::astvisitor {

namespace simple_walker_internal {

// The visitor's enter and leave callbacks of one node kind; the arguments
// the visitor methods take are named as in the kinds list.
#define QUORB_ASTVISITOR_CALL(Stem, List, PARAMS, ARGS)                                     \
  template <class V>                                                                        \
  void CallEnter(KindTag<WalkKind::Stem>, V* visitor, [[maybe_unused]] ast::Document* operation, int32_t ref) { \
    [[maybe_unused]] ast::Document* const definition = nullptr;                            \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref);       \
    visitor->Enter##Stem ARGS;                                                              \
  }                                                                                         \
  template <class V>                                                                        \
  void CallLeave(KindTag<WalkKind::Stem>, V* visitor, [[maybe_unused]] ast::Document* operation, int32_t ref) { \
    [[maybe_unused]] ast::Document* const definition = nullptr;                            \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref);       \
    visitor->Leave##Stem ARGS;                                                              \
  }
QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_CALL)
#undef QUORB_ASTVISITOR_CALL

}  // namespace simple_walker_internal

template <class V>
Error SimpleWalker::WalkDocumentWith(V* visitor, ast::Document* document) {
  err_ = Error();
  stop_ = false;
  Ancestors.clear();
  document_ = document;
  Depth = 0;
  if (document_ == nullptr) {
    err_ = libs::pkgerrors::New("document must not be nil");
    return err_;
  }
  visitor->EnterDocument(document_, nullptr);
  const size_t count = document_->RootNodes.size();
  for (size_t i = 0; i < count && i < document_->RootNodes.size() && !stop_; ++i) {
    const ast::Node node = document_->RootNodes[i];
    WalkKind kind;
    if (RootWalkKind(node.Kind, &kind)) VisitAny(visitor, kind, node.Ref);
  }
  if (stop_) return err_;
  visitor->LeaveDocument(document_, nullptr);
  return err_;
}

template <WalkKind K, class V>
void SimpleWalker::Visit(V* visitor, int32_t ref) {
  constexpr NodeTraits kTraits = TraitsOf(K);
  if constexpr (K == WalkKind::SelectionSet) {
    if (Depth >= kMaxWalkDepth) {
      err_ = libs::pkgerrors::Errorf("nesting deeper than {} levels", kMaxWalkDepth);
      stop_ = true;
      return;
    }
  }
  ++Depth;
  [[maybe_unused]] const KeptSelectionViews<K> kept(SelectionsBefore, SelectionsAfter);
  simple_walker_internal::CallEnter(KindTag<K>{}, visitor, document_, ref);
  if constexpr (kTraits.pushed) {
    Ancestors.push_back(ast::Node{kTraits.ast_kind, ref});
    if constexpr (K == WalkKind::SelectionSet) {
      WalkSelections(visitor, ref);
    } else {
      // Group by group, each read with its number known here, so that the
      // children's kind is known and each child visit is a direct call.
      [&]<int... G>(std::integer_sequence<int, G...>) {
        (WalkGroup<K, G>(visitor, ref), ...);
      }(std::make_integer_sequence<int, kTraits.groups>{});
    }
    if (stop_) return;
    Ancestors.pop_back();
    kept.Restore(SelectionsBefore, SelectionsAfter);
  }
  simple_walker_internal::CallLeave(KindTag<K>{}, visitor, document_, ref);
  --Depth;
}

// Inlined where the kind is known, so that the switch folds to one call.
template <class V>
[[gnu::always_inline]] inline void SimpleWalker::VisitAny(V* visitor, WalkKind kind, int32_t ref) {
  switch (kind) {
#define QUORB_ASTVISITOR_VISIT(Stem, List, PARAMS, ARGS) \
  case WalkKind::Stem:                                   \
    Visit<WalkKind::Stem>(visitor, ref);                 \
    break;
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_VISIT)
#undef QUORB_ASTVISITOR_VISIT
  }
}

// Inlined into the node's visit: most groups are empty. Lists are walked
// through views of the document's ref pool, whose storage
// never moves while the document lives.
template <WalkKind K, int G, class V>
[[gnu::always_inline]] inline void SimpleWalker::WalkGroup(V* visitor, int32_t ref) {
  if (stop_) return;
  const ChildGroup group = ChildGroupOf(*document_, K, ref, G);
  switch (group.form) {
    case ChildGroup::Form::kList:
      for (const int32_t child : document_->Refs.View(group.refs)) {
        VisitAny(visitor, group.kind, child);
        if (stop_) return;
      }
      break;
    case ChildGroup::Form::kSelectionSet:
      if (group.selection_set < 0) break;
      Visit<WalkKind::SelectionSet>(visitor, group.selection_set);
      break;
    case ChildGroup::Form::kLocations: {
      ast::DirectiveLocationIterable locations = document_->DirectiveDefinitions[ref].DirectiveLocations.Iterable();
      while (locations.Next()) {
        if (locations.Value() != ast::DirectiveLocationUnknown) {
          Visit<WalkKind::DirectiveLocation>(visitor, static_cast<int32_t>(locations.Value()));
        }
      }
      break;
    }
  }
}

template <class V>
void SimpleWalker::WalkSelections(V* visitor, int32_t set) {
  const std::span<const int32_t> list = document_->Refs.View(document_->SelectionSets[set].SelectionRefs);
  for (size_t i = 0; i < list.size(); ++i) {
    SelectionsBefore = list.first(i);
    SelectionsAfter = list.subspan(i + 1);
    const ast::Selection selection = document_->Selections[list[i]];
    switch (selection.Kind) {
      case ast::SelectionKindField:
        Visit<WalkKind::Field>(visitor, selection.Ref);
        break;
      case ast::SelectionKindFragmentSpread:
        Visit<WalkKind::FragmentSpread>(visitor, selection.Ref);
        break;
      case ast::SelectionKindInlineFragment:
        Visit<WalkKind::InlineFragment>(visitor, selection.Ref);
        break;
      default:
        break;  // passed over
    }
    if (stop_) return;
  }
}

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_INL_H_
