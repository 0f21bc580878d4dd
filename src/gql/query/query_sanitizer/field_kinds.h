// What the sanitizer's walks ask of a node kind.
#ifndef QUORB_GQL_QUERY_QUERY_SANITIZER_FIELD_KINDS_H_
#define QUORB_GQL_QUERY_QUERY_SANITIZER_FIELD_KINDS_H_

#include "pkg/ast/document.h"

namespace quorb::gql::query::query_sanitizer::internal {

// Whether a node of `kind` declares fields (a field selected on it is
// looked up among them).
inline bool HasFieldDefinitions(pkg::ast::NodeKind kind) {
  switch (kind) {
    case pkg::ast::NodeKindObjectTypeDefinition:
    case pkg::ast::NodeKindObjectTypeExtension:
    case pkg::ast::NodeKindInterfaceTypeDefinition:
    case pkg::ast::NodeKindInterfaceTypeExtension:
    case pkg::ast::NodeKindUnionTypeDefinition:
      return true;
    default:
      return false;
  }
}

}  // namespace quorb::gql::query::query_sanitizer::internal

#endif  // QUORB_GQL_QUERY_QUERY_SANITIZER_FIELD_KINDS_H_
