#include "sidecar/steps/empty_operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// An operation the access filter leaves with nothing to select is
// blocked, and the checks below it do not run: the alias that breaks the
// naming rules and the depth over the profile's limit are not reported.
TEST(EmptyOperation, BlocksAndEndsTheChecks) {
  Settings s = Guarded();
  s.config.Access.emplace();
  s.roles["viewer"] = Role(false, "query { me { id } }");
  s.Service().AnonymousRoles = {"viewer"};
  s.config.Security.emplace().Validation.emplace().AliasName = "^[a-z]+$";
  s.profiles["anon"].Security.emplace().MaxDepth = 1;
  TestEngine e(s);
  const Outcome o = e.Query("{ Bad: users { email } }");
  EXPECT_THAT(o.Errors(), ElementsAre(R"({"message":"invalid access","path":["users"]} INVALID_ACCESS)",
                                      R"({"message":"empty operation"} EMPTY_OPERATION)"));
  EXPECT_EQ(o.answer,
            R"({"data":null,"extensions":{},"errors":[{"message":"invalid access","path":["users"]},{"message":"empty operation"}]})");
  EXPECT_EQ(o.qd().Status, "BLOCKED");
  std::vector<std::string> labels;
  for (const auto& step : o.qd().Tikmer) labels.emplace_back(step.begin()->first);
  EXPECT_THAT(labels, Contains("check access"));
  EXPECT_THAT(labels, Not(Contains("validation")));
  EXPECT_THAT(labels, Not(Contains("check max depth")));
  EXPECT_THAT(labels, Not(Contains("update request body")));
}

// An operation that pruning or normalizing leaves selecting nothing, beside
// one that still selects something, has no text of its own: the document is
// forwarded without it (a carriage return ends a comment, so the second
// text holds two operations). Where every operation is left empty, the
// request is refused as an empty operation.
TEST(EmptyOperation, OperationsLeftEmptyBesideOthersAreDropped) {
  struct Case {
    std::string operation_name;
    std::string text;
    std::string forwarded;  // empty: refused as an empty operation
    std::string error;
  };
  const std::string bogus = R"({"message":"invalid field","path":["bogus"]} INVALID_ACCESS)";
  const std::string me_bogus = R"({"message":"invalid field","path":["me","bogus"]} INVALID_ACCESS)";
  const std::vector<Case> cases = {
      {"", "{ me { id } }\n{ bogus }", "{ me { id } }", bogus},
      {"", "{ me { id } }#c\r{ bogus }", "{ me { id } }", bogus},
      {"A", "query A { me { id } } query B { bogus }", "query A { me { id } }", bogus},
      // The operation named is the one dropped: the upstream answers it.
      {"B", "query A { me { id } } query B { bogus }", "query A { me { id } }", bogus},
      {"A", "query A { me { id } } query B { me { bogus } }", "query A { me { id } }", me_bogus},
      {"", "{ me { id } } { me { ... on User { bogus } } }", "{ me { id } }", me_bogus},
      {"", "{ me { id } } { a: me @skip(if: true) { id } }", "{ me { id } }", ""},
      {"A", "query A { me { id } } query B($v: ID) { user(id: $v) { bogus } }", "query A { me { id } }",
       R"({"message":"invalid field","path":["user","bogus"]} INVALID_ACCESS)"},
      {"", "{ bogus } { me { bogus } }", "", bogus},
      {"", "{ me { ... on User { bogus } } }", "", me_bogus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestEngine e(Guarded());
    const Outcome o = e.Run(gql::gqltypes::Request{c.operation_name, std::nullopt, c.text});
    const std::vector<std::string> errors = o.Errors();
    if (c.forwarded.empty()) {
      EXPECT_EQ(o.qd().Status, "BLOCKED");
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.front(), c.error);
      EXPECT_EQ(errors.back(), R"({"message":"empty operation"} EMPTY_OPERATION)");
      continue;
    }
    EXPECT_EQ(o.qd().Status, "PASSED");
    EXPECT_FALSE(o.answered);
    EXPECT_EQ(o.request.Query, c.forwarded);
    EXPECT_EQ(o.qd().QueryInput, c.forwarded);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_THAT(errors, ElementsAre(c.error));
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
