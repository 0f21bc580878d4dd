#include <fmt/format.h>

#include <algorithm>
#include <vector>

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
  std::vector<FieldMapPair> rules;
  rules.reserve(selections.size());
  for (const Selection& s : selections) {
    if (s.Kind != SelectionKind::kField) {
      err = UnknownSelection(s);
      continue;
    }
    auto [set, inner] = MapSelectionSet(s.SelectionSet, arena);
    if (inner) err = inner;
    rules.push_back({s.Name, arena.New<Field>(Field{s.Name, nullptr, {}, set, std::nullopt, {}})});
  }
  // A field selected again: one rule, the union of what both hold below.
  std::stable_sort(rules.begin(), rules.end(), [](const FieldMapPair& a, const FieldMapPair& b) { return a.Key < b.Key; });
  size_t n = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (n > 0 && rules[n - 1].Key == rules[i].Key) {
      Field merged = *rules[n - 1].Val;
      merged.SelectionSet = access_parser::MergeSelectionSet(merged.SelectionSet, rules[i].Val->SelectionSet, arena);
      rules[n - 1].Val = arena.New<Field>(merged);
    } else {
      rules[n++] = rules[i];
    }
  }
  rules.resize(n);
  SelectionSet out;
  out.Fields = access_ast::MakeMap(arena, rules);
  return {arena.New<SelectionSet>(out), err};
}

}  // namespace quorb::gql::access::utils
