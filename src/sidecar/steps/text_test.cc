#include "sidecar/steps/text.h"

#include <gtest/gtest.h>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

TEST(RequestProcessing, UnbalancedQueryIsBlockedAsReceived) {
  TestEngine e(Guarded());
  Outcome o = e.Query("{a");
  EXPECT_EQ(o.answer, R"({"data":null,"extensions":{},"errors":[{"message":"request parse error"}]})");
  EXPECT_EQ(o.qd().Status, "BLOCKED");
  EXPECT_EQ(o.qd().QueryInput, "{a");
  EXPECT_EQ(o.qd().QueryHash, "unknown");
}

}  // namespace
}  // namespace quorb::sidecar::steps
