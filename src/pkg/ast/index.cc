/*
 * Files a document's top-level nodes under the hash of their name and finds them again by that
 * hash. A linear-probing table maps each hash to a number in a separate pool of node lists, and
 * filing, lookup, replacement and removal all start from the same probe. Removal and Reset leave
 * list storage in the pool, where filing takes it up again after a Reset. The root operation type
 * names are kept beside the table and compared as text, not by hash.
 */
#include "pkg/ast/index.h"

#include <xxhash.h>

namespace quorb::pkg::ast {
namespace {

uint64_t Hash(std::string_view name) { return XXH64(name.data(), name.size(), 0); }

}  // namespace

// Room for 6 names at a load of at most three quarters; the table doubles
// as names are filed, so a query's index stays small and a schema's grows
// to its size.
Index::Index() : slots_(8) {}

// Probes from the key's low bits and wraps at the end. The mask needs a power-of-two size, and the
// loop ends because the load limit leaves free slots.
size_t Index::Find(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(key) & mask;
  while (slots_[i].list != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void Index::Rehash(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  for (const Slot& s : old) {
    if (s.list != kEmpty) slots_[Find(s.key)] = s;
  }
}

void Index::AddNodeBytes(std::string_view name, Node node) {
  const uint64_t key = Hash(name);
  size_t i = Find(key);
  // A known name only extends its list, so it never causes growth.
  if (slots_[i].list != kEmpty) {
    lists_[slots_[i].list].push_back(node);
    return;
  }
  // With 8 slots the seventh new name gives 28 > 24 and doubles the table to 16. The new mask
  // moves home slots, so the earlier probe result is stale and Find must run again.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    Rehash(slots_.size() * 2);
    i = Find(key);
  }
  if (lists_used_ == lists_.size()) lists_.emplace_back();
  std::vector<Node>& list = lists_[lists_used_];
  // A list left from before a Reset still holds its old nodes.
  list.clear();
  list.reserve(1);
  list.push_back(node);
  slots_[i] = Slot{key, static_cast<uint32_t>(lists_used_)};
  ++lists_used_;
  ++used_;
}

std::pair<std::span<const Node>, bool> Index::NodesByNameBytes(std::string_view name) const {
  const size_t i = Find(Hash(name));
  if (slots_[i].list == kEmpty) return {{}, false};
  return {lists_[slots_[i].list], true};
}

std::pair<Node, bool> Index::FirstNodeByNameBytes(std::string_view name) const {
  auto [list, found] = NodesByNameBytes(name);
  if (!found || list.empty()) return {InvalidNode, false};
  return {list.front(), true};
}

std::pair<Node, bool> Index::FirstNonExtensionNodeByNameBytes(std::string_view name) const {
  auto [list, found] = NodesByNameBytes(name);
  // A missing name yields an empty span, so the loop is skipped.
  for (const Node& n : list) {
    if (!IsExtensionKind(n.Kind)) return {n, true};
  }
  return {InvalidNode, false};
}

void Index::RemoveNodeByName(std::string_view name) {
  size_t i = Find(Hash(name));
  if (slots_[i].list != kEmpty) {
    // The list's storage is simply abandoned until Reset. Backward-shift
    // deletion keeps every probe sequence unbroken.
    const size_t mask = slots_.size() - 1;
    slots_[i].list = kEmpty;
    --used_;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (slots_[j].list == kEmpty) break;
      const size_t home = static_cast<size_t>(slots_[j].key) & mask;
      // Move slot j into the hole at i when its home does not lie in (i, j].
      const bool home_in_range = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      // With 8 slots, hole 6 and j = 1, an entry whose home is 7 stays, while one whose home is 6
      // moves into the hole, which then becomes slot 1.
      if (!home_in_range) {
        slots_[i] = slots_[j];
        slots_[j].list = kEmpty;
        i = j;
      }
    }
  }
  // This runs even when no node was filed under the name.
  if (QueryTypeName == name) QueryTypeName.clear();
  if (MutationTypeName == name) MutationTypeName.clear();
  if (SubscriptionTypeName == name) SubscriptionTypeName.clear();
}

void Index::ReplaceNode(std::string_view name, Node old_node, Node new_node) {
  const size_t i = Find(Hash(name));
  if (slots_[i].list == kEmpty) return;
  for (Node& n : lists_[slots_[i].list]) {
    if (n == old_node) n = new_node;
  }
}

bool Index::IsRootOperationTypeNameBytes(std::string_view name) const {
  // Without this check an empty name would equal an unset root name.
  if (name.empty()) return false;
  return name == QueryTypeName || name == MutationTypeName || name == SubscriptionTypeName;
}

size_t Index::RetainedBytes() const {
  size_t bytes = slots_.capacity() * sizeof(Slot) + lists_.capacity() * sizeof(lists_[0]) +
                 ReplacedFragmentSpreads.capacity() * sizeof(Ref) + MergedTypeExtensions.capacity() * sizeof(Node);
  // Lists past lists_used_ count too, since they keep their storage.
  for (const std::vector<Node>& list : lists_) bytes += list.capacity() * sizeof(Node);
  return bytes;
}

void Index::CopyFrom(const Index& source) {
  if (&source == this) return;
  QueryTypeName = source.QueryTypeName;
  MutationTypeName = source.MutationTypeName;
  SubscriptionTypeName = source.SubscriptionTypeName;
  ReplacedFragmentSpreads = source.ReplacedFragmentSpreads;
  MergedTypeExtensions = source.MergedTypeExtensions;
  slots_ = source.slots_;
  used_ = source.used_;
  if (lists_.size() < source.lists_used_) lists_.resize(source.lists_used_);
  // Abandoned lists are copied as well, so the list numbers in the copied slots stay right.
  for (size_t i = 0; i < source.lists_used_; ++i) lists_[i] = source.lists_[i];
  lists_used_ = source.lists_used_;
}

void Index::Reset() {
  QueryTypeName.clear();
  MutationTypeName.clear();
  SubscriptionTypeName.clear();
  ReplacedFragmentSpreads.clear();
  MergedTypeExtensions.clear();
  // Old keys may remain, because Find tests for a free slot before it compares keys.
  for (Slot& s : slots_) s.list = kEmpty;
  used_ = 0;
  lists_used_ = 0;
}

}  // namespace quorb::pkg::ast
