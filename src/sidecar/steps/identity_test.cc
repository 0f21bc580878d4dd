#include "sidecar/steps/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/log/log_test_hooks.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/testing_engine.h"
#include "testutil/jwt_token.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT
using ::testing::ElementsAre;

// Settings that read the caller's profile, roles and user id from claims.
Settings ClaimSettings() {
  Settings s = Guarded();
  s.AddProfile("gold");
  s.Service().PathUserProfile = "jwt.profile";
  s.Service().PathUserRole = "jwt.roles";
  s.Service().PathUserId = "jwt.sub";
  for (const char* r : {"admin", "viewer"}) s.roles[r] = Role(true, "");
  return s;
}

TEST(CallerIdentity, ProfileRolesAndUserFromClaimsAndHeaders) {
  const std::string token = testutil::MakeToken(
      "HS256", R"({"user":{"profile":"gold","id":"u-7"},"roles":["admin",5],"role":"solo"})", "k");
  struct Case {
    std::string name;
    std::string profile_path, role_path;
    libs::base::Header headers;
    std::string profile;
    std::vector<std::string> roles;
  };
  const Case cases[] = {
      {"nested claim", "jwt.user.profile", "ctx.roles", Headers({{"Authorization", token}}), "gold", {"admin", "5"}},
      {"text claim role", "jwt.user.profile", "jwt.role", Headers({{"Authorization", token}}), "gold", {"solo"}},
      {"missing header keeps the anonymous profile", "header.X-Profile", "header.X-Roles", Headers({{"a", "b"}}), "anon",
       {"viewer"}},
      {"header values, roles split without trimming", "header.X-Profile", "header.X-Roles",
       Headers({{"X-Profile", "gold"}, {"X-Roles", "admin, viewer"}}), "gold", {"admin", " viewer"}},
      {"unknown first part", "cookie.p", "cookie.r", Headers({{"X-Profile", "gold"}}), "anon", {"viewer"}},
  };
  for (const Case& c : cases) {
    Settings s = Guarded();
    s.AddProfile("gold");
    s.Service().PathUserProfile = c.profile_path;
    s.Service().PathUserRole = c.role_path;
    s.Service().PathUserId = "jwt.user.id";
    s.Service().AnonymousRoles = {"viewer"};
    for (const char* r : {"admin", "viewer", "5", "solo", " viewer"}) s.roles[r] = Role(true, "");
    TestEngine e(s);
    Outcome o = e.Query("{ me { id } }", c.headers);
    EXPECT_EQ(o.qd().Profile, c.profile) << c.name;
    EXPECT_EQ(o.qd().Roles, c.roles) << c.name;
    EXPECT_EQ(o.rd->accessRoles.size(), c.roles.size()) << c.name;
  }
}

TEST(CallerIdentity, UserIdComesFromAClaimPathOnly) {
  // A path of two parts or more whose first part is "jwt" or "ctx" names a
  // claim; any other path gives no user id.
  const std::string token = testutil::MakeToken("HS256", R"({"user":{"id":"u-7"},"jwt":"top","sub":"s-1"})", "k");
  struct Case {
    std::string path;
    std::string user;
  };
  const Case cases[] = {
      {"jwt.user.id", "u-7"}, {"ctx.user.id", "u-7"}, {"jwt.sub", "s-1"}, {"jwt", ""},
      {"ctx", ""},            {"", ""},               {".jwt", ""},       {"jwtx.sub", ""},
      {"jw.sub", ""},         {"header.Authorization", ""},
  };
  for (const Case& c : cases) {
    Settings s = Guarded();
    s.Service().PathUserId = c.path;
    TestEngine e(s);
    for (int i = 0; i < 2; ++i) {  // read, then remembered
      Outcome o = e.Query("{ me { id } }", Headers({{"Authorization", token}}));
      EXPECT_EQ(o.qd().UserID, c.user) << c.path << " " << i;
      EXPECT_EQ(o.qd().InternalError, "") << c.path << " " << i;
    }
  }
}

TEST(CallerIdentity, UnknownProfileAndRolesFallBackToTheAnonymousOnes) {
  Settings s = Guarded();
  s.profiles["anon"].Security.emplace().MaxDepth = 1;
  s.config.Access.emplace();
  s.roles["viewer"] = Role(false, "query { me { id } }");
  s.Service().AnonymousRoles = {"viewer"};
  s.Service().PathUserProfile = "header.X-Profile";
  s.Service().PathUserRole = "header.X-Roles";
  TestEngine e(s);
  Outcome o = e.Query("{ me { id email } }", Headers({{"X-Profile", "nosuch"}, {"X-Roles", "ghost"}}));
  // The anonymous profile's limits and the anonymous roles' rules apply.
  EXPECT_EQ(o.rd->profile, &e.manager->ServiceInfo()->Profiles->at("anon"));
  EXPECT_THAT(o.Errors(),
              ElementsAre(R"({"message":"invalid access","path":["me","email"]} INVALID_ACCESS)",
                          R"({"message":"query has depth 2 which is greater than configured max depth 1"} MAX_DEPTH)"));
  EXPECT_EQ(o.qd().Roles, std::vector<std::string>{"ghost"});
}

// The profile, roles and user id read from a token's claims are kept for
// the token under the settings snapshot: tokens in turn, a claim of the
// wrong kind and a new snapshot each get what a fresh read gives.
TEST(CallerIdentity, RepeatedTokensAndSnapshotsEachGetTheirOwnIdentity) {
  Settings s = Guarded();
  s.AddProfile("gold");
  s.Service().PathUserProfile = "jwt.profile";
  s.Service().PathUserRole = "jwt.roles";
  s.Service().PathUserId = "jwt.sub";
  s.Service().AnonymousRoles = {"viewer"};
  for (const char* r : {"admin", "viewer"}) s.roles[r] = Role(true, "");
  TestEngine e(s);
  const std::string gold = testutil::MakeToken("HS256", R"({"profile":"gold","roles":["admin"],"sub":"u-1"})", "k");
  const std::string other =
      testutil::MakeToken("HS256", R"({"profile":"silver","roles":["ghost","admin"],"sub":"u-2"})", "k");
  const std::string listed = testutil::MakeToken("HS256", R"({"profile":["gold"],"sub":"u-3"})", "k");
  struct Step {
    const std::string* token;
    std::string profile;
    std::vector<std::string> roles;
    size_t role_records;
    std::string user, fault;
  };
  const std::string fault = "panic during request processing: profile claim is a list of texts, not a text";
  const Step steps[] = {
      {&gold, "gold", {"admin"}, 1, "u-1", ""},
      {&gold, "gold", {"admin"}, 1, "u-1", ""},
      {&other, "anon", {"ghost", "admin"}, 2, "u-2", ""},  // admin, then the anonymous viewer
      {&other, "anon", {"ghost", "admin"}, 2, "u-2", ""},
      {&gold, "gold", {"admin"}, 1, "u-1", ""},
      {&listed, "", {}, 0, "", fault},
      {&listed, "", {}, 0, "", fault},
      {&gold, "gold", {"admin"}, 1, "u-1", ""},
  };
  auto check = [&](const Step& step, int i) {
    Outcome o = e.Query("{ me { id } }", Headers({{"Authorization", *step.token}}));
    EXPECT_EQ(o.qd().Profile, step.profile) << i;
    EXPECT_EQ(o.qd().Roles, step.roles) << i;
    EXPECT_EQ(o.rd->accessRoles.size(), step.role_records) << i;
    EXPECT_EQ(o.qd().UserID, step.user) << i;
    EXPECT_EQ(o.qd().InternalError, step.fault) << i;
  };
  int i = 0;
  for (const Step& step : steps) check(step, i++);
  // A new snapshot without "gold" and with another anonymous role.
  s.profiles.erase("gold");
  s.Service().AnonymousRoles = {"admin"};
  s.roles.erase("viewer");
  e.manager->Publish(s.Build());
  const Step after[] = {
      {&gold, "anon", {"admin"}, 1, "u-1", ""},
      {&gold, "anon", {"admin"}, 1, "u-1", ""},
      {&other, "anon", {"ghost", "admin"}, 1, "u-2", ""},
  };
  for (const Step& step : after) check(step, i++);
}

// With debug lines on, a caller served from the cache writes the lines a
// caller worked out afresh writes: the claims read and the profile and
// roles found.
TEST(CallerIdentity, KeptCallersWriteTheSameDebugLines) {
  TestEngine e(ClaimSettings(), "k");
  e.sidecar->Cache().KeepFromFirstRequest();
  const std::string t = testutil::MakeToken("HS256", R"({"profile":"gold","roles":["admin","ghost"],"sub":"u-1"})", "k");
  libs::log::test_hooks::CaptureSink sink;
  libs::log::Config config;
  config.LogLevel = "debug";
  config.LogType = "json";
  libs::log::test_hooks::ScopedLogger logger(config, &sink);
  const auto identity_lines = [&](const Outcome& o) {
    std::vector<std::string> found;
    for (const auto& [stream, line] : sink.Lines()) {
      if (line.find(R"("trace_id":")" + std::string(o.rd->ShortTraceID()) + "\"") == std::string::npos) continue;
      if (line.find("fetchPayloadFromJwtToken") == std::string::npos &&
          line.find(R"("_msg":"setProfileAndRoles")") == std::string::npos) {
        continue;
      }
      std::string kept = line.substr(line.find(R"("trace_id")"));
      kept.replace(0, kept.find(',') + 1, "");
      // The two requests may fall on either side of a second.
      const size_t time = kept.find(R"("time":")");
      if (time != std::string::npos) kept.erase(time, kept.find(',', time) + 1 - time);
      found.push_back(kept);
    }
    return found;
  };
  const uint64_t hits = e.sidecar->Cache().CountsOf(cache::Kind::kIdentity).hits;
  const Outcome first = e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
  const Outcome second = e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
  EXPECT_EQ(e.sidecar->Cache().CountsOf(cache::Kind::kIdentity).hits, hits + 1);
  EXPECT_EQ(identity_lines(first).size(), 3u);
  EXPECT_EQ(identity_lines(second), identity_lines(first));
}

// The caller's products: one table that changes one part of what they are
// keyed by, after the same request with a token ran once, and lists the
// products the changed request is served from the cache and what it comes
// to. A token is kept once it decoded and its signature matched; its time
// claims are checked at every use, so a kept token that expired is
// refused. The caller's plan serves the three with one lookup under the
// same snapshot. Debug lines change nothing.
TEST(QueryCacheKeys, CallerProductsFollowTheTokenAndTheSnapshot) {
  using cache::Kind;
  const std::vector<Kind> kinds = {Kind::kCaller, Kind::kIdentity, Kind::kUserID, Kind::kCallerPlan};
  const std::string secret = "k";
  const auto token = [&](std::string_view sub, int64_t exp) {
    return testutil::MakeToken(
        "HS256", fmt::format(R"({{"profile":"gold","roles":["admin"],"sub":"{}","exp":{}}})", sub, exp), secret);
  };
  const int64_t now = 1'700'000'000;
  const std::string good = token("u-1", now + 60);
  const size_t signature = good.rfind('.') + 1;
  std::string forged = good;
  forged[signature] = forged[signature] == 'A' ? 'B' : 'A';
  const std::string refused = R"({"data":null,"extensions":{},"errors":[{"message":"invalid jwt secret"}]})";
  struct Row {
    std::string_view part;
    std::function<void(TestEngine&, StillClock&, std::string&)> change;
    std::vector<Kind> reused;
    bool passes;
    std::string user;
  };
  const std::vector<Row> rows = {
      {"nothing", [](TestEngine&, StillClock&, std::string&) {}, kinds, true, "u-1"},
      {"one byte of the signature, the token seen before",
       [&](TestEngine& e, StillClock&, std::string& t) {
         t = forged;
         e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
       },
       {},
       false,
       ""},
      {"another token", [&](TestEngine&, StillClock&, std::string& t) { t = token("u-2", now + 60); }, {}, true,
       "u-2"},
      {"the time: the token expired",
       [](TestEngine&, StillClock& clock, std::string&) { clock.now += std::chrono::seconds(60); },
       {Kind::kCaller, Kind::kCallerPlan},
       false,
       ""},
      {"the settings (a new snapshot)",
       [](TestEngine& e, StillClock&, std::string&) { e.manager->Publish(ClaimSettings().Build()); },
       {Kind::kCaller},
       true,
       "u-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    TestEngine e(ClaimSettings(), secret);
    e.sidecar->Cache().KeepFromFirstRequest();
    auto clock = std::make_shared<StillClock>();
    clock->now = std::chrono::system_clock::time_point(std::chrono::seconds(now));
    e.sidecar->SetTimeProvider(clock);
    std::string t = good;
    const Outcome first = e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
    ASSERT_FALSE(first.answered);
    row.change(e, *clock, t);
    std::vector<uint64_t> before;
    for (Kind kind : kinds) before.push_back(e.sidecar->Cache().CountsOf(kind).hits);
    const Outcome o = e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
    std::vector<Kind> reused;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (e.sidecar->Cache().CountsOf(kinds[i]).hits > before[i]) reused.push_back(kinds[i]);
    }
    EXPECT_EQ(reused, row.reused);
    EXPECT_EQ(o.answered ? o.answer : "", row.passes ? "" : refused);
    EXPECT_EQ(o.qd().UserID, row.user);
    EXPECT_EQ(o.qd().Profile, row.passes ? "gold" : "");
  }
}

// A token is kept from its second request on, verified or only decoded:
// one sent once leaves nothing behind, and its caller's identity is
// worked out afresh.
TEST(QueryCacheKeys, ACallerTokenIsKeptFromItsSecondRequestOn) {
  for (const std::string secret : {"", "k"}) {
    SCOPED_TRACE(secret);
    TestEngine e(ClaimSettings(), secret);
    const std::string t = testutil::MakeToken("HS256", R"({"profile":"gold","roles":["admin"],"sub":"u-1"})", "k");
    const cache::QueryCache& c = e.sidecar->Cache();
    std::vector<uint64_t> kept;    // caller tokens kept after each request
    std::vector<uint64_t> reused;  // identities served from the cache
    for (int i = 0; i < 3; ++i) {
      const Outcome o = e.Query("{ me { id } }", Headers({{"Authorization", "Bearer " + t}}));
      EXPECT_EQ(o.qd().UserID, "u-1");
      EXPECT_EQ(o.qd().Profile, "gold");
      kept.push_back(c.CountsOf(cache::Kind::kCaller).inserted);
      reused.push_back(c.CountsOf(cache::Kind::kIdentity).hits);
    }
    EXPECT_EQ(kept, (std::vector<uint64_t>{0, 1, 1}));
    EXPECT_EQ(reused, (std::vector<uint64_t>{0, 0, 1}));
  }
}

// A kept token is found only by its own bytes under the number of the
// secret it was verified with.
TEST(QueryCacheKeys, ACallerTokenMatchesItsBytesAndItsSecretOnly) {
  const std::string text = testutil::MakeToken("HS256", R"({"sub":"u"})", "k");
  cache::CallerToken kept;
  kept.token = libs::jwtlib::ParsedToken(text);
  kept.secret = 7;
  std::string other_byte = text;
  other_byte[other_byte.size() / 2] ^= 1;
  EXPECT_TRUE(kept.Matches({text, 7}));
  EXPECT_FALSE(kept.Matches({text, 8}));
  EXPECT_FALSE(kept.Matches({text, 0}));
  EXPECT_FALSE(kept.Matches({other_byte, 7}));
  EXPECT_FALSE(kept.Matches({text.substr(0, text.size() - 1), 7}));
  EXPECT_NE(cache::CallerToken::KeyOf({text, 7}), cache::CallerToken::KeyOf({text, 8}));

  // The caller's plan: the same, under one snapshot.
  cache::CallerPlan plan;
  plan.token = std::make_shared<const cache::CallerToken>(std::move(kept));
  plan.snapshot = 3;
  EXPECT_TRUE(plan.Matches({text, 7, 3}));
  EXPECT_FALSE(plan.Matches({text, 7, 4}));
  EXPECT_FALSE(plan.Matches({text, 8, 3}));
  EXPECT_FALSE(plan.Matches({other_byte, 7, 3}));
  EXPECT_NE(cache::CallerPlan::KeyOf({text, 7, 3}), cache::CallerPlan::KeyOf({text, 7, 4}));
  EXPECT_NE(cache::CallerPlan::KeyOf({text, 7, 3}), cache::CallerPlan::KeyOf({text, 8, 3}));
}

}  // namespace
}  // namespace quorb::sidecar::steps
