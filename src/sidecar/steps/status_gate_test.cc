/*
 * Runs the response side on a record that already holds an error, to show that the steps below the
 * gate leave the body alone.
 */
#include "sidecar/steps/status_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sidecar/request_errors.h"

#include "sidecar/testing_engine.h"

namespace quorb::sidecar::steps {
namespace {

using testing::ResponseEngine;
using testing::ResponseSettings;

TEST(ProcessResponseTest, LimitsOfABlockedRequestAreNotApplied) {
  // The 1-byte limit would refuse this body if the size step ran, adding a second error and
  // replacing the data.
  ResponseEngine e(ResponseSettings(false, 1, {ent::types::PII::kSSN}));
  auto rd = e.Record("p");
  rd->RecordGQLError(RateLimitExceedsError());
  const std::string answer = e.Respond(*rd, R"({"data":{"me":{"ssn":"123-45-6789"}}})");
  EXPECT_EQ(answer, R"({"data":{"me":{"ssn":"123-45-6789"}},"errors":[{"message":"rate limit exceeded"}]})");
  EXPECT_EQ(rd->QueryData.Tags, std::vector<std::string>{});
  EXPECT_EQ(rd->Errors.errors.size(), 1u);
  EXPECT_EQ(rd->originalResponseBody, std::nullopt);
}

}  // namespace
}  // namespace quorb::sidecar::steps
