/*
 * Sends queries through a test engine whose `anon` profile carries security limits, and compares
 * the recorded errors, message and code. ElementsAre fixes their number and order, so reordering
 * the checks in CheckLimits breaks these tests.
 */
#include "sidecar/steps/security_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::ElementsAre;

TEST(Checks, SecurityLimitsAreAllReported) {
  Settings s = Guarded();
  auto& sec = s.profiles["anon"].Security.emplace();
  sec.MaxDepth = 3;
  sec.MaxHeight = 2;
  // Zero is a real limit here, so a single alias exceeds it.
  sec.MaxAliases = 0;
  sec.MaxRequestSizeBytes = 1000;
  sec.RequireOperationName = false;
  TestEngine e(s);
  // Depth 3 equals its limit and passes; only height 3, over 2, is recorded.
  Outcome ok = e.Query("{ me { friends { id } } }");  // depth 3
  EXPECT_THAT(ok.Errors(), ElementsAre(R"({"message":"query has height 3 which is greater than configured max height 2"} MAX_HEIGHT)"));
  // One more level brings depth and height to 4, and `a: id` adds one alias, so three limits are
  // exceeded at once.
  Outcome deep = e.Query("{ me { friends { friends { a: id } } } }");
  EXPECT_THAT(deep.Errors(),
              ElementsAre(R"({"message":"query has depth 4 which is greater than configured max depth 3"} MAX_DEPTH)",
                          R"({"message":"query has height 4 which is greater than configured max height 2"} MAX_HEIGHT)",
                          R"({"message":"query has 1 aliases which is greater than configured max aliases 0"} MAX_ALIASES)"));
  EXPECT_EQ(deep.qd().Status, "BLOCKED");
  std::vector<std::string> labels;
  for (const auto& step : deep.qd().Tikmer) labels.emplace_back(step.begin()->first);
  EXPECT_THAT(labels, ::testing::Contains("check max depth"));
  // With RequireOperationName off, the name check leaves no timer step either.
  EXPECT_THAT(labels, ::testing::Not(::testing::Contains("check operation name")));
}

TEST(Checks, RequiredOperationNameAndFields) {
  Settings s = Guarded();
  auto& sec = s.profiles["anon"].Security.emplace();
  sec.RequireOperationName = true;
  sec.RequireFields = config_service::types::RequireFieldsConfig{{"User", {"id"}}};
  TestEngine e(s);
  // The operation has no name, and `me` yields a `User` selected without `id`; the name error
  // comes first.
  Outcome o = e.Query("{ me { name } }");
  EXPECT_THAT(o.Errors(),
              ElementsAre(R"({"message":"nameless operations are not allowed"} OPERATION_NAME_REQUIRED)",
                          R"({"message":"selection set of the 'User' type is missing following required fields [id]","path":["query","me"]} MISSING_REQUIRED_FIELD)"));
}

}  // namespace
}  // namespace quorb::sidecar::steps
