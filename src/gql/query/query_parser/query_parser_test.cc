#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/test_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/pool/object_pool.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_parser {
namespace {

namespace ast = pkg::ast;

using fixture::kSchema;

const schema::schema_builder::Schema& Fixture() { return fixture::BuiltSchema(kSchema); }

// The printed text; the printer's error in `err`.
std::string Print(const ast::Document& doc, std::string& err) {
  auto [text, print_err] = pkg::astprinter::PrintString(&doc, nullptr);
  err = print_err ? print_err.Text() : "";
  return text;
}

std::string Print(const ast::Document& doc) {
  std::string err;
  std::string text = Print(doc, err);
  EXPECT_EQ(err, "");
  return text;
}

std::string Paths(const std::vector<gqltypes::Path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += " ";
    out += p.String();
  }
  return out;
}

gqltypes::Request Req(std::string_view query) {
  gqltypes::Request r;
  r.Query = std::string(query);
  return r;
}

// What a run of the passes comes to when it ends in a document: the
// document printed (with what the printer reports) and the pruned paths.
std::string Outcome(const ast::Document& doc, const std::vector<gqltypes::Path>& pruned) {
  std::string err;
  std::string text = Print(doc, err);
  return text + err + " | " + Paths(pruned);
}

// Parses each text and checks that it comes to what `want` gives for it:
// the same outcome, or the same error's text. `parsed` says which texts
// were parsed (the others were refused).
template <typename Want>
void ExpectParsesAgree(const std::vector<std::string>& texts, const Want& want, std::vector<bool>& parsed) {
  QueryParser parser;
  parsed.clear();
  for (const std::string& text : texts) {
    auto result = parser.Parse(*Fixture().Def, Req(text));
    parsed.push_back(result.has_value());
    const std::string got = result ? Outcome(*result->Operation, result->Pruned) : result.error().Text();
    const std::string expected = want(text);
    ASSERT_TRUE(got == expected) << text.substr(0, 400) << "\n got: " << got.substr(0, 400)
                                 << "\nwant: " << expected.substr(0, 400);
  }
}

// What the passes give a text each with its own walk, one after the other:
// the sanitizer, the fragment inliner, the normalizer, then the variables
// left unused dropped. The outcome as Outcome writes it, or the first
// error's text.
std::string SeparatePasses(const std::string& query) {
  ast::Document* def = Fixture().Def.get();
  ast::Document doc;
  pkg::operationreport::Report report;
  if (Error err = doc.Input.ResetInputString(query)) return err.Text();
  pkg::astparser::Parser().Parse(doc, report);
  if (report.HasErrors()) return report.Error();
  query_sanitizer::OperationSanitizer sanitizer;
  auto pruned = sanitizer.Run(def, &doc, &report);
  if (report.HasErrors()) return report.Error();
  query_normalizer::FragmentSpreadInliner().Inline(def, &doc, &report);
  if (report.HasErrors()) return report.Error();
  pkg::astnormalization::OperationNormalizer().NormalizeOperation(&doc, def, &report);
  if (report.HasErrors()) return report.Error();
  sanitizer.DropVariablesLeftUnused(&doc);
  return Outcome(doc, *pruned);
}

struct Case {
  std::string_view name;
  std::string_view query;
  std::string_view printed;
  std::string_view pruned;
  // What printing the operation reports: an operation pruned of every field
  // selects nothing, which has no GraphQL text.
  std::string_view print_error = {};
};

void RunCases(const std::vector<Case>& cases) {
  QueryParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parser.Parse(*Fixture().Def, Req(c.query));
    ASSERT_TRUE(result) << result.error().Text();
    std::string print_error;
    EXPECT_EQ(Print(*result->Operation, print_error), c.printed);
    EXPECT_EQ(print_error, c.print_error);
    EXPECT_EQ(Paths(result->Pruned), c.pruned);
  }
}

TEST(QueryParserTest, Pruning) {
  RunCases({
      {"nothing to prune", "{ me { id name } }", "{me {id name}}", ""},
      {"typename stays everywhere", "{ pets { __typename } me { __typename } }", "{pets {__typename} me {__typename}}",
       ""},
      {"union fields other than typename go", "{ pets { __typename name } }", "{pets {__typename}}", "pets.name"},
      {"aliases make the path", "{ a: user(id: 1) { b: nickname id } }", "{a: user(id: 1){id}}", "a.b"},
      {"mutation prefix dropped", "mutation { rename(name: \"x\") { id } bogus }", "mutation{rename(name: \"x\"){id}}",
       "bogus"},
      {"subscription prefix kept", "subscription { userChanged { id } bogus }", "subscription{userChanged {id}}",
       "subscription.bogus"},
      {"root field named mutation", "{ mutation: me { x id } }", "{mutation: me {id}}", "x"},
      {"emptied field climbs without a path", "{ me { b1 b2 } name }", "{name}", "me.b1 me.b2"},
      {"every root field undefined", "{ a b }", "{}", "a b", pkg::astprinter::kErrEmptySelectionSet},
      {"inside a fragment", "{ me { ...F } } fragment F on User { nickname id }", "{me {id}}", "User.nickname"},
      {"emptied inline fragment goes", "{ node(id: 1) { id ... on User { nickname } } }", "{node(id: 1){id}}",
       "node.nickname"},
      {"emptied fragment takes its field along", "{ me { ...F } name } fragment F on User { nickname }", "{name}",
       "User.nickname"},
      {"variables of pruned fields go", "query($a: ID!, $b: Int, $c: Int) { user(id: $a) { id friends(first: $b) { x } } nick(n: [{v: $c}]) }",
       "query($a: ID!){user(id: $a){id}}", "user.friends.x nick"},
      {"all variables gone", "query($b: Int) { me { friends(first: $b) { x } } name }", "{name}", "me.friends.x"},
      {"variables used elsewhere or never stay", "query($a: ID!, $b: Int, $u: Int) { user(id: $a) { bogus(first: $b) id friends(first: $b) { id } } }",
       "query($a: ID!, $b: Int, $u: Int){user(id: $a){id friends(first: $b){id}}}", "user.bogus"},
      {"removal order follows the walk", "{ me { x friends { y } z } w }", "{}", "me.x me.friends.y me.z w",
       pkg::astprinter::kErrEmptySelectionSet},
  });
}

// A variable definition goes when the only uses of its variable went,
// whichever step took them: each case below loses a use in one way only
// (the first keeps all of them).
TEST(QueryParserTest, VariablesGoWithTheirLastUseWhereverItWent) {
  RunCases({
      {"every use kept", "query($a: Int, $s: Boolean!) { me { ...F ...G @skip(if: $s) } } "
                         "fragment F on User { friends(first: $a) { id } } fragment G on User { ... on Node { id } }",
       "query($a: Int, $s: Boolean!){me {friends(first: $a){id} ... on User @skip(if: $s){id}}}", ""},
      {"a fragment never spread", "query($a: Int) { me { id } } fragment F on User { friends(first: $a) { id } }",
       "{me {id}}", ""},
      {"a fragment of a name taken before",
       "query($a: Int) { me { ...F } } fragment F on User { id } fragment F on User { friends(first: $a) { id } }",
       "{me {id}}", ""},
      {"a pruned leaf", "query($a: Int) { me { id nickname(first: $a) } }", "{me {id}}", "me.nickname"},
      {"a fragment emptied by pruning", "query($a: Int) { me { id friends(first: $a) { ...E } } } fragment E on User { ghost }",
       "{me {id}}", "User.ghost"},
      {"a literal skip", "query($a: Int) { me { id friends(first: $a) @skip(if: true) { id } } }", "{me {id}}", ""},
      {"a directive of the fragment definition",
       "query($a: Int) { me { ...F } } fragment F on User @mark(n: $a) { id }", "{me {id}}", ""},
      {"a directive of another variable definition", "query($a: Int, $b: Int @mark(n: $a)) { me { friends(first: $b) { id } } }",
       "query($b: Int @mark(n: $a) ){me {friends(first: $b){id}}}", ""},
      {"a use in another operation only", "query A($a: Int) { me { id } } query B($a: Int) { me { friends(first: $a) { id } } }",
       "query A {me {id}} query B($a: Int){me {friends(first: $a){id}}}", ""},
  });
}

TEST(QueryParserTest, Inlining) {
  RunCases({
      {"unused fragment disappears", "{ me { id } } fragment F on User { name }", "{me {id}}", ""},
      {"same type flattened after own fields", "{ me { ...F id } } fragment F on User { name }", "{me {id name}}", ""},
      {"implemented interface flattened", "{ me { ...N } } fragment N on Node { id }", "{me {id}}", ""},
      {"object inside interface becomes inline fragment", "{ node(id: 1) { ...U } } fragment U on User { name }",
       "{node(id: 1){... on User {name}}}", ""},
      {"object inside union becomes inline fragment", "{ pets { ...D } } fragment D on Dog { barks }",
       "{pets {... on Dog {barks}}}", ""},
      {"twice in one set appears once", "{ me { ...F ...F } } fragment F on User { name }", "{me {name}}", ""},
      {"nested fragments", "{ me { ...A } } fragment A on User { ...B id } fragment B on User { name }",
       "{me {id name}}", ""},
      {"shared set is rewritten everywhere",
       "{ me { ...U } node(id: 1) { ...U } } fragment U on User { ...N name } fragment N on Node { id }",
       "{me {name id} node(id: 1){... on User {name id}}}", ""},
      {"spread directives kept", "query($s: Boolean!) { me { ...F @skip(if: $s) id } } fragment F on User { name }",
       "query($s: Boolean!){me {id ... on User @skip(if: $s){name}}}", ""},
      {"literal skip on spread resolved by normalization", "{ me { ...F @skip(if: true) id } } fragment F on User { name }",
       "{me {id}}", ""},
      {"interface fragment inside union", "{ search { ...N } } fragment N on Named { name }",
       "{search {... on Named {name}}}", ""},
      // One type condition spread on more enclosing types than the inlining
      // keeps decisions for, each type met again after others: flattened
      // where the type implements the interface, an inline fragment where
      // a union holds types that do.
      {"one interface fragment on many enclosing types",
       "{ me { ...N pet { ...N } friends { ...N } } pets { ... on Dog { ...N } ... on Cat { ...N } ...N } "
       "search { ...N } me2: me { ...N } } fragment N on Named { name }",
       "{me {pet {... on Named {name}} friends {name} name} pets {... on Dog {name} ... on Cat {name} ... on Named "
       "{name}} search {... on Named {name}} me2: me {name}}",
       ""},
  });
}

TEST(QueryParserTest, InliningManySetsWithRepeatedSpreads) {
  // 40 sets each spreading two fragments twice: 120 listed selections, each
  // once; then documents inlined by the same (reused) state after it grew.
  std::string query = "{ me {";
  std::string printed = "{me {";
  for (int i = 0; i < 40; ++i) {
    query += " f" + std::to_string(i) + ": friends(first: " + std::to_string(i) + ") { ...A ...B ...A ...B }";
    printed += (i ? " f" : "f") + std::to_string(i) + ": friends(first: " + std::to_string(i) + "){id name pet {... on Dog {barks}}}";
  }
  query += " } } fragment A on User { id name } fragment B on User { name pet { ... on Dog { barks } } }";
  printed += "}}";
  RunCases({
      {"many sets", query, printed, ""},
      {"small document after a large one", "{ me { ...F ...F id } } fragment F on User { name }", "{me {id name}}", ""},
      {"many sets again", query, printed, ""},
  });
}

struct ErrorCase {
  std::string_view name;
  std::string_view query;
  std::string_view error;
};

// A spread is looked up among few definitions and among many alike: the
// first definition of a name is the one inlined, and an undefined name
// fails the same way.
TEST(QueryParserTest, FragmentsFoundAmongFewAndMany) {
  QueryParser parser;
  for (const int count : {1, 8, 9, 24}) {
    SCOPED_TRACE(count);
    std::string definitions;
    for (int i = 0; i < count; ++i) definitions += " fragment F" + std::to_string(i) + " on User { id }";
    const std::string last = "F" + std::to_string(count - 1);
    const std::string twice = definitions + " fragment " + last + " on User { name }";
    auto found = parser.Parse(*Fixture().Def, Req("{ me { ..." + last + " } }" + twice));
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(Print(*found->Operation), "{me {id}}");
    auto missing = parser.Parse(*Fixture().Def, Req("{ me { ...G } }" + definitions));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "external: fragment: G undefined, locations: [], path: [query,me]");
  }
  // Every name among many found as its own, from last to first, each name
  // defined twice (the first inlined), and names that share their first
  // bytes or lengths with defined ones not found.
  for (const int count : {9, 24, 1000}) {
    SCOPED_TRACE(count);
    std::string definitions;
    std::string spreads;
    std::string printed = "{me {";
    for (int i = count - 1; i >= 0; --i) {
      const std::string n = std::to_string(i);
      spreads += " ...F" + n;
      printed += std::string(i == count - 1 ? "" : " ") + "a" + n + ": id";
    }
    for (int i = 0; i < count; ++i) definitions += " fragment F" + std::to_string(i) + " on User { a" + std::to_string(i) + ": id }";
    for (int i = 0; i < count; ++i) definitions += " fragment F" + std::to_string(i) + " on User { name }";
    auto all = parser.Parse(*Fixture().Def, Req("{ me {" + spreads + " } }" + definitions));
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(Print(*all->Operation), printed + "}}");
    for (const std::string& name : std::vector<std::string>{"F", "F0x", "G0", "F" + std::to_string(count)}) {
      auto missing = parser.Parse(*Fixture().Def, Req("{ me { ...F0 ..." + name + " } }" + definitions));
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().Text(), "external: fragment: " + name + " undefined, locations: [], path: [query,me]");
    }
  }
}

TEST(QueryParserTest, Failures) {
  const std::vector<ErrorCase> cases = {
      {"syntax", "{ me { id }",
       "external: unexpected token - got: EOF want one of: [RBRACE IDENT SPREAD], locations: [{Line:0 Column:0}], path: []"},
      {"undefined fragment", "{ me { ...F } }", "external: fragment: F undefined, locations: [], path: [query,me]"},
      {"cycle at the top level", "{ me { ...A } } fragment A on User { ...B } fragment B on User { ...A }",
       "external: fragments cycle detected, locations: [], path: []"},
      {"cycle below the top level", "{ me { ...A } } fragment A on User { friends { ...A } }",
       "external: fragments cycle detected, locations: [], path: []"},
      {"self spread in an unused fragment", "{ me { id } } fragment A on User { friends { ...A } }",
       "external: fragments cycle detected, locations: [], path: []"},
      {"cycle of unused fragments through fields and an inline fragment",
       "{ me { id } } fragment A on User { friends { ...B } } fragment B on User { ... on User { friends { ...A } } }",
       "external: fragments cycle detected, locations: [], path: []"},
      {"cycle below the fragment the operation spreads",
       "{ me { ...A } } fragment A on User { friends { ...B } } fragment B on User { friends { ...C } } "
       "fragment C on User { ...B }",
       "external: fragments cycle detected, locations: [], path: []"},
      {"unknown type condition", "{ me { ...F } } fragment F on Ghost { id }",
       "external: Unknown type \"Ghost\"., locations: [], path: [Ghost]"},
      {"unrelated type", "{ me { ...F } } fragment F on Robot { serial }",
       "external: invalid usage of fragment 'F', locations: [], path: [query,me]"},
  };
  QueryParser parser;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parser.Parse(*Fixture().Def, Req(c.query));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.error);
  }
}

// A text of more selections than the ceiling, fragment definitions and
// fields the schema lacks counted, is refused while it is read; one at the
// ceiling goes on (and here the inlining keeps what the schema defines).
TEST(QueryParserTest, SelectionsAsWrittenAreBounded) {
  QueryParser parser(6);
  struct Case {
    std::string_view query;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {"{ me { id name } ghost { a b } }", ""},
      {"{ me { id name } ghost { a b c } }",
       "external: more than 6 selections, locations: [{Line:1 Column:18}], path: []"},
      {"{ me { id } } fragment F on User { id name friends { id name } }",
       "external: more than 6 selections, locations: [{Line:1 Column:44}], path: []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto result = parser.Parse(*Fixture().Def, Req(c.query));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
}

// The inliner finds its spreads with the lean selection walk; the walker
// alone must inline every document alike and fail on it with the same text
// (undefined fragments and types, misplaced fragments: the walker then walks
// again and records the error at its path).
TEST(QueryParserTest, InliningAgreesWithTheWalker) {
  const std::string_view queries[] = {
      "{ me { ...F id } } fragment F on User { name }",
      "{ me { ...A } } fragment A on User { ...B id friends { ...B } } fragment B on User { name ...N } fragment N on Node { id }",
      "{ node(id: 1) { ...U ... on User { ...N } } pets { ...D } search { ...N } } "
      "fragment U on User { name } fragment D on Dog { barks } fragment N on Named { name }",
      "query($s: Boolean!) { me { ...F @skip(if: $s) } } fragment F on User { name }",
      "{ me { ...G } } fragment F on User { id }",
      "{ me { id } pets { ...F } } fragment F on Ghost { id }",
      "{ me { friends { ...F } } } fragment F on Robot { serial }",
      "{ me { ...A } } fragment A on User { ...B } fragment B on User { ...A }",
      "{ me { ...F } } fragment F on User { id } type Extra { id: ID }",
  };
  const auto run = [](std::string_view query, bool walker_only) {
    ast::Document doc;
    pkg::operationreport::Report report;
    EXPECT_FALSE(doc.Input.ResetInputString(std::string(query)));
    pkg::astparser::Parser().Parse(doc, report);
    query_sanitizer::OperationSanitizer sanitizer;
    sanitizer.Run(Fixture().Def.get(), &doc, &report);
    query_normalizer::FragmentSpreadInliner inliner;
    if (walker_only) {
      inliner.InlineWithWalker(Fixture().Def.get(), &doc, &report);
    } else {
      inliner.Inline(Fixture().Def.get(), &doc, &report);
    }
    std::string err;
    return report.Error() + " | " + Print(doc, err);
  };
  for (std::string_view q : queries) EXPECT_EQ(run(q, false), run(q, true)) << q;
  EXPECT_EQ(run("{ me { friends { ...F } } } fragment F on Robot { serial }", false),
            "external: invalid usage of fragment 'F', locations: [], path: [query,me,friends] | "
            "{me {friends {...F}}} fragment F on Robot {serial}");
}

std::string Bomb(int levels) {
  std::string q = "{ me { ...F0 } }";
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { friends { ...F" + std::to_string(i + 1) + " } pet { ... on Dog { name } } friends(first: 1) { ...F" +
         std::to_string(i + 1) + " } }";
  }
  q += " fragment F" + std::to_string(levels) + " on User { id }";
  return q;
}

TEST(QueryParserTest, FragmentBombsRefusedBeforeNormalization) {
  QueryParser parser;
  auto small = parser.Parse(*Fixture().Def, Req(Bomb(3)));
  ASSERT_TRUE(small) << small.error().Text();
  auto bomb = parser.Parse(*Fixture().Def, Req(Bomb(40)));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().Text(),
            "external: fragment spreads expand to more than 100000 selections, locations: [], path: []");
}

// Nine places each spreading G twice, G selecting `fields` fields.
std::string NinePlacesSpreadingG(int fields) {
  std::string q = "{ me { ...F } } fragment F on User {";
  for (int i = 0; i < 9; ++i) q += " p" + std::to_string(i) + ": friends(first: " + std::to_string(i) + ") { ...G ...G }";
  q += " } fragment G on User {";
  for (int i = 0; i < fields; ++i) q += " f" + std::to_string(i) + ": id";
  return q + " }";
}

// The ceiling counts what the inlining keeps: a fragment reached twice in
// one set is listed there once, so a doubling chain whose written-out form
// would hold 2^60 copies of one field inlines to that field.
TEST(QueryParserTest, FragmentsReachedAgainInOneSetCountOnce) {
  std::string chain = "{ ...F1 }";
  for (int i = 1; i <= 60; ++i) {
    const std::string next = "F" + std::to_string(i + 1);
    chain += " fragment F" + std::to_string(i) + " on Query { ..." + next + " ..." + next + " }";
  }
  chain += " fragment F61 on Query { __typename }";
  RunCases({{"doubling chain", chain, "{__typename}", ""}});

  // Nine places each spread G twice: 1 + 9 * (1 + fields) selections kept,
  // shared sets counted at each place. 11,110 fields keep exactly the
  // ceiling; one more field passes it.
  const auto places = NinePlacesSpreadingG;
  QueryParser parser;
  auto at = parser.Parse(*Fixture().Def, Req(places(11110)));
  ASSERT_TRUE(at) << at.error().Text();
  auto past = parser.Parse(*Fixture().Def, Req(places(11111)));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(),
            "external: fragment spreads expand to more than 100000 selections, locations: [], path: []");
}

// Operations without a spread are held to the same ceiling: at it they go
// on, one selection past it they are refused.
TEST(QueryParserTest, OperationsWithoutSpreadsAreBounded) {
  const auto fields = [](int n) {
    std::string q = "{ me {";
    for (int i = 0; i < n; ++i) q += " id";
    return q + " } }";
  };
  QueryParser parser;
  auto at = parser.Parse(*Fixture().Def, Req(fields(99999)));
  ASSERT_TRUE(at) << at.error().Text();
  auto past = parser.Parse(*Fixture().Def, Req(fields(100000)));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(),
            "external: fragment spreads expand to more than 100000 selections, locations: [], path: []");
}

// Operations without spreads that keep more leaves than the inlining
// takes: past the ceiling the sanitizer's walk only looks for its own
// errors. The outcome is that of the passes one after another, whether the
// walk then fails (an unknown type condition or root type after the
// ceiling, in an operation or a fragment definition), the measure refuses
// (leaves across operations, unknown fields and aliases among them, a set
// emptied by pruning after the ceiling), or nothing goes past (unknown
// fields and a fragment's leaves do not count, a spread takes the document
// out of the cut: the inlining may fail for it first).
TEST(QueryParserTest, KeptLeavesPastTheCeilingRefusedAsThePassesRefuse) {
  const auto ids = [](size_t n, std::string_view field) {
    std::string q;
    for (size_t i = 0; i < n; ++i) {
      q += ' ';
      q += field;
    }
    return q;
  };
  const size_t past = query_normalizer::kMaxExpandedSelections + 1;
  const std::vector<std::string> texts = {
      "{ me {" + ids(past, "id") + " } }",
      "{ me {" + ids(past - 1, "id") + " } }",
      "{ me {" + ids(past, "id") + " ... on Nope { id } } }",
      "{ me {" + ids(past, "id") + " pet { ... on Dog { barks } ... on Nope { x } } } }",
      "{ me {" + ids(past, "id") + " } } fragment F on Nope { id }",
      "fragment F on Nope { id } { me {" + ids(past, "id") + " } }",
      "{ me {" + ids(past, "id") + " } } fragment F on User { id nope }",
      "query A { me {" + ids(past / 2, "id") + " } } query B { me {" + ids(past / 2 + 1, "name") + " } }",
      "{ me {" + ids(past / 2, "nope id") + " } }",
      "{ me {" + ids(past, "nope") + " id } }",
      "{ me {" + ids(past, "a: id") + " friends { nope } } other: me { nope } }",
      "{ me {" + ids(past, "__typename") + " } }",
      "{ me {" + ids(past, "id nope") + " pet { ... on Dog { id nope barks } ... on Nope { id } } } }",
      "{ me {" + ids(past, "id") + " ...F } } fragment F on User { id }",
      "{ me {" + ids(past, "id") + " ...Missing } }",
      "fragment F on User {" + ids(past, "id") + " } { me { id } }",
      "mutation { rename(name: \"x\") {" + ids(past, "id") + " } }",
      // Past the ceiling, a run of like leaves ends at an inline fragment,
      // at a field with a set and at another name, each then read.
      "{ me {" + ids(past + 10, "id") + " ... on Nope { id } } }",
      "{ me {" + ids(past + 10, "friends") + " friends { ... on Nope { id } } } }",
      "{ me {" + ids(past + 10, "id") + ids(10, "name") + " friends {" + ids(10, "id") + " pet { ... on Nope { x } } } } }",
      // Leaves at the operation's own level, beside a field pruned (so
      // that the document holds more fields than the ceiling): the
      // ceiling's leaves are taken, one more is not.
      "{" + ids(past - 1, "name") + " nope }",
      "{" + ids(past, "name") + " nope }",
  };
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, SeparatePasses, parsed);
  // Within the ceiling: pruned to it, leaves in a fragment alone, or the
  // ceiling's leaves at the top.
  EXPECT_EQ(std::count(parsed.begin(), parsed.end(), true), 4);
}

// The pruning walk sums up the sets below which no spread lies, and the
// inlining's measure takes those sums instead of walking the sets: the
// outcome is that of the passes one after another around the ceiling
// (fragments whose spread-free sets are spread at many places, with fields
// pruned in them, sets emptied by pruning beside them, inline fragments)
// and around the walks' depth bound (a deep spread-free fragment spread
// ever deeper).
TEST(QueryParserTest, SetsSummedWhilePruningMeasureAsTheirWalk) {
  const auto leaves = [](int n, std::string_view field) {
    std::string q;
    for (int i = 0; i < n; ++i) {
      q += ' ';
      q += field;
    }
    return q;
  };
  // `places` fields each spreading F, then `extra` leaves of the operation.
  const auto spread = [&](int places, int extra, const std::string& fragment) {
    std::string q = "{";
    for (int i = 0; i < places; ++i) q += " a" + std::to_string(i) + ": me { ...F }";
    return q + leaves(extra, "name") + " } fragment F on User " + fragment;
  };
  std::vector<std::string> texts;
  for (const int extra : {0, 1}) {
    // 10 places of 1 + (1 + n) selections: 10 * 10000 at the ceiling.
    texts.push_back(spread(10, extra, "{ friends {" + leaves(9998, "id") + " } }"));
    texts.push_back(spread(10, extra, "{ friends { nope" + leaves(9998, "id") + " nope } }"));
    texts.push_back(spread(10, extra, "{ friends { friends {" + leaves(9997, "id") + " } } }"));
    texts.push_back(spread(10, extra, "{ friends { nope } friends {" + leaves(9997, "id") + " } }"));
    texts.push_back(spread(10, extra, "{ friends { ... on User {" + leaves(9997, "id") + " } } }"));
    texts.push_back(spread(10, extra, "{ pet { ... on Dog {" + leaves(9997, "id") + " } } }"));
    texts.push_back(spread(10, extra, "{ friends { pet { ... on Robot { serial } } " + leaves(9995, "id") + " } }"));
    texts.push_back(spread(10, extra, "{ friends {" + leaves(9997, "id") + " ...G } } fragment G on User { id }"));
  }
  // A spread-free fragment 60 fields deep at the end of a chain of two
  // fragments 60 fields deep each, spread below 56 to 84 fields: inlined,
  // the deepest sets come near the walks' bound, then go past it.
  const auto nest = [](int levels, const std::string& inner) {
    std::string q;
    for (int i = 0; i < levels; ++i) q += "friends { ";
    q += inner;
    for (int i = 0; i < levels; ++i) q += " }";
    return q;
  };
  for (int depth = 56; depth <= 84; ++depth) {
    texts.push_back("{ me { " + nest(depth, "...A id") + " } } fragment A on User { " + nest(60, "...B") +
                    " } fragment B on User { " + nest(60, "...C") + " } fragment C on User { " +
                    nest(60, "id") + " pet { ... on Dog { barks } } }");
  }
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, SeparatePasses, parsed);
  // At the ceiling they go on, one past it they are refused; the chains go
  // on until they nest too deep.
  EXPECT_TRUE(parsed[0] && parsed[2] && parsed[6]);
  EXPECT_FALSE(parsed[8] || parsed[10] || parsed[14]);
  EXPECT_TRUE(parsed[16]);
  EXPECT_FALSE(parsed.back());
}

// Inlining a chain of fragments nests their fields deeper than any of them
// was written: the normalization walks the inlined operation again and
// refuses it where a walk in document order first goes too deep (here below
// `b`, before the later `a` is merged into the first).
TEST(QueryParserTest, InliningThatNestsTooDeepIsRefusedInDocumentOrder) {
  std::string q = "{ a: me { id } b: me { ...D0 } a: me { ...D0 } }";
  for (int i = 0; i < 300; ++i) q += " fragment D" + std::to_string(i) + " on User { friends { ...D" + std::to_string(i + 1) + " } }";
  q += " fragment D300 on User { id }";
  QueryParser parser;
  auto result = parser.Parse(*Fixture().Def, Req(q));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with(
      "external: nesting deeper than 512 levels, locations: [], path: [query,b,friends,friends,"))
      << result.error().Text().substr(0, 120);
}

// A fragment on an interface flattened into an object type selects its
// fields on that type. In a schema document where the type's field is of a
// type the document lacks (the schema builder refuses such a schema; the
// normalization does not rely on it), the normalization's walk of the
// inlined operation refuses it in document order (below `b`, before the
// later `a` is merged into the first), as the walker does.
TEST(QueryParserTest, FragmentsFlattenedIntoAnotherTypeAreWalkedAgain) {
  auto [schema, schema_report] = pkg::astparser::ParseGraphqlDocumentString(
      "schema { query: Query } scalar ID scalar String interface Named { name: String } "
      "type User implements Named { id: ID name: Ghost } type Query { me: User }");
  ASSERT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  const std::string q = "{ a: me { id } b: me { ...N } a: me { ...N } } fragment N on Named { name }";
  QueryParser parser;
  auto result = parser.Parse(schema, Req(q));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "external: Unknown type \"Ghost\"., locations: [], path: [query,b,name]");
}

// The selection rules splice an inline fragment on an interface into the
// object type around it: a field the interface declares and that type
// lacks (a schema document not built by the schema builder) is refused
// where the walker refuses it, though every walk before met it on the
// interface without a fault.
TEST(QueryParserTest, FieldsSplicedFromAnInterfaceAreTypedAgain) {
  auto [schema, schema_report] = pkg::astparser::ParseGraphqlDocumentString(
      "schema { query: Query } scalar ID scalar String interface Named { name: String } "
      "type User implements Named { id: ID } type Query { me: User }");
  ASSERT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  QueryParser parser;
  auto result = parser.Parse(schema, Req("{ me { id ... on Named { name } } }"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "external: field: name not defined on type: User, locations: [], path: [query,me,name]");
}

// The parser's, the printer's and the fuzzers' corpora, one text a file.
void AppendCorpusTexts(std::vector<std::string>& texts) {
  namespace fs = std::filesystem;
  const fs::path root = QUORB_SOURCE_DIR;
  for (const char* dir : {"src/pkg/astparser/testdata/corpus", "src/pkg/astprinter/testdata/roundtrip",
                          "fuzz/corpus/normalization", "fuzz/corpus/parser"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      texts.push_back(text.str());
    }
  }
}

// The parser's normalizer does not measure the inlined operation again:
// the inlining refuses more than 100,000 kept selections, shared sets
// counted at each place, far below what the normalizer's own measure
// refuses. Taken step by step with the normalizer measuring, every document
// comes out the same (or fails with the same text): the corpora, fragment
// bombs, documents at the inlining's ceiling and past it, and fragments
// shared by many places at several levels.
TEST(QueryParserTest, InlinedOperationsNeedNoSecondMeasure) {
  std::vector<std::string> texts = {Bomb(3), Bomb(14), Bomb(40), NinePlacesSpreadingG(11110), NinePlacesSpreadingG(11111)};
  for (int levels = 1; levels <= 8; ++levels) {
    // Each level spreads the next one from four places with arguments that
    // keep them apart: 4^levels copies of the last fragment's fields.
    std::string q = "{ me { ...L0 } }";
    for (int i = 0; i < levels; ++i) {
      q += " fragment L" + std::to_string(i) + " on User {";
      for (int k = 0; k < 4; ++k) q += " k" + std::to_string(k) + ": friends(first: " + std::to_string(k) + ") { ...L" + std::to_string(i + 1) + " }";
      q += " }";
    }
    q += " fragment L" + std::to_string(levels) + " on User { id name friends { id } }";
    texts.push_back(q);
  }
  // Chains of fragments whose inlining nests around the walks' depth bound,
  // below a field merged later (the error's path tells the walks apart).
  for (int links = 240; links <= 262; ++links) {
    std::string q = "{ a: me { id } b: me { ...D0 } a: me { ...D0 } }";
    for (int i = 0; i < links; ++i) {
      q += " fragment D" + std::to_string(i) + " on User { friends { ...D" + std::to_string(i + 1) + " } }";
    }
    texts.push_back(q + " fragment D" + std::to_string(links) + " on User { id }");
  }
  AppendCorpusTexts(texts);
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, SeparatePasses, parsed);
  EXPECT_GT(static_cast<size_t>(std::count(parsed.begin(), parsed.end(), true)), 12u);
}

// The names of the variables a value uses, into `out`.
void CollectVariableNames(const ast::Document& doc, ast::Value value, std::vector<std::string_view>& out) {
  std::vector<ast::Value> values = {value};
  while (!values.empty()) {
    const ast::Value v = values.back();
    values.pop_back();
    if (v.Kind == ast::ValueKindVariable) out.push_back(doc.VariableValueNameBytes(v.Ref));
    if (v.Kind == ast::ValueKindList) {
      for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) values.push_back(doc.Values[item]);
    }
    if (v.Kind == ast::ValueKindObject) {
      for (int32_t f : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) values.push_back(doc.ObjectFields[f].Value);
    }
  }
}

// The variable definitions left unused, dropped by a whole walk of each
// operation: what DropVariablesLeftUnused gives, without its early end.
// `before` holds the variables the parsed document used anywhere.
void DropUnusedByWholeWalk(ast::Document& doc, const std::vector<std::string_view>& before) {
  const auto arguments = [&](const ast::ArgumentList& args, std::vector<std::string_view>& out) {
    for (int32_t arg : doc.Refs.View(args.Refs)) CollectVariableNames(doc, doc.Arguments[arg].Value, out);
  };
  const auto directives = [&](const ast::DirectiveList& list, std::vector<std::string_view>& out) {
    for (int32_t d : doc.Refs.View(list.Refs)) arguments(ast::ArgumentList{doc.DirectiveArgumentRefs(doc.Directives[d])}, out);
  };
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    std::vector<std::string_view> after;
    directives(op.Directives, after);
    std::vector<uint8_t> seen(doc.SelectionSets.size(), 0);
    std::vector<int32_t> sets;
    if (op.SelectionSet >= 0) sets.push_back(op.SelectionSet);
    while (!sets.empty()) {
      const int32_t set = sets.back();
      sets.pop_back();
      if (set < 0 || seen[set] != 0) continue;
      seen[set] = 1;
      for (int32_t sel : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
        const ast::Selection& s = doc.Selections[sel];
        if (s.Kind == ast::SelectionKindField) {
          arguments(ast::ArgumentList{doc.FieldArgumentRefs(doc.Fields[s.Ref])}, after);
          directives(ast::DirectiveList{doc.FieldDirectiveRefs(doc.Fields[s.Ref])}, after);
          if (doc.Fields[s.Ref].HasSelections) sets.push_back(doc.Fields[s.Ref].SelectionSet);
        } else if (s.Kind == ast::SelectionKindInlineFragment) {
          directives(doc.InlineFragments[s.Ref].Directives, after);
          sets.push_back(doc.InlineFragments[s.Ref].SelectionSet);
        }
      }
    }
    std::vector<int32_t> kept;
    bool dropped = false;
    for (int32_t def : doc.Refs.View(op.VariableDefinitions.Refs)) {
      const std::string_view name = doc.VariableValueNameBytes(doc.VariableDefinitions[def].VariableValue.Ref);
      if (std::find(before.begin(), before.end(), name) != before.end() &&
          std::find(after.begin(), after.end(), name) == after.end()) {
        dropped = true;
        continue;
      }
      kept.push_back(def);
    }
    if (!dropped) continue;
    op.VariableDefinitions.Refs = doc.Refs.NewList(kept);
    op.HasVariableDefinitions = !kept.empty();
  }
}

// Operations over the fixture's schema for the pipeline's differential
// tests: aliases (some naming the field itself), fields no type defines,
// inline fragments on interfaces, members and unknown types, spreads of
// fragments defined or not, @include/@skip with literals and variables,
// variables used, unused or used only where pruning or the directives take
// them away, repeated fields, nesting.
std::vector<std::string> GeneratedOperations(size_t count) {
  std::mt19937 rng(37);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  struct Shape {
    std::string_view type;
    std::vector<std::string_view> fields;  // "name(arguments):Type" for fields with selections
  };
  const std::vector<Shape> shapes = {
      {"Query", {"me:User", "user(id: $v0):User", "node(id: 1):Node", "pets:Pet", "search(text: $v1):SearchResult",
                 "name", "bogus"}},
      {"User", {"id", "name", "friends:User", "friends(first: $v2):User", "pet:Pet", "nick", "__typename"}},
      {"Node", {"id", "__typename", "name"}},
      {"Pet", {"__typename", "barks"}},
      {"SearchResult", {"__typename"}},
      {"Dog", {"id", "name", "barks", "meows"}},
      {"Named", {"name", "id"}},
  };
  const std::vector<std::string_view> conditions = {"User", "Dog", "Named", "Node", ""};
  const std::vector<std::string_view> directives = {"", "", "", " @include(if: true)", " @skip(if: false)",
                                                    " @skip(if: true)", " @include(if: $v3)", " @skip(if: $v4)"};
  const auto shape_of = [&](std::string_view type) -> const Shape& {
    for (const Shape& s : shapes) {
      if (s.type == type) return s;
    }
    return shapes[2];
  };
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string fragments;
    std::function<std::string(std::string_view, int)> set = [&](std::string_view type, int depth) {
      std::string s = "{";
      const size_t items = 1 + pick(4);
      for (size_t i = 0; i < items; ++i) {
        const size_t kind = pick(10);
        if (kind < 7 || depth > 4) {
          const std::string_view f = shape_of(type).fields[pick(shape_of(type).fields.size())];
          const size_t close = f.find(')');
          size_t colon = f.rfind(':');
          if (close != std::string_view::npos && colon < close) colon = std::string_view::npos;
          const std::string_view call = f.substr(0, colon);
          const std::string_view name = call.substr(0, call.find('('));
          s += " ";
          if (pick(4) == 0) s += std::string(pick(2) == 0 ? name : std::string_view("al")) + ": ";
          s += std::string(call) + std::string(directives[pick(directives.size())]);
          if (colon != std::string_view::npos) s += " " + set(f.substr(colon + 1), depth + 1);
        } else if (kind < 9) {
          const std::string_view cond = pick(40) == 0 ? std::string_view("Ghost") : conditions[pick(conditions.size())];
          s += " ...";
          if (!cond.empty()) s += " on " + std::string(cond);
          s += std::string(directives[pick(directives.size())]) + " " +
               set(cond.empty() || cond == "Ghost" ? type : cond, depth + 1);
        } else {
          const std::string name = "F" + std::to_string(fragments.size() % 3);
          if (pick(3) != 0) fragments += " fragment " + name + " on " + std::string(type) + " " + set(type, depth + 1);
          s += " ..." + name;
        }
      }
      return s + " }";
    };
    const std::string body = set("Query", 0);
    std::string head = "query Q";
    const size_t vars = pick(6);
    const std::string_view types[] = {"ID", "String", "Int", "Boolean!", "Boolean!", "Int"};
    for (size_t v = 0; v < vars; ++v) {
      const size_t which = pick(6);
      head += (v == 0 ? "(" : ", ") + std::string("$v") + std::to_string(which) + ": " + std::string(types[which]);
    }
    if (vars > 0) head += ")";
    out.push_back(head + " " + body + fragments);
  }
  return out;
}

// The parse gives what the walker's own walks give, step by step, and the
// whole walk for the unused variables: the same document or the same error.
TEST(QueryParserTest, AgreesWithTheWalkersStepByStep) {
  std::vector<std::string> texts = GeneratedOperations(4000);
  AppendCorpusTexts(texts);
  ast::Document* def = Fixture().Def.get();
  const auto walked = [&](const std::string& query) -> std::string {
    ast::Document doc;
    pkg::operationreport::Report report;
    if (Error err = doc.Input.ResetInputString(query)) return err.Text();
    pkg::astparser::Parser().Parse(doc, report);
    if (report.HasErrors()) return report.Error();
    std::vector<std::string_view> before;
    for (const ast::Argument& arg : doc.Arguments) CollectVariableNames(doc, arg.Value, before);
    query_sanitizer::OperationSanitizer sanitizer;
    auto pruned = sanitizer.RunWithWalker(def, &doc, &report);
    if (report.HasErrors()) return report.Error();
    query_normalizer::FragmentSpreadInliner().InlineWithWalker(def, &doc, &report);
    if (report.HasErrors()) return report.Error();
    pkg::astnormalization::OperationNormalizer().NormalizeOperationWithWalker(&doc, def, &report);
    if (report.HasErrors()) return report.Error();
    DropUnusedByWholeWalk(doc, before);
    return Outcome(doc, *pruned);
  };
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, walked, parsed);
  const auto count = static_cast<size_t>(std::count(parsed.begin(), parsed.end(), true));
  EXPECT_GT(count, 2000u);
  EXPECT_GT(parsed.size() - count, 200u);
}

// The sanitizer's walk lists the spreads it keeps for the inlining, which
// then takes no walk of its own. The parse gives what the passes give each
// with its own walk (the same document and pruned paths, or the same error
// text) on generated operations: fragments defined, undefined and on types
// that cannot apply, repeated fields, fields no type defines, also with
// selections that hold spreads (each text again with fields of its own
// renamed away), and spreads nested around the walks' depth bound.
TEST(QueryParserTest, SpreadsMetWhilePruningServeTheInlining) {
  std::vector<std::string> texts;
  for (const std::string& text : GeneratedOperations(1500)) {
    texts.push_back(text);
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"pet {", "ghost {"},
                                   std::pair<std::string_view, std::string_view>{"me {", "mine {"}}) {
      std::string renamed = text;
      for (size_t at = renamed.find(from); at != std::string::npos; at = renamed.find(from, at + to.size())) {
        renamed.replace(at, from.size(), to);
      }
      if (renamed != text) texts.push_back(std::move(renamed));
    }
  }
  for (int levels = (pkg::astvisitor::kMaxWalkDepth - 24) / 2; levels <= pkg::astvisitor::kMaxWalkDepth / 2 + 1;
       ++levels) {
    std::string q = "{ me {";
    for (int i = 1; i < levels; ++i) q += " friends {";
    q += " ...F id";
    for (int i = 0; i < levels; ++i) q += " }";
    texts.push_back(q + " } fragment F on User { name ... on Named { name } }");
  }
  AppendCorpusTexts(texts);
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, SeparatePasses, parsed);
  size_t inlined = 0;
  for (size_t i = 0; i < parsed.size(); ++i) inlined += parsed[i] && texts[i].find("...F") != std::string::npos;
  EXPECT_GT(inlined, 500u);
  EXPECT_GT(static_cast<size_t>(std::count(parsed.begin(), parsed.end(), false)), 200u);
}

// The parse looks for fragment cycles among the spreads the sanitizer met,
// each with the fragment holding it; the separate passes walk every
// fragment's selections for them. Generated fragment graphs of up to five
// fragments: spreads at the top of a fragment, in a field's or an inline
// fragment's selections, in a field the schema lacks (pruned, and so no
// part of a cycle), with a directive; fragments used or not, defined twice
// (the first definition is the one spread) or spread before they are
// defined. Both refuse the same texts with the same error and give the
// same documents otherwise.
TEST(QueryParserTest, FragmentCyclesFoundAmongTheSpreadsMet) {
  std::mt19937 rng(53);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto name = [](size_t f) { return std::string(1, static_cast<char>('A' + f)); };
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    const size_t fragments = 1 + pick(5);
    const auto spread = [&] {
      const std::string target = "..." + name(pick(fragments + 1));  // one past the last: undefined
      switch (pick(6)) {
        case 0:
          return " friends { " + target + " }";
        case 1:
          return " ... on User { " + target + " }";
        case 2:
          return " bogus { " + target + " }";
        case 3:
          return " " + target + " @include(if: true)";
        default:
          return " " + target;
      }
    };
    std::string text = pick(4) == 0 ? "{ me { id } }" : "{ me {" + spread() + " } }";
    for (size_t f = 0; f < fragments; ++f) {
      const size_t copies = pick(8) == 0 ? 2 : 1;
      for (size_t c = 0; c < copies; ++c) {
        text += " fragment " + name(f) + " on User { id";
        for (size_t k = pick(3); k > 0; --k) text += spread();
        text += " }";
      }
    }
    texts.push_back(std::move(text));
  }
  std::vector<bool> parsed;
  ExpectParsesAgree(texts, SeparatePasses, parsed);
  size_t cycles = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    cycles += !parsed[i] && SeparatePasses(texts[i]).find("fragments cycle detected") != std::string::npos;
  }
  EXPECT_GT(cycles, 300u);
  EXPECT_GT(static_cast<size_t>(std::count(parsed.begin(), parsed.end(), true)), 300u);
}

TEST(QueryParserTest, EmptyTextAndVariablesNotConsulted) {
  QueryParser parser;
  auto empty = parser.Parse(*Fixture().Def, Req(""));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(Print(*empty->Operation), "");
  EXPECT_TRUE(empty->Pruned.empty());

  gqltypes::Request req = Req("query($v: Boolean!) { me { id name @include(if: $v) } }");
  auto vars = libs::base::ParseJson(R"({"v": false})");
  ASSERT_TRUE(vars);
  req.Variables = *vars;
  auto result = parser.Parse(*Fixture().Def, req);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(Print(*result->Operation), "query($v: Boolean!){me {id name @include(if: $v)}}");
  EXPECT_EQ(result->Operation->Input.Variables, "");
}

TEST(QueryParserTest, DeepQueryOnHostStack) {
  std::string q = "{ me ";
  for (int i = 0; i < 2000; ++i) q += "{ friends ";
  q += "{ id }";
  for (int i = 0; i < 2000; ++i) q += " }";
  q += " }";
  QueryParser parser;
  bool failed = true;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] {
    auto result = parser.Parse(*Fixture().Def, Req(q));
    failed = !result;
  }));
  EXPECT_TRUE(failed);
}

// A request keeps its operation document until its record is
// post-processed, so a backlog of requests costs what their documents keep:
// a new document holds about what its query needs, not room reserved for
// large queries or for schema kinds.
TEST(QueryParserTest, OperationKeepsMemoryInProportionToTheQuery) {
  struct Case {
    std::string query;
    size_t max_bytes;
  };
  std::string wide = "{ me { id } ";
  for (int i = 0; i < 200; ++i) wide += "a" + std::to_string(i) + ": me { id name } ";
  wide += "}";
  for (const Case& c : std::vector<Case>{{"{ me { id name } }", 2048}, {wide, 200 * 1024}}) {
    QueryParser parser;  // its pool is empty: the document is a new one
    auto result = parser.Parse(*Fixture().Def, Req(c.query));
    ASSERT_TRUE(result) << result.error().Text();
    const ast::Document& doc = *result->Operation;
    EXPECT_LT(doc.RetainedBytes(), c.max_bytes) << c.query.substr(0, 40);
    EXPECT_EQ(doc.FieldDefinitions.capacity() + doc.ObjectTypeDefinitions.capacity() +
                  doc.InputValueDefinitions.capacity() + doc.EnumValueDefinitions.capacity(),
              0u);
  }
}

// A request's document goes back to the parser's pool once the request is
// done with it, and the next request parses into it without growing it
// again: every array keeps its room, so a large text does not write its
// records into fresh pages, nor copy them as its arrays double. Documents
// of valid texts of up to a megabyte or two are kept; one that holds more
// than Document::kMaxReusableBytes (a hostile text's, refused or not) is
// freed. The table gives, per text, the bytes its document holds per text
// byte and whether the pool keeps it.
TEST(QueryParserTest, LargeDocumentsAreParsedAgainInTheirKeptStorage) {
  struct Case {
    std::string name;
    std::string query;
    bool valid;
    bool kept;
    double max_held_per_byte;  // RetainedBytes / text bytes after the parse
  };
  const auto aliases = [](size_t bytes) {
    std::string q = "{ me { id } ";
    for (int i = 0; q.size() < bytes; ++i) {
      q += "a" + std::to_string(i) + ": user(id: " + std::to_string(i) + ") { id name friends(first: 2) { id } } ";
    }
    return q + "}";
  };
  const auto repeated = [](size_t bytes) {
    std::string q = "{ me { ";
    while (q.size() < bytes) q += "id ";
    return q + "} }";
  };
  const std::vector<Case> cases = {
      {"100 KB of aliases", aliases(100 << 10), true, true, 30},
      {"1 MB of aliases", aliases(1 << 20), true, true, 24},
      // Refused by the inlining (too many selections) after the parse.
      {"2 MB of one repeated field", repeated(2 << 20), false, false, 0},
  };
  const std::string small = "{ me { id } }";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParser parser;
    const ast::Document* first = nullptr;
    size_t held = 0;
    size_t fields_room = 0;
    {
      auto result = parser.Parse(*Fixture().Def, Req(c.query));
      ASSERT_EQ(static_cast<bool>(result), c.valid);
      if (c.valid) {
        first = result->Operation.get();
        held = first->RetainedBytes();
        fields_room = first->Fields.capacity();
        EXPECT_LE(static_cast<double>(held), c.max_held_per_byte * static_cast<double>(c.query.size()));
        EXPECT_EQ(ast::Document::ReusableAt(held), c.kept);
      }
    }  // the document goes back to the pool
    if (!c.kept) {
      // The next document is a new one.
      auto next = parser.Parse(*Fixture().Def, Req(small));
      ASSERT_TRUE(next) << next.error().Text();
      EXPECT_LT(next->Operation->RetainedBytes(), 64u * 1024);
      continue;
    }
    // The ref pool's long list takes one more chunk after the first reset
    // (RefPool); from then on nothing grows.
    size_t held_again = 0;
    for (int round = 0; round < 3; ++round) {
      auto again = parser.Parse(*Fixture().Def, Req(c.query));
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(again->Operation.get(), first);
      EXPECT_EQ(again->Operation->Fields.capacity(), fields_room);
      const size_t now = again->Operation->RetainedBytes();
      EXPECT_LE(now, held + held / 16) << round;
      if (round > 0) {
        EXPECT_EQ(now, held_again) << round;
      }
      held_again = now;
    }
  }
}

// What the pool keeps idle is bounded in all, whatever the documents out
// at once hold: of three documents of 1 MB texts handed back, together
// more than the pool keeps (ObjectPool keeps at most kMaxIdleBytes idle),
// those that fit are kept and the rest freed.
TEST(QueryParserTest, IdleLargeDocumentsAreBoundedInAll) {
  std::string q = "{ me { id } ";
  for (int i = 0; q.size() < (1 << 20); ++i) {
    q += "a" + std::to_string(i) + ": user(id: " + std::to_string(i) + ") { id name friends(first: 2) { id } } ";
  }
  q += "}";
  QueryParser parser;
  size_t held = 0;
  {
    auto a = parser.Parse(*Fixture().Def, Req(q));
    auto b = parser.Parse(*Fixture().Def, Req(q));
    auto c = parser.Parse(*Fixture().Def, Req(q));
    ASSERT_TRUE(a && b && c);
    held = a->Operation->RetainedBytes();
    ASSERT_GT(3 * held, pkg::pool::ObjectPool<ast::Document>::kMaxIdleBytes);
    ASSERT_TRUE(ast::Document::ReusableAt(held));
  }
  auto x = parser.Parse(*Fixture().Def, Req("{ me { id } }"));
  auto y = parser.Parse(*Fixture().Def, Req("{ me { id } }"));
  auto z = parser.Parse(*Fixture().Def, Req("{ me { id } }"));
  ASSERT_TRUE(x && y && z);
  const size_t kept =
      x->Operation->RetainedBytes() + y->Operation->RetainedBytes() + z->Operation->RetainedBytes();
  EXPECT_GE(kept, held / 2);
  EXPECT_LE(kept, pkg::pool::ObjectPool<ast::Document>::kMaxIdleBytes + 64 * 1024);
}

TEST(QueryParserTest, ConcurrentCallsShareNothing) {
  QueryParser parser;
  const std::string query =
      "{ me { ...U bogus } node(id: 1) { ...U } } fragment U on User { ...N name } fragment N on Node { id }";
  const std::string want = "{me {name id} node(id: 1){... on User {name id}}}";
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto result = parser.Parse(*Fixture().Def, Req(i % 7 == 0 ? "{ me { ...Missing } }" : query));
        if (i % 7 == 0) {
          if (result) ++bad[t];
          continue;
        }
        if (!result || Print(*result->Operation) != want || Paths(result->Pruned) != "me.bogus") ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// A document shared by several holders is never edited through one of
// them: Edit gives that holder a copy of its own, and the other holders
// read what was shared. A holder's own document is edited in place and
// shared as it is.
TEST(RequestDocumentTest, EditsNeverReachASharedDocument) {
  QueryParser parser;
  auto parsed = parser.Parse(*Fixture().Def, Req("{ me { id name } }"));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const ast::Document* const own = parsed->Operation.get();
  RequestDocument first(std::move(parsed->Operation));
  EXPECT_FALSE(first.IsShared());
  EXPECT_EQ(&first.Edit(parser), own);
  const SharedDocument kept = first.Share();
  EXPECT_EQ(kept.get(), own);
  EXPECT_TRUE(first.IsShared());
  RequestDocument second(kept);
  RequestDocument third(kept);
  for (RequestDocument* holder : {&second, &first}) {
    ast::Document& edited = holder->Edit(parser);
    EXPECT_NE(&edited, own);
    EXPECT_FALSE(holder->IsShared());
    edited.DeleteRootNode(edited.RootNodes.front());
    EXPECT_EQ(Print(*holder->get()), "");
  }
  EXPECT_EQ(Print(*kept), "{me {id name}}");
  EXPECT_EQ(third.get(), own);
  EXPECT_EQ(kept.use_count(), 2);  // `kept` and `third`: the others let go of it
  RequestDocument none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Share(), nullptr);
}

// The last holder of a shared document edits it where it is: a request
// whose parse no one else keeps gets no copy.
TEST(RequestDocumentTest, TheLastHolderEditsTheDocumentItself) {
  QueryParser parser;
  auto parsed = parser.Parse(*Fixture().Def, Req("{ me { id name } }"));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const ast::Document* const own = parsed->Operation.get();
  RequestDocument first(std::move(parsed->Operation));
  SharedDocument product = first.Share();
  RequestDocument request(product);
  first = RequestDocument();
  EXPECT_NE(&request.Edit(parser), own);  // the product still holds it
  RequestDocument again(product);
  product.reset();
  ast::Document& edited = again.Edit(parser);
  EXPECT_EQ(&edited, own);
  edited.DeleteRootNode(edited.RootNodes.front());
  EXPECT_EQ(Print(*again.get()), "");
  EXPECT_EQ(Print(*request.get()), "{me {id name}}");
}

// Holders of one shared document on many threads read it at once, and the
// last to let go gives it back to the parser's pool, whichever thread that
// is; parses on other threads meanwhile take documents from the same pool.
TEST(RequestDocumentTest, SharedAcrossThreads) {
  QueryParser parser;
  const std::string query = "{ me { id friends(first: 2) { name } } }";
  const std::string want = "{me {id friends(first: 2){name}}}";
  std::vector<int> bad(8, 0);
  for (int round = 0; round < 4; ++round) {
    auto parsed = parser.Parse(*Fixture().Def, Req(query));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    RequestDocument kept(std::move(parsed->Operation));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t, holder = RequestDocument(kept.Share())]() mutable {
        for (int i = 0; i < 50; ++i) {
          if (Print(*holder) != want) ++bad[t];
          auto other = parser.Parse(*Fixture().Def, Req("{ name }"));
          if (!other || Print(*other->Operation) != "{name}") ++bad[t];
        }
        if (t % 2 == 0) holder.Edit(parser).Reset();
      });
    }
    kept = RequestDocument();
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// The sanitizer walks the selections itself; the walker alone must prune
// every document alike, in the same order, with the same paths and errors.
TEST(OperationSanitizerTest, AgreesWithTheWalker) {
  std::string deep = "{ me {";
  for (int i = 0; i < 100; ++i) deep += " friends { x" + std::to_string(i);
  deep += std::string(100, '}') + " } }";
  const std::string_view queries[] = {
      "{ me { x friends { y } z } w }",
      "{ me { b1 b2 } name pets { __typename name ... on Dog { barks meows } ... on Cat { x } } }",
      "{ a: user(id: 1) { b: nickname id friends { c: x pet { ... on Dog { y } } } } }",
      "{ me { ...F } name } fragment F on User { nickname friends { id bogus } }",
      "{ node(id: 1) { id ... on User { nickname } ... { x } ... on Node { id y } } }",
      "mutation { rename(name: \"x\") { id q } bogus }",
      "subscription { userChanged { id } bogus }",
      "{ me { id } } fragment G on Ghost { id }",
      "{ me { id ... on Ghost { id } } w }",
      "{ me { name { x } } }",
      "{ me { id } } type Extra { id: ID }",
      "query Q { me { id nickname } } query R { search(text: \"x\") { __typename ... on User { nick } } }",
      deep,
  };
  // `cycle`: the set of "me" is made the set of "friends" too, so the walk
  // nests until it is refused.
  const auto run = [](std::string_view query, bool walker_only, bool cycle = false) {
    ast::Document doc;
    pkg::operationreport::Report report;
    EXPECT_FALSE(doc.Input.ResetInputString(std::string(query)));
    pkg::astparser::Parser().Parse(doc, report);
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    if (cycle) {
      int32_t me = -1, friends = -1;
      for (size_t i = 0; i < doc.Fields.size(); ++i) {
        if (doc.FieldNameBytes(static_cast<int32_t>(i)) == "me") me = static_cast<int32_t>(i);
        if (doc.FieldNameBytes(static_cast<int32_t>(i)) == "friends") friends = static_cast<int32_t>(i);
      }
      doc.Fields[friends].SelectionSet = doc.Fields[me].SelectionSet;
    }
    query_sanitizer::OperationSanitizer sanitizer;
    auto pruned = walker_only ? sanitizer.RunWithWalker(Fixture().Def.get(), &doc, &report)
                              : sanitizer.Run(Fixture().Def.get(), &doc, &report);
    std::string err;
    const std::string printed = Print(doc, err);
    return report.Error() + " | " + Paths(*pruned) + " | " + printed + " | " + err;
  };
  for (std::string_view q : queries) EXPECT_EQ(run(q, false), run(q, true)) << q;
  const std::string cyclic = run("{ me { nick friends { id } } }", false, true);
  EXPECT_EQ(cyclic, run("{ me { nick friends { id } } }", true, true));
  EXPECT_TRUE(cyclic.starts_with("external: nesting deeper than 512 levels, locations: [], path: [query,me,friends,"))
      << cyclic;
  EXPECT_EQ(run("{ me { id ... on Ghost { id } } w }", false),
            "external: Unknown type \"Ghost\"., locations: [], path: [query,me] |  | {me {id ... on Ghost {id}} w} | ");
}

TEST(OperationSanitizerTest, MissingInputs) {
  query_sanitizer::OperationSanitizer sanitizer;
  ast::Document doc;
  pkg::operationreport::Report report;
  EXPECT_FALSE(sanitizer.Run(nullptr, &doc, &report));
  EXPECT_FALSE(sanitizer.Run(Fixture().Def.get(), nullptr, &report));
  EXPECT_EQ(report.Error(),
            "internal: definition is nil. Aborting sanitation\ninternal: operation is nil. Aborting sanitation");
}

}  // namespace
}  // namespace quorb::gql::query::query_parser
