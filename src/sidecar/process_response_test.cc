// The response side as a whole: a fault in its steps, and an analytics-only
// record. Each step's own tests are beside it in steps/.
#include <gtest/gtest.h>

#include <string>

#include "sidecar/engine.h"
#include "sidecar/request_errors.h"
#include "sidecar/testing_engine.h"

namespace quorb::sidecar {
namespace {

using gql::gqltypes::Path;
using gql::gqltypes::PathItem;
using testing::BuildSchema;
using testing::kResponseSchema;
using testing::ResponseEngine;
using testing::ResponseSettings;

TEST(ProcessResponseTest, AFaultIsRecordedAndTheBodyAsReadIsAnswered) {
  // Nesting beyond what the walk follows makes null filling fail.
  ResponseEngine e(ResponseSettings(false));
  auto rd = e.Record("p");
  rd->RecordGQLError(InvalidAccessError(Path({PathItem("me"), PathItem("email")})));
  std::string body = R"({"data":{"me":)";
  for (int i = 0; i < 1100; ++i) body += "[";
  for (int i = 0; i < 1100; ++i) body += "]";
  body += "}}";
  const std::string answer = e.Respond(*rd, body);
  EXPECT_EQ(answer, body.substr(0, body.size() - 1) +
                        R"(,"errors":[{"message":"invalid access","path":["me","email"]}]})");
  EXPECT_EQ(rd->QueryData.Status, "EXCEPTION");
  EXPECT_EQ(rd->QueryData.InternalReason, "RESPONSE_PANIC");
  EXPECT_EQ(rd->QueryData.InternalError,
            "panic during response processing: fill nulls: JSON nesting deeper than 1000 levels");
  EXPECT_FALSE(rd->QueryData.InternalStack.empty());
  EXPECT_GT(rd->QueryData.Duration, 0);
  EXPECT_EQ(rd->originalResponseBody, std::nullopt);
}

TEST(ProcessResponseTest, AnalyticsOnlyPassesTheBodyOnAndKeepsIt) {
  ResponseEngine e(ServiceInfo{BuildSchema(kResponseSchema), nullptr, nullptr, nullptr});
  auto rd = e.sidecar->NewRequestData({});
  rd->analyticsRequest.emplace();
  const std::string body = R"({"data":{"me":{"email":"123-45-6789"}}})";
  EXPECT_EQ(e.Respond(*rd, body), body);
  EXPECT_EQ(rd->originalResponseBody, body);
  EXPECT_EQ(rd->QueryData.ResponseSize, static_cast<int32_t>(body.size()));
  EXPECT_EQ(rd->QueryData.Duration, 0);
}

}  // namespace
}  // namespace quorb::sidecar
