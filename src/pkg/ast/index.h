// The name index of a document.
#ifndef QUORB_PKG_AST_INDEX_H_
#define QUORB_PKG_AST_INDEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ast/node.h"

namespace quorb::pkg::ast {

inline constexpr std::string_view DefaultQueryTypeName = "Query";
inline constexpr std::string_view DefaultMutationTypeName = "Mutation";
inline constexpr std::string_view DefaultSubscriptionTypeName = "Subscription";

// The names of a document's root operation types and a map from the 64-bit
// xxHash (XXH64, seed 0) of a name to the top-level nodes filed under it, in
// filing order. Only hashes are stored: two names with equal hashes would
// share one list.
//
// The map is an open-addressing table whose slots and lists keep their
// storage through `Reset`, so a reused index allocates nothing once it has
// grown to its working size.
//
// Thread safety: lookups change nothing and may run on many threads at once;
// filing and `Reset` need the index to themselves.
class Index {
 public:
  Index();

  std::string QueryTypeName;
  std::string MutationTypeName;
  std::string SubscriptionTypeName;
  // Fragment spreads already replaced by their fragment's selections.
  std::vector<Ref> ReplacedFragmentSpreads;
  // Type extension nodes already merged into their definitions, in order.
  std::vector<Node> MergedTypeExtensions;

  // Files the node under the name (after the nodes filed there already).
  void AddNodeStr(std::string_view name, Node node) { AddNodeBytes(name, node); }
  void AddNodeBytes(std::string_view name, Node node);

  // The list under the name and whether the name has one. The view is the
  // index's own list, valid until the next filing or Reset.
  std::pair<std::span<const Node>, bool> NodesByNameStr(std::string_view name) const {
    return NodesByNameBytes(name);
  }
  std::pair<std::span<const Node>, bool> NodesByNameBytes(std::string_view name) const;

  // The first node filed under the name; (InvalidNode, false) when none.
  std::pair<Node, bool> FirstNodeByNameStr(std::string_view name) const { return FirstNodeByNameBytes(name); }
  std::pair<Node, bool> FirstNodeByNameBytes(std::string_view name) const;
  // The first node under the name whose kind is not an extension kind.
  std::pair<Node, bool> FirstNonExtensionNodeByNameBytes(std::string_view name) const;

  // Drops the name and every node filed under it; then empties each root
  // type name that equals the name.
  void RemoveNodeByName(std::string_view name);
  // Under the name, every entry equal to `old_node` becomes `new_node`.
  void ReplaceNode(std::string_view name, Node old_node, Node new_node);

  // False for the empty name; else whether a root type name equals it.
  bool IsRootOperationTypeNameBytes(std::string_view name) const;
  bool IsRootOperationTypeNameString(std::string_view name) const { return IsRootOperationTypeNameBytes(name); }

  // Empties the root type names, both bookkeeping lists and the map,
  // keeping their storage.
  void Reset();

  // Makes this index a copy of `source`, reusing this index's storage
  // where it is large enough.
  void CopyFrom(const Index& source);

  // The heap bytes the map and the bookkeeping lists keep (the root type
  // names' storage is left out).
  size_t RetainedBytes() const;

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t key = 0;
    uint32_t list = kEmpty;  // index into lists_, kEmpty for a free slot
  };

  // The slot holding `key`, or the free slot where it would go.
  size_t Find(uint64_t key) const;
  void Rehash(size_t capacity);

  std::vector<Slot> slots_;  // power-of-two size
  size_t used_ = 0;
  std::vector<std::vector<Node>> lists_;  // lists_[0, lists_used_) are live
  size_t lists_used_ = 0;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_INDEX_H_
