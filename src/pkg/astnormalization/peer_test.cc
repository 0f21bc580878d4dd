// Normalized operations and extracted variables against the reference
// GraphQL implementation: the rewritten operation must validate and
// execute (resolvers echo path and arguments) to the same JSON as the
// original; operations whose fields conflict must stay invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/json_writer.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/peer_test_util.h"

namespace quorb::pkg::astnormalization {
namespace {

// This text is parsed here for the rewrite and also sent to the peer with each case, so both sides
// work from one schema. The defaults, such as limit 10 and z 1, matter because resolvers echo
// their arguments: a rewrite that changed an omitted value would change the result.
constexpr std::string_view kPeerSchema = R"(
schema { query: Query }
scalar String
scalar Int
scalar ID
scalar Boolean
type Query {
  a: A
  b: String
  c(k: Int, x: Int): A
  user(id: ID!, limit: Int = 10, ids: [ID!], filter: Filter): User
  node(id: ID): Node
  search(text: String): [SearchResult]
  f(x: [In], y: Int = 3): String
  list: [A]
}
interface Node { id: ID }
type User implements Node { id: ID name: String friends(first: Int = 2): [User] n: String }
type A { x: String y: String z: A w(k: Int): String }
union SearchResult = User | A
input In { y: Int z: Int = 1 }
input Filter { a: Int b: [Int] ids: [ID] inner: Inner tags: [[String]] }
input Inner { x: Int = 3 y: String }
)";

// variables is JSON text, or empty when there are none. invalid marks an operation that must be
// rejected both before and after the rewrite; it defaults to false, so ordinary cases can leave it
// out.
struct PeerCase {
  std::string query;
  std::string variables;
  bool invalid = false;
};

// Runs the cases through `rewrite` and the peer's execute check.
template <class Rewrite>
void Check(const std::vector<PeerCase>& cases, Rewrite&& rewrite) {
  // The cases are rewritten one by one but sent to the peer as a single JSON array, so the peer
  // runs once per table. A failed ASSERT in the loop returns before that run, and then no case of
  // the table is executed.
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kPeerSchema);
  ASSERT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginArray();
  for (size_t i = 0; i < cases.size(); ++i) {
    const PeerCase& c = cases[i];
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.query);
    ASSERT_FALSE(report.HasErrors()) << report.Error() << "\n" << c.query;
    // The variables must be in place before the rewrite, which may remove unused ones or add
    // extracted ones. The result is read back from the same member below.
    doc.Input.Variables = c.variables;
    operationreport::Report r;
    rewrite(doc, schema, r);
    ASSERT_FALSE(r.HasErrors()) << r.Error() << "\n" << c.query;
    auto [text, err] = astprinter::PrintString(&doc, nullptr);
    w.BeginObject()
        .Key("name").String(std::to_string(i))
        .Key("schema").String(kPeerSchema)
        .Key("query").String(c.query)
        .Key("variables").String(c.variables)
        .Key("rewritten").String(text)
        .Key("rewrittenVariables").String(doc.Input.Variables)
        .Key("invalid").Bool(c.invalid)
        .EndObject();
  }
  w.EndArray();
  const auto verdicts = testpeer::Verdicts(testpeer::RunPeer("execute", json));
  // The loop below sees only the verdicts that came back, so without this count a case the peer
  // did not answer would pass unnoticed.
  EXPECT_EQ(verdicts.size(), cases.size());
  for (const auto& [name, verdict] : verdicts) {
    EXPECT_EQ(verdict, "ok") << cases[static_cast<size_t>(std::stoi(name))].query;
  }
}

// The table is allocated once and deliberately kept for the life of the process, so it has no
// destructor to run at exit. Callers get a const reference and copy it before adding cases.
const std::vector<PeerCase>& NormalizerCases() {
  // The last cases give one response name two meanings, for example c with k: 1 and c with k: 2,
  // or c as an alias of both b and a. A merge that kept one of them would turn an invalid
  // operation into a valid one, and the peer's check would then fail.
  static const auto* const cases = new std::vector<PeerCase>{
      {"{ a { x } a { y } b }", ""},
      {"{ a { x ... on A { y } } b: b }", ""},
      {"query ($s: Boolean = true) { a @include(if: $s) { x } b @skip(if: true) c(k: 1) @include(if: false) { x } }", ""},
      {"{ user(id: 1) { ... on Node { id } name friends { name } friends { id } } }", ""},
      {"{ node(id: 1) { id ... on User { name } ... on Node { id } } }", ""},
      {"{ search(text: \"a\") { ... on User { name } ... on A { x } ... on User { id } } }", ""},
      {"{ list { x } list { y z { x } } list { z { y } } }", ""},
      {"{ c(k: 1) { x } c(k: 1) { w(k: 2) } }", ""},
      {"{ a { w(k: 1) w(k: 1) x x y: x } }", ""},
      {"{ a { z { x } } a { z { y } z: z { w(k: 1) } } }", ""},
      {"{ b: b b }", ""},
      {"query Q($v: Int) { a { w(k: $v) w(k: $v) } }", R"({"v":4})"},
      {"{ user(id: 1) { ...F } } fragment F on User { name friends { ...G } } fragment G on User { id }", ""},
      // Fields that conflict stay apart and invalid.
      {"{ c(k: 1) { x } c(k: 2) { y } }", "", true},
      {"{ a { w(k: 1) w(k: 2) } }", "", true},
      {"{ a { x } a @skip(if: false) { y } c: b c: a { x } }", "", true},
  };
  return *cases;
}

TEST(NormalizerPeerTest, NormalizedOperationsExecuteLikeTheOriginals) {
  OperationNormalizer normalizer;
  Check(NormalizerCases(), [&](ast::Document& doc, ast::Document& schema, operationreport::Report& r) {
    normalizer.NormalizeOperation(&doc, &schema, &r);
  });
}

TEST(NormalizerPeerTest, InlinedAndNormalizedOperationsExecuteLikeTheOriginals) {
  OperationNormalizer normalizer{WithInlineFragmentSpreads(), WithRemoveFragmentDefinitions(),
                                 WithRemoveUnusedVariables()};
  // A copy, because the shared table must not gain the fragment cases, which are meant for this
  // pipeline alone.
  std::vector<PeerCase> cases = NormalizerCases();
  cases.push_back({"{ user(id: 1) { ...F friends { ...F } } } fragment F on User { ...G } fragment G on User { name }", ""});
  cases.push_back({"{ node(id: 2) { ...U } } fragment U on User { name ...N } fragment N on Node { id }", ""});
  // With $v false the fragment must yield nothing, so its directive has to survive inlining, and
  // $v with it.
  cases.push_back({"query($v: Boolean!) { ...F @include(if: $v) b } fragment F on Query { a { x } }", R"({"v":false})"});
  // $k is used only inside F. Once F is inlined and its definition removed, the use stands in the
  // operation, and unused-variable removal must still find it there.
  cases.push_back({"query($v: Boolean!, $k: Int) { user(id: 1) { ...F @skip(if: $v) } } fragment F on User { friends(first: $k) { name } }",
                   R"({"v":false,"k":1})"});
  Check(cases, [&](ast::Document& doc, ast::Document& schema, operationreport::Report& r) {
    normalizer.NormalizeOperation(&doc, &schema, &r);
  });
}

TEST(NormalizerPeerTest, ExtractedOperationsExecuteLikeTheOriginals) {
  // The cases mix literals with variables, as in [1, $x], and cover declared defaults that are
  // used or overridden. Some variables hold a single value where a list is expected, such as
  // "ids":7, which must still execute the same. The first block string loses its common indent of
  // six spaces and its blank outer lines, giving "a", a line break, and "  b  " with the trailing
  // spaces kept. In the second, the escaped triple quote becomes three quotes, while the backslash
  // and n stay two characters.
  Check(
      {
          {"{ user(id: 1) { n } }", ""},
          {"query($x: ID!) { user(id: $x, ids: [1, $x]) { n } }", R"({"x":"5"})"},
          {"query($x: ID!, $v: [Int]) { user(id: $x, filter: {a: 1, b: $v}) { n } }", R"({"x":"1","v":[2]})"},
          {"query($l: Int = 5) { user(id: \"1\", limit: $l) { n } }", "{}"},
          {"query($l: Int = 5) { user(id: \"1\", limit: $l) { n } }", R"({"l":7})"},
          {"{ f(x: [{y: 1}, {y: 2, z: 5}]) }", ""},
          {"query($f: Filter) { user(id: 2, filter: $f) { n } }", R"({"f":{"ids":7,"inner":{},"tags":"t"}})"},
          {"query($i: ID = 1) { user(id: $i, ids: [$i]) { n } }", ""},
          {"{ search(text: \"q\") { ... on User { friends(first: 5) { name } } } a { w(k: 1) z { w(k: -2) } } }", ""},
          // A block string moves into the variables as its value.
          {"{ search(text: \"\"\"\n      a\n        b  \n    \"\"\") { ... on A { x } } }", ""},
          {"{ search(text: \"\"\"  x \\\"\"\" y\\n \"\"\") { ... on A { x } } }", ""},
          {"query($fs: [In]) { f(x: $fs) }", R"({"fs":{"y":1}})"},
          {"{ user(id: \"x\", filter: {inner: {y: \"\\\"q\\\" \\\\ \\u00e9\"}, tags: [[\"a\"], [\"b\", \"c\"]]}) { n } }", ""},
      },
      [](ast::Document& doc, ast::Document& schema, operationreport::Report& r) { ExtractVariables(&doc, &schema, &r); });
}

}  // namespace
}  // namespace quorb::pkg::astnormalization
