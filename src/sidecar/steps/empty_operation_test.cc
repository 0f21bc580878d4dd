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

}  // namespace
}  // namespace quorb::sidecar::steps
