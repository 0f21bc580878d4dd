/*
 * Drives whole requests through a test engine whose anonymous profile allows one call, to show how
 * callers are told apart and what a block does to the later checks. Each test repeats a query on
 * one engine, since the limiter's count has to carry over from one request to the next.
 */
#include "sidecar/steps/rate_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Guarded settings whose anonymous profile allows one `query.me` a minute.
Settings AnonymousCallersMayAskForMeOnceAMinute() {
  Settings s = Guarded();
  config_service::RateLimitProfile limits;
  limits.Name = "anon";
  config_service::RateLimitCallConfig call;
  call.Path = "query.me";
  call.Allowance = config_service::CompactNumber(1);
  call.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Calls = {call};
  s.config.RateLimit.emplace().Profiles = {limits};
  // The step reads the limit from the request's profile, so the settings' profile carries it
  // besides the config section.
  s.profiles["anon"].RateLimit = limits;
  return s;
}

TEST(Checks, RateLimitByClientAddressWhenThereIsNoUser) {
  Settings s = AnonymousCallersMayAskForMeOnceAMinute();
  TestEngine e(s);
  EXPECT_FALSE(e.Query("{ me { id } }", Headers({{"X-Real-Ip", "1.1.1.1"}})).answered);
  Outcome second = e.Query("{ me { id } }", Headers({{"X-Real-Ip", "1.1.1.1"}}));
  EXPECT_EQ(second.answer, R"({"data":null,"extensions":{},"errors":[{"message":"rate limit exceeded"}]})");
  EXPECT_FALSE(e.Query("{ me { id } }", Headers({{"X-Real-Ip", "2.2.2.2"}})).answered);
}

// A caller over its limit is blocked, and the checks below the rate limit
// do not run for it: the naming rules and the depth limit report nothing.
TEST(RateLimit, ACallerOverItsLimitEndsTheChecks) {
  Settings s = AnonymousCallersMayAskForMeOnceAMinute();
  s.config.Security.emplace().Validation.emplace().AliasName = "^[a-z]+$";
  s.profiles["anon"].Security.emplace().MaxDepth = 1;
  TestEngine e(s);
  // "Bad" breaks the lowercase-only alias rule and the query's depth of 2 exceeds 1, so both later
  // checks have something to report. The alias does not hide the call from the "query.me" limit:
  // the repeat is still blocked.
  const std::string query = "{ Bad: me { id } }";
  const Outcome first = e.Query(query);
  EXPECT_THAT(first.Errors(),
              ElementsAre(R"({"message":"alias name 'Bad' does not comply with rule '^[a-z]+$'","path":["me"]} REQUEST_VALIDATION_ERROR)",
                          R"({"message":"query has depth 2 which is greater than configured max depth 1"} MAX_DEPTH)"));
  const Outcome second = e.Query(query);
  EXPECT_THAT(second.Errors(), ElementsAre(R"({"message":"rate limit exceeded"} RATE_LIMIT)"));
  EXPECT_EQ(second.answer, R"({"data":null,"extensions":{},"errors":[{"message":"rate limit exceeded"}]})");
  EXPECT_EQ(second.qd().Status, "BLOCKED");
  std::vector<std::string> labels;
  for (const auto& step : second.qd().Tikmer) labels.emplace_back(step.begin()->first);
  // RateLimit records this label only when it returns kGo, so its absence shows the step stopped.
  EXPECT_THAT(labels, Not(Contains("check rate limit credits")));
  EXPECT_THAT(labels, Not(Contains("validation")));
  EXPECT_THAT(labels, Not(Contains("check max depth")));
}

}  // namespace
}  // namespace quorb::sidecar::steps
