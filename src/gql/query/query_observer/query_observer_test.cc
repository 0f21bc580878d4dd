#include "gql/query/query_observer/query_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "pkg/astparser/parser.h"

namespace quorb::gql::query::query_observer {
namespace {

namespace ast = pkg::ast;

constexpr std::string_view kSchema = R"(
interface Node { id: ID! legacyId: String @deprecated(reason: "use id") }
type User implements Node {
  id: ID!
  legacyId: String @deprecated
  name: String @deprecated(reason: "use fullName")
  fullName: String
  friends: [User!]!
}
type Dog implements Node { id: ID! legacyId: String name: String @deprecated }
type Query { me: User node(id: ID!): Node oldMe: User @deprecated(reason: "use me") }
)";

const schema::schema_builder::Schema& Fixture() { return query_parser::fixture::BuiltSchema(kSchema); }

query_parser::DocumentHandle Pipeline(std::string_view query) {
  return query_parser::fixture::PipelineDocument(query, kSchema);
}

std::string Dump(const std::vector<Deprecated>& list) {
  std::string s;
  for (const Deprecated& d : list) s += (s.empty() ? "" : " ") + d.Type + "." + d.Field;
  return s;
}

TEST(DeprecatedFieldsCheckerTest, ListsEachPairOnceInFirstUseOrder) {
  struct Case {
    std::string_view query;
    std::string_view want;
  } cases[] = {
      {"{ me { id fullName } }", ""},
      {"{ me { __typename } }", ""},
      // Three uses under aliases and at different depths: one entry.
      {"{ me { a: name b: name friends { name } } }", "User.name"},
      // First-use order, root type included.
      {"{ me { legacyId name } oldMe { id } }", "User.legacyId User.name Query.oldMe"},
      {"{ oldMe { name } me { legacyId } }", "Query.oldMe User.name User.legacyId"},
      // The same field name on two types; an inline fragment lists under its
      // own type, the interface under the interface.
      {"{ node(id: 1) { legacyId ... on Dog { name } ... on User { name legacyId } } }",
       "Node.legacyId Dog.name User.name User.legacyId"},
      // Named fragments are inlined before the check.
      {"{ node(id: 1) { ...D } me { ...U } } fragment D on Dog { name } fragment U on User { name }",
       "Dog.name User.name"},
  };
  DeprecatedFieldsChecker checker;
  for (const Case& c : cases) {
    auto op = Pipeline(c.query);
    checker.Check(Fixture().Def.get(), op.get());
    EXPECT_EQ(Dump(checker.deprecated), c.want) << c.query;
    EXPECT_EQ(checker.HasDeprecated(), !c.want.empty()) << c.query;
  }
}

TEST(DeprecatedFieldsCheckerTest, AccessorsAndMissingDocuments) {
  DeprecatedFieldsChecker checker;
  auto op = Pipeline("{ me { name } }");
  checker.Check(Fixture().Def.get(), op.get());
  EXPECT_TRUE(checker.IncludesDeprecated("User", "name"));
  EXPECT_FALSE(checker.IncludesDeprecated("Dog", "name"));
  EXPECT_FALSE(checker.IncludesDeprecated("User", "legacyId"));
  EXPECT_EQ(checker.GetDeprecated(), (std::vector<Deprecated>{{"User", "name"}}));

  // A missing document leaves the list as it was.
  checker.Check(nullptr, op.get());
  EXPECT_EQ(Dump(checker.deprecated), "User.name");
  checker.Check(Fixture().Def.get(), nullptr);
  EXPECT_EQ(Dump(checker.deprecated), "User.name");

  // The next check starts from an empty list.
  auto none = Pipeline("{ me { id } }");
  checker.Check(Fixture().Def.get(), none.get());
  EXPECT_EQ(Dump(checker.deprecated), "");
}

// The lean selection walk and the walker give the same list, in the same
// order: on pipeline output (the lean walk's case) and on raw documents that
// send the check back to the walker (fragments, unknown fields, which stop
// the walker half-way, type-system definitions).
TEST(DeprecatedFieldsCheckerTest, SelectionWalkAgreesWithWalker) {
  const std::string_view pipeline[] = {
      "{ me { legacyId name friends { name legacyId } } oldMe { name } }",
      "query A { oldMe { id } } query B { me { name } node(id: 1) { legacyId ... on Dog { name } } }",
      "{ node(id: 1) { __typename ... { legacyId } ... on User { friends { ... on User { name } } } } }",
      "{ node(id: 1) { ...D } me { ...U } } fragment D on Dog { name } fragment U on User { name }",
  };
  const std::string_view raw[] = {
      "{ node(id: 1) { ...D } } fragment D on Dog { name }",
      "{ me { name } oldMe { nope name } me { legacyId } }",
      "{ oldMe { name } node(id: 1) { ... on Cat { name } } me { legacyId } }",
      "{ oldMe { name } } type Extra { name: String }",
      "subscription { oldMe { name } }",
      "mutation { __typename }",
  };
  DeprecatedFieldsChecker lean;
  DeprecatedFieldsChecker walked;
  for (std::string_view q : pipeline) {
    auto op = Pipeline(q);
    lean.Check(Fixture().Def.get(), op.get());
    walked.CheckWithWalker(Fixture().Def.get(), op.get());
    EXPECT_EQ(Dump(lean.deprecated), Dump(walked.deprecated)) << q;
  }
  for (std::string_view q : raw) {
    ast::Document doc;
    pkg::operationreport::Report report;
    ASSERT_FALSE(doc.Input.ResetInputString(std::string(q)));
    pkg::astparser::Parser().Parse(doc, report);
    ASSERT_FALSE(report.HasErrors()) << q;
    lean.Check(Fixture().Def.get(), &doc);
    walked.CheckWithWalker(Fixture().Def.get(), &doc);
    EXPECT_EQ(Dump(lean.deprecated), Dump(walked.deprecated)) << q;
  }
  // The walker stops at the unknown field: what came after it is not listed.
  ast::Document doc;
  pkg::operationreport::Report report;
  ASSERT_FALSE(doc.Input.ResetInputString("{ me { name } oldMe { nope } me { legacyId } }"));
  pkg::astparser::Parser().Parse(doc, report);
  lean.Check(Fixture().Def.get(), &doc);
  EXPECT_EQ(Dump(lean.deprecated), "User.name Query.oldMe");
}

}  // namespace
}  // namespace quorb::gql::query::query_observer
