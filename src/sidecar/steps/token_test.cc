/*
 * Sends the same query with differing tokens through an engine that has a secret, and tells
 * refusal from passage by whether the request side answered by itself.
 */
#include "sidecar/steps/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sidecar/engine_test_fixture.h"
#include "sidecar/testing_engine.h"
#include "testutil/jwt_token.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::ElementsAre;

TEST(TokenStep, SecretRefusesMissingForeignAndExpiredTokens) {
  const std::string secret = "s3cret";
  // Carries no exp claim, so it passes on its signature alone: an expiry is checked when present
  // but not demanded.
  const std::string good = testutil::MakeToken("HS256", R"({"user_id":"u1"})", secret);
  struct Case {
    std::string name;
    std::string token;
    bool blocked;
  };
  // Each refused token fails for one reason: the expired one is signed with the right secret, but
  // its exp of 1000 seconds after the epoch is long past.
  const Case cases[] = {
      {"no token", "", true},
      {"another secret", testutil::MakeToken("HS256", "{}", "other"), true},
      {"expired", testutil::MakeToken("HS256", R"({"exp":1000})", secret), true},
      {"unsigned", testutil::MakeToken("none", "{}", secret), true},
      {"good", good, false},
  };
  for (const Case& c : cases) {
    Settings s = Guarded();
    TestEngine e(s, secret);
    // An empty token sends no Authorization header at all, rather than a bare "Bearer ".
    Outcome o = e.Query("{ me { id } }", c.token.empty() ? libs::base::Header{} : Headers({{"Authorization", "Bearer " + c.token}}));
    if (c.blocked) {
      EXPECT_EQ(o.answer, R"({"data":null,"extensions":{},"errors":[{"message":"invalid jwt secret"}]})") << c.name;
      EXPECT_EQ(o.qd().Profile, "") << c.name;  // refused before the profile is resolved
    } else {
      EXPECT_FALSE(o.answered) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
