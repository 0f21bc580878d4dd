// The edits that the deferred-edit transformer (src/pkg/asttransform)
// applies to a document after a walk. `Document` implements them.
#ifndef QUORB_PKG_AST_TRANSFORMABLE_H_
#define QUORB_PKG_AST_TRANSFORMABLE_H_

#include <cstdint>

#include "pkg/ast/node.h"
#include "pkg/ast/records.h"

namespace quorb::pkg::ast {

class Transformable {
 public:
  virtual ~Transformable() = default;
  virtual void AppendSelectionSet(int32_t set, int32_t append_set) = 0;
  virtual void DeleteRootNode(Node node) = 0;
  virtual void EmptySelectionSet(int32_t set) = 0;
  virtual void ReplaceFragmentSpread(int32_t set, int32_t spread, int32_t replace_set) = 0;
  virtual void ReplaceFragmentSpreadWithInlineFragment(int32_t set, int32_t spread, int32_t replace_set,
                                                       const TypeCondition& type_condition) = 0;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_TRANSFORMABLE_H_
