/*
 * Sends one query that breaks both an alias rule and a depth limit through the test engine, and
 * expects both errors, the alias one first.
 */
#include "sidecar/steps/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::ElementsAre;

TEST(Checks, ValidationRulesRecordAndGoOn) {
  Settings s = Guarded();
  s.config.Security.emplace().Validation.emplace().AliasName = "^[a-z]+$";
  // The query is two levels deep, so this second error appears only if the request went on after
  // the alias violation.
  s.profiles["anon"].Security.emplace().MaxDepth = 1;
  TestEngine e(s);
  Outcome o = e.Query("{ Bad: me { id } }");
  EXPECT_THAT(o.Errors(),
              ElementsAre(R"({"message":"alias name 'Bad' does not comply with rule '^[a-z]+$'","path":["me"]} REQUEST_VALIDATION_ERROR)",
                          R"({"message":"query has depth 2 which is greater than configured max depth 1"} MAX_DEPTH)"));
}

}  // namespace
}  // namespace quorb::sidecar::steps
