#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"

#include <gtest/gtest.h>

#include <string>

#include "gql/query/query_analyzer/output_text.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "pkg/astparser/parser.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_analyzer {
namespace {

constexpr std::string_view kSchema = R"(
directive @pii on FIELD_DEFINITION
directive @cost on FIELD_DEFINITION
interface Node { id: ID! }
type User implements Node { id: ID! name: String @pii email: String @pii @cost friends(first: Int): [User!]! pet: Pet }
type Dog implements Node { id: ID! barks: Boolean }
union Pet = Dog
type Query { me: User @cost node(id: ID!): Node users: [User] }
type Mutation { rename(name: String!): User }
)";

const schema::schema_builder::Schema& Fixture(std::string_view sdl = kSchema) { return query_parser::fixture::BuiltSchema(sdl); }

query_parser::DocumentHandle Pipeline(std::string_view query, std::string_view sdl = kSchema) {
  return query_parser::fixture::PipelineDocument(query, sdl);
}

struct Case {
  std::string_view name;
  std::string_view operation_name;
  std::string_view query;
  std::string_view want;
};

TEST(AnalyzeRequestTest, Measures) {
  config_service::Config settings;
  settings.Observe.emplace();
  settings.Observe->FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"", "me", "root"}, {"User", "email", "pii"}, {"User", "id", "ident"}, {"", "me", "cost"}});
  const std::vector<Case> cases = {
      {"typename only", "", "{ __typename }",
       "name= type=query root=Query depth=1 height=1 directives=0 aliases=0 rootQ=1 rootM=0 |types |paths query:1 "
       "query.__typename:1 |tags |map data=Query///query/set"},
      {"nesting, aliases and tags", "", "query Q { a: me { name friends { id email } } }",
       "name=Q type=query root=Query depth=3 height=5 directives=0 aliases=1 rootQ=1 rootM=0 |types User:2 |paths "
       "query:1 query.me:1 query.me.friends:1 query.me.friends.email:1 query.me.friends.id:1 query.me.name:1 |tags "
       "cost=query.me,query.me.friends.email ident=query.me.friends.id pii=query.me.name,query.me.friends.email "
       "root=query.me |map data=Query///query/set data.a=User/me/Query/query.me/set "
       "data.a.friends=User/friends/User/query.me.friends/set data.a.friends.email=String/email/User/query.me.friends.email/leaf "
       "data.a.friends.id=ID/id/User/query.me.friends.id/leaf data.a.name=String/name/User/query.me.name/leaf"},
      {"inline fragment on an interface field", "",
       "{ node(id: 1) { ... on User { name } ... on Dog { barks } id } }",
       "name= type=query root=Query depth=2 height=4 directives=0 aliases=0 rootQ=1 rootM=0 |types Dog:1 Node:1 "
       "User:1 |paths query:1 query.node:1 query.node.barks:1 query.node.id:1 query.node.name:1 |tags |map "
       "data=Query///query/set data.node=Node/node/Query/query.node/set data.node.barks=Boolean/barks/Dog/query.node.barks/leaf "
       "data.node.id=ID/id/Node/query.node.id/leaf data.node.name=String/name/User/query.node.name/leaf"},
      {"mutation root count and directives", "", "mutation($s: Boolean!) { rename(name: \"x\") { id @skip(if: $s) } }",
       "name= type=mutation root=Mutation depth=2 height=2 directives=1 aliases=0 rootQ=0 rootM=1 |types User:1 "
       "|paths mutation:1 mutation.rename:1 mutation.rename.id:1 |tags ident=mutation.rename.id |map data=Mutation///mutation/set "
       "data.rename=User/rename/Mutation/mutation.rename/set data.rename.id=ID/id/User/mutation.rename.id/leaf"},
      {"one operation is measured whatever the name", "Other", "{ users { id } }",
       "name= type=query root=Query depth=2 height=2 directives=0 aliases=0 rootQ=1 rootM=0 |types User:1 |paths "
       "query:1 query.users:1 query.users.id:1 |tags ident=query.users.id |map data=Query///query/set "
       "data.users=User/users/Query/query.users/set data.users.id=ID/id/User/query.users.id/leaf"},
      {"two named operations and no name", "", "query A { me { id } } query B { users { id } }",
       "name= type= root= depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths |tags |map"},
      {"the named one of two", "B", "query A { me { id } } query B { __typename }",
       "name=B type=query root=Query depth=1 height=1 directives=0 aliases=0 rootQ=1 rootM=0 |types |paths query:1 "
       "query.__typename:1 |tags |map data=Query///query/set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Pipeline(c.query);
    pkg::operationreport::Report report;
    const RequestVisitorOutput out = AnalyzeRequest(c.operation_name, *doc, *Fixture().Doc, &settings, &report);
    EXPECT_EQ(report.Error(), "");
    EXPECT_EQ(OutputText(out), c.want);
  }
}

TEST(AnalyzeRequestTest, RootTypeNamedInSchemaDefinition) {
  constexpr std::string_view sdl = "schema { query: RootQuery } type RootQuery { hello: String }";
  auto doc = Pipeline("{ hello }", sdl);
  const RequestVisitorOutput out = AnalyzeRequest("", *doc, *Fixture(sdl).Doc, nullptr, nullptr);
  EXPECT_EQ(out.OperationTypeName, "RootQuery");
  EXPECT_EQ(out.OperationType, "query");
  EXPECT_EQ(out.PathTypeMap.at("data.hello"), (typeInfo{"String", "hello", "RootQuery", "query.hello", true}));
}

TEST(AnalyzeRequestTest, Failures) {
  // A spread left in the document and a field the schema lacks.
  auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString("{ me { ...F bogus } } fragment F on User { id }");
  ASSERT_FALSE(parse_report.HasErrors());
  pkg::operationreport::Report report;
  const RequestVisitorOutput out = AnalyzeRequest("", doc, *Fixture().Doc, nullptr, &report);
  EXPECT_EQ(report.Error(), "internal: spread fragment is not supported\ninternal: definition for field User.bogus is not found");
  EXPECT_EQ(out.Height, 2);

  // No root type for the operation: raised once a field is measured.
  constexpr std::string_view sdl = "type Query { a: Int }";
  auto [mutation, r2] = pkg::astparser::ParseGraphqlDocumentString("mutation { a }");
  ASSERT_FALSE(r2.HasErrors());
  try {
    AnalyzeRequest("", mutation, *Fixture(sdl).Doc, nullptr, nullptr);
    ADD_FAILURE() << "no raise";
  } catch (const schema::schema_parser::FieldLookupError& e) {
    EXPECT_STREQ(e.what(), "unknown root operation: mutation");
  }
}

TEST(AnalyzeRequestTest, DeepInlinedDocumentOnHostStack) {
  std::string q = "{ me { ...F0 } }";
  const int levels = 200;
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { friends { ...F" + std::to_string(i + 1) + " } }";
  }
  q += " fragment F" + std::to_string(levels) + " on User { id }";
  auto doc = Pipeline(q);
  RequestVisitorOutput out;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] { out = AnalyzeRequest("", *doc, *Fixture().Doc, nullptr, nullptr); }));
  EXPECT_EQ(out.Depth, levels + 2);
  EXPECT_EQ(out.Height, levels + 2);
}

// An operation or fragment without a selection set (the parser refuses
// "{ }", rewrites can leave one without): its set number must not be read.
TEST(AnalyzeRequestTest, EmptySelectionSets) {
  auto empty = Pipeline("{ me { id } }");
  empty->OperationDefinitions[0].HasSelections = false;
  EXPECT_EQ(OutputText(AnalyzeRequest("", *empty, *Fixture().Doc, nullptr, nullptr)),
            "name= type=query root=Query depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths "
            "query:1 |tags |map data=Query///query/set");

  auto [doc, parse_report] = pkg::astparser::ParseGraphqlDocumentString(
      "query A { me { id ... on User { id } } } query B { me { id } }");
  ASSERT_FALSE(parse_report.HasErrors());
  doc.InlineFragments[0].HasSelections = false;
  doc.OperationDefinitions[1].HasSelections = false;
  pkg::operationreport::Report report;
  EXPECT_EQ(OutputText(AnalyzeRequest("B", doc, *Fixture().Doc, nullptr, &report)),
            "name=B type=query root=Query depth=0 height=0 directives=0 aliases=0 rootQ=0 rootM=0 |types |paths "
            "query:1 |tags |map data=Query///query/set");
  const RequestVisitorOutput a = AnalyzeRequest("A", doc, *Fixture().Doc, nullptr, &report);
  EXPECT_EQ(report.Error(), "");
  EXPECT_EQ(a.Height, 2);
  EXPECT_EQ(a.TypeCounts.at("User"), 2);  // the field's type and the fragment
}


// An output measured into again reads exactly as a new one, for the
// response analysis too; one that measured a huge request is not kept in
// the pool.
TEST(AnalyzeRequestTest, ReusedOutput) {
  config_service::Config settings;
  settings.Observe.emplace();
  settings.Observe->FieldTags = config_service::List<config_service::FieldTag>(
      std::vector<config_service::FieldTag>{{"User", "email", "pii"}, {"", "users", "list"}});
  auto big = Pipeline(
      "query Big { a: me { name email friends { id email pet { ... on Dog { barks } } } } users { id name } "
      "node(id: 1) { ... on User { email } } }");
  auto small = Pipeline("query Small { a: me { email } }");
  RequestVisitorOutput out;
  AnalyzeRequest("", *big, *Fixture().Doc, &settings, nullptr, out);
  const std::string big_dump = OutputText(out);
  AnalyzeRequest("", *small, *Fixture().Doc, &settings, nullptr, out);
  const RequestVisitorOutput fresh = AnalyzeRequest("", *small, *Fixture().Doc, &settings, nullptr);
  EXPECT_EQ(OutputText(out), OutputText(fresh));
  EXPECT_EQ(OutputText(out),
            "name=Small type=query root=Query depth=2 height=2 directives=0 aliases=1 rootQ=1 rootM=0 |types User:1 "
            "|paths query:1 query.me:1 query.me.email:1 |tags cost=query.me,query.me.email pii=query.me.email |map "
            "data=Query///query/set data.a=User/me/Query/query.me/set data.a.email=String/email/User/query.me.email/leaf");
  constexpr std::string_view body =
      R"({"data":{"a":{"email":"e","name":"n","friends":[{"id":"1"}]},"users":[{"id":"2"}]}})";
  EXPECT_EQ(AnalyzeResponse(out, body), AnalyzeResponse(fresh, body));
  AnalyzeRequest("", *big, *Fixture().Doc, &settings, nullptr, out);
  EXPECT_EQ(OutputText(out), big_dump);
  EXPECT_TRUE(out.Reusable());

  std::string huge = "{";
  for (int i = 0; i < 3000; ++i) huge += " f" + std::to_string(i) + ": me { id }";
  huge += " }";
  PooledOutput slot;
  pkg::operationreport::Report report;
  AnalyzeRequest("", *Pipeline(huge), *Fixture().Doc, nullptr, &report, slot.emplace());
  EXPECT_EQ(report.Error(), "");
  EXPECT_EQ(slot->PathTypeMap.size(), 6001u);
  EXPECT_FALSE(slot->Reusable());
  const PooledOutput copy = slot;  // deep
  slot.reset();
  EXPECT_FALSE(slot);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Height, 6000);
  // The huge output was dropped: the pool hands out outputs worth keeping.
  PooledOutput next;
  EXPECT_TRUE(next.emplace().Reusable());
  EXPECT_EQ(next->PathTypeMap.size(), 0u);
}

// A shared output stays as measured for every slot holding it: a holder
// that measures again, is emptied or is assigned gets an output of its own.
TEST(AnalyzeRequestTest, SharedOutput) {
  auto first = Pipeline("query First { a: me { email friends { id } } }");
  auto second = Pipeline("mutation Second { rename(name: \"x\") { id } }");
  const std::string first_dump = OutputText(AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr));
  const std::string second_dump = OutputText(AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr));

  PooledOutput slot;
  EXPECT_FALSE(slot.Share());
  AnalyzeRequest("", *first, *Fixture().Doc, nullptr, nullptr, slot.emplace());
  PooledOutput shared = slot.Share();
  const PooledOutput again = shared.Share();
  ASSERT_TRUE(shared);
  EXPECT_EQ(&*shared, &*slot);
  EXPECT_EQ(&*again, &*slot);

  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, slot.emplace());
  EXPECT_NE(&*slot, &*shared);
  EXPECT_EQ(OutputText(*slot), second_dump);
  EXPECT_EQ(OutputText(*shared), first_dump);

  PooledOutput copy = shared;  // deep
  EXPECT_NE(&*copy, &*shared);
  EXPECT_EQ(OutputText(*copy), first_dump);
  shared = slot;  // deep: `again` keeps the first output
  EXPECT_EQ(OutputText(*shared), second_dump);
  EXPECT_EQ(OutputText(*again), first_dump);
  shared = again.Share();
  shared = again;  // already the same output: nothing to copy
  EXPECT_EQ(&*shared, &*again);
  slot.reset();
  shared.reset();
  EXPECT_EQ(OutputText(*again), first_dump);
  // The last holder of an output measures into it again in place.
  copy = again;
  PooledOutput last = std::move(copy);
  const RequestVisitorOutput* storage = &*last;
  AnalyzeRequest("", *second, *Fixture().Doc, nullptr, nullptr, last.emplace());
  EXPECT_EQ(&*last, storage);
  EXPECT_EQ(OutputText(*last), second_dump);
  EXPECT_EQ(OutputText(*again), first_dump);
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
