// The request analysis against measures taken with the reference GraphQL
// implementation's TypeInfo visitor on the pipeline's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_writer.h"
#include "pkg/astprinter/printer.h"
#include "testutil/node_peer.h"

namespace quorb::gql::query::query_analyzer {
namespace {

// Parses each corpus query against one schema, analyzes the result and keeps the measures as JSON
// text. The same parsed documents, printed back to text, go with the schema to a Node script that
// measures them separately. Its output lines are paired with ours by corpus index and compared as
// exact strings.
constexpr std::string_view kPeerSchema = R"(
directive @tag on FIELD_DEFINITION
interface Node { id: ID! }
interface Named { name: String }
type User implements Node & Named { id: ID! name: String @tag friends(first: Int): [User!]! pet: Pet }
type Dog implements Node & Named { id: ID! name: String barks: Boolean owner: User }
type Cat implements Node & Named { id: ID! name: String meows: Boolean }
union Pet = Dog | Cat
type Query { me: User user(id: ID!): User node(id: ID!): Node pets: [Pet] name: String }
type Mutation { rename(name: String!): User }
)";

// Each entry should hold exactly one operation: the test passes an empty operation name, which
// selects a named operation only when it is the sole one.
const std::vector<std::string> kCorpus = {
    "{ __typename }",
    "query Q($s: Boolean!) { a: me { id name @skip(if: $s) friends(first: 2) { b: id pet { __typename } } } name }",
    "{ node(id: 1) { id ... on User { friends { name } } ... on Dog { barks owner { id } } } }",
    "{ pets { ... on Dog { id owner { name } } ... on Cat { meows } } me { ...F } } fragment F on User { id pet { ... on Cat { name } } }",
    "mutation { rename(name: \"x\") { id n: name } }",
    "{ me { ...F ...G } } fragment F on User { friends { id } } fragment G on Named { name }",
};

// Key names and their alphabetical order are part of the compared text, so a change here must be
// matched in the script. For the mutation in the corpus, Height is 3, Depth 2 and AliasesCount 1.
std::string Measures(const RequestVisitorOutput& o) {
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject();
  w.Key("AliasesCount").Int(o.AliasesCount);
  w.Key("Depth").Int(o.Depth);
  w.Key("DirectiveCount").Int(o.DirectiveCount);
  w.Key("Height").Int(o.Height);
  w.Key("PathCounts").BeginObject();
  for (const auto& [k, v] : o.PathCounts) w.Key(k).Int(v);
  w.EndObject();
  w.Key("PathTypes").BeginObject();
  // Keys here follow aliases, while PathCounts keys follow field names: "n: name" under rename
  // gives "data.rename.n" here and "mutation.rename.name" there. The map is read directly, so no
  // deferred writes may be pending.
  for (const auto& [k, v] : o.PathTypeMap) w.Key(k).String(v.TypeName);
  w.EndObject();
  w.Key("RootLevelMutations").Int(o.RootLevelMutations);
  w.Key("RootLevelQueries").Int(o.RootLevelQueries);
  w.Key("TypeCounts").BeginObject();
  for (const auto& [k, v] : o.TypeCounts) w.Key(k).Int(v);
  w.EndObject();
  w.EndObject();
  return json;
}

TEST(AnalyzeRequestPeerTest, MeasuresMatchTypeInfoVisitor) {
  auto built = schema::schema_builder::BuildSchemaFromSDL(kPeerSchema);
  ASSERT_TRUE(built) << built.error().Text();
  query_parser::QueryParser parser;
  std::vector<std::string> ours;
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("schema").String(kPeerSchema).Key("cases").BeginArray();
  for (size_t i = 0; i < kCorpus.size(); ++i) {
    gqltypes::Request req;
    req.Query = kCorpus[i];
    auto result = parser.Parse(*(*built)->Def, req);
    ASSERT_TRUE(result) << result.error().Text();
    // The script gets the pipeline's output, not the corpus text, so both sides measure the same
    // selections; the analysis itself reports an error on a fragment spread.
    auto [text, err] = pkg::astprinter::PrintString(result->Operation.get(), nullptr);
    ASSERT_FALSE(err) << err.Text();
    pkg::operationreport::Report report;
    ours.push_back(Measures(AnalyzeRequest("", *result->Operation, *(*built)->Doc, nullptr, &report)));
    EXPECT_FALSE(report.HasErrors()) << report.Error();
    // The index serves as the case name, which the script's lines return to find the matching
    // entry.
    w.BeginObject().Key("name").String(std::to_string(i)).Key("query").String(text).EndObject();
  }
  w.EndArray().EndObject();
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/cases.json", json));
  const testutil::NodeRun run = testutil::RunNodeScript("analysis_peer.js", {dir + "/cases.json"});
  ASSERT_EQ(run.status, 0) << run.output;
  size_t seen = 0;
  for (const std::vector<std::string>& parts : testutil::TabSeparatedLines(run.output)) {
    ASSERT_EQ(parts.size(), 2u) << parts[0];
    const size_t i = std::stoul(parts[0]);
    // Guards the indexing of both ours and kCorpus below.
    ASSERT_LT(i, ours.size());
    ++seen;
    EXPECT_EQ(ours[i], parts[1]) << kCorpus[i];
  }
  // Without this count, a script that printed nothing would pass.
  EXPECT_EQ(seen, kCorpus.size());
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
