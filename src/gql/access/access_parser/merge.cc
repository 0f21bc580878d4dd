// The union of access documents and of selection sets.
//
// Maps are sorted arrays, so every union is one merge-join of two arrays.
// A record that the union leaves as it was is shared, not copied; a map
// that gains nothing is shared whole.
#include "gql/access/access_parser/access_parser.h"

namespace quorb::gql::access::access_parser {

using access_ast::Arena;
using access_ast::Field;
using access_ast::FieldMap;
using access_ast::FieldMapPair;
using access_ast::Map;
using access_ast::MapPair;

namespace {

bool HasWildcard(const SelectionSet* s) { return s != nullptr && s->FullSelection.has_value(); }

const Field* MergeRule(const Field* base, const Field* other, Arena& arena) {
  if (HasWildcard(base->SelectionSet)) return base;
  if (HasWildcard(other->SelectionSet)) return other;
  const access_ast::AccessDefinition* access = base->Access != nullptr ? base->Access : other->Access;
  const SelectionSet* set = MergeSelectionSet(base->SelectionSet, other->SelectionSet, arena);
  if (access == base->Access && set == base->SelectionSet) return base;
  Field merged = *base;
  merged.Access = access;
  merged.SelectionSet = set;
  return arena.New<Field>(merged);
}

// Joins two sorted maps; entries under one key are combined by `combine`.
// Returns `acc` itself when nothing changes.
template <class V, class Combine>
Map<V> Join(const Map<V>& acc, const Map<V>& add, Arena& arena, Combine&& combine) {
  if (add.empty()) return acc;
  if (acc.empty()) return add;
  auto a = acc.Ordered();
  auto b = add.Ordered();
  auto* out = static_cast<MapPair<V>*>(arena.Allocate(sizeof(MapPair<V>) * (a.size() + b.size()),
                                                      alignof(MapPair<V>)));
  size_t n = 0;
  size_t i = 0;
  size_t j = 0;
  bool changed = false;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].Key < b[j].Key)) {
      out[n++] = a[i++];
    } else if (i == a.size() || b[j].Key < a[i].Key) {
      out[n++] = b[j++];
      changed = true;
    } else {
      const V* v = combine(a[i].Val, b[j].Val);
      changed |= v != a[i].Val;
      out[n++] = MapPair<V>{a[i].Key, v};
      ++i;
      ++j;
    }
  }
  if (!changed) return acc;
  return Map<V>(std::span<const MapPair<V>>(out, n));
}

// Operation, type and input blocks merge alike: the union of their sets,
// and the later block's wildcard when the earlier one has none.
template <class Block>
const Block* MergeBlock(const Block* r, const Block* d, Arena& arena) {
  const SelectionSet* set = MergeSelectionSet(r->SelectionSet, d->SelectionSet, arena);
  if (!HasWildcard(r->SelectionSet) && HasWildcard(d->SelectionSet)) {
    SelectionSet with;
    if (set != nullptr) with.Fields = set->Fields;
    with.FullSelection = d->SelectionSet->FullSelection;
    set = arena.New<SelectionSet>(with);
  }
  if (set == r->SelectionSet) return r;
  Block merged = *r;
  merged.SelectionSet = set;
  return arena.New<Block>(merged);
}

}  // namespace

const SelectionSet* MergeSelectionSet(const SelectionSet* base, const SelectionSet* other, Arena& arena) {
  if (other == nullptr) return base;
  if (base == nullptr) {
    if (other->Fields.empty()) return nullptr;
    if (!other->FullSelection) return other;
    return arena.New<SelectionSet>(SelectionSet{other->Fields, std::nullopt});
  }
  FieldMap fields = Join(base->Fields, other->Fields, arena,
                         [&](const Field* b, const Field* o) { return MergeRule(b, o, arena); });
  if (fields.begin() == base->Fields.begin() && fields.size() == base->Fields.size() &&
      fields.present() == base->Fields.present()) {
    return base;
  }
  return arena.New<SelectionSet>(SelectionSet{fields, base->FullSelection});
}

void MergeInto(AccessDocument& out, std::span<const AccessDocument* const> docs) {
  Arena& arena = out.arena();
  for (const AccessDocument* doc : docs) {
    if (doc == nullptr) continue;
    out.HasFullSelection = out.HasFullSelection || doc->HasFullSelection;
    out.Operations = Join(out.Operations, doc->Operations, arena,
                          [&](const auto* r, const auto* d) { return MergeBlock(r, d, arena); });
    out.Types = Join(out.Types, doc->Types, arena, [&](const auto* r, const auto* d) { return MergeBlock(r, d, arena); });
    out.Inputs = Join(out.Inputs, doc->Inputs, arena,
                      [&](const auto* r, const auto* d) { return MergeBlock(r, d, arena); });
  }
}

AccessDocumentPtr MergeAccessDocuments(std::span<const AccessDocument* const> docs) {
  bool any = false;
  for (const AccessDocument* doc : docs) any = any || doc != nullptr;
  if (!any) return nullptr;
  AccessDocumentPtr out = access_ast::NewAccessDocument();
  MergeInto(*out, docs);
  return out;
}

}  // namespace quorb::gql::access::access_parser
