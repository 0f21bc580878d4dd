// A reference to one node of a document: its kind and its ref.
#ifndef QUORB_PKG_AST_NODE_H_
#define QUORB_PKG_AST_NODE_H_

#include <string_view>

#include "pkg/ast/kinds.h"
#include "pkg/ast/refs.h"

namespace quorb::pkg::ast {

class Document;

// `Ref` indexes the document array that belongs to `Kind`.
struct Node {
  NodeKind Kind = NodeKindUnknown;
  int32_t Ref = -1;

  // The node's name in the document (Document::NodeNameBytes), a view.
  std::string_view NameBytes(const Document& doc) const;
  std::string_view NameString(const Document& doc) const { return NameBytes(doc); }

  friend bool operator==(const Node&, const Node&) = default;
};

// What a failed lookup returns.
inline constexpr Node InvalidNode{NodeKindUnknown, kNoRef};

inline bool IsExtensionKind(const Node& node) { return IsExtensionKind(node.Kind); }

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_NODE_H_
