#include "gql/query/query_sanitizer/stored_query.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

namespace ast = pkg::ast;

constexpr std::string_view kSchema = R"(
directive @tag(label: String) on FIELD
input Filter { name: String tags: [String!] nested: Filter }
enum Color { RED GREEN }
type User { id: ID! name: String friends(first: Int, after: String, color: Color): [User!]! }
type Query {
  me: User
  user(id: ID!): User
  search(text: String, filter: Filter, limit: Int = 10, ratio: Float): [User]
}
type Mutation { rename(id: ID!, name: String!): User }
)";

const schema::schema_builder::Schema& Fixture() { return query_parser::fixture::BuiltSchema(kSchema); }

std::string Json(const std::optional<libs::base::JsonValue>& v) {
  if (!v) return "none";
  auto text = libs::base::MarshalJson(*v);
  return text ? *text : "unwritable";
}

std::optional<libs::base::JsonValue> Vars(std::string_view json) {
  if (json.empty()) return std::nullopt;
  auto v = libs::base::ParseJson(json);
  if (!v) throw std::runtime_error(v.error().Text());
  return *v;
}

TEST(PruneArgumentValuesTest, Shapes) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"variables and arguments", "query Q($id: ID!) { user(id: $id) { name } }", "query Q($id) { user(id) { name } }"},
      {"list and object values up to the end of the argument",
       "{ search(filter: {name: \"x\", tags: [\"a\", \"b\"]}, limit: 3, text: \"t\") { id } }",
       "{ search(filter, limit, text) { id } }"},
      {"nested lists and objects", "{ f(a: [[1, 2], {b: [3]}], c: {d: {e: 1}}) }", "{ f(a, c) }"},
      {"directive keeps its name and argument name", "{ me { name @tag(label: \"x\") } }",
       "{ me { name @tag(label) } }"},
      {"default values of variables", "query($n: Int = 5, $s: [String!] = [\"a\"]) { a }", "query($n, $s) { a }"},
      {"runs of white space, leading white space", "  \t\n{   me\t\t{\n\n  id }  }", "{ me { id } }"},
      {"a comment up to its line feed, which is white space", "{ me # the caller\n { id } }", "{ me { id } }"},
      {"a comment right after a token", "{ me#x\n{ id } }", "{ me { id } }"},
      {"aliases keep their colon", "{ boss: user(id: 1) { n: name } }", "{ boss: user(id) { n: name } }"},
      {"strings and block strings go", "{ f(a: \"x)\", b: \"\"\"y}\"\"\") }", "{ f(a, b) }"},
      {"escapes inside strings", R"({ f(a: "q\"}") })", "{ f(a) }"},
      {"a backslash drops the next character anywhere", "{ me\\x { id } }", "{ me { id } }"},
      {"a double quote inside a comment opens a string", "{ me # it's \"quoted\n{ id } \"\n name }",
       "{ me name }"},
      {"white space other than a line feed does not end a comment", "{ me # a \"b\" c }\n}", "{ me }"},
      {"two operations on two lines", "query A { a }\nquery B { b }", "query A { a }\nquery B { b }"},
      {"two operations, final line feed",
       "query A { a }\nquery B { b }\n", "query A { a } query\nB { b } "},
      {"two operations on one line", "{ a } { b }", "{ a }\n{ b }"},
      {"only the first white space after a close is the line feed", "{ a }\n\n\tquery B { b }",
       "{ a }\nquery B { b }"},
      {"unicode white space", "{\u00a0me\u3000{ id\u2028} }", "{ me { id } }"},
      {"unicode names pass", "{ caf\u00e9 }", "{ caf\u00e9 }"},
      {"an invalid byte becomes U+FFFD", "{ a\xff }", "{ a\xef\xbf\xbd }"},
      {"a truncated sequence becomes U+FFFD", "{ a\xe2\x82 }", "{ a\xef\xbf\xbd\xef\xbf\xbd }"},
      {"commas between arguments outside brackets end values", "{ f(a: 1, b: [1, 2], c: 3) }", "{ f(a, b, c) }"},
      {"the empty text", "", ""},
      {"only white space", " \n ", ""},
  };
  for (const Case& c : cases) {
    auto [out, ok] = PruneArgumentValues(c.in);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(PruneArgumentValuesTest, UnbalancedBrackets) {
  for (std::string_view in : {"{ a } }", "{ f(a: 1)) }", "{ a { b }", "{ f(a: 1 }", ")", "(", "{ a ) }",
                              "{ f(a: \"unterminated) }"}) {
    auto [out, ok] = PruneArgumentValues(in);
    EXPECT_FALSE(ok) << in;
    EXPECT_EQ(out, "") << in;
  }
}

TEST(PruneArgumentValuesTest, LargeTextIsLinear) {
  std::string q = "query Big($v: [String!] = [\"x\"]) {";
  std::string want = "query Big($v) {";
  for (int i = 0; q.size() < 200 * 1024; ++i) {
    q += " f" + std::to_string(i) + "(a: [1, {b: \"c\"}], d: $v) { id name }";
    want += " f" + std::to_string(i) + "(a, d) { id name }";
  }
  q += " }";
  want += " }";
  auto [out, ok] = PruneArgumentValues(q);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, want);
}

struct ExtractCase {
  std::string_view name;
  std::string_view query;
  std::string_view variables;
  std::string_view text;
  std::string_view vars;
  bool extracted;  // the text is the extraction's, not the fallback
};

TEST(ParseAndExtractVariablesTest, Texts) {
  const ExtractCase cases[] = {
      {"literals become generated variables", "{ user(id: 1) { name } }", "",
       "query($a: ID!) { user(id: $a) { name } }", R"({"a":1})", true},
      {"given variables stay beside the extracted ones",
       "query Q($t: String) { search(text: $t, limit: 3) { id } }", R"({"t":"x"})",
       "query Q($t: String, $a: Int) { search(text: $t, limit: $a) { id } }", R"({"a":3,"t":"x"})", true},
      {"strings, lists, objects and argument defaults", R"({ search(text: "hi", filter: {name: "n", tags: ["a"]}) { id } })", "",
       "query($a: Int, $b: String, $c: Filter) { search(text: $b, filter: $c, limit: $a) { id } }",
       R"({"a":10,"b":"hi","c":{"name":"n","tags":["a"]}})", true},
      {"nested field arguments", "{ me { friends(first: 2, color: RED) { id } } }", "",
       "query($a: Int, $b: Color) { me { friends(first: $a, color: $b) { id } } }", R"({"a":2,"b":"RED"})", true},
      {"nothing to extract", "{ me { id } }", "", "{ me { id } }", "{}", true},
      {"text that does not parse comes back unchanged", "{ me { id ", R"({"x":1})", "{ me { id ", R"({"x":1})", false},
      {"fragment definitions only", "fragment F on User { id }", "", "fragment F on User { id }", "none", false},
      {"an empty operation", "", "", "", "none", false},
  };
  for (const ExtractCase& c : cases) {
    auto got = ParseAndExtractVariables(c.query, Vars(c.variables), *Fixture().Def);
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(Json(got.Variables), c.vars) << c.name;
    EXPECT_NE(got.Operation, nullptr) << c.name;
    // Only checking the variables gives the same text and no variables.
    auto checked = ParseAndExtractVariables(c.query, Vars(c.variables), *Fixture().Def, Variables::kChecked);
    EXPECT_EQ(checked.Text, c.text) << c.name;
    EXPECT_EQ(Json(checked.Variables), "none") << c.name;
    EXPECT_EQ(got.Extracted, c.extracted) << c.name;
  }
}

TEST(ExtractVariablesTest, RewritesTheGivenDocument) {
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("mutation { rename(id: 7, name: \"x\") { id } }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  auto got = ExtractVariables(&doc, std::nullopt, *Fixture().Def);
  EXPECT_EQ(got.Text, "mutation($a: ID!, $b: String!) { rename(id: $a, name: $b) { id } }");
  EXPECT_EQ(Json(got.Variables), R"({"a":7,"b":"x"})");
  auto [printed, err] = pkg::astprinter::PrintString(&doc, nullptr, {});
  EXPECT_EQ(printed, "mutation($a: ID!, $b: String!){rename(id: $a, name: $b){id}}");
}

TEST(ExtractVariablesTest, FailedExtractionKeepsGivenVariables) {
  // A field the schema does not define stops the extraction walk.
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("{ bogus(id: 1) }");
  ASSERT_FALSE(report.HasErrors());
  auto given = Vars(R"({"k":true})");
  auto got = ExtractVariables(&doc, given, *Fixture().Def);
  EXPECT_EQ(got.Text, "");
  EXPECT_EQ(Json(got.Variables), R"({"k":true})");

  auto parsed = ParseAndExtractVariables("{ bogus(id: 1) }", given, *Fixture().Def);
  EXPECT_EQ(parsed.Text, "{ bogus(id: 1) }");
  EXPECT_EQ(Json(parsed.Variables), R"({"k":true})");
  auto checked = ParseAndExtractVariables("{ bogus(id: 1) }", given, *Fixture().Def, Variables::kChecked);
  EXPECT_EQ(checked.Text, "{ bogus(id: 1) }");
  EXPECT_EQ(Json(checked.Variables), "none");
  EXPECT_FALSE(parsed.Extracted);
  EXPECT_FALSE(checked.Extracted);
}

TEST(ParseAndExtractVariablesTest, DeepTextOnHostStack) {
  // Selections and values about as deep as the parser takes them.
  const int depth = pkg::astparser::kMaxNestingDepth / 2 - 4;
  std::string fields = "{ me ";
  for (int i = 0; i < depth; ++i) fields += "{ friends(first: 1) ";
  fields += "{ id }";
  for (int i = 0; i < depth; ++i) fields += " }";
  fields += " }";
  std::string values = "{ search(filter: ";
  for (int i = 0; i < depth; ++i) values += "{nested: ";
  values += "{name: \"x\"}" + std::string(depth, '}') + ") { id } }";
  for (const std::string& q : {fields, values}) {
    ParsedAndExtracted got;
    ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] { got = ParseAndExtractVariables(q, std::nullopt, *Fixture().Def); }));
    EXPECT_NE(got.Text, q);
    EXPECT_EQ(got.Text.rfind("query($a: ", 0), 0u) << got.Text.substr(0, 40);
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(got.Text);
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    ASSERT_TRUE(got.Variables && got.Variables->IsObject());
  }
}

TEST(ParseAndExtractVariablesTest, ConcurrentCalls) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t * 1000 + i);
        auto got = ParseAndExtractVariables("{ user(id: " + id + ") { name } }", std::nullopt, *Fixture().Def);
        if (got.Text != "query($a: ID!) { user(id: $a) { name } }" || Json(got.Variables) != "{\"a\":" + id + "}") {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
