#include "sidecar/steps/schema_present.h"

#include <gtest/gtest.h>

#include <string>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

// A request answered because there is no schema says so in its answer
// (the status stays the failure mode's); a forwarded one carries no error
// of it to the upstream's answer.
TEST(RequestProcessing, MissingSchemaFollowsTheFailureMode) {
  using M = config_service::types::FailureMode;
  for (M mode : {M::kOpen, M::kBlock, M::kQueryOnly}) {
    for (const std::string query : {"{ me { id } }", "{ __schema { queryType { name } } }"}) {
      SCOPED_TRACE(query);
      Settings s = Guarded();
      s.schema = false;
      s.Service().FailureMode = mode;
      TestEngine e(s);
      Outcome o = e.Query(query);
      EXPECT_EQ(o.qd().InternalReason, "MISSING_SCHEMA");
      if (mode == M::kBlock) {
        EXPECT_EQ(o.answer, R"({"data":null,"extensions":{},"errors":[{"message":"schema is not available"}]})");
        EXPECT_EQ(o.qd().Status, "BLOCKED");
      } else {
        // query_only: recorded before the analysis, so still "UNKNOWN"
        EXPECT_FALSE(o.answered);
        EXPECT_EQ(o.qd().Status, "EXCEPTION");
        EXPECT_TRUE(o.rd->Errors.errors.empty());
      }
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
