/*
 * Passes one body containing a card number through the response engine, then checks the answer
 * sent and what the request's record holds.
 */
#include "sidecar/steps/personal_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/testing_engine.h"

namespace quorb::sidecar::steps {
namespace {

using testing::ResponseEngine;
using testing::ResponseSettings;

TEST(ProcessResponseTest, PersonalDataIsTaggedAndTheStatusStays) {
  ResponseEngine e(ResponseSettings(false, std::nullopt, {ent::types::PII::kCreditCard}));
  auto rd = e.Record("p");
  const std::string body = R"({"data":{"me":{"card":"4111-1111-1111-1111"}}})";
  // The card number stays in the data unmasked; the match only adds an errors member.
  EXPECT_EQ(e.Respond(*rd, body),
            R"({"data":{"me":{"card":"4111-1111-1111-1111"}},"errors":[{"message":"pii violation"}]})");
  EXPECT_EQ(rd->QueryData.Status, "PASSED");
  EXPECT_EQ(rd->QueryData.Tags, std::vector<std::string>{"pii"});
  ASSERT_EQ(rd->Errors.errors.size(), 1u);
  EXPECT_EQ(rd->Errors.errors[0]->GetReason(), "PII_VIOLATION");
  // The record keeps the body as it came in, without the added error.
  EXPECT_EQ(rd->originalResponseBody, body);
}

}  // namespace
}  // namespace quorb::sidecar::steps
