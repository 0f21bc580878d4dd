#include "gql/access/utils/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::gql::access::utils {
namespace {

// The compact text of the query block mapped from the first operation.
struct Mapped {
  std::string text;
  std::string error;
};

Mapped Map(std::string_view query) {
  access_ast::Arena arena;
  query_parser::QueryDocument q;
  Error perr = query_parser::Parse(query, arena, q);
  EXPECT_FALSE(perr) << perr.Text();
  auto [set, err] = MapSelectionSet(q.Operations.at(0).SelectionSet, arena);
  access_ast::AccessDocument doc;
  access_ast::OperationDefinition op{"query", set, nullptr, {}};
  std::vector<access_ast::OperationMapPair> ops = {{"query", &op}};
  doc.Operations = access_ast::MakeMap(doc.arena(), ops);
  return {doc.String(), err.Text()};
}

TEST(MapSelectionSetTest, FieldsByName) {
  struct Case {
    std::string_view query;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{ __typename }", "query { __typename }", ""},
      {"{ user { email } u: user { name } }", "query { user { email name } }", ""},
      {"{ a: user(id: 1) @skip(if: false) { x } user { y { z } } }", "query { user { x y { z } } }", ""},
      {"{ a { b } a }", "query { a { b } }", ""},
      {"{ a ... on User { b } c }", "query { a c }", "unknown type: {Kind:InlineFragment TypeCondition:User Line:1 Column:5}"},
      {"{ ... @include(if: true) { b } }", "", "unknown type: {Kind:InlineFragment TypeCondition: Line:1 Column:3}"},
      // The last offending selection in document order wins.
      {"{ ...A b { ...B x } c { ... { d } } }", "query { b { x } }",
       "unknown type: {Kind:InlineFragment TypeCondition: Line:1 Column:25}"},
      // A field whose selections were all fragments keeps an empty set,
      // which prints nothing.
      {"{ c { ... { d } } ...A }", "", "unknown type: {Kind:FragmentSpread Name:A Line:1 Column:19}"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(c.query);
    EXPECT_EQ(m.text, c.text) << c.query;
    EXPECT_EQ(m.error, c.error) << c.query;
  }
}

TEST(MapSelectionSetTest, EmptyListGivesNoSet) {
  access_ast::Arena arena;
  auto [set, err] = MapSelectionSet({}, arena);
  EXPECT_EQ(set, nullptr);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace quorb::gql::access::utils

namespace quorb::gql::access::utils {
namespace {

TEST(ParseIntrospectionResponseTest, Answers) {
  const std::string data = R"({"__schema":{"queryType":{"name":"Query"},"mutationType":null,"subscriptionType":null,)"
                           R"("types":[],"directives":[]}})";
  for (std::string body : {R"({"data":)" + data + "}", R"({"data":)" + data + R"(,"errors":[]})",
                           R"({"Data":)" + data + R"(,"errors":null})"}) {
    auto r = ParseIntrospectionResponse(body);
    ASSERT_TRUE(r) << body << ": " << r.error().Text();
    ASSERT_TRUE(r->Data.Schema.QueryType);
    EXPECT_EQ(r->Data.Schema.QueryType->Name, "Query");
  }
}

TEST(ParseIntrospectionResponseTest, Failures) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"errors":[{"message":"denied 100%"},{"message":"second"}]})", "denied 100%"},
      {R"({"data":null,"errors":[{"message":"only"}]})", "only"},
      {"not json", "failed to parse introspection json: json: invalid character 'o' in literal null (expecting 'u') at offset 1"},
      {R"({"errors":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseIntrospectionResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.body;
    } else {
      EXPECT_EQ(r.error().Text().rfind("failed to parse introspection json: ", 0), 0u) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace quorb::gql::access::utils
