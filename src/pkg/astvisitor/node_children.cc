/*
 * Maps a root node's document kind to the walkers' own kind, which selects its traits and child
 * groups.
 */
#include "pkg/astvisitor/node_children.h"

namespace quorb::pkg::astvisitor {

bool RootWalkKind(ast::NodeKind kind, WalkKind* out) {
  switch (kind) {
// Both names are pasted from one stem, so a row cannot pair different kinds. A kind without a row
// falls to the default and is not walked.
#define QUORB_ASTVISITOR_ROOT(Stem) \
  case ast::NodeKind##Stem:         \
    *out = WalkKind::Stem;          \
    break;
    QUORB_ASTVISITOR_ROOT(SchemaDefinition)
    QUORB_ASTVISITOR_ROOT(SchemaExtension)
    QUORB_ASTVISITOR_ROOT(ObjectTypeDefinition)
    QUORB_ASTVISITOR_ROOT(ObjectTypeExtension)
    QUORB_ASTVISITOR_ROOT(InterfaceTypeDefinition)
    QUORB_ASTVISITOR_ROOT(InterfaceTypeExtension)
    QUORB_ASTVISITOR_ROOT(UnionTypeDefinition)
    QUORB_ASTVISITOR_ROOT(UnionTypeExtension)
    QUORB_ASTVISITOR_ROOT(EnumTypeDefinition)
    QUORB_ASTVISITOR_ROOT(EnumTypeExtension)
    QUORB_ASTVISITOR_ROOT(InputObjectTypeDefinition)
    QUORB_ASTVISITOR_ROOT(InputObjectTypeExtension)
    QUORB_ASTVISITOR_ROOT(ScalarTypeDefinition)
    QUORB_ASTVISITOR_ROOT(ScalarTypeExtension)
    QUORB_ASTVISITOR_ROOT(DirectiveDefinition)
    QUORB_ASTVISITOR_ROOT(OperationDefinition)
    QUORB_ASTVISITOR_ROOT(FragmentDefinition)
#undef QUORB_ASTVISITOR_ROOT
    default:
      // `*out` is left as it was, so callers must test the result before reading it.
      return false;
  }
  return true;
}

}  // namespace quorb::pkg::astvisitor
