/*
 * Runs one answer through the response side with extensions output on, then reads the same window
 * from the limiter directly.
 */
#include "sidecar/steps/rate_limit_extension.h"

#include <gtest/gtest.h>

#include <string>

#include "sidecar/testing_engine.h"

namespace quorb::sidecar::steps {
namespace {

using testing::ResponseEngine;
using testing::ResponseSettings;

TEST(ProcessResponseTest, TheRateLimitExtensionGoesOutWithExtensionsOutputOn) {
  ResponseEngine e(ResponseSettings(true));
  auto rd = e.Record("p");
  // Must match the user in the limiter key {"p", "u1"} used below.
  rd->QueryData.UserID = "u1";
  const std::string answer = e.Respond(*rd, R"({"data":{"users":[]}})");
  EXPECT_EQ(answer,
            R"({"data":{"users":[]},"extensions":{"quorb":{"rate_limiter":{"calls":[{"path":"Query.users","calls_left":5,"resets":"1m0s"}],)"
            R"("credits":[{"credits_left":100,"resets":"1h0m0s"}]},"status":"PASSED","trace_id":")" +
                rd->QueryData.TraceID + R"("}}})");
  // The window is the caller's: user id first, client address without one.
  auto info = e.limiter->Extension(e.clock->now, {"p", "u1"});
  // Fatal on purpose: `info` is dereferenced next.
  ASSERT_TRUE(info);
  // Still the 5 printed in the answer, so neither writing the extension nor this lookup used up a
  // call.
  EXPECT_EQ(info->Calls[0].CallsLeft, 5);
}

}  // namespace
}  // namespace quorb::sidecar::steps
