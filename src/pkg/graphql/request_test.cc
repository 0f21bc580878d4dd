#include "pkg/graphql/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::pkg::graphql {
namespace {

TEST(RequestTest, IsIntrospectionQuery) {
  struct Case {
    std::string query;
    std::string operation_name;
    bool want;
  };
  const std::string two_operations = "{ __schema { types { name } } } query Users { users { id } }";
  const std::vector<Case> cases = {
      {"{ __schema { types { name } } }", "", true},
      {"{ __type(name: \"User\") { name } }", "", true},
      {"{ a: __schema { queryType { name } } }", "", true},
      {"{ __schema { types { name } } users { id } }", "", false},
      {"{ __schema { queryType { name } } __typename }", "", false},
      {"{ __schema: users { id } }", "", false},  // an alias does not count
      {"query IntrospectionQuery { __schema { queryType { name } } }", "", true},
      {"query IntrospectionQuery { __schema { queryType { name } } }", "Other", true},  // the only operation
      {two_operations, "", true},
      {two_operations, "Users", false},
      {two_operations, "Nothing", false},
      {"mutation { __schema { types { name } } }", "", false},
      {"subscription { __type(name: \"A\") { name } }", "", false},
      {"fragment F on Query { __schema { types { name } } }", "", false},  // no operation
      {"{ ...F } fragment F on Query { __schema { types { name } } }", "", true},
      {"{ ...F } fragment F on Query { users { id } }", "", true},  // fragments are not looked into
      {"{ ... on Query { users { id } } __type(name: \"A\") { name } }", "", true},
  };
  for (const Case& c : cases) {
    Request request;
    request.Query = c.query;
    request.OperationName = c.operation_name;
    const Expected<bool> got = request.IsIntrospectionQuery();
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.query << " / " << c.operation_name;
  }
  // Selecting nothing is a syntax error, not a query without introspection.
  Request empty;
  empty.Query = "{ }";
  EXPECT_FALSE(empty.IsIntrospectionQuery().has_value());
}

TEST(RequestTest, ParseErrorIsTheReport) {
  Request request;
  request.Query = "{ __schema ";
  const Expected<bool> got = request.IsIntrospectionQuery();
  ASSERT_FALSE(got.has_value());
  // The report's text: one external error, at the end of the input.
  const std::string text = got.error().Text();
  EXPECT_EQ(text.rfind("external: unexpected token", 0), 0u) << text;
  EXPECT_NE(text.find(", locations: [{Line:0 Column:0}], path: []"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;

  // A failed parse is tried again; a successful one is kept.
  request.Query = "{ __schema { types { name } } }";
  EXPECT_EQ(request.IsIntrospectionQuery(), true);
  request.Query = "{ users { id } }";
  EXPECT_EQ(request.IsIntrospectionQuery(), true);
}

}  // namespace
}  // namespace quorb::pkg::graphql
