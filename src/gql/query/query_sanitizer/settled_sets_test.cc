// The sanitizer's word that the set rules have nothing to change
// (OperationSanitizer::SetsSettled), and the normalization that takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/test_schema.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

namespace ast = pkg::ast;

ast::Document* Schema() { return query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get(); }

// The text parsed, pruned and inlined; the error's text when a step
// refuses it.
struct Prepared {
  ast::Document doc;
  pkg::operationreport::Report report;
  OperationSanitizer sanitizer;
  query_normalizer::FragmentSpreadInliner inliner;
  std::vector<gqltypes::Path> pruned;
};

bool Prepare(std::string_view text, Prepared& p) {
  if (p.doc.Input.ResetInputString(text)) return false;
  pkg::astparser::Parser().Parse(p.doc, p.report);
  if (p.report.HasErrors()) return false;
  auto pruned = p.sanitizer.Run(Schema(), &p.doc, &p.report);
  if (p.report.HasErrors() || !pruned) return false;
  p.pruned = std::move(*pruned);
  p.inliner.Inline(Schema(), &p.doc, &p.report, p.sanitizer.SpreadsMet(), p.sanitizer.SetNeeds());
  return !p.report.HasErrors();
}

// The document printed with what the printer and the report say.
std::string Outcome(const ast::Document& doc, const pkg::operationreport::Report& report) {
  if (report.HasErrors()) return "error: " + report.Error();
  auto [text, err] = pkg::astprinter::PrintString(&doc, nullptr);
  return text + (err ? " | " + err.Text() : std::string());
}

bool Settled(std::string_view text) {
  Prepared p;
  EXPECT_TRUE(Prepare(text, p)) << text << ": " << p.report.Error();
  return p.sanitizer.SetsSettled();
}

TEST(SetsSettled, WhatTheSetRulesWouldChange) {
  const struct {
    std::string_view text;
    bool settled;
  } cases[] = {
      {"{ me { id name } }", true},
      {"{ me { id id } }", false},
      {"{ me { a: id a: id } }", false},
      {"{ me { a: id b: id } }", true},
      {"{ me { id: id } }", false},
      {"{ me { a: id a: name } }", true},  // one response name, not one field: nothing to merge
      {"{ me { __typename __typename } }", false},
      {"{ me { __typename a: __typename } }", true},
      {"{ me { friends { id } friends { name } } }", false},
      {"{ me { friends(first: 1) { id } friends(first: 2) { id } } }", false},
      {"{ a: me { id } b: me { id } }", true},
      {"{ me { id } user(id: 1) { id } }", true},
      {"{ me { id bogus bogus } }", true},  // pruned fields leave no repeat
      {"{ me { ... on User { id } } }", false},
      {"{ me { ...F } } fragment F on User { id }", false},
      {"query Q($v: Boolean!) { me { id @include(if: $v) name } }", true},
      {"{ me { friends { id pet { __typename } } pet { __typename } } }", true},
      // A repeat split by a set below on the same type, which meets the
      // same definitions.
      {"{ me { id friends { id } id } }", false},
      {"{ me { id friends { friends { id } } id } }", false},
      {"{ me { id friends { id } name } }", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Settled(c.text), c.settled) << c.text;
}

// Sets of many fields whose names and aliases share their lengths and end
// bytes and differ only inside: a repeat is found wherever it is, and
// none is found where there is none.
TEST(SetsSettled, ManyFieldsAlikeButInside) {
  // `count` aliases of `field`, "x<i>y" with i of three digits; `repeat`
  // gives the last the alias of the one at that index.
  const auto set = [](int count, std::string_view field, int repeat) {
    std::string text = "{ me {";
    for (int i = 0; i < count; ++i) {
      const int n = i + 1 == count && repeat >= 0 ? repeat : i;
      char alias[16];
      std::snprintf(alias, sizeof alias, "x%03dy", n);
      text += " ";
      text += alias;
      text += ": ";
      text += field;
    }
    return text + " } }";
  };
  const struct {
    int count;
    std::string_view field;
    int repeat;  // -1: none
    bool settled;
  } cases[] = {
      {16, "id", -1, true},  {16, "id", 0, false},   {17, "id", -1, true},    {17, "id", 0, false},
      {17, "id", 15, false}, {300, "id", -1, true},  {300, "id", 0, false},   {300, "id", 150, false},
      {300, "id", 298, false}, {300, "name", -1, true}, {300, "name", 7, false},
  };
  for (const auto& c : cases) {
    const std::string text = set(c.count, c.field, c.repeat);
    EXPECT_EQ(Settled(text), c.settled) << c.count << " " << c.field << " " << c.repeat;
  }
  // Names and aliases of more than eight bytes, equal but for one inside
  // byte: aliases of two fields, and one field twice.
  std::string text = "{ me {";
  for (int i = 0; i < 40; ++i) text += " long" + std::to_string(100 + i) + "aliasname: id";
  EXPECT_TRUE(Settled(text + " } }"));
  EXPECT_FALSE(Settled(text + " long120aliasname: id } }"));
}

// Fragment-free operations most of the time (the documents the word is
// given for), with what makes the set rules act: aliases naming their
// field, repeated fields and aliases, fields with selections to merge,
// __typename, unknown fields, include/skip, and now and then an inline
// fragment or a spread.
std::vector<std::string> Generated(size_t count) {
  std::mt19937 rng(44);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string_view> user = {"id", "name", "__typename", "bogus", "friends", "friends(first: 2)",
                                              "pet"};
  const std::vector<std::string_view> pet = {"__typename", "bogus"};
  const std::vector<std::string_view> root = {"me", "user(id: 1)", "user(id: 2)", "name", "bogus", "pets"};
  const std::vector<std::string_view> aliases = {"a", "b", "c"};
  const std::vector<std::string_view> directives = {"", "", "", "", "", " @include(if: true)", " @skip(if: $v)"};
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    bool spread = false;
    std::function<std::string(std::string_view, int)> set = [&](std::string_view type, int depth) {
      const std::vector<std::string_view>& fields = type == "Query" ? root : type == "User" ? user : pet;
      std::string s = "{";
      const size_t items = 1 + pick(5);
      for (size_t i = 0; i < items; ++i) {
        const size_t odd = pick(40);
        if (odd == 0) {
          s += " ... on " + std::string(type == "Pet" ? "Dog" : type) + " " + set(type == "Pet" ? "Pet" : type, depth + 1);
          continue;
        }
        if (odd == 1 && type == "User") {
          s += " ...F";
          spread = true;
          continue;
        }
        const std::string_view call = fields[pick(fields.size())];
        const std::string_view name = call.substr(0, call.find('('));
        s += " ";
        const size_t alias = pick(8);
        if (alias == 0) s += std::string(name) + ": ";
        if (alias == 1 || alias == 2) s += std::string(aliases[pick(aliases.size())]) + ": ";
        s += std::string(call) + std::string(directives[pick(directives.size())]);
        const bool nested = name == "me" || name == "user" || name == "friends" || name == "pet" || name == "pets";
        if (nested) {
          const std::string_view child = name == "pet" || name == "pets" ? "Pet" : "User";
          s += " " + (depth > 3 ? std::string(child == "Pet" ? "{ __typename }" : "{ id }") : set(child, depth + 1));
        }
      }
      return s + " }";
    };
    std::string text = "query Q($v: Boolean!) " + set("Query", 0);
    if (spread) text += " fragment F on User { id name }";
    out.push_back(std::move(text));
  }
  return out;
}

// Where the sanitizer says so, normalizing without the set rules' walk
// gives the document and report the walker's normalization gives; the
// sanitizer says so for a good share of the texts, and not for the rest.
TEST(SetsSettled, NormalizingWithoutTheSetRulesAgreesWithTheWalker) {
  size_t settled = 0;
  size_t unsettled = 0;
  size_t prepared = 0;
  for (const std::string& text : Generated(3000)) {
    Prepared p;
    if (!Prepare(text, p)) continue;
    ++prepared;
    (p.sanitizer.SetsSettled() ? settled : unsettled)++;
    ast::Document copy;
    copy.CopyFrom(p.doc);
    pkg::operationreport::Report walker_report;
    pkg::astnormalization::OperationNormalizer().NormalizeOperationWithWalker(&copy, Schema(), &walker_report);
    pkg::astnormalization::OperationNormalizer().NormalizeMeasuredOperation(
        &p.doc, Schema(), &p.report, p.inliner.InlinedWalkHolds(), p.sanitizer.SetsSettled());
    ASSERT_EQ(Outcome(p.doc, p.report), Outcome(copy, walker_report)) << text;
  }
  EXPECT_GT(prepared, 2500u);
  EXPECT_GT(settled, 500u);
  EXPECT_GT(unsettled, 500u);
}

// Every set of up to three items from a few that nest sets of one type in
// each other (the generator above seldom makes a repeat with such a set
// between its fields), under two roots.
std::vector<std::string> Listed() {
  const std::vector<std::string_view> items = {"id",
                                               "name",
                                               "a: id",
                                               "friends { id }",
                                               "friends { id name }",
                                               "friends { friends { id } }",
                                               "pet { __typename }",
                                               "__typename"};
  std::vector<std::string> out;
  std::function<void(const std::string&, int)> each = [&](const std::string& set, int left) {
    if (!set.empty()) out.push_back("{ me {" + set + " } user(id: 1) {" + set + " } }");
    if (left == 0) return;
    for (const std::string_view item : items) each(set + " " + std::string(item), left - 1);
  };
  each("", 3);
  return out;
}

// Operations that spread fragments, and fragments that spread others,
// over every kind of type of the schema: fields repeated, aliased and
// aliased to their own names, unknown fields, nested sets of one type,
// inline fragments on the enclosing type, on interfaces it implements, on
// union members and without a type condition, and spreads on the same
// kinds of types; now and then @include/@skip.
std::vector<std::string> GeneratedWithFragments(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  struct Type {
    std::vector<std::string_view> fields;      // "name" or "name(args)"; sets below as in `child`
    std::vector<std::string_view> conditions;  // inline fragments that may stand in its sets
    std::vector<int> spreads;                  // fragments that may be spread in its sets
  };
  // The fragments, in an order in which each spreads only later ones.
  const std::vector<std::pair<std::string_view, std::string_view>> fragments = {
      {"U1", "User"}, {"U2", "User"}, {"N", "Node"},        {"M", "Named"},
      {"P", "Pet"},   {"D", "Dog"},   {"S", "SearchResult"}};
  const std::map<std::string_view, Type, std::less<>> types = {
      {"Query",
       {{"me", "user(id: 1)", "user(id: 2)", "node(id: 1)", "pets", "search(text: \"a\")", "name", "bogus"},
        {"Query"},
        {}}},
      {"User",
       {{"id", "name", "__typename", "bogus", "friends", "friends(first: 2)", "pet"},
        {"User", "Node", "Named", "SearchResult", ""},
        {0, 1, 2, 3, 6}}},
      {"Dog",
       {{"id", "name", "barks", "__typename"},
        {"Dog", "Node", "Named", "Pet", "SearchResult"},
        {2, 3, 4, 5, 6}}},
      {"Cat", {{"id", "name", "meows"}, {"Cat", "Node", "Named", "Pet"}, {2, 3, 4}}},
      {"Pet", {{"__typename"}, {"Dog", "Cat", "Pet", "Node", "Named"}, {2, 3, 4, 5}}},
      {"Node", {{"id", "__typename"}, {"User", "Dog", "Cat", "Node", "Named"}, {0, 2, 3, 5}}},
      {"Named", {{"name", "__typename"}, {"User", "Dog", "Cat", "Named", "Node"}, {0, 2, 3, 5}}},
      {"SearchResult", {{"__typename"}, {"User", "Dog", "SearchResult", "Node", "Named"}, {0, 5, 6}}},
  };
  const auto child = [](std::string_view name) -> std::string_view {
    if (name == "me" || name == "user" || name == "friends") return "User";
    if (name == "pet" || name == "pets") return "Pet";
    if (name == "node") return "Node";
    if (name == "search") return "SearchResult";
    return "";
  };
  const std::vector<std::string_view> aliases = {"a", "b"};
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    // Spreads in fragment `from` go to later fragments only (-1: the
    // operation, which may spread any).
    std::function<std::string(std::string_view, int, int)> set = [&](std::string_view type, int depth,
                                                                      int from) {
      const Type& t = types.at(type);
      std::string s = "{";
      const size_t items = 1 + pick(4);
      for (size_t i = 0; i < items; ++i) {
        const size_t kind = pick(10);
        if (kind == 0 && depth < 4) {
          const std::string_view condition = t.conditions[pick(t.conditions.size())];
          const std::string_view on = condition.empty() ? type : condition;
          s += condition.empty() ? std::string(" ...") : " ... on " + std::string(condition);
          if (pick(12) == 0) s += " @include(if: true)";
          s += " " + set(on, depth + 1, from);
          continue;
        }
        if (kind <= 2 && !t.spreads.empty()) {
          const int f = t.spreads[pick(t.spreads.size())];
          if (f > from) {
            s += " ..." + std::string(fragments[static_cast<size_t>(f)].first);
            continue;
          }
        }
        const std::string_view call = t.fields[pick(t.fields.size())];
        const std::string_view name = call.substr(0, call.find('('));
        s += " ";
        const size_t alias = pick(10);
        if (alias == 0) s += std::string(name) + ": ";
        if (alias == 1) s += std::string(aliases[pick(aliases.size())]) + ": ";
        s += std::string(call);
        if (pick(30) == 0) s += " @skip(if: false)";
        const std::string_view below = child(name);
        if (!below.empty()) {
          s += " " + (depth > 3 ? std::string("{ __typename }") : set(below, depth + 1, from));
        }
      }
      return s + " }";
    };
    std::string text = "query Q " + set("Query", 0, -1);
    for (size_t f = 0; f < fragments.size(); ++f) {
      const auto [name, type] = fragments[f];
      text += " fragment " + std::string(name) + " on " + std::string(type) + " " +
              set(type, 1, static_cast<int>(f));
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Where the sanitizer and the inlining give their per-set bits, normalizing
// with them gives the document and report that the set rules' whole walk
// gives, and the walker's normalization; the bits leave sets out of a good
// share of the texts, and the whole walk out of some.
TEST(SetNeeds, NormalizingWithThemAgreesWithTheWholeWalk) {
  size_t given = 0;
  size_t left_out = 0;
  size_t none = 0;
  size_t prepared = 0;
  std::vector<std::string> texts = GeneratedWithFragments(3000, 45);
  for (std::string& text : Generated(500)) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    Prepared p;
    if (!Prepare(text, p)) continue;
    ++prepared;
    const std::vector<uint8_t>* needs = p.inliner.SetNeeds();
    if (needs != nullptr && p.inliner.InlinedWalkHolds()) {
      ++given;
      const auto root = p.doc.OperationDefinitions[p.doc.RootNodes[0].Ref].SelectionSet;
      if (root >= 0 && (*needs)[static_cast<size_t>(root)] == 0) ++none;
      if (std::count(needs->begin(), needs->end(), 0) > 0) ++left_out;
    }
    ast::Document whole;
    whole.CopyFrom(p.doc);
    ast::Document walker;
    walker.CopyFrom(p.doc);
    pkg::operationreport::Report whole_report;
    pkg::operationreport::Report walker_report;
    pkg::astnormalization::OperationNormalizer().NormalizeMeasuredOperation(
        &whole, Schema(), &whole_report, p.inliner.InlinedWalkHolds(), p.sanitizer.SetsSettled());
    pkg::astnormalization::OperationNormalizer().NormalizeOperationWithWalker(&walker, Schema(),
                                                                              &walker_report);
    pkg::astnormalization::OperationNormalizer().NormalizeMeasuredOperation(
        &p.doc, Schema(), &p.report, p.inliner.InlinedWalkHolds(), p.sanitizer.SetsSettled(), needs);
    const std::string got = Outcome(p.doc, p.report);
    ASSERT_EQ(got, Outcome(whole, whole_report)) << text;
    ASSERT_EQ(got, Outcome(walker, walker_report)) << text;
  }
  EXPECT_GT(prepared, 2500u);
  EXPECT_GT(given, 900u);
  EXPECT_GT(left_out, 800u);
  EXPECT_GT(none, 120u);
}

// The bits after the inlining, of the sets the operation reaches, depth
// first in the order of their lists ("-" for a set reached again).
std::string NeedsAfterInlining(std::string_view text) {
  Prepared p;
  if (!Prepare(text, p)) return "error: " + p.report.Error();
  const std::vector<uint8_t>* needs = p.inliner.SetNeeds();
  if (needs == nullptr) return "none";
  std::string out;
  std::vector<uint8_t> seen(p.doc.SelectionSets.size(), 0);
  std::function<void(int32_t)> walk = [&](int32_t set) {
    if (!out.empty()) out += " ";
    if (seen[static_cast<size_t>(set)] != 0) {
      out += "-";
      return;
    }
    seen[static_cast<size_t>(set)] = 1;
    out += std::to_string((*needs)[static_cast<size_t>(set)]);
    for (const int32_t sel : p.doc.Refs.View(p.doc.SelectionSets[set].SelectionRefs)) {
      const ast::Selection s = p.doc.Selections[sel];
      int32_t below = -1;
      if (s.Kind == ast::SelectionKindField && p.doc.Fields[s.Ref].HasSelections) {
        below = p.doc.Fields[s.Ref].SelectionSet;
      }
      if (s.Kind == ast::SelectionKindInlineFragment) below = p.doc.InlineFragments[s.Ref].SelectionSet;
      if (below >= 0) walk(below);
    }
  };
  for (const ast::Node& root : p.doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    walk(p.doc.OperationDefinitions[root.Ref].SelectionSet);
  }
  return out;
}

// 1: the set rules may change the set; 2: a set below it (or it).
TEST(SetNeeds, WhatTheInliningLeavesForTheSetRules) {
  const struct {
    std::string_view text;
    std::string_view needs;
  } cases[] = {
      {"{ me { id friends { id } } }", "0 0 0"},
      {"{ me { id friends { id id } } }", "2 2 3"},
      {"{ me { id: id friends { id } } }", "2 3 0"},
      {"{ me { ... on User { id } } }", "2 3 0"},
      // A fragment's fields beside the set's own: a repeat only across them.
      {"{ me { ...F } } fragment F on User { id name }", "0 0"},
      {"{ me { id ...F } } fragment F on User { id name }", "2 3"},
      {"{ me { ...F ...G } } fragment F on User { id } fragment G on User { name }", "0 0"},
      {"{ me { ...F ...G } } fragment F on User { id } fragment G on User { id }", "2 3"},
      {"{ me { a: id ...F } } fragment F on User { b: id }", "0 0"},
      {"{ me { a: id ...F } } fragment F on User { a: id }", "2 3"},
      {"{ me { a: id ...F } } fragment F on User { a: name }", "0 0"},
      {"{ me { __typename ...F } } fragment F on User { __typename }", "2 3"},
      {"{ me { id ...F } } fragment F on User { id: id }", "2 3"},
      // A fragment on an interface flattened into an implementation.
      {"{ me { id ...N } } fragment N on Node { id }", "2 3"},
      {"{ me { name ...N } } fragment N on Node { id }", "0 0"},
      // Through a fragment that spreads another.
      {"{ me { name ...F } } fragment F on User { id ...G } fragment G on User { name }", "2 3"},
      // One fragment spread twice in a set is listed once.
      {"{ me { ...F ...F } } fragment F on User { id }", "0 0"},
      // Sets a fragment brings keep their own bits.
      {"{ me { ...F } } fragment F on User { friends { id id } pet { __typename } }", "2 2 3 0"},
      {"{ me { friends { ...F } } } fragment F on User { friends { id } }", "0 0 0 0"},
      // A fragment on a union member becomes an inline fragment: the set
      // listing it may change, the fragment's set is its own.
      {"{ pets { ...D } } fragment D on Dog { barks }", "2 3 0"},
      {"{ pets { ...D } } fragment D on Dog { barks barks }", "2 3 3"},
      // The dashboard's shape: a repeat that the inlining makes deep down.
      {"{ me { friends { ...F } pet { __typename } } } "
       "fragment F on User { id friends { id } friends { name } }",
       "2 2 3 0 0 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsAfterInlining(c.text), c.needs) << c.text;
}

// An inline fragment spliced into a set has its fields typed on the set's
// type, which for a field of an interface may give its set another type
// than the walks before met: the sets below are typed again, not left
// out. (Here the implementation lacks a field of the interface, so the
// typing fails where it did not before.)
TEST(SetNeeds, SetsBelowASplicedFragmentAreTypedAgain) {
  ast::Document* schema = query_parser::fixture::BuiltSchema(R"(
interface Named { name: String friend: Named }
type User implements Named { friend: User nick: String }
type Query { me: User }
)")
                              .Def.get();
  for (const std::string_view text : {"{ me { ... on Named { friend { name } } } }",
                                      "{ me { ... on Named { friend { friend { name } } } nick } }"}) {
    const auto normalized = [&](bool with_needs) {
      Prepared p;
      if (p.doc.Input.ResetInputString(text)) return std::string("input");
      pkg::astparser::Parser().Parse(p.doc, p.report);
      p.sanitizer.Run(schema, &p.doc, &p.report);
      p.inliner.Inline(schema, &p.doc, &p.report, p.sanitizer.SpreadsMet(), p.sanitizer.SetNeeds());
      EXPECT_FALSE(p.report.HasErrors()) << text;
      EXPECT_TRUE(p.inliner.InlinedWalkHolds()) << text;
      EXPECT_NE(p.inliner.SetNeeds(), nullptr) << text;
      pkg::astnormalization::OperationNormalizer().NormalizeMeasuredOperation(
          &p.doc, schema, &p.report, p.inliner.InlinedWalkHolds(), p.sanitizer.SetsSettled(),
          with_needs ? p.inliner.SetNeeds() : nullptr);
      return Outcome(p.doc, p.report);
    };
    const std::string whole = normalized(false);
    EXPECT_TRUE(whole.starts_with("error: ")) << text << ": " << whole;
    EXPECT_EQ(normalized(true), whole) << text;
  }
}

// The whole parse agrees with the passes run one by one, each with its own
// walk, on the same texts.
TEST(SetsSettled, TheParseAgreesWithThePassesOneByOne) {
  query_parser::QueryParser parser;
  std::vector<std::string> texts = Generated(1500);
  for (std::string& text : Listed()) texts.push_back(std::move(text));
  for (std::string& text : GeneratedWithFragments(1500, 46)) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    Prepared p;
    std::string want;
    if (Prepare(text, p)) {
      pkg::astnormalization::OperationNormalizer().NormalizeOperation(&p.doc, Schema(), &p.report);
      p.sanitizer.DropVariablesLeftUnused(&p.doc);
      want = Outcome(p.doc, p.report);
    } else {
      want = "error: " + p.report.Error();
    }
    gqltypes::Request request;
    request.Query = text;
    auto got = parser.Parse(*Schema(), request);
    if (!got) {
      EXPECT_EQ("error: " + got.error().Text(), want) << text;
      continue;
    }
    pkg::operationreport::Report none;
    ASSERT_EQ(Outcome(*got->Operation, none), want) << text;
    EXPECT_EQ(got->Pruned.size(), p.pruned.size()) << text;
  }
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
