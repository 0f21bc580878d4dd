// Fragment spread inlining and fragment definition removal.
//
// Spreads are queued while the document is walked and replaced when the
// walk leaves it. A spread inside a fragment is replaced before any spread
// of that fragment: the queue is ordered by how many levels of spreads lie
// below the fragment that holds a spread (fewest first), and spreads in
// operations come last, so that a fragment's selections are complete when
// they are copied into their users, however deep the fragments are spread.
// Before anything is queued the fragments are checked: spreads that lead
// back into themselves are refused ("fragments cycle detected"), and so is a
// document whose fragments expand past the package's expansion bound.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pkg/astnormalization/rules.h"
#include "pkg/asttransform/transformer.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;
using ast::Node;

namespace {

class FragmentSpreadInlineVisitor final : public Rule,
                                          public astvisitor::EnterDocumentVisitor,
                                          public astvisitor::LeaveDocumentVisitor,
                                          public astvisitor::EnterFragmentSpreadVisitor {
 public:
  explicit FragmentSpreadInlineVisitor(astvisitor::Walker* walker) : walker_(walker) {}

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
    transformer_.Reset();
    const uint64_t limit = ExpansionLimit(*operation);
    const ExpansionCheck::Result r = expansion_.Measure(*operation, true, limit);
    if (r.cycle) {
      walker_->StopWithExternalErr(operationreport::ExternalError{"fragments cycle detected", {}, {}});
      return;
    }
    if (r.too_large) {
      walker_->StopWithExternalErr(operationreport::ExternalError{
          fmt::format("fragment spreads expand to more than {} selections", limit), {}, {}});
      return;
    }
    fragments_.clear();
    for (size_t i = 0; i < operation->FragmentDefinitions.size(); ++i) {
      fragments_.emplace_back(HashBytes(operation->FragmentDefinitionNameBytes(static_cast<int32_t>(i)), 0),
                              static_cast<int32_t>(i));
    }
    std::sort(fragments_.begin(), fragments_.end());
  }

  void EnterFragmentSpread(int ref) override {
    const Document& doc = *operation_;
    const std::string_view spread_name = doc.FragmentSpreadNameBytes(ref);
    const int32_t fragment = FindFragment(spread_name);
    if (fragment < 0) {
      walker_->StopWithExternalErr(operationreport::ErrFragmentUndefined(spread_name));
      return;
    }
    const std::string_view type_name = doc.FragmentDefinitionTypeName(fragment);
    auto [fragment_type, found] = definition_->Index.FirstNodeByNameBytes(type_name);
    if (!found) {
      walker_->StopWithExternalErr(operationreport::ErrTypeUndefined(type_name));
      return;
    }
    const Node set = walker_->Ancestor();
    if (set.Kind != ast::NodeKindSelectionSet) return;
    const Node enclosing = walker_->EnclosingTypeDefinition;
    const asttransform::Precedence precedence{PrecedenceDepth(), 0};
    const ast::FragmentDefinition& def = doc.FragmentDefinitions[fragment];
    const Document& schema = *definition_;

    const bool same_type = schema.NodeNameBytes(enclosing) == type_name;
    const bool flatten =
        same_type || (fragment_type.Kind == ast::NodeKindInterfaceTypeDefinition &&
                      enclosing.Kind == ast::NodeKindObjectTypeDefinition &&
                      schema.NodeImplementsInterface(enclosing, fragment_type));
    if (flatten) {
      if (doc.FragmentSpreads[ref].Directives.Refs.empty()) {
        transformer_.ReplaceFragmentSpread(precedence, set.Ref, ref, def.SelectionSet);
      } else {
        // The spread's directives stay in force: an inline fragment carries
        // them.
        transformer_.ReplaceFragmentSpreadWithInlineFragment(precedence, set.Ref, ref, def.SelectionSet,
                                                             def.TypeCondition);
      }
      return;
    }
    const auto is = [](Node n, ast::NodeKind k) { return n.Kind == k; };
    const bool overlap =
        (is(enclosing, ast::NodeKindInterfaceTypeDefinition) && schema.NodeImplementsInterface(fragment_type, enclosing)) ||
        (is(enclosing, ast::NodeKindUnionTypeDefinition) && schema.NodeIsUnionMember(fragment_type, enclosing)) ||
        (is(fragment_type, ast::NodeKindUnionTypeDefinition) && schema.NodeIsUnionMember(enclosing, fragment_type)) ||
        (is(enclosing, ast::NodeKindInterfaceTypeDefinition) && is(fragment_type, ast::NodeKindUnionTypeDefinition) &&
         schema.UnionNodeIntersectsInterfaceNode(fragment_type, enclosing)) ||
        (is(enclosing, ast::NodeKindUnionTypeDefinition) && is(fragment_type, ast::NodeKindInterfaceTypeDefinition) &&
         schema.UnionNodeIntersectsInterfaceNode(enclosing, fragment_type));
    if (overlap) {
      transformer_.ReplaceFragmentSpreadWithInlineFragment(precedence, set.Ref, ref, def.SelectionSet,
                                                           def.TypeCondition);
    }
  }

  void LeaveDocument(Document* operation, Document*) override { transformer_.ApplyTransformations(*operation); }

 private:
  // Spreads inside fragments with fewer levels of spreads below them go
  // first (greater depth first); spreads in operations last.
  int64_t PrecedenceDepth() const {
    const Node root = walker_->Ancestors.empty() ? ast::InvalidNode : walker_->Ancestors.front();
    if (root.Kind != ast::NodeKindFragmentDefinition) return std::numeric_limits<int32_t>::min();
    const int32_t height = expansion_.SpreadHeight(operation_->FragmentDefinitions[root.Ref].SelectionSet);
    return -static_cast<int64_t>(std::max(height, 0));
  }

  int32_t FindFragment(std::string_view name) const {
    const uint64_t h = HashBytes(name, 0);
    auto it = std::lower_bound(fragments_.begin(), fragments_.end(), std::make_pair(h, int32_t{-1}));
    for (; it != fragments_.end() && it->first == h; ++it) {
      if (operation_->FragmentDefinitionNameBytes(it->second) == name) return it->second;
    }
    return -1;
  }

  astvisitor::Walker* walker_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
  asttransform::Transformer transformer_;
  ExpansionCheck expansion_;
  std::vector<std::pair<uint64_t, int32_t>> fragments_;  // name hash, first definition of the name
};

class RemoveFragmentDefinitionsVisitor final : public Rule, public astvisitor::LeaveDocumentVisitor {
 public:
  void LeaveDocument(Document* operation, Document*) override {
    for (size_t i = 0; i < operation->RootNodes.size(); ++i) {
      const Node n = operation->RootNodes[i];
      if (n.Kind == ast::NodeKindFragmentDefinition) operation->UpdateRootNode(i, n.Ref, ast::NodeKindUnknown);
    }
  }
};

}  // namespace

void fragmentSpreadInline(astvisitor::Walker* walker, RuleList& rules) {
  auto v = std::make_unique<FragmentSpreadInlineVisitor>(walker);
  walker->RegisterEnterDocumentVisitor(v.get());
  walker->RegisterLeaveDocumentVisitor(v.get());
  walker->RegisterEnterFragmentSpreadVisitor(v.get());
  rules.push_back(std::move(v));
}

void removeFragmentDefinitions(astvisitor::Walker* walker, RuleList& rules) {
  auto v = std::make_unique<RemoveFragmentDefinitionsVisitor>();
  walker->RegisterLeaveDocumentVisitor(v.get());
  rules.push_back(std::move(v));
}

}  // namespace quorb::pkg::astnormalization::internal
