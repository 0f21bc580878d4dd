// The stored query text worked out from the request's operation document
// (query_sanitizer::ExtractedTextOfPrint) against the long way it stands in
// for: print the document, parse the print, extract the variables, print
// again (ParseAndExtractVariables). Wherever the shortcut gives a text, the
// long way must give the same text from a run without failures; where the
// shortcut declines, the long way runs anyway. Tables of the rules'
// corners, the parser's and printer's corpora, the fuzz seeds and a seeded
// generator of operations and variables over one schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "libs/base/json_value.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::query::query_parser {
namespace stored_text {
namespace {

namespace fs = std::filesystem;
using libs::base::JsonValue;
using query_sanitizer::ExtractedTextOfPrint;
using query_sanitizer::ParseAndExtractVariables;

constexpr std::string_view kSchema = R"(
directive @tag(label: String, n: Int, list: [Int]) on FIELD | QUERY | MUTATION | SUBSCRIPTION | INLINE_FRAGMENT | VARIABLE_DEFINITION | FRAGMENT_SPREAD
enum Color { RED GREEN BLUE }
input Range { from: Int = 0 to: Int }
input Filter { name: String tags: [String!] colors: [Color] range: Range = {to: 5} nested: Filter ids: [ID!] = [] }
interface Node { id: ID! }
type User implements Node {
  id: ID!
  name(upper: Boolean = false): String
  friends(first: Int = 10, filter: Filter, after: String): [User!]!
  pet: Pet
  score(weights: [[Float]], at: Range!): Float
}
type Pet implements Node { id: ID! name: String owner: User weight(unit: String = "kg"): Float }
union Thing = User | Pet
type Query {
  me: User
  user(id: ID!, name: String): User
  node(id: ID!): Node
  things(filter: Filter, limit: Int = 10, ids: [ID!]): [Thing]
  search(text: String!, color: Color = RED, ratio: Float): [User]
  echo(v: Filter!, list: [Filter], n: [[Int!]]): String
}
type Mutation { rename(id: ID!, name: String! = "x", filter: Filter): User }
type Subscription { changed(id: ID): User }
)";

const pkg::ast::Document& Definition() { return *fixture::BuiltSchema(kSchema).Def; }

// What one query with one variables JSON gives both ways.
struct Outcome {
  bool parsed = false;               // the pipeline took the query and the print ran through
  std::optional<std::string> short_text;  // the shortcut's text, none when it declined
  std::string long_text;             // the long way's text
  bool long_extracted = false;       // the long way ran through
};

Outcome Both(std::string_view query, const std::optional<JsonValue>& variables) {
  Outcome o;
  static QueryParser parser;
  gqltypes::Request request;
  request.Query = std::string(query);
  auto parsed = parser.Parse(Definition(), request);
  if (!parsed || !parsed->Operation) return o;
  auto [printed, err] = pkg::astprinter::PrintString(parsed->Operation.get(), nullptr, {pkg::astprinter::WithSpace});
  if (err) return o;
  o.parsed = true;
  // The walk that prints the document and makes its stored text's plan
  // prints what the printer prints.
  if (auto planned = query_sanitizer::PrintWithPlan(*parsed->Operation, Definition())) {
    EXPECT_EQ(planned->printed, printed) << query;
  }
  o.short_text = ExtractedTextOfPrint(*parsed->Operation, printed, variables, Definition());
  auto extracted =
      ParseAndExtractVariables(printed, variables, Definition(), query_sanitizer::Variables::kChecked);
  o.long_text = std::move(extracted.Text);
  o.long_extracted = extracted.Extracted;
  return o;
}

Outcome Both(std::string_view query, std::string_view variables_json) {
  std::optional<JsonValue> variables;
  if (!variables_json.empty()) {
    auto v = libs::base::ParseJson(variables_json);
    if (v) variables = std::move(*v);
  }
  return Both(query, variables);
}

// Checks the shortcut against the long way; true when the shortcut gave a
// text.
bool Agree(std::string_view query, std::string_view variables) {
  const Outcome o = Both(query, variables);
  if (!o.short_text) return false;
  EXPECT_TRUE(o.long_extracted) << query << "\nvariables: " << variables << "\nshortcut: " << *o.short_text
                                << "\nlong way fell back to: " << o.long_text;
  EXPECT_EQ(*o.short_text, o.long_text) << query << "\nvariables: " << variables;
  return true;
}

TEST(StoredTextTest, ShortcutGivesTheTextOfTheLongWay) {
  struct Case {
    std::string_view query;
    std::string_view variables;
    std::string_view text;  // the long way's text
  };
  const Case cases[] = {
      // Literals become $a, $b, ... in walk order; variables stay.
      {"{ user(id: 1) { name } }", "", "query($a: ID!, $b: Boolean) { user(id: $a) { name(upper: $b) } }"},
      {"query Q($id: ID!) { user(id: $id, name: \"n\") { id } }", R"({"id":"1"})",
       "query Q($id: ID!, $a: String) { user(id: $id, name: $a) { id } }"},
      // Argument defaults the field leaves out come before its literals.
      {"{ search(text: \"t\") { id } }", "", "query($a: Color, $b: String!) { search(text: $b, color: $a) { id } }"},
      {"mutation { rename(id: 7) { id } }", "", "mutation($a: String!, $b: ID!) { rename(id: $b, name: $a) { id } }"},
      // Generated names skip the operation's own.
      {"query Q($a: ID!, $c: Int) { user(id: $a) { friends(first: $c) { name } } }", R"({"a":"1"})",
       "query Q($a: ID!, $c: Int, $b: Boolean) { user(id: $a) { friends(first: $c) { name(upper: $b) } } }"},
      // A variable's default moves out; a non-null place makes it non-null
      // when no value is given for it.
      {"query Q($id: ID = \"7\") { user(id: $id) { id } }", "", "query Q($id: ID!) { user(id: $id) { id } }"},
      {"query Q($id: ID = \"7\") { user(id: $id) { id } }", R"({"id":"8"})", "query Q($id: ID) { user(id: $id) { id } }"},
      {"query Q($n: String = \"x\") { user(id: 1, name: $n) { id } }", "",
       "query Q($n: String, $a: ID!) { user(id: $a, name: $n) { id } }"},
      // Values holding variables give up their variable-free parts.
      {"query Q($t: String) { things(filter: {name: $t, tags: [\"a\", $t], range: {from: 1}}, ids: [1, 2]) { __typename } }",
       "",
       "query Q($t: String, $a: Int, $b: String!, $c: Range, $d: [ID!]) { things(filter: {name: $t,tags: [$b,$t],range: $c}, ids: $d, limit: $a) { __typename } }"},
      {"query Q($x: Float) { me { score(weights: [[1, $x], [2]], at: {to: 3}) } }", "",
       "query Q($x: Float, $a: Float, $b: [Float], $c: Range!) { me { score(weights: [[$a,$x],$b], at: $c) } }"},
      // Numbers that are no JSON numbers stay literal; so do directive
      // arguments and arguments the schema lacks.
      {"{ user(id: 007) { name @tag(label: \"l\", n: 1) } }", "",
       "query($a: Boolean) { user(id: 007) { name(upper: $a)@tag(label: \"l\", n: 1) } }"},
      {"{ user(id: 1, zzz: 2) { id } }", "", "query($a: ID!) { user(id: $a, zzz: 2) { id } }"},
      // A number too small for a double reads as zero and is extracted.
      {"{ search(text: \"t\", ratio: 1e-400) { id } }", "",
       "query($a: Color, $b: String!, $c: Float) { search(text: $b, ratio: $c, color: $a) { id } }"},
      // Inline fragments, aliases, __typename, several operations.
      {"{ things { ... on User { n: name } ... on Pet { weight } } }", "",
       "query($a: Int, $b: Boolean, $c: String) { things(limit: $a) { ... on User { n: name(upper: $b) } ... on Pet { weight(unit: $c) } } }"},
      {"query A { user(id: 1) { id } } query B { user(id: 2) { id } }", "",
       "query A($a: ID!) { user(id: $a) { id } } query B($a: ID!) { user(id: $a) { id } }"},
      {"query A { user(id: 1) { id } } query B($a: Filter) { things(filter: $a) { __typename } }", "",
       ""},  // A's generated $a has the value 1: B's Filter variable cannot take it
      {"subscription S @tag(n: 1) { changed(id: 4) { id } }", "",
       "subscription S($a: ID) @tag(n: 1) { changed(id: $a) { id } }"},
      {"query Q($f: Filter @tag(n: 2), $g: Int) { things(filter: $f, limit: $g) { __typename } }", R"({"f":{"name":"n"}})",
       "query Q($f: Filter @tag(n: 2), $g: Int) { things(filter: $f, limit: $g) { __typename } }"},
  };
  for (const Case& c : cases) {
    const Outcome o = Both(c.query, c.variables);
    ASSERT_TRUE(o.parsed) << c.query;
    if (c.text.empty()) {
      EXPECT_FALSE(o.long_extracted) << c.query << ": " << o.long_text;
      EXPECT_FALSE(o.short_text) << c.query << ": " << *o.short_text;
      continue;
    }
    EXPECT_EQ(o.long_text, c.text) << c.query;
    ASSERT_TRUE(o.short_text) << c.query;
    EXPECT_EQ(*o.short_text, o.long_text) << c.query;
  }
}

// Operations of many variable definitions with defaults, some used where
// the schema wants a value (they become non-null when their default moves),
// some where it does not, some given a value, some non-null already: fewer
// and more than the head looks up through a table.
TEST(StoredTextTest, ManyMovedDefaultsBecomeNonNullAsTheLongWayMakesThem) {
  for (const int count : {8, 31, 32, 33, 120}) {
    std::string definitions;
    std::string uses;
    std::string variables = "{";
    for (int i = 0; i < count; ++i) {
      const std::string v = "v" + std::to_string(i);
      if (i > 0) definitions += ", ";
      switch (i % 5) {
        case 0:  // used where a value is wanted
        case 1:
          definitions += "$" + v + ": ID = " + std::to_string(i);
          uses += " u" + std::to_string(i) + ": user(id: $" + v + ") { id }";
          break;
        case 2:  // used where none is wanted
          definitions += "$" + v + ": String = \"s\"";
          uses += " u" + std::to_string(i) + ": user(id: 1, name: $" + v + ") { id }";
          break;
        case 3:  // given a value
          definitions += "$" + v + ": ID = 3";
          uses += " u" + std::to_string(i) + ": user(id: $" + v + ") { id }";
          if (variables.size() > 1) variables += ",";
          variables += "\"" + v + "\":\"x\"";
          break;
        default:  // non-null already
          definitions += "$" + v + ": ID! = 4";
          uses += " u" + std::to_string(i) + ": user(id: $" + v + ") { id }";
          break;
      }
    }
    variables += "}";
    const std::string query = "query Q(" + definitions + ") {" + uses + " }";
    EXPECT_TRUE(Agree(query, variables)) << count;
    EXPECT_TRUE(Agree(query, "")) << count;
  }
}

// Arguments in another order than the schema's, named twice, or named as
// the schema has none: each literal's definition, and so its generated
// variable's type, is the schema's first of its name, whichever way the
// print walk comes to it.
TEST(StoredTextTest, ArgumentsInAnyOrderOrNamedTwice) {
  const std::string_view queries[] = {
      "{ search(ratio: 1.5, text: \"t\") { id } }",
      "{ search(color: BLUE, ratio: 2, text: \"t\") { id } }",
      "{ user(name: \"n\", id: 1) { id } }",
      "{ user(id: 1, id: 2) { id } }",
      "{ user(zzz: 2, id: 1, zzz: 3, id: 4) { id } }",
      "query Q($i: ID!) { user(id: $i, id: 2) { id } }",
      "query Q($i: ID!) { user(id: 2, id: $i) { id } }",
      "{ things(limit: 1, filter: {name: \"a\"}, limit: 2) { __typename } }",
      "{ me { friends(after: \"c\", first: 1, after: \"d\") { name(upper: true, upper: false) } } }",
  };
  size_t served = 0;
  for (const std::string_view query : queries) {
    if (Agree(query, "")) ++served;
  }
  EXPECT_EQ(served, std::size(queries));
}

// Argument lists of any order and length on fields whose definitions
// declare arguments: names declared, names not declared, names given
// twice, literals, variables and values holding variables, so that the
// arguments the rewrite leaves as written stand before, between and after
// the ones it rewrites, alone and in long runs.
TEST(StoredTextTest, ArgumentListsOfAnyMix) {
  struct Target {
    std::string_view head;
    std::vector<std::string_view> names;  // the definition's
    std::string_view tail;
  };
  const Target targets[] = {
      {"search", {"text", "color", "ratio"}, " { id }"},
      {"things", {"filter", "limit", "ids"}, " { __typename }"},
      {"echo", {"v", "list", "n"}, ""},
      {"me { friends", {"first", "filter", "after"}, " { id } }"},
  };
  const std::string_view undeclared[] = {"zzz", "a1", "texts", "tex", "colour", "first"};
  const std::string_view values[] = {"1",          "\"s\"",        "RED",  "null",           "[1, 2]",
                                     "{name: \"n\"}", "$x",           "[$x, 1]", "{name: $s, tags: [\"t\"]}",
                                     "\"\"\"b\"\"\"", "1.5",          "[[1], [2, $x]]"};
  std::mt19937 rng(4107);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t served = 0;
  for (int round = 0; round < 1500; ++round) {
    const Target& t = targets[pick(std::size(targets))];
    const size_t count = pick(5) == 0 ? 20 + pick(40) : pick(7);
    std::string arguments;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) arguments += ", ";
      arguments += pick(3) == 0 ? undeclared[pick(std::size(undeclared))] : t.names[pick(t.names.size())];
      arguments += ": ";
      arguments += values[pick(std::size(values))];
    }
    const std::string query = "query Q($x: Int, $s: String) { " + std::string(t.head) +
                              (count > 0 ? "(" + arguments + ")" : "") + std::string(t.tail) + " }";
    if (Agree(query, pick(2) == 0 ? "" : R"({"x":1})")) ++served;
  }
  EXPECT_GT(served, 1200u);
}

// Operation heads: variable definitions with and without defaults and
// directives (the last one's before generated variables or none), the
// operation's own directives, and values that the rules at the definitions
// coerce.
TEST(StoredTextTest, HeadsOfDefinitionsAndDirectives) {
  const std::string_view queries[] = {
      "query Q($a: Int @tag(n: 1)) { search(text: \"t\") { id } }",
      "query Q($a: Int @tag(n: 1), $b: String) { search(text: \"t\") { id } }",
      "query Q($a: Int, $b: String @tag(n: 2)) @tag(label: \"op\") { user(id: $a) { id } }",
      "query Q($a: Int, $b: String @tag(n: 2)) @tag(label: \"op\") { search(text: \"t\") { id } }",
      "query Q($a: Int = 1 @tag(n: 1)) { search(text: \"t\") { id } }",
      "query Q($a: Int = 1, $b: String) @tag(n: 1) @tag(n: 2) { search(text: $b, ratio: 2) { id } }",
      "query Q @tag(label: \"x\") @tag(n: 2) { me { id } }",
      "mutation M($i: ID!) @tag(n: 3) { rename(id: $i) { id } }",
      "query Q($n: [[Int!]]) { echo(v: {name: \"v\"}, n: $n) }",
      "query Q($n: [[Int!]], $f: Filter) @tag(n: 4) { echo(v: $f, n: $n) }",
  };
  const std::string_view variables[] = {"", R"({"a":1})", R"({"n":1,"f":{"name":"x"}})", R"({"b":"s","n":[2]})"};
  size_t served = 0;
  for (const std::string_view query : queries) {
    for (const std::string_view given : variables) {
      if (Agree(query, given)) ++served;
    }
  }
  EXPECT_EQ(served, std::size(queries) * std::size(variables));
}

TEST(StoredTextTest, GeneratedNamesPastTheAlphabet) {
  // 60 literals: names of one to three letters, skipping the operation's
  // own $bb, in the head and at each use.
  std::string query = "query Q($bb: Int) { me { friends(first: $bb) { id } } ";
  for (int i = 0; i < 60; ++i) query += "u" + std::to_string(i) + ": user(id: " + std::to_string(i) + ") { id } ";
  query += "}";
  const Outcome o = Both(query, "");
  ASSERT_TRUE(o.short_text);
  EXPECT_EQ(*o.short_text, o.long_text);
  EXPECT_NE(o.short_text->find("$bb: Int, $a: ID!"), std::string::npos) << *o.short_text;
  EXPECT_NE(o.short_text->find(", $z: ID!, $aa: ID!, $cc: ID!, "), std::string::npos) << *o.short_text;
  EXPECT_NE(o.short_text->find(", $iii: ID!) {"), std::string::npos) << *o.short_text;
  EXPECT_NE(o.short_text->find("u59: user(id: $iii)"), std::string::npos) << *o.short_text;
  EXPECT_EQ(o.short_text->find("(id: $bb)"), std::string::npos) << *o.short_text;
}

TEST(StoredTextTest, VariablesThatCannotBeWrittenAreNone) {
  // The long way writes the variables into the parsed document's JSON; a
  // NaN or an infinity anywhere leaves it none, so the default moves and
  // the variable becomes non-null, although a value for it is given.
  using Object = JsonValue::Object;
  const std::string_view query = "query Q($id: ID = \"7\") { user(id: $id) { id } }";
  const JsonValue unwritable[] = {
      JsonValue(Object{{"id", JsonValue("8")}, {"x", JsonValue(std::numeric_limits<double>::quiet_NaN())}}),
      JsonValue(Object{{"id", JsonValue("8")},
                       {"x", JsonValue(JsonValue::Array{
                                 JsonValue(1), JsonValue(Object{{"y", JsonValue(-std::numeric_limits<double>::infinity())}})})}}),
  };
  for (const JsonValue& variables : unwritable) {
    const Outcome o = Both(query, std::optional<JsonValue>(variables));
    ASSERT_TRUE(o.parsed);
    EXPECT_EQ(o.long_text, "query Q($id: ID!) { user(id: $id) { id } }");
    ASSERT_TRUE(o.short_text);
    EXPECT_EQ(*o.short_text, o.long_text);
  }
  const Outcome written = Both(query, std::optional<JsonValue>(JsonValue(Object{{"id", JsonValue("8")}, {"x", JsonValue(1)}})));
  EXPECT_EQ(written.long_text, "query Q($id: ID) { user(id: $id) { id } }");
  ASSERT_TRUE(written.short_text);
  EXPECT_EQ(*written.short_text, written.long_text);
}

TEST(StoredTextTest, VariablesNestedPastTheReadersDepth) {
  // The long way reads the variables JSON it wrote back, which refuses a
  // text nested deeper than kMaxJsonDepth levels (the object itself is
  // one): the stored text is then the print as it is. List coercion makes
  // that text deeper than the values given ($n's object goes into two
  // lists). The shortcut declines there, whichever member is that deep, and
  // agrees well below it.
  const std::string_view query = "query Q($n: [[Int!]], $id: ID = \"7\") { echo(v: {name: \"a\"}, n: $n) user(id: $id) { id } }";
  for (const bool lists : {true, false}) {
    for (const std::string_view name : {"n", "other"}) {
      for (const int depth : {100, 400, libs::base::kMaxJsonDepth - 2, libs::base::kMaxJsonDepth - 1,
                              libs::base::kMaxJsonDepth, libs::base::kMaxJsonDepth + 1}) {
        SCOPED_TRACE(testing::Message() << name << " " << depth << (lists ? " lists" : " objects"));
        // `depth` arrays and objects inside each other around a number.
        JsonValue deep(1);
        for (int i = 0; i < depth; ++i) {
          deep = lists || i % 2 != 0 ? JsonValue(JsonValue::Array{std::move(deep)})
                                     : JsonValue(JsonValue::Object{{"nested", std::move(deep)}});
        }
        JsonValue::Object members;
        members.emplace(name, std::move(deep));
        members.emplace("id", JsonValue("8"));
        const Outcome o = Both(query, std::optional<JsonValue>(JsonValue(std::move(members))));
        ASSERT_TRUE(o.parsed);
        if (depth <= 400) {
          EXPECT_TRUE(o.long_extracted) << o.long_text;
          ASSERT_TRUE(o.short_text);
          EXPECT_EQ(*o.short_text, o.long_text);
        } else {
          // Near the bound: the long way, whatever it gives.
          EXPECT_FALSE(o.short_text) << *o.short_text;
          if (depth >= libs::base::kMaxJsonDepth) {
            EXPECT_FALSE(o.long_extracted) << o.long_text;
          }
        }
      }
    }
  }
}

TEST(StoredTextTest, ListLiteralsAroundTheWalksNestingBound) {
  // A list literal nested about as deep as the print-and-plan walk takes
  // (the field's own nesting counts too), holding a number, a number JSON
  // does not take or a variable at its bottom or beside it: wherever the
  // shortcut gives a text it is the long way's, and it gives one below
  // the bound and none past it.
  size_t served = 0, declined = 0;
  for (const int levels : {2, 93, 94, 95, 96, 97, 98}) {
    for (const std::string_view leaf : {"1", "007", "$x"}) {
      for (const bool beside : {false, true}) {
        for (const bool under_me : {false, true}) {
          std::string value = std::string(leaf);
          for (int i = 0; i < levels; ++i) value = (beside && i == levels - 1 ? "[2, " : "[") + value + "]";
          const std::string query =
              under_me ? "query Q($x: Float) { me { score(weights: " + value + ", at: {to: 1}) } }"
                       : "query Q($x: Int) { echo(v: {name: \"a\"}, n: " + value + ") }";
          SCOPED_TRACE(query.substr(0, 80));
          const Outcome o = Both(query, "");
          if (!o.parsed) continue;
          if (o.short_text) {
            ++served;
            EXPECT_TRUE(o.long_extracted) << o.long_text;
            EXPECT_EQ(*o.short_text, o.long_text);
          } else {
            ++declined;
          }
        }
      }
    }
  }
  EXPECT_GT(served, 12u);
  EXPECT_GT(declined, 12u);
}

TEST(StoredTextTest, ShortcutDeclinesWhatTheLongWayRefuses) {
  // Each makes a step of the long way fail or refuse; the shortcut must not
  // give a text for any.
  struct Case {
    std::string_view query;
    std::string_view variables;
  };
  const Case cases[] = {
      {"{ user(id: 1) { id } }", "[1]"},                                            // no object
      {"{ user(id: 1) { id } }", "\"s\""},
      {"query Q($f: Filter) { things(filter: $f) { __typename } }", R"({"f":[{"name":1}]})"},  // no list
      {"query Q($f: Filter) { things(filter: $f) { __typename } }", R"({"f":{"range":[1]}})"},
      // Numbers past a double's range: the variables' JSON reader refuses
      // them, literal or moved default, in one operation or several.
      {"{ search(text: \"t\", ratio: 1e309) { id } }", ""},
      {"{ search(text: \"t\", ratio: -1.5E+400) { id } }", ""},
      {"{ me { score(weights: [[1.5, 2e400]], at: {to: 1}) } }", ""},
      {"query Q($r: Float = 1e309) { search(text: \"t\", ratio: $r) { id } }", ""},
      {"query A { search(text: \"t\", ratio: 1e309) { id } } query B { me { id } }", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = Both(c.query, c.variables);
    ASSERT_TRUE(o.parsed) << c.query;
    EXPECT_FALSE(o.long_extracted) << c.query << ": " << o.long_text;
    EXPECT_FALSE(o.short_text) << c.query;
  }
  // Generated names past their budget (a function of the print's length):
  // 10,000 literals take names of up to 385 letters.
  std::string many = "{ ";
  for (int i = 0; i < 10000; ++i) many += "u" + std::to_string(i) + ": user(id: 1) { id } ";
  many += "}";
  const Outcome o = Both(many, "");
  ASSERT_TRUE(o.parsed);
  EXPECT_FALSE(o.long_extracted);
  EXPECT_FALSE(o.short_text);
  // An integer of 400 digits is no int64 and no double either.
  const Outcome wide = Both("{ user(id: 1" + std::string(400, '0') + ") { id } }", "");
  ASSERT_TRUE(wide.parsed);
  EXPECT_FALSE(wide.long_extracted);
  EXPECT_FALSE(wide.short_text);
}

// Rewrites of a document (the access filter, inlining) can leave what a
// parse never makes: a flag that disagrees with its list, a selection
// listed twice. The walk that makes the plan prints such documents as the
// printer does, and the stored text of the plan agrees with the long way.
TEST(StoredTextTest, PlannedPrintOfRewrittenDocuments) {
  using pkg::ast::Document;
  // The first field named `name`.
  const auto field = [](const Document& d, std::string_view name) {
    for (size_t i = 0; i < d.Fields.size(); ++i) {
      if (d.Input.ByteSlice(d.Fields[i].Name) == name) return static_cast<int32_t>(i);
    }
    return int32_t{-1};
  };
  // The set of the field `name`, listing its selections in the order of
  // `order` (indexes into its list as parsed).
  const auto relist = [&](Document& d, std::string_view name, std::vector<size_t> order) {
    const int32_t f = field(d, name);
    ASSERT_GE(f, 0);
    const int32_t set = d.Fields[f].SelectionSet;
    const std::span<const int32_t> list = d.Refs.View(d.SelectionSets[set].SelectionRefs);
    std::vector<int32_t> refs;
    for (size_t i : order) refs.push_back(list[i]);
    d.SelectionSets[set].SelectionRefs = d.Refs.NewList(refs);
  };
  struct Case {
    std::string_view query;
    std::function<void(Document&)> rewrite;
    std::string_view printed;
  };
  const Case cases[] = {
      {"{ user(id: 1) { id } }", [&](Document& d) { d.Fields[field(d, "user")].HasArguments = false; },
       "{ user (id: 1) { id } }"},
      {"{ me { name(upper: true) @tag id } }", [&](Document& d) { d.Fields[field(d, "name")].HasArguments = false; },
       "{ me { name (upper: true)@tag id } }"},
      {"{ node(id: 2) { ... on User { name } id } }", [&](Document& d) { relist(d, "node", {0, 1, 0}); },
       "{ node(id: 2) { ... on User { name } id ... on User { name }  } }"},
      {"{ node(id: 2) { ... on User { name(upper: true) } } }", [&](Document& d) { relist(d, "node", {0, 0}); },
       "{ node(id: 2) { ... on User { name(upper: true) } ... on User { name(upper: true) }  } }"},
  };
  static QueryParser parser;
  for (const Case& c : cases) {
    gqltypes::Request request;
    request.Query = std::string(c.query);
    auto parsed = parser.Parse(Definition(), request);
    ASSERT_TRUE(parsed && parsed->Operation) << c.query;
    Document& d = *parsed->Operation;
    c.rewrite(d);
    auto [printed, err] = pkg::astprinter::PrintString(&d, nullptr, {pkg::astprinter::WithSpace});
    ASSERT_FALSE(err) << c.query;
    EXPECT_EQ(printed, c.printed);
    auto planned = query_sanitizer::PrintWithPlan(d, Definition());
    ASSERT_TRUE(planned) << c.query;
    EXPECT_EQ(planned->printed, printed) << c.query;
    auto text = query_sanitizer::ExtractedTextOfPlan(planned->plan, d, planned->printed, std::nullopt, Definition());
    auto extracted = ParseAndExtractVariables(printed, std::nullopt, Definition(), query_sanitizer::Variables::kChecked);
    ASSERT_TRUE(text) << c.query;
    EXPECT_TRUE(extracted.Extracted) << c.query;
    EXPECT_EQ(*text, extracted.Text) << c.query;
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StoredTextTest, ShortcutAgreesOnTheCorpora) {
  const fs::path root = QUORB_SOURCE_DIR;
  const std::string_view variable_sets[] = {"", "{}", R"({"a":1,"id":"x","f":{"name":"n"}})", "null"};
  size_t documents = 0;
  for (const char* dir : {"src/pkg/astparser/testdata/corpus", "src/pkg/astprinter/testdata/roundtrip",
                          "fuzz/corpus/stored_query", "fuzz/corpus/normalization", "fuzz/corpus/parser"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      std::string text = ReadFile(entry.path());
      // Fuzz inputs start with a byte that chooses the mode; a NUL ends the
      // query.
      if (std::string_view(dir).starts_with("fuzz") && !text.empty()) text.erase(0, 1);
      if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
      ++documents;
      for (std::string_view variables : variable_sets) Agree(text, variables);
    }
  }
  EXPECT_GT(documents, 100u);
}

// ---------------------------------------------------------------------------
// Generated operations.

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // A document of one to three operations and, sometimes, a fragment.
  std::string Document() {
    const int operations = Pick(5) == 0 ? 2 + Pick(2) : 1;
    std::string out;
    declared_.clear();
    fragment_ = Pick(4) == 0;
    for (int i = 0; i < operations; ++i) {
      if (i > 0) out += ' ';
      out += Operation(operations == 1 && Pick(3) == 0 ? "" : "O" + std::to_string(i));
    }
    if (fragment_) out += " fragment F on User { id name(upper: true) friends(first: 2) { id } }";
    return out;
  }

  // Variables for the names the document declared, with values of any
  // shape, some names it did not declare, or no object at all.
  std::string Variables() {
    switch (Pick(12)) {
      case 0:
        return "";
      case 1:
        return "null";
      case 2:
        return "[1]";
      default:
        break;
    }
    std::string out = "{";
    bool first = true;
    auto member = [&](const std::string& name) {
      if (!first) out += ',';
      first = false;
      out += '"' + name + "\":" + JsonValueText(0);
    };
    for (const std::string& name : declared_) {
      if (Pick(2) == 0) member(name);
    }
    if (Pick(3) == 0) member(std::string(1, static_cast<char>('a' + Pick(4))));
    out += '}';
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Operation(const std::string& name) {
    static const char* const kinds[] = {"query", "query", "query", "mutation", "subscription"};
    const std::string kind = kinds[Pick(5)];
    std::string out = name.empty() && kind == "query" && Pick(2) == 0 ? "" : kind + (name.empty() ? "" : " " + name);
    vars_.clear();
    const int count = Pick(4);
    static const char* const types[] = {"Int", "String", "ID!", "[Int]", "Filter", "Filter!", "[Filter]", "Range",
                                        "Color", "Boolean", "[[Int!]]", "Float"};
    std::string defs;
    for (int i = 0; i < count; ++i) {
      const std::string var = Pick(4) == 0 ? std::string(1, static_cast<char>('a' + Pick(3))) : "v" + std::to_string(i);
      const std::string type = types[Pick(12)];
      if (!defs.empty()) defs += ", ";
      defs += "$" + var + ": " + type;
      if (Pick(3) == 0) defs += " = " + Literal(0, false);
      if (Pick(8) == 0) defs += " @tag(n: 1)";
      vars_.push_back(var);
      declared_.push_back(var);
    }
    if (!defs.empty()) {
      if (out.empty()) out = "query";
      out += "(" + defs + ")";
    }
    if (Pick(8) == 0) {
      if (out.empty()) out = "query";
      out += " @tag(label: \"op\")";
    }
    const std::string root = kind == "mutation" ? "Mutation" : kind == "subscription" ? "Subscription" : "Query";
    out += " " + Selections(root, 0);
    return out;
  }

  struct FieldSpec {
    std::string_view name;
    std::vector<std::string_view> args;  // argument names
    std::string_view type;               // "" for a leaf
  };

  const std::vector<FieldSpec>& Fields(const std::string& type) {
    static const std::map<std::string, std::vector<FieldSpec>> fields = {
        {"Query",
         {{"me", {}, "User"},
          {"user", {"id", "name"}, "User"},
          {"node", {"id"}, "Node"},
          {"things", {"filter", "limit", "ids"}, "Thing"},
          {"search", {"text", "color", "ratio"}, "User"},
          {"echo", {"v", "list", "n"}, ""},
          {"__typename", {}, ""}}},
        {"Mutation", {{"rename", {"id", "name", "filter"}, "User"}}},
        {"Subscription", {{"changed", {"id"}, "User"}}},
        {"User",
         {{"id", {}, ""},
          {"name", {"upper"}, ""},
          {"friends", {"first", "filter", "after"}, "User"},
          {"pet", {}, "Pet"},
          {"score", {"weights", "at"}, ""},
          {"__typename", {}, ""}}},
        {"Pet", {{"id", {}, ""}, {"name", {}, ""}, {"owner", {}, "User"}, {"weight", {"unit"}, ""}}},
        {"Node", {{"id", {}, ""}, {"__typename", {}, ""}}},
        {"Thing", {{"__typename", {}, ""}}},
    };
    return fields.at(type);
  }

  std::string Selections(const std::string& type, int depth) {
    std::string out = "{";
    const int count = 1 + Pick(3);
    for (int i = 0; i < count; ++i) {
      out += ' ';
      const int choice = Pick(10);
      if (choice == 0 && (type == "Thing" || type == "Node" || type == "User")) {
        const std::string on = Pick(2) == 0 ? "User" : "Pet";
        out += "... on " + on;
        if (Pick(4) == 0) out += " @include(if: true)";
        out += " " + Selections(on, depth + 1);
        continue;
      }
      if (choice == 1) {
        out += "... ";
        if (Pick(3) == 0) out += "@skip(if: false) ";
        out += Selections(type, depth + 1);
        continue;
      }
      if (choice == 2 && type == "User" && fragment_) {
        out += "...F";
        continue;
      }
      const auto& fields = Fields(type);
      const FieldSpec& f = fields[static_cast<size_t>(Pick(static_cast<int>(fields.size())))];
      if (Pick(6) == 0) out += "x" + std::to_string(Pick(3)) + ": ";
      out += f.name;
      std::string args;
      for (std::string_view arg : f.args) {
        if (Pick(3) == 0) continue;
        if (!args.empty()) args += ", ";
        args += std::string(arg) + ": " + ArgumentValue(0);
      }
      if (Pick(12) == 0) args += std::string(args.empty() ? "" : ", ") + "zzz: 1";
      if (!args.empty()) out += "(" + args + ")";
      if (Pick(10) == 0) out += " @tag(n: " + std::to_string(Pick(3)) + ", list: [1, " + Literal(1, false) + "])";
      if (!f.type.empty()) {
        if (depth >= 3) {
          out += " { __typename }";
        } else {
          out += " " + Selections(std::string(f.type), depth + 1);
        }
      }
    }
    return out + " }";
  }

  // An argument value: a variable, a literal, or a literal holding
  // variables.
  std::string ArgumentValue(int depth) {
    if (!vars_.empty() && Pick(4) == 0) return "$" + vars_[static_cast<size_t>(Pick(static_cast<int>(vars_.size())))];
    return Literal(depth, true);
  }

  std::string Literal(int depth, bool variables) {
    const int choice = Pick(depth > 2 ? 9 : 12);
    switch (choice) {
      case 0:
        return std::to_string(Pick(100));
      case 1:
        return "-" + std::to_string(Pick(100)) + ".5";
      case 2:
        return "\"s" + std::to_string(Pick(10)) + (Pick(4) == 0 ? "\\n\\u00e9\"" : "\"");
      case 3:
        return Pick(2) == 0 ? "true" : "false";
      case 4:
        return "null";
      case 5:
        return Pick(2) == 0 ? "RED" : "GREEN";
      case 6:
        return Pick(2) == 0 ? "007" : "1.";
      case 7:
        return "\"\"\"block " + std::to_string(Pick(10)) + "\"\"\"";
      case 8:
        return "\"x\"";
      case 9:
      case 10: {
        std::string out = "[";
        const int n = Pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ", ";
          out += variables ? ArgumentValue(depth + 1) : Literal(depth + 1, false);
        }
        return out + "]";
      }
      default: {
        static const char* const names[] = {"name", "tags", "colors", "range", "nested", "ids", "from", "to", "zz"};
        std::string out = "{";
        const int n = Pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ", ";
          out += std::string(names[Pick(9)]) + ": " + (variables ? ArgumentValue(depth + 1) : Literal(depth + 1, false));
        }
        return out + "}";
      }
    }
  }

  std::string JsonValueText(int depth) {
    switch (Pick(depth > 2 ? 6 : 9)) {
      case 0:
        return std::to_string(Pick(100));
      case 1:
        return "\"v\"";
      case 2:
        return "null";
      case 3:
        return "true";
      case 4:
        return "1.5";
      case 5:
        return "\"RED\"";
      case 6:
      case 7: {
        std::string out = "[";
        const int n = Pick(3);
        for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + JsonValueText(depth + 1);
        return out + "]";
      }
      default: {
        static const char* const names[] = {"name", "tags", "range", "nested", "from", "to", "ids", "colors"};
        std::string out = "{";
        const int n = Pick(3);
        for (int i = 0; i < n; ++i) {
          out += std::string(i > 0 ? "," : "") + "\"" + names[Pick(8)] + "\":" + JsonValueText(depth + 1);
        }
        return out + "}";
      }
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> vars_;      // of the operation being written
  std::vector<std::string> declared_;  // of the document
  bool fragment_ = false;              // the document defines F
};

TEST(StoredTextTest, ShortcutAgreesOnGeneratedOperations) {
  Generator generate(20240611);
  size_t parsed = 0, extracted = 0, short_texts = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string query = generate.Document();
    const std::string variables = generate.Variables();
    const Outcome o = Both(query, variables);
    if (!o.parsed) continue;
    ++parsed;
    if (o.long_extracted) ++extracted;
    if (!o.short_text) continue;
    ++short_texts;
    ASSERT_TRUE(o.long_extracted) << query << "\nvariables: " << variables << "\nshortcut: " << *o.short_text
                                  << "\nlong way fell back to: " << o.long_text;
    ASSERT_EQ(*o.short_text, o.long_text) << query << "\nvariables: " << variables;
  }
  // The generator's documents must reach the shortcut: most parse, most of
  // those extract, and the shortcut serves nearly all of these.
  EXPECT_GT(parsed, 2000u);
  EXPECT_GT(extracted, parsed / 2);
  EXPECT_GT(short_texts, extracted * 9 / 10) << "parsed " << parsed << ", extracted " << extracted;
}

}  // namespace
}  // namespace stored_text
}  // namespace quorb::gql::query::query_parser
