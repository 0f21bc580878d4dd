// Reduced introspection data judged by the reference GraphQL
// implementation: the source is its introspectionFromSchema, and every
// answer builds a client schema whose types, fields and arguments exist in
// the source with the same types.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/introspect_access/introspect_access.h"
#include "testutil/node_peer.h"

namespace quorb::gql::access::introspect_access {
namespace {

// Writes a small schema to a temporary directory and has a Node script turn it into introspection
// JSON, which is parsed once. Each access rule is then parsed and applied to that same data, and
// the reduced results are collected one per line. A second script run reads the schema and those
// lines and prints one verdict per line, which the test matches to its rule by position.
constexpr std::string_view kPeerSchema = R"(
type Query { user(id: ID, filter: UserFilter): User users(filter: UserFilter, first: Int): [User] node(id: ID!): Node
             search(term: String): [Result] ping: String }
type Mutation { createUser(input: NewUser!): User }
interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String friends(first: Int): [User] posts: [Post] role: Role }
type Post implements Node { id: ID! title: String author: User }
union Result = User | Post
enum Role { ADMIN USER }
input UserFilter { name: String age: Int nested: Nested }
input Nested { a: Int b: Int }
input NewUser { name: String! email: String admin: Boolean }
)";

// The order ties each rule to its answer and verdict. The last rule names an operation the schema
// has no root type for, and filtering must still succeed.
const char* const kRules[] = {
    "query { user { name } }",
    "query { * }",
    "query { *(depth: 0) }",
    "query { *(depth: 1) } mutation { * }",
    "query { users(filter: UserFilter) { id posts { title } } } input UserFilter { name nested { a } }",
    "query { search { title } node(id: ID) { id } }",
    "query { user: U } type U { name friends: U posts { author: U } }",
    "mutation { createUser(input: NewUser) { id } } input NewUser { name email }",
    "subscription { * }",
};

TEST(IntrospectionPeerTest, AnswersBuildClientSchemas) {
  ASSERT_TRUE(testutil::NodePeersInstalled()) << "the npm peer is missing: run `make test`";
  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/schema.graphql", std::string(kPeerSchema)));
  testutil::NodeRun source = testutil::RunNodeScript("access_peer.js", {"introspection", dir + "/schema.graphql"});
  ASSERT_EQ(source.status, 0) << source.output;
  auto data = pkg::introspection::UnmarshalData(source.output);
  ASSERT_TRUE(data) << data.error().Text();

  std::string answers;
  for (const char* text : kRules) {
    std::vector<access_ast::Source> src = {access_ast::Source{"role", text}};
    // The callback accepts whatever string it is given, so it can never be the reason a rule fails
    // to parse.
    auto rules = access_parser::Parse(src, [](std::string_view) { return true; });
    ASSERT_TRUE(rules) << text;
    auto reduced = FilterSchemaAccessDoc(&*data, rules->get());
    ASSERT_TRUE(reduced) << text << ": " << reduced.error().Text();
    // The line break separates answers, so a marshalled answer must not contain one itself.
    answers += pkg::introspection::MarshalData(**reduced) + "\n";
  }
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/answers.jsonl", answers));
  testutil::NodeRun run = testutil::RunNodeScript("access_peer.js", {"client", dir + "/schema.graphql", dir + "/answers.jsonl"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream verdicts(run.output);
  size_t i = 0;
  for (std::string v; std::getline(verdicts, v); ++i) {
    // Stops surplus output before it can index past the rules.
    ASSERT_LT(i, std::size(kRules));
    EXPECT_EQ(v, "ok") << kRules[i];
  }
  // Catches missing verdicts, which the loop alone would let pass: empty output leaves i at 0
  // against nine rules.
  EXPECT_EQ(i, std::size(kRules));
}

}  // namespace
}  // namespace quorb::gql::access::introspect_access
