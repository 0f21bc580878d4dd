#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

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

namespace {

// One field of the lists being mapped, in the arena while they are sorted.
struct Occurrence {
  std::string_view Name;
  const Selection* Field;
};

// Orders `found` by name, stable, through a table of the names: each name
// keeps its selections in a chain in document order, the names alone are
// sorted, and the chains are written back name by name.
void GroupByName(std::span<Occurrence> found, access_ast::Arena& arena) {
  const size_t count = found.size();
  size_t slots = 64;
  while (slots < 2 * count) slots *= 2;
  struct Group {
    std::string_view Name;
    uint32_t First;
    uint32_t Last;
  };
  auto* table = static_cast<uint32_t*>(arena.Allocate(sizeof(uint32_t) * slots, alignof(uint32_t)));
  std::fill(table, table + slots, 0);  // a group's index + 1; 0 for none
  auto* groups = static_cast<Group*>(arena.Allocate(sizeof(Group) * count, alignof(Group)));
  auto* next = static_cast<uint32_t*>(arena.Allocate(sizeof(uint32_t) * count, alignof(uint32_t)));
  auto* order = static_cast<Occurrence*>(arena.Allocate(sizeof(Occurrence) * count, alignof(Occurrence)));
  size_t names = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = found[i].Name;
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    size_t slot = static_cast<size_t>(h) & (slots - 1);
    while (table[slot] != 0 && groups[table[slot] - 1].Name != name) slot = (slot + 1) & (slots - 1);
    if (table[slot] == 0) {
      groups[names] = {name, static_cast<uint32_t>(i), static_cast<uint32_t>(i)};
      table[slot] = static_cast<uint32_t>(++names);
    } else {
      Group& g = groups[table[slot] - 1];
      next[g.Last] = static_cast<uint32_t>(i);
      g.Last = static_cast<uint32_t>(i);
    }
  }
  std::sort(groups, groups + names, [](const Group& a, const Group& b) { return a.Name < b.Name; });
  size_t n = 0;
  for (size_t g = 0; g < names; ++g) {
    for (uint32_t i = groups[g].First;; i = next[i]) {
      order[n++] = found[i];
      if (i == groups[g].Last) break;
    }
  }
  std::copy(order, order + count, found.begin());
}

// Maps the selections of `lists` taken as one list, in order (null when
// they hold no selection). The fields selected more than once under one
// name are mapped once over all their selections together: the rules of
// one name are the union of what each selection holds below, whichever way
// it is taken, so the sets below the fields are not mapped one by one and
// merged. `fragments` is set when a fragment was passed over.
const SelectionSet* MapLists(std::span<const std::span<const Selection>> lists, access_ast::Arena& arena,
                             bool& fragments) {
  size_t selections = 0;
  size_t fields = 0;
  for (std::span<const Selection> list : lists) {
    selections += list.size();
    for (const Selection& s : list) fields += s.Kind == SelectionKind::kField ? 1 : 0;
  }
  if (selections == 0) return nullptr;
  if (fields != selections) fragments = true;
  auto* found = fields == 0 ? nullptr
                            : static_cast<Occurrence*>(arena.Allocate(sizeof(Occurrence) * fields, alignof(Occurrence)));
  size_t count = 0;
  for (std::span<const Selection> list : lists) {
    for (const Selection& s : list) {
      if (s.Kind == SelectionKind::kField) found[count++] = {s.Name, &s};
    }
  }
  // Ordered by name, stable: the selections of a name in document order.
  // Most sets are short enough for an insertion sort, which needs no
  // buffer; a longer one is grouped by name first and only the names are
  // sorted (long lists mostly repeat a few names).
  if (count <= 32) {
    for (size_t i = 1; i < count; ++i) {
      const Occurrence moved = found[i];
      size_t j = i;
      for (; j > 0 && moved.Name < found[j - 1].Name; --j) found[j] = found[j - 1];
      found[j] = moved;
    }
  } else {
    GroupByName(std::span<Occurrence>(found, count), arena);
  }
  // The rules are written over the occurrences' room as they are made (one
  // rule per run of a name, never ahead of the run it is made from).
  auto* rules = reinterpret_cast<FieldMapPair*>(found);
  static_assert(sizeof(FieldMapPair) <= sizeof(Occurrence) && alignof(FieldMapPair) <= alignof(Occurrence));
  size_t n = 0;
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && found[j].Name == found[i].Name) ++j;
    const Selection& first = *found[i].Field;
    const SelectionSet* set = nullptr;
    if (j == i + 1 && first.SelectionSet.empty()) {
      // A leaf selected once: no set (most rules).
    } else if (j == i + 1) {
      const std::span<const Selection> below[] = {first.SelectionSet};
      set = MapLists(below, arena, fragments);
    } else {
      auto* below = static_cast<std::span<const Selection>*>(
          arena.Allocate(sizeof(std::span<const Selection>) * (j - i), alignof(std::span<const Selection>)));
      for (size_t k = i; k < j; ++k) below[k - i] = found[k].Field->SelectionSet;
      set = MapLists(std::span<const std::span<const Selection>>(below, j - i), arena, fragments);
      // Sets that hold no field keep what the first selection of the name
      // gives: none for a field without a set, an empty set for a set of
      // fragments only (as merging them one after another does).
      if (set != nullptr && set->Fields.empty() && first.SelectionSet.empty()) set = nullptr;
    }
    const std::string_view name = first.Name;
    rules[n++] = {name, arena.New<Field>(Field{name, nullptr, {}, set, std::nullopt, {}})};
    i = j;
  }
  SelectionSet out;
  out.Fields = access_ast::FieldMap(n == 0 ? std::span<const FieldMapPair>() : std::span<const FieldMapPair>(rules, n));
  return arena.New<SelectionSet>(out);
}

}  // namespace

std::pair<const SelectionSet*, Error> MapSelectionSet(std::span<const Selection> selections,
                                                      access_ast::Arena& arena) {
  bool fragments = false;
  const std::span<const Selection> lists[] = {selections};
  const SelectionSet* set = MapLists(lists, arena, fragments);
  return {set, fragments ? SelectionSetError(selections) : Error()};
}

}  // namespace quorb::gql::access::utils
