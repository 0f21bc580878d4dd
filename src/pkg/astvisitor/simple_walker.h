// The simple walker: one all-nodes visitor, no schema.
//
// A `SimpleWalker` visits the same nodes in the same order as the `Walker`
// (walker.h) and keeps the same `Ancestors`, `Depth` and selection views,
// but it has exactly one visitor, with a callback for every node kind, and
// none of the walker's schema tracking, flags, filter or report: every
// callback runs exactly once per node. It expects the document not to change
// while it walks. The printer drives its output with it.
//
// A document nested deeper than kMaxWalkDepth ends the walk with the error
// "nesting deeper than <n> levels".
//
// `WalkDocumentWith` walks with a visitor of a concrete type instead of the
// one set: its callbacks are called directly (and can be inlined) when the
// type is final. Its definition is in simple_walker_inl.h, for the one
// translation unit that instantiates it.
//
// Thread safety: none; one walk at a time per walker and visitor.
#ifndef QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_H_
#define QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/node_children.h"
#include "pkg/astvisitor/visitor.h"

namespace quorb::pkg::astvisitor {

class SimpleWalker {
 public:
  // Nesting depth: 0 at document level, 1 for root nodes.
  int Depth = 0;
  // Enclosing nodes, outermost first, as the Walker keeps them.
  NodeStack Ancestors;
  // Views of the selection refs before and after the selection being walked.
  std::span<const int32_t> SelectionsBefore;
  std::span<const int32_t> SelectionsAfter;

  // Stores the visitor, which must outlive the walks.
  void SetVisitor(AllNodesVisitor* visitor) { visitor_ = visitor; }

  // WalkDocument(document); the definition is not used.
  Error Walk(ast::Document* document, ast::Document* definition);
  // Without a visitor: "visitor must not be nil, use SetVisitor()" and no
  // change. Without a document: "document must not be nil" and no callback.
  // Otherwise the outcome of the walk (empty unless nested too deep).
  Error WalkDocument(ast::Document* document);
  // WalkDocument with `visitor` (not null) in place of the one set.
  template <class V>
  Error WalkDocumentWith(V* visitor, ast::Document* document);

 private:
  // One node: enter callback, children, leave callback.
  template <WalkKind K, class V>
  void Visit(V* visitor, int32_t ref);
  template <class V>
  void VisitAny(V* visitor, WalkKind kind, int32_t ref);
  template <WalkKind K, int G, class V>
  void WalkGroup(V* visitor, int32_t ref);
  template <class V>
  void WalkSelections(V* visitor, int32_t set);

  Error err_;
  bool stop_ = false;
  ast::Document* document_ = nullptr;
  AllNodesVisitor* visitor_ = nullptr;
};

}  // namespace quorb::pkg::astvisitor

#endif  // QUORB_PKG_ASTVISITOR_SIMPLE_WALKER_H_
