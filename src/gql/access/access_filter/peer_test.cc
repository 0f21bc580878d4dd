// Filtered queries judged by the reference GraphQL implementation: every
// query that was valid against its schema stays valid after filtering,
// variables included (`validate` and `getVariableValues`). The one accepted
// exception: a rule that removes a required argument or input field.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "testutil/node_peer.h"

namespace quorb::gql::access::access_filter {
namespace {

using libs::base::JsonValue;

// The non-null inputs here are node(id), createUser(input), deleteUser(id) and NewUser.name. A
// rule that drops one of them leads to the accepted exception; dropping a nullable argument or
// input field must leave the query valid.
constexpr std::string_view kSchema = R"(
type Query {
  user(id: ID, filter: UserFilter): User
  users(filter: UserFilter, first: Int): [User]
  me: User
  node(id: ID!): Node
  search(term: String): [Result]
}
type Mutation { createUser(input: NewUser!): User deleteUser(id: ID!): Boolean }
interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String secret: String friends(first: Int): [User] posts: [Post] }
type Post implements Node { id: ID! title: String author: User }
union Result = User | Post
input UserFilter { name: String age: Int nested: Nested }
input Nested { a: Int b: Int }
input NewUser { name: String! email: String admin: Boolean }
)";

// Each text is parsed as a rule set of its own and applied to each entry of kQueries, so 7 rule
// sets and 11 queries give at most 77 cases. Adding an entry to either list multiplies the corpus.
const char* const kRules[] = {
    "query { user(id: ID) { name friends { name } } me { * } }",
    "query { users(filter: UserFilter) { id name posts { title } } search { title name } } input UserFilter { name nested { a } }",
    "query { *(depth: 1) } mutation { createUser(input: NewUser) { id } } input NewUser { name email }",
    "query { user: U me: U node(id: ID) { id } } type U { id name friends: U posts { author: U } }",
    "query { search { * } users(first: Int) { __typename } }",
    "mutation { deleteUser }",
    "query { *(depth: 0) me { email } }",
};

// Request bodies, with "variables" left out where the query needs none. The same kind of
// UserFilter object arrives as a variable, as a variable's default and as an inline literal,
// because the filter has to prune it in each of these forms.
const char* const kQueries[] = {
    R"({"query":"{ user(id: 1) { name email friends(first: 2) { name secret } } me { id secret } }"})",
    R"({"query":"query Q($f: UserFilter, $n: Int) { users(filter: $f, first: $n) { id name email posts { title author { name } } } }","variables":{"f":{"name":"a","age":3,"nested":{"a":1,"b":2}},"n":5}})",
    R"({"query":"query ($f: UserFilter = {name: \"x\", age: 2, nested: {b: 1}}) { users(filter: $f) { name } }"})",
    R"({"query":"{ users(filter: {name: \"a\", age: 1, nested: {a: 1, b: 2}}) { id posts { title } } }"})",
    R"({"query":"{ search(term: \"x\") { __typename ... on User { name secret } ... on Post { title author { email } } } }"})",
    R"({"query":"query ($id: ID!) { node(id: $id) { id ... on User { name friends { name } } } me { name } }","variables":{"id":"7"}})",
    R"({"query":"mutation M($in: NewUser!) { createUser(input: $in) { id name } }","variables":{"in":{"name":"n","email":"e","admin":true}}})",
    R"({"query":"mutation { createUser(input: {name: \"n\", admin: true}) { id } deleteUser(id: 3) }"})",
    R"({"query":"query A($x: Int) { users(first: $x) { name } } query B($y: ID) { user(id: $y) { name } }","variables":{"x":1,"y":"2"}})",
    R"({"query":"query ($s: Boolean!) { me { name @include(if: $s) email secret } }","variables":{"s":true}})",
    R"({"query":"{ a: me { name } b: me { email } me { posts { author { friends { posts { title } } } } } }"})",
};

struct Filtered {
  std::string line;      // {"query": ..., "variables": ...}
  bool removed_input;    // the filter removed an argument or input field
  // Rule text and unfiltered query, used only to explain a failed case.
  std::string context;
};

// Runs each rule set over each query and keeps the pairs that still print something. Filter works
// on `doc` and `vars` in place, which is why both are read again after the call.
std::vector<Filtered> FilterCorpus() {
  std::vector<Filtered> out;
  for (const char* rules_text : kRules) {
    std::vector<access_ast::Source> src = {access_ast::Source{"role", rules_text}};
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they do not
    // compile in a function that returns a vector. A rule set that fails to parse is recorded and
    // skipped, and the others still run.
    EXPECT_TRUE(rules) << rules_text;
    if (!rules) continue;
    for (const char* case_json : kQueries) {
      // Parsed afresh for each pair, so variables pruned under one rule set cannot leak into the
      // next.
      auto c = libs::base::ParseJson(case_json);
      EXPECT_TRUE(c) << case_json;
      const std::string query = c->Find("query")->AsString();
      // A query without variables gets an empty object, so Filter has an object to work on and the
      // output line has a "variables" key in each case.
      JsonValue vars = c->Find("variables") != nullptr ? *c->Find("variables") : JsonValue(JsonValue::Object{});
      auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
      EXPECT_FALSE(report.HasErrors()) << query;
      FilterResult r = Filter(rules->get(), doc, &vars);
      const std::string printed = pkg::astprinter::PrintString(&doc, nullptr).first;
      if (printed.empty()) continue;  // nothing left: the engine blocks it
      std::string line;
      libs::base::JsonWriter w(line);
      // JSON escapes the line breaks of the printed query, which keeps each case on one line of
      // the .jsonl file.
      w.BeginObject().Key("query").String(printed).Key("variables").Value(vars).EndObject();
      // Any message from Filter marks the case as one with a removed input.
      out.push_back({line, !r.Messages.empty(), std::string(rules_text) + "\n" + query});
    }
  }
  return out;
}

TEST(FilterPeerTest, FilteredQueriesStayValid) {
  ASSERT_TRUE(testutil::NodePeersInstalled()) << "the npm peer is missing: run `make test`";
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  // With an empty path the file names below would point at the filesystem root.
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/schema.graphql", std::string(kSchema)));

  // The corpus itself is valid before filtering.
  std::string originals;
  for (const char* c : kQueries) originals += std::string(c) + "\n";
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/originals.jsonl", originals));
  // The originals go through the same script and schema first, so a later verdict other than "ok"
  // can be put down to the filtering.
  testutil::NodeRun before = testutil::RunNodeScript("access_peer.js", {"validate", dir + "/schema.graphql", dir + "/originals.jsonl"});
  ASSERT_EQ(before.status, 0) << before.output;
  std::istringstream before_lines(before.output);
  for (std::string line; std::getline(before_lines, line);) ASSERT_EQ(line, "ok");

  const std::vector<Filtered> cases = FilterCorpus();
  // Cases with nothing left are dropped, so without this floor a filter that blocks nearly
  // everything would pass.
  ASSERT_GE(cases.size(), 20u);
  std::string lines;
  for (const Filtered& f : cases) lines += f.line + "\n";
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/filtered.jsonl", lines));
  testutil::NodeRun run = testutil::RunNodeScript("access_peer.js", {"validate", dir + "/schema.graphql", dir + "/filtered.jsonl"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream verdicts(run.output);
  // The nth verdict belongs to the nth case; this index is the only link between the two.
  size_t i = 0;
  size_t exceptions = 0;
  for (std::string v; std::getline(verdicts, v); ++i) {
    // Must stop the test, since a surplus verdict would index past the end of `cases`.
    ASSERT_LT(i, cases.size());
    if (v == "ok") continue;
    // A removed required argument or input field is the one accepted case.
    const bool required = v.find("is required, but it was not provided") != std::string::npos ||
                          v.find("was not provided") != std::string::npos;
    // Both halves are needed: the verdict has to speak of a missing value, and the filter has to
    // have reported a removal for this very case.
    EXPECT_TRUE(required && cases[i].removed_input) << v << "\n" << cases[i].line << "\n" << cases[i].context;
    ++exceptions;
  }
  // Catches too few verdicts; the assertion inside the loop catches too many.
  EXPECT_EQ(i, cases.size());
  // Keeps the exception rare. The division is integral, so 60 cases allow at most 14 exceptions.
  EXPECT_LT(exceptions, cases.size() / 4);
}

}  // namespace
}  // namespace quorb::gql::access::access_filter
