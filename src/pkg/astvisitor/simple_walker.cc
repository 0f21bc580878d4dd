/*
 * Runs a walk with the stored visitor: Walk and WalkDocument both end in WalkDocumentWith, which
 * gets its instantiation for the visitor interface here.
 */
#include "pkg/astvisitor/simple_walker.h"

#include "pkg/astvisitor/simple_walker_inl.h"

namespace quorb::pkg::astvisitor {

Error SimpleWalker::Walk(ast::Document* document, ast::Document* /*definition*/) { return WalkDocument(document); }

Error SimpleWalker::WalkDocument(ast::Document* document) {
  if (visitor_ == nullptr) return libs::pkgerrors::New("visitor must not be nil, use SetVisitor()");
  return WalkDocumentWith(visitor_, document);
}

}  // namespace quorb::pkg::astvisitor
