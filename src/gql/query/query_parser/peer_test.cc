// The pipeline's output against the reference GraphQL implementation: every
// query it accepts (undefined fields aside) comes out of the pipeline and
// validates under all rules; queries whose fragments it refuses (unknown,
// cyclic, impossible spreads) the pipeline refuses too.
//
// Deliberate differences: the pipeline inlines fragments structurally,
// without the overlapping-fields check, and unused fragments simply
// disappear instead of being refused (neither is checked here); a spread of
// a fragment on one union inside a field of another union is refused even
// when the unions share a member, since the inliner decides spreads by the
// type pairs it knows how to rewrite (`kRefusedOverlaps`).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_parser/test_schema.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_writer.h"
#include "pkg/astprinter/printer.h"
#include "testutil/node_peer.h"

namespace quorb::gql::query::query_parser {
namespace {

using fixture::kSchema;

const std::vector<std::string> kCorpus = {
    "{ me { id name } }",
    "{ a: me { id } b: me { name } }",
    "{ pets { __typename ... on Dog { barks } ... on Cat { meows } } }",
    "{ pets { __typename name } }",
    "{ me { bogus id } }",
    "{ me { b1 b2 } name }",
    "query($b: Int) { me { friends(first: $b) { x } } name }",
    "query($a: ID!, $b: Int) { user(id: $a) { id friends(first: $b) { nope } } }",
    "{ me { ...F } } fragment F on User { nickname id }",
    "{ me { ...F } name } fragment F on User { nickname }",
    "{ me { ...F id } } fragment F on User { name }",
    "{ me { ...N } } fragment N on Node { id }",
    "{ node(id: 1) { ...U id } } fragment U on User { name friends { ...U } }",
    "{ node(id: 1) { ...U } } fragment U on User { name }",
    "{ pets { ...D } } fragment D on Dog { barks }",
    "{ search { ...N } } fragment N on Named { name }",
    "{ node(id: 1) { ...P } } fragment P on Pet { ... on Cat { meows } }",
    "{ me { ...U } node(id: 1) { ...U } } fragment U on User { ...N name } fragment N on Node { id }",
    "query($s: Boolean!) { me { ...F @skip(if: $s) id } } fragment F on User { name }",
    "{ me { ...A } } fragment A on User { ...B id } fragment B on User { name pet { ...C } } fragment C on Pet { __typename }",
    "mutation M($n: String!) { rename(name: $n) { ...F } } fragment F on User { id }",
    "{ me { ...Missing } }",
    "{ me { ...A } } fragment A on User { ...B } fragment B on User { ...A }",
    "{ me { ...A } } fragment A on User { friends { ...A } }",
    "{ me { ...R } } fragment R on Robot { serial }",
    "{ pets { ...U } } fragment U on User { id }",
};

// Accepted by the reference implementation, refused by the pipeline.
const std::vector<std::string> kRefusedOverlaps = {
    "{ search { ...P } } fragment P on Pet { ... on Dog { id } }",
};

TEST(QueryParserPeerTest, UnionInsideUnionRefused) {
  auto built = schema::schema_builder::BuildSchemaFromSDL(kSchema);
  ASSERT_TRUE(built) << built.error().Text();
  QueryParser parser;
  for (const std::string& q : kRefusedOverlaps) {
    gqltypes::Request req;
    req.Query = q;
    auto result = parser.Parse(*(*built)->Def, req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "external: invalid usage of fragment 'P', locations: [], path: [query,search]");
  }
}

TEST(QueryParserPeerTest, OutputValidatesAndFragmentsAreRefusedAlike) {
  auto built = schema::schema_builder::BuildSchemaFromSDL(kSchema);
  ASSERT_TRUE(built) << built.error().Text();
  QueryParser parser;
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("schema").String(kSchema).Key("cases").BeginArray();
  std::vector<bool> refused;
  for (size_t i = 0; i < kCorpus.size(); ++i) {
    gqltypes::Request req;
    req.Query = kCorpus[i];
    auto result = parser.Parse(*(*built)->Def, req);
    refused.push_back(!result);
    w.BeginObject().Key("name").String(std::to_string(i)).Key("query").String(kCorpus[i]).Key("output");
    if (result) {
      auto [text, err] = pkg::astprinter::PrintString(result->Operation.get(), nullptr);
      ASSERT_FALSE(err) << err.Text();
      w.String(text);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/cases.json", json));
  const testutil::NodeRun run = testutil::RunNodeScript("query_peer.js", {dir + "/cases.json"});
  ASSERT_EQ(run.status, 0) << run.output;

  size_t seen = 0;
  for (const std::vector<std::string>& parts : testutil::TabSeparatedLines(run.output)) {
    ASSERT_EQ(parts.size(), 4u) << parts[0];
    const size_t i = std::stoul(parts[0]);
    ASSERT_LT(i, kCorpus.size());
    ++seen;
    SCOPED_TRACE(kCorpus[i]);
    if (parts[1] == "yes") {
      EXPECT_FALSE(refused[i]);
      EXPECT_EQ(parts[3], "ok");
    }
    if (parts[2] == "yes") {
      EXPECT_TRUE(refused[i]);
    }
    if (!refused[i]) {
      EXPECT_EQ(parts[3], "ok");
    }
  }
  EXPECT_EQ(seen, kCorpus.size());
}

// About 1.1 MB of operation and fragments that the reference
// implementation validates: 600 places each spread a fragment of fifty
// fields that spreads the head of a chain of fragments, each spreading the
// next two (the chain's last fragments reached along 64 paths). Written out
// in full it would hold 106,800 selections; inlined, each place keeps its
// fifty fields and the chain's thirteen once: 38,400 selections.
std::string LargeDocument() {
  std::string op = "{";
  std::string fragments;
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    op += " u" + n + ": user(id: " + n + ") { ...A" + n + " }";
    fragments += " fragment A" + n + " on User {";
    for (int f = 0; f < 50; ++f) fragments += " theNameOfThisUserSeenAsField" + std::to_string(f) + ": name";
    fragments += " ...D1 }";
  }
  op += " }";
  for (int k = 1; k <= 6; ++k) {
    const std::string at = std::to_string(k);
    const std::string next = std::to_string(k + 1);
    fragments += " fragment D" + at + " on User { d" + at + ": id ...D" + next + " ...E" + next + " }";
    if (k > 1) fragments += " fragment E" + at + " on User { e" + at + ": name ...D" + next + " ...E" + next + " }";
  }
  fragments += " fragment D7 on User { id } fragment E7 on User { name }";
  return op + fragments;
}

TEST(QueryParserPeerTest, LargeDocumentWithSharedFragmentsIsInlined) {
  auto built = schema::schema_builder::BuildSchemaFromSDL(kSchema);
  ASSERT_TRUE(built) << built.error().Text();
  const std::string query = LargeDocument();
  ASSERT_GT(query.size(), 1000u * 1000u);
  QueryParser parser;
  gqltypes::Request req;
  req.Query = query;
  auto result = parser.Parse(*(*built)->Def, req);
  ASSERT_TRUE(result) << result.error().Text();
  auto [text, err] = pkg::astprinter::PrintString(result->Operation.get(), nullptr);
  ASSERT_FALSE(err) << err.Text();

  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("schema").String(kSchema).Key("cases").BeginArray();
  w.BeginObject().Key("name").String("large").Key("query").String(query).Key("output").String(text).EndObject();
  w.EndArray().EndObject();
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/cases.json", json));
  const testutil::NodeRun run = testutil::RunNodeScript("query_peer.js", {dir + "/cases.json"});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto lines = testutil::TabSeparatedLines(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  EXPECT_EQ(lines[0], (std::vector<std::string>{"large", "yes", "no", "ok"}));
}

}  // namespace
}  // namespace quorb::gql::query::query_parser
