/*
 * Checks the limit in two ways: through the engine's whole response side, where answer, status and
 * kept body show which side of the limit a body fell on, and by calling the check directly with
 * lengths too large to build as bodies.
 */
#include "sidecar/steps/size_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sidecar/contracts/profile.h"

#include "sidecar/testing_engine.h"

namespace quorb::sidecar::steps {
namespace {

using testing::ResponseEngine;
using testing::ResponseSettings;

TEST(ProcessResponseTest, ResponseSizeLimitIsInclusive) {
  const std::string body = R"({"data":{"me":{"id":"1"}}})";  // 26 bytes
  // The body's exact length and one byte less: 26 <= 26 passes and 26 <= 25 does not, so a strict
  // comparison would fail the first round.
  for (int32_t max : {26, 25}) {
    SCOPED_TRACE(max);
    ResponseEngine e(ResponseSettings(false, max));
    auto rd = e.Record("p");
    const std::string answer = e.Respond(*rd, body);
    if (max == 26) {
      EXPECT_EQ(answer, body);
      EXPECT_EQ(rd->QueryData.Status, "PASSED");
      EXPECT_EQ(rd->originalResponseBody, body);
    } else {
      EXPECT_EQ(answer,
                R"({"data":null,"extensions":{},"errors":[{"message":"response has size 26 which is greater than configured max size 25"}]})");
      EXPECT_EQ(rd->QueryData.Status, "BLOCKED");
      EXPECT_EQ(rd->originalResponseBody, std::nullopt);
    }
    // The size recorded is that of the answer sent: in the refused round it is the length of the
    // error JSON, not the body's 26 bytes.
    EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(answer.size()));
    EXPECT_GT(rd->QueryData.Duration, 0);
  }
}

TEST(ProcessResponseTest, SizesBeyondTwoGibibytesAreNotNegative) {
  contracts::Profile profile;
  profile.Security.emplace();
  EXPECT_EQ(checkSizeConstraints(&profile, 3'000'000'000), nullptr);  // no limit set
  profile.Security->MaxResponseSizeBytes = 100;
  EXPECT_EQ(checkSizeConstraints(&profile, 100), nullptr);
  // 2^32 + 50 would read as 50 in 32 bits, and 3e9 as a negative number.
  for (uint64_t size : {uint64_t{101}, uint64_t{3'000'000'000}, (uint64_t{1} << 32) + 50}) {
    gql::gqltypes::ErrorRef err = checkSizeConstraints(&profile, size);
    ASSERT_NE(err, nullptr) << size;
    EXPECT_EQ(err->Message, "response has size " + std::to_string(size) + " which is greater than configured max size 100");
    EXPECT_EQ(err->GetReason(), "MAX_RESPONSE_SIZE");
  }
  // Without a profile the check returns before it reads Security, a separate case from the unset
  // limit above.
  EXPECT_EQ(checkSizeConstraints(nullptr, 3'000'000'000), nullptr);
}

}  // namespace
}  // namespace quorb::sidecar::steps
