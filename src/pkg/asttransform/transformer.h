// Deferred edits: a visitor queues edits while it walks a document and
// applies them after the walk, deeper edits first, so that no list it is
// walking changes under it.
//
// A Transformer is a plain value owned by one visitor; it and the document
// it is applied to belong to one thread at a time.
#ifndef QUORB_PKG_ASTTRANSFORM_TRANSFORMER_H_
#define QUORB_PKG_ASTTRANSFORM_TRANSFORMER_H_

#include <cstdint>
#include <variant>
#include <vector>

#include "pkg/ast/transformable.h"

namespace quorb::pkg::asttransform {

struct Precedence {
  int64_t Depth = 0;  // greater is deeper
  int64_t Order = 0;  // orders edits of equal depth, smaller first
};

class Transformer {
 public:
  // Empties the queue, keeping its storage.
  void Reset() { actions_.clear(); }

  void DeleteRootNode(Precedence precedence, ast::Node node);
  void EmptySelectionSet(Precedence precedence, int32_t set);
  void AppendSelectionSet(Precedence precedence, int32_t set, int32_t append_set);
  void ReplaceFragmentSpread(Precedence precedence, int32_t set, int32_t spread, int32_t replace_set);
  void ReplaceFragmentSpreadWithInlineFragment(Precedence precedence, int32_t set, int32_t spread,
                                               int32_t replace_set, const ast::TypeCondition& type_condition);

  // Sorts the queue (greater Depth first, then smaller Order; equal
  // precedences in no fixed order) and applies every edit. The queue is
  // kept: applying again without Reset repeats the edits.
  void ApplyTransformations(ast::Transformable& target);

 private:
  struct deleteRootNode {
    ast::Node node;
  };
  struct emptySelectionSet {
    int32_t ref;
  };
  struct appendSelectionSet {
    int32_t ref;
    int32_t appendRef;
  };
  struct replaceFragmentSpread {
    int32_t selectionSet;
    int32_t spreadRef;
    int32_t replaceWithSelectionSet;
  };
  struct replaceFragmentSpreadWithInlineFragment {
    int32_t selectionSet;
    int32_t spreadRef;
    int32_t replaceWithSelectionSet;
    ast::TypeCondition typeCondition;
  };
  using Edit = std::variant<deleteRootNode, emptySelectionSet, appendSelectionSet, replaceFragmentSpread,
                                      replaceFragmentSpreadWithInlineFragment>;
  struct action {
    Precedence precedence;
    Edit transformation;
  };

  static void apply(const Edit& t, ast::Transformable& target);

  std::vector<action> actions_;
};

}  // namespace quorb::pkg::asttransform

#endif  // QUORB_PKG_ASTTRANSFORM_TRANSFORMER_H_
