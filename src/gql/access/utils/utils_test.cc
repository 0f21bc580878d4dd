/*
 * Tests the mapping of query selections to access rules and the reading of introspection answers.
 * Some fixed queries are checked against expected text and error positions; other fixed queries
 * and random ones are mapped a second time by ReferenceMapping, which maps each field alone and
 * then merges, and both results are compared as text. The sets live in an arena, so they are
 * printed or compared while that arena still exists.
 */
#include "gql/access/utils/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gql/access/access_parser/access_parser.h"

namespace quorb::gql::access::utils {
namespace {

// The compact text of the query block mapped from the first operation.
struct Mapped {
  std::string text;
  std::string error;
};

// Parses the query, maps its first operation and prints the set inside a document with one
// operation. The result holds strings of its own, because the arena with the set goes away on
// return. A query that fails to parse fails the test, but at(0) still runs and throws if no
// operation was read.
Mapped Map(std::string_view query) {
  access_ast::Arena arena;
  query_parser::QueryDocument q;
  Error perr = query_parser::Parse(query, arena, q);
  EXPECT_FALSE(perr) << perr.Text();
  auto [set, err] = MapSelectionSet(q.Operations.at(0).SelectionSet, arena);
  access_ast::AccessDocument doc;
  access_ast::OperationDefinition op{"query", set, nullptr, {}};
  std::vector<access_ast::OperationMapPair> ops = {{"query", &op}};
  doc.Operations = access_ast::MakeMap(doc.arena(), ops);
  return {doc.String(), err.Text()};
}

TEST(MapSelectionSetTest, FieldsByName) {
  struct Case {
    std::string_view query;
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 at the opening brace: in "{ a ... on User { b } c }" the dots start at
  // column 5. Fields come out sorted by name, so email is listed before name.
  const Case cases[] = {
      {"{ __typename }", "query { __typename }", ""},
      {"{ user { email } u: user { name } }", "query { user { email name } }", ""},
      {"{ a: user(id: 1) @skip(if: false) { x } user { y { z } } }", "query { user { x y { z } } }", ""},
      {"{ a { b } a }", "query { a { b } }", ""},
      {"{ a ... on User { b } c }", "query { a c }", "unknown type: {Kind:InlineFragment TypeCondition:User Line:1 Column:5}"},
      {"{ ... @include(if: true) { b } }", "", "unknown type: {Kind:InlineFragment TypeCondition: Line:1 Column:3}"},
      // The last offending selection in document order wins.
      {"{ ...A b { ...B x } c { ... { d } } }", "query { b { x } }",
       "unknown type: {Kind:InlineFragment TypeCondition: Line:1 Column:25}"},
      // A field whose selections were all fragments keeps an empty set,
      // which prints nothing.
      {"{ c { ... { d } } ...A }", "", "unknown type: {Kind:FragmentSpread Name:A Line:1 Column:19}"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(c.query);
    EXPECT_EQ(m.text, c.text) << c.query;
    EXPECT_EQ(m.error, c.error) << c.query;
  }
}

// Null and empty sets differ: no selections at all give null, while a list of fragments only gives
// a set without fields.
TEST(MapSelectionSetTest, EmptyListGivesNoSet) {
  access_ast::Arena arena;
  auto [set, err] = MapSelectionSet({}, arena);
  EXPECT_EQ(set, nullptr);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace quorb::gql::access::utils

namespace quorb::gql::access::utils {
namespace {

// The mapping as it was first written (a list on the heap, sorted, merged,
// then made a map), the reference for the one that sorts in the arena.
std::pair<const access_ast::SelectionSet*, Error> ReferenceMapping(std::span<const query_parser::Selection> selections,
                                                                    access_ast::Arena& arena) {
  // Null here is what gives a leaf field no set, as opposed to an empty one.
  if (selections.empty()) return {nullptr, {}};
  Error err;
  std::vector<access_ast::FieldMapPair> rules;
  for (const query_parser::Selection& s : selections) {
    if (s.Kind != query_parser::SelectionKind::kField) {
      // The text differs from that of MapSelectionSet, so callers compare only whether an error is
      // present.
      err = libs::pkgerrors::New("fragment");
      continue;
    }
    auto [set, inner] = ReferenceMapping(s.SelectionSet, arena);
    if (inner) err = inner;
    rules.push_back({s.Name, arena.New<access_ast::Field>(access_ast::Field{s.Name, nullptr, {}, set, std::nullopt, {}})});
  }
  // Stability keeps the selections of one name in document order, so the merge below starts from
  // the first of them.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const access_ast::FieldMapPair& a, const access_ast::FieldMapPair& b) { return a.Key < b.Key; });
  // Packs the rules in place, one per name: for keys a, a, b the second a is merged into slot 0, b
  // moves to slot 1 and n ends at 2. n never passes i, so no unread rule is overwritten.
  size_t n = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (n > 0 && rules[n - 1].Key == rules[i].Key) {
      access_ast::Field merged = *rules[n - 1].Val;
      merged.SelectionSet = access_parser::MergeSelectionSet(merged.SelectionSet, rules[i].Val->SelectionSet, arena);
      rules[n - 1].Val = arena.New<access_ast::Field>(merged);
    } else {
      rules[n++] = rules[i];
    }
  }
  rules.resize(n);
  access_ast::SelectionSet out;
  out.Fields = access_ast::MakeMap(arena, rules);
  return {arena.New<access_ast::SelectionSet>(out), err};
}

// The document points to op, which is local, so the text is made here instead of returning the
// document.
std::string TextOfSet(const access_ast::SelectionSet* set, bool indented) {
  access_ast::AccessDocument doc;
  access_ast::OperationDefinition op{"query", set, nullptr, {}};
  std::vector<access_ast::OperationMapPair> ops = {{"query", &op}};
  doc.Operations = access_ast::MakeMap(doc.arena(), ops);
  return access_ast::Stringify(&doc, indented, true);
}

// Fields selected again under one name, one corner each: the rules below
// are their union, and a field whose sets hold no field keeps what its
// first selection gives (no set, or an empty one for fragments only).
TEST(MapSelectionSetTest, FieldsSelectedAgainAgreeWithTheReference) {
  // The first selection decides when no field is found: "{ a { ...F } a }" keeps an empty set for
  // a, while "{ a a { ...F } }" gives it none. In the query with "x: a" the alias plays no part,
  // so all three sets merge under a.
  const std::string_view queries[] = {
      "{ a { x } a { y } a { x z } }",
      "{ a a { x } }",
      "{ a { x } a }",
      "{ a { ...F } a }",
      "{ a a { ...F } }",
      "{ a { ...F } a { ...G } a }",
      "{ a { ...F } a { y } }",
      "{ a { b { ...F } } a { b } }",
      "{ a { b } a { b { ...F } } }",
      "{ a { b { c } } x: a { b { d } } a { e } }",
      "{ a { ... on T { x } } a { y } }",
      "{ b a { x { y } } b { z } a { x { w } } }",
  };
  for (std::string_view query : queries) {
    access_ast::Arena arena;
    query_parser::QueryDocument q;
    ASSERT_FALSE(query_parser::Parse(query, arena, q)) << query;
    const auto span = q.Operations.at(0).SelectionSet;
    auto [mapped, err] = MapSelectionSet(span, arena);
    auto [want, want_err] = ReferenceMapping(span, arena);
    EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(want_err)) << query;
    // MapSelectionSet takes its error from SelectionSetError only if the mapping met a fragment,
    // so this fails when one was passed over unnoticed.
    EXPECT_EQ(err.Text(), SelectionSetError(span).Text()) << query;
    EXPECT_EQ(TextOfSet(mapped, false), TextOfSet(want, false)) << query;
    EXPECT_EQ(TextOfSet(mapped, true), TextOfSet(want, true)) << query;
  }
}

// Generated selections with fields selected again (short and long sets,
// nested, some with fragments) map to the same rules as the reference.
TEST(MapSelectionSetTest, AgreesWithTheReferenceOnGeneratedSelections) {
  // The fixed seed gives the same queries on each run. The picks use %, since the results of
  // std::uniform_int_distribution are left to the library.
  std::mt19937 rng(37);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A std::function, since the lambda has to call itself for nested sets. count is at least 1
  // because the parser refuses an empty set.
  std::function<void(std::string&, int)> selections = [&](std::string& out, int depth) {
    out += "{";
    // About one set in four at the two outer levels gets 33 to 92 selections, usually enough to
    // pass the 32 fields up to which MapLists sorts by insertion; the others get 1 to 8.
    const size_t count = depth < 2 && pick(4) == 0 ? 33 + pick(60) : 1 + pick(8);
    for (size_t i = 0; i < count; ++i) {
      out += ' ';
      if (pick(40) == 0) {
        // No fragment F is defined, which is fine here: the parser does not look spreads up.
        out += "...F";
        continue;
      }
      if (pick(3) == 0) out += "a" + std::to_string(i) + ": ";
      // Few names make repeats common: 4 in short sets and 12 in long ones.
      out += "f" + std::to_string(pick(count < 10 ? 4 : 12));
      // Long sets nest less often, and nesting stops at depth 3, which keeps the generated text
      // bounded.
      if (depth < 3 && pick(count < 10 ? 3 : 12) == 0) {
        out += ' ';
        selections(out, depth + 1);
      } else if (depth < 4 && pick(24) == 0) {
        // A set of fragments only: an empty set of rules.
        out += pick(2) == 0 ? " { ...F }" : " { ... on T { x } ...G }";
      }
    }
    out += " }";
  };
  for (int round = 0; round < 600; ++round) {
    std::string query;
    selections(query, 0);
    access_ast::Arena arena;
    query_parser::QueryDocument q;
    ASSERT_FALSE(query_parser::Parse(query, arena, q)) << query;
    const auto span = q.Operations.at(0).SelectionSet;
    auto [mapped, err] = MapSelectionSet(span, arena);
    auto [want, want_err] = ReferenceMapping(span, arena);
    ASSERT_EQ(static_cast<bool>(err), static_cast<bool>(want_err)) << query;
    ASSERT_EQ(TextOfSet(mapped, false), TextOfSet(want, false)) << query;
    ASSERT_EQ(TextOfSet(mapped, true), TextOfSet(want, true)) << query;
  }
}

TEST(ParseIntrospectionResponseTest, Answers) {
  const std::string data = R"({"__schema":{"queryType":{"name":"Query"},"mutationType":null,"subscriptionType":null,)"
                           R"("types":[],"directives":[]}})";
  // An empty and a null "errors" both count as success, and "Data" is found despite its capital.
  for (std::string body : {R"({"data":)" + data + "}", R"({"data":)" + data + R"(,"errors":[]})",
                           R"({"Data":)" + data + R"(,"errors":null})"}) {
    auto r = ParseIntrospectionResponse(body);
    ASSERT_TRUE(r) << body << ": " << r.error().Text();
    ASSERT_TRUE(r->Data.Schema.QueryType);
    EXPECT_EQ(r->Data.Schema.QueryType->Name, "Query");
  }
}

TEST(ParseIntrospectionResponseTest, Failures) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // A message with "%" must come through unchanged, and the first of two errors is the one
  // reported. In "not json" the n starts the literal null, so the o at offset 1 is the bad
  // character. An empty expected error means that only the prefix is checked.
  const Case cases[] = {
      {R"({"errors":[{"message":"denied 100%"},{"message":"second"}]})", "denied 100%"},
      {R"({"data":null,"errors":[{"message":"only"}]})", "only"},
      {"not json", "failed to parse introspection json: json: invalid character 'o' in literal null (expecting 'u') at offset 1"},
      {R"({"errors":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseIntrospectionResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.body;
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().Text().rfind("failed to parse introspection json: ", 0), 0u) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace quorb::gql::access::utils
