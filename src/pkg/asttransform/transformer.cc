/*
 * Queues document edits as values and later replays them on a target in precedence order. The
 * queueing methods wrap their arguments in the matching alternative of `Edit` and append it to
 * `actions_`; no document is touched at that point. ApplyTransformations sorts that queue in place
 * and passes its entries to `apply`, which turns each one back into the call it stands for.
 */
#include "pkg/asttransform/transformer.h"

#include <algorithm>

namespace quorb::pkg::asttransform {

void Transformer::DeleteRootNode(Precedence precedence, ast::Node node) {
  actions_.push_back(action{precedence, deleteRootNode{node}});
}

void Transformer::EmptySelectionSet(Precedence precedence, int32_t set) {
  actions_.push_back(action{precedence, emptySelectionSet{set}});
}

void Transformer::AppendSelectionSet(Precedence precedence, int32_t set, int32_t append_set) {
  actions_.push_back(action{precedence, appendSelectionSet{set, append_set}});
}

void Transformer::ReplaceFragmentSpread(Precedence precedence, int32_t set, int32_t spread, int32_t replace_set) {
  actions_.push_back(action{precedence, replaceFragmentSpread{set, spread, replace_set}});
}

void Transformer::ReplaceFragmentSpreadWithInlineFragment(Precedence precedence, int32_t set, int32_t spread,
                                                          int32_t replace_set,
                                                          const ast::TypeCondition& type_condition) {
  // The edit holds its own TypeCondition, so the caller's object need not outlive this call,
  // although the edit runs later.
  actions_.push_back(
      action{precedence, replaceFragmentSpreadWithInlineFragment{set, spread, replace_set, type_condition}});
}

void Transformer::apply(const Edit& t, ast::Transformable& target) {
  // Needs an overload for each alternative of `Edit`: std::visit does not compile when one is left
  // unhandled, so a new kind of edit has to be added here too.
  struct Visitor {
    ast::Transformable& target;
    void operator()(const deleteRootNode& e) const { target.DeleteRootNode(e.node); }
    void operator()(const emptySelectionSet& e) const { target.EmptySelectionSet(e.ref); }
    void operator()(const appendSelectionSet& e) const { target.AppendSelectionSet(e.ref, e.appendRef); }
    void operator()(const replaceFragmentSpread& e) const {
      target.ReplaceFragmentSpread(e.selectionSet, e.spreadRef, e.replaceWithSelectionSet);
    }
    void operator()(const replaceFragmentSpreadWithInlineFragment& e) const {
      target.ReplaceFragmentSpreadWithInlineFragment(e.selectionSet, e.spreadRef, e.replaceWithSelectionSet,
                                                     e.typeCondition);
    }
  };
  std::visit(Visitor{target}, t);
}

void Transformer::ApplyTransformations(ast::Transformable& target) {
  std::sort(actions_.begin(), actions_.end(), [](const action& a, const action& b) {
    // Precedences {1,0}, {3,0}, {2,5}, {2,1} come out as {3,0}, {2,1}, {2,5}, {1,0}.
    if (a.precedence.Depth != b.precedence.Depth) return a.precedence.Depth > b.precedence.Depth;
    return a.precedence.Order < b.precedence.Order;
  });
  const size_t n = actions_.size();
  for (size_t i = 0; i < n; ++i) apply(actions_[i].transformation, target);
}

}  // namespace quorb::pkg::asttransform
