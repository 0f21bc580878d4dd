#include "pkg/astvisitor/simple_walker.h"

#include <fmt/format.h>

#include "pkg/astvisitor/walker.h"

namespace quorb::pkg::astvisitor {

using ast::Node;

Error SimpleWalker::Walk(ast::Document* document, ast::Document* /*definition*/) { return WalkDocument(document); }

Error SimpleWalker::WalkDocument(ast::Document* document) {
  if (visitor_ == nullptr) return libs::pkgerrors::New("visitor must not be nil, use SetVisitor()");
  err_ = Error();
  stop_ = false;
  Ancestors.clear();
  document_ = document;
  Depth = 0;
  if (document_ == nullptr) {
    err_ = libs::pkgerrors::New("document must not be nil");
    return err_;
  }
  visitor_->EnterDocument(document_, nullptr);
  const size_t count = document_->RootNodes.size();
  for (size_t i = 0; i < count && i < document_->RootNodes.size() && !stop_; ++i) {
    const Node node = document_->RootNodes[i];
    WalkKind kind;
    if (RootWalkKind(node.Kind, &kind)) VisitAny(kind, node.Ref);
  }
  if (stop_) return err_;
  visitor_->LeaveDocument(document_, nullptr);
  return err_;
}

// The arguments the visitor methods take are named as in the kinds list.
#define QUORB_ASTVISITOR_CALL(Stem, List, PARAMS, ARGS)                          \
  void SimpleWalker::CallEnter(KindTag<WalkKind::Stem>, int32_t ref) {           \
    [[maybe_unused]] ast::Document* const operation = document_;                \
    [[maybe_unused]] ast::Document* const definition = nullptr;                 \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref); \
    visitor_->Enter##Stem ARGS;                                                  \
  }                                                                              \
  void SimpleWalker::CallLeave(KindTag<WalkKind::Stem>, int32_t ref) {           \
    [[maybe_unused]] ast::Document* const operation = document_;                \
    [[maybe_unused]] ast::Document* const definition = nullptr;                 \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref); \
    visitor_->Leave##Stem ARGS;                                                  \
  }
QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_CALL)
#undef QUORB_ASTVISITOR_CALL

template <WalkKind K>
void SimpleWalker::Visit(int32_t ref) {
  constexpr NodeTraits kTraits = TraitsOf(K);
  constexpr bool kSelection = K == WalkKind::Field || K == WalkKind::InlineFragment;
  if constexpr (K == WalkKind::SelectionSet) {
    if (Depth >= kMaxWalkDepth) {
      err_ = libs::pkgerrors::Errorf("nesting deeper than {} levels", kMaxWalkDepth);
      stop_ = true;
      return;
    }
  }
  ++Depth;
  [[maybe_unused]] std::span<const int32_t> before;
  [[maybe_unused]] std::span<const int32_t> after;
  if constexpr (kSelection) {
    before = SelectionsBefore;
    after = SelectionsAfter;
  }
  CallEnter(KindTag<K>{}, ref);
  if constexpr (kTraits.pushed) {
    Ancestors.push_back(Node{kTraits.ast_kind, ref});
    if constexpr (K == WalkKind::SelectionSet) {
      WalkSelections(ref);
    } else {
      WalkChildren<K>(ref);
    }
    if (stop_) return;
    Ancestors.pop_back();
    if constexpr (kSelection) {
      SelectionsBefore = before;
      SelectionsAfter = after;
    }
  }
  CallLeave(KindTag<K>{}, ref);
  --Depth;
}

void SimpleWalker::VisitAny(WalkKind kind, int32_t ref) {
  switch (kind) {
#define QUORB_ASTVISITOR_VISIT(Stem, List, PARAMS, ARGS) \
  case WalkKind::Stem:                                   \
    Visit<WalkKind::Stem>(ref);                          \
    break;
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_VISIT)
#undef QUORB_ASTVISITOR_VISIT
  }
}

// Lists are walked through views of the document's ref pool, whose storage
// never moves while the document lives.
template <WalkKind K>
void SimpleWalker::WalkChildren(int32_t ref) {
  for (int g = 0; g < TraitsOf(K).groups; ++g) {
    const ChildGroup group = ChildGroupOf(*document_, K, ref, g);
    switch (group.form) {
      case ChildGroup::Form::kList:
        for (const int32_t child : document_->Refs.View(group.refs)) {
          VisitAny(group.kind, child);
          if (stop_) return;
        }
        break;
      case ChildGroup::Form::kSelectionSet:
        if (group.selection_set < 0) break;
        Visit<WalkKind::SelectionSet>(group.selection_set);
        if (stop_) return;
        break;
      case ChildGroup::Form::kLocations: {
        ast::DirectiveLocationIterable locations = document_->DirectiveDefinitions[ref].DirectiveLocations.Iterable();
        while (locations.Next()) {
          if (locations.Value() != ast::DirectiveLocationUnknown) {
            Visit<WalkKind::DirectiveLocation>(static_cast<int32_t>(locations.Value()));
          }
        }
        break;
      }
    }
  }
}

void SimpleWalker::WalkSelections(int32_t set) {
  const std::span<const int32_t> list = document_->Refs.View(document_->SelectionSets[set].SelectionRefs);
  for (size_t i = 0; i < list.size(); ++i) {
    SelectionsBefore = list.first(i);
    SelectionsAfter = list.subspan(i + 1);
    const ast::Selection selection = document_->Selections[list[i]];
    switch (selection.Kind) {
      case ast::SelectionKindField:
        Visit<WalkKind::Field>(selection.Ref);
        break;
      case ast::SelectionKindFragmentSpread:
        Visit<WalkKind::FragmentSpread>(selection.Ref);
        break;
      case ast::SelectionKindInlineFragment:
        Visit<WalkKind::InlineFragment>(selection.Ref);
        break;
      default:
        break;  // passed over
    }
    if (stop_) return;
  }
}

}  // namespace quorb::pkg::astvisitor
