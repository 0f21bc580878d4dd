#include <fmt/format.h>

#include <algorithm>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/utils/utils.h"

namespace quorb::gql::access::utils {

using access_ast::Field;
using access_ast::FieldMapPair;
using access_ast::SelectionSet;
using query_parser::Selection;
using query_parser::SelectionKind;

namespace {

std::string Describe(const Selection& s) {
  if (s.Kind == SelectionKind::kFragmentSpread) {
    return fmt::format("{{Kind:FragmentSpread Name:{} Line:{} Column:{}}}", s.Name, s.Line, s.Column);
  }
  return fmt::format("{{Kind:InlineFragment TypeCondition:{} Line:{} Column:{}}}", s.TypeCondition, s.Line,
                     s.Column);
}

Error UnknownSelection(const Selection& s) { return libs::pkgerrors::New("unknown type: " + Describe(s)); }

// The last fragment spread or inline fragment below `selections` in
// document order, or null.
const Selection* LastFragment(std::span<const Selection> selections) {
  const Selection* last = nullptr;
  for (const Selection& s : selections) {
    if (s.Kind != SelectionKind::kField) {
      last = &s;
    } else if (const Selection* inner = LastFragment(s.SelectionSet)) {
      last = inner;
    }
  }
  return last;
}

}  // namespace

Error SelectionSetError(std::span<const Selection> selections) {
  const Selection* last = LastFragment(selections);
  return last == nullptr ? Error() : UnknownSelection(*last);
}

std::pair<const SelectionSet*, Error> MapSelectionSet(std::span<const Selection> selections,
                                                      access_ast::Arena& arena) {
  if (selections.empty()) return {nullptr, {}};
  Error err;
  // The rules are written into the arena, ordered by name there and taken
  // as the map as they stand: no list on the heap, one sort, no copy.
  size_t fields = 0;
  for (const Selection& s : selections) fields += s.Kind == SelectionKind::kField ? 1 : 0;
  auto* rules = fields == 0 ? nullptr
                            : static_cast<FieldMapPair*>(arena.Allocate(sizeof(FieldMapPair) * fields, alignof(FieldMapPair)));
  size_t count = 0;
  for (const Selection& s : selections) {
    if (s.Kind != SelectionKind::kField) {
      err = UnknownSelection(s);
      continue;
    }
    auto [set, inner] = MapSelectionSet(s.SelectionSet, arena);
    if (inner) err = inner;
    rules[count++] = {s.Name, arena.New<Field>(Field{s.Name, nullptr, {}, set, std::nullopt, {}})};
  }
  // Stable: a field selected again merges in document order. Most sets are
  // short enough for an insertion sort, which needs no buffer.
  const auto by_name = [](const FieldMapPair& a, const FieldMapPair& b) { return a.Key < b.Key; };
  if (count <= 32) {
    for (size_t i = 1; i < count; ++i) {
      const FieldMapPair moved = rules[i];
      size_t j = i;
      for (; j > 0 && by_name(moved, rules[j - 1]); --j) rules[j] = rules[j - 1];
      rules[j] = moved;
    }
  } else {
    std::stable_sort(rules, rules + count, by_name);
  }
  // A field selected again: one rule, the union of what both hold below.
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (n > 0 && rules[n - 1].Key == rules[i].Key) {
      Field merged = *rules[n - 1].Val;
      merged.SelectionSet = access_parser::MergeSelectionSet(merged.SelectionSet, rules[i].Val->SelectionSet, arena);
      rules[n - 1].Val = arena.New<Field>(merged);
    } else {
      rules[n++] = rules[i];
    }
  }
  SelectionSet out;
  out.Fields = access_ast::FieldMap(n == 0 ? std::span<const FieldMapPair>() : std::span<const FieldMapPair>(rules, n));
  return {arena.New<SelectionSet>(out), err};
}

}  // namespace quorb::gql::access::utils
