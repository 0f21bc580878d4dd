// The stored query texts against the reference GraphQL implementation:
// each text that `ParseAndExtractVariables` gives for a client's query
// parses and validates, its variables coerce to its variable definitions,
// and putting the generated variables' values back gives the client's
// operation again (see tests/conformance/stored_query_peer.js).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "testutil/node_peer.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

// The same text builds the schema here and goes into the script's input, so both implementations
// judge a query against the same types. A corpus query that needs another field, argument or
// directive needs it declared here first.
constexpr std::string_view kPeerSchema = R"(
directive @tag(label: String) on FIELD
scalar Date
enum Color { RED GREEN BLUE }
input Range { from: Int to: Int }
input Filter { name: String tags: [String!] colors: [Color!] range: Range nested: Filter when: Date }
interface Node { id: ID! }
type User implements Node { id: ID! name(upper: Boolean): String friends(first: Int, after: String, color: Color): [User!]! }
type Pet implements Node { id: ID! owner: User weight(unit: String = "kg"): Float }
union Thing = User | Pet
type Query {
  me: User
  user(id: ID!): User
  node(id: ID!): Node
  things(ids: [ID!]!): [Thing]
  search(text: String, filter: Filter, limit: Int = 10, ratio: Float, exact: Boolean): [User]
}
type Mutation { rename(id: ID!, name: String!): User }
)";

struct PeerCase {
  std::string query;
  std::string variables;  // JSON, empty for none
};

// A case is known by its position: the index is sent as its name, comes back in the script's
// output and is what `kSharedNameDifferences` holds. New cases go at the end, since one put in
// before index 11 would shift that entry onto another query.
const std::vector<PeerCase> kPeerCorpus = {
    {"{ user(id: 1) { name } }", ""},
    {"{ user(id: \"u-1\") { name(upper: true) } }", ""},
    {"query Q($t: String) { search(text: $t, ratio: 0.5, exact: false) { id } }", R"({"t": "x"})"},
    {"{ search(filter: {name: \"n\", tags: [\"a\", \"b\"], colors: [RED, BLUE], range: {from: 1, to: -2}}) { id } }",
     ""},
    {"{ search(filter: {nested: {nested: {name: \"deep\"}}, when: \"2024-01-01\"}, limit: 3) { id } }", ""},
    {"{ me { friends(first: 2, color: GREEN) { id friends(after: \"c\") { id } } } }", ""},
    {"{ a: user(id: 1) { id } b: user(id: 2) { id } }", ""},
    {"{ things(ids: [1, 2, 3]) { ... on User { name } ... on Pet { weight } } }", ""},
    {"{ node(id: 5) { ... on Pet { weight(unit: \"g\") owner { id } } } }", ""},
    {"{ me { name @tag(label: \"kept\") } }", ""},
    {"mutation { rename(id: 7, name: \"x\\ny \\u00e9\") { id } }", ""},
    {"query A { user(id: 1) { id } } query B { user(id: 2) { name } }", ""},
    {"query A { user(id: 1) { id } } query B { user(id: 1) { name } }", ""},
    {"query($c: Color = RED) { me { friends(color: $c, first: 1) { id } } }", ""},
    {"{ search(text: null) { id } }", ""},
    {"{ me { id } }", ""},
};

// Generated names start again at "a" in every operation of a document while
// all operations share one variables object, so when two operations extract
// different literals under one name, the last value is the one stored.
const std::set<size_t> kSharedNameDifferences = {11};

// All cases go to the script in one JSON file and one run. Its answer is a line per case, the
// index and a verdict split by a tab, which is matched back to the corpus by that index.
TEST(StoredQueryPeerTest, ExtractedTextsRestoreToTheClientOperation) {
  auto built = schema::schema_builder::BuildSchemaFromSDL(kPeerSchema);
  ASSERT_TRUE(built) << built.error().Text();
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("schema").String(kPeerSchema).Key("cases").BeginArray();
  for (size_t i = 0; i < kPeerCorpus.size(); ++i) {
    // Stays without a value for a case with no variables, as the empty text is not JSON to parse.
    std::optional<libs::base::JsonValue> vars;
    if (!kPeerCorpus[i].variables.empty()) {
      auto parsed = libs::base::ParseJson(kPeerCorpus[i].variables);
      ASSERT_TRUE(parsed) << parsed.error().Text();
      vars = std::move(*parsed);
    }
    auto got = ParseAndExtractVariables(kPeerCorpus[i].query, vars, *(*built)->Def);
    // A result without variables is written as a literal null, so that the raw insert below still
    // leaves well-formed JSON.
    auto written = got.Variables ? libs::base::MarshalJson(*got.Variables) : Expected<std::string>("null");
    ASSERT_TRUE(written);
    w.BeginObject()
        .Key("name")
        .String(std::to_string(i))
        .Key("query")
        .String(kPeerCorpus[i].query)
        .Key("text")
        .String(got.Text)
        .Key("variables")
        .Raw(*written)
        .EndObject();
  }
  w.EndArray().EndObject();
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/cases.json", json));
  const testutil::NodeRun run = testutil::RunNodeScript("stored_query_peer.js", {dir + "/cases.json"});
  // A failed run ends the test here, with the script's output as the message, before that output
  // is read as verdicts.
  ASSERT_EQ(run.status, 0) << run.output;
  size_t seen = 0;
  for (const std::vector<std::string>& parts : testutil::TabSeparatedLines(run.output)) {
    ASSERT_EQ(parts.size(), 2u) << parts[0];
    const size_t i = std::stoul(parts[0]);
    // The index comes from the script's text, so it is checked before it is used on the corpus.
    ASSERT_LT(i, kPeerCorpus.size());
    ++seen;
    if (kSharedNameDifferences.count(i) != 0) {
      // The difference is pinned to its exact text, so the test also fails once case 11 restores
      // correctly. Its literals 1 and 2 share one generated name and 2 is stored last, so
      // operation A comes back with id 2. Case 12 has 1 in both operations and must be ok.
      EXPECT_EQ(parts[1],
                "error: restored query A { user(id: 2) { id } } query B { user(id: 2) { name } } wanted query A { "
                "user(id: 1) { id } } query B { user(id: 2) { name } }");
      continue;
    }
    EXPECT_EQ(parts[1], "ok") << kPeerCorpus[i].query;
  }
  // Without this count, a run that exits with 0 but prints no verdicts would pass.
  EXPECT_EQ(seen, kPeerCorpus.size());
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
