/*
 * Tests the merge and the deprecation warnings on records decoded from JSON text, so the key
 * bindings are exercised along with the logic. Each merge case decodes a profile and a defaults
 * record, merges them and checks the profile, either field by field or, for rate-limit lists,
 * through the JSON written back. The warning cases compare complete lists, so order counts as well
 * as content.
 */
#include "config_service/defaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::config_service {
namespace {

using types::IntrospectionMode;
using types::PII;

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. After a failed
// decode the test therefore goes on with whatever `v` holds, and the streamed JSON shows which
// input was at fault.
template <class T>
T Decode(std::string_view json) {
  T v{};
  Error err = types::DecodeJson(json, &v);
  EXPECT_FALSE(err) << json << ": " << err.Text();
  return v;
}

TEST(MergeWithDefault, SecurityProfile) {
  // Covers three kinds of given value: a number that must win, a false flag that cannot, and an
  // empty list that must.
  auto p = Decode<SecurityProfile>(R"({"name": "p", "maxDepth": 5, "requireOperationName": false, "pii": []})");
  const auto d = Decode<SecurityProfileDefaultValuesInput>(
      R"({"maxDepth": 10, "maxHeight": 20, "requireOperationName": true, "pii": ["SSN"],
          "requireFields": {"User": ["id"]}, "requireIdFields": false})");
  MergeWithDefault(p, &d);
  EXPECT_EQ(p.Name, "p");
  EXPECT_EQ(p.MaxDepth, 5);
  EXPECT_EQ(p.MaxHeight, 20);
  // Neither side gives this limit, so it has to stay without a value.
  EXPECT_FALSE(p.MaxDirectives);
  // The false in the profile's JSON gives way to the default's true.
  EXPECT_TRUE(p.RequireOperationName);
  EXPECT_TRUE(p.Pii.Present());
  EXPECT_TRUE(p.Pii.empty());  // an empty list is set
  // The profile had no map, so it takes the default's.
  EXPECT_EQ(p.RequireFields->at("User"), std::vector<std::string>{"id"});
  EXPECT_FALSE(p.RequireIdFields);

  auto q = Decode<SecurityProfile>(R"({"name": "q"})");
  // The same defaults against a profile with only a name: here the absent "pii" does take the
  // default list.
  MergeWithDefault(q, &d);
  EXPECT_EQ(q.Pii.Items(), std::vector<PII>{PII::kSSN});
  // Null defaults must leave the earlier result alone, so the 10 gained from the first merge is
  // still there.
  MergeWithDefault(q, nullptr);
  EXPECT_EQ(q.MaxDepth, 10);
}

TEST(MergeWithDefault, AccessAndObserve) {
  const auto block = Decode<AccessProfileDefaultValuesInput>(R"({"introspectionMode": "block"})");
  // Even a mode written out as "full" is replaced, since the merge treats that value as unset.
  auto full = Decode<AccessProfile>(R"({"name": "a", "introspectionMode": "full"})");
  MergeWithDefault(full, &block);
  EXPECT_EQ(full.IntrospectionMode, IntrospectionMode::kBlock);
  auto partial = Decode<AccessProfile>(R"({"name": "a", "introspectionMode": "partial"})");
  MergeWithDefault(partial, &block);
  EXPECT_EQ(partial.IntrospectionMode, IntrospectionMode::kPartial);
  auto none = Decode<AccessProfile>(R"({"name": "a"})");
  // A defaults record without a mode changes nothing, which also shows that a profile without the
  // key decodes to `kFull`.
  const AccessProfileDefaultValuesInput empty;
  MergeWithDefault(none, &empty);
  EXPECT_EQ(none.IntrospectionMode, IntrospectionMode::kFull);

  // Only `Access` is given, so it must survive while the flag and the list are filled around it.
  auto role = Decode<AccessRole>(R"({"name": "r", "access": "query { a }"})");
  const auto rd = Decode<AccessRoleDefaultValuesInput>(
      R"({"fullAccess": true, "allowedOperations": ["query { b }"], "access": "query { c }"})");
  MergeWithDefault(role, &rd);
  EXPECT_TRUE(role.FullAccess);
  EXPECT_EQ(role.AllowedOperations.Items(), std::vector<std::string>{"query { b }"});
  EXPECT_EQ(role.Access, "query { a }");

  auto obs = Decode<ObserveProfile>(R"({"name": "o"})");
  // A false default leaves the flag false, and therefore still unset, so the second merge on the
  // same profile can switch it on.
  const auto od = Decode<ObserveProfileDefaultValuesInput>(R"({"deprecatedExtension": false})");
  MergeWithDefault(obs, &od);
  EXPECT_FALSE(obs.DeprecatedExtension);
  const auto on = Decode<ObserveProfileDefaultValuesInput>(R"({"deprecatedExtension": true})");
  MergeWithDefault(obs, &on);
  EXPECT_TRUE(obs.DeprecatedExtension);
}

TEST(MergeWithDefault, RateLimitCallsAndCreditsByIdentifier) {
  auto p = Decode<RateLimitProfile>(
      R"({"name": "r", "calls": [{"path": "a", "allowance": 1, "period": "1s"}, {"path": "b", "allowance": 2, "period": "1s"}],
          "credits": [{"period": "1m", "allowance": 5}], "creditsPerHour": 3})");
  // Path "b" collides with the profile, "c" occurs twice, and "60s" equals the profile's "1m"; "d"
  // and "1h" are simply new.
  const auto d = Decode<RateLimitProfileDefaultValuesInput>(
      R"({"extensionOutput": true,
          "calls": [{"path": "c", "allowance": 7, "period": "2s"}, {"path": "b", "allowance": 9, "period": "9s"},
                    {"path": "d", "allowance": 1, "period": "1s"}, {"path": "c", "allowance": 8, "period": "3s"}],
          "credits": [{"period": "60s", "allowance": 50}, {"period": "1h", "allowance": 100}],
          "creditsPerHour": 30, "callsPerHour": 40, "creditsPerType": {"User": 2}})");
  // An `Error` tests false when it holds no error.
  EXPECT_FALSE(MergeWithDefault(p, &d));
  EXPECT_TRUE(p.ExtensionOutput);
  // Comparing the written JSON checks entries and order at once. "c" follows "d" because its last
  // occurrence counts, with allowance 8, and "b" keeps the profile's 2 rather than 9.
  const std::string calls = types::WriteJson(p.Calls);
  EXPECT_EQ(calls,
            R"([{"path":"a","allowance":1,"period":"1s"},{"path":"b","allowance":2,"period":"1s"},)"
            R"({"path":"d","allowance":1,"period":"1s"},{"path":"c","allowance":8,"period":"3s"}])");
  // Periods are written in a normal form, hence "1m0s" for the "1m" that was read. The 60s default
  // with allowance 50 is dropped.
  EXPECT_EQ(types::WriteJson(p.Credits), R"([{"period":"1m0s","allowance":5},{"period":"1h0m0s","allowance":100}])");
  EXPECT_EQ(p.CreditsPerHour, 3);
  EXPECT_EQ(p.CallsPerHour, 40);
  EXPECT_EQ(p.CreditsPerType->at("User"), 2);

  // An absent profile list takes the defaults; absent defaults change nothing.
  auto q = Decode<RateLimitProfile>(R"({"name": "q", "credits": []})");
  // Has no credits at all, so the profile's empty credits list must come out present and still
  // empty.
  const auto only_calls = Decode<RateLimitProfileDefaultValuesInput>(R"({"calls": [{"path": "x"}]})");
  EXPECT_FALSE(MergeWithDefault(q, &only_calls));
  // ASSERT stops the test here on a wrong size, so the index below cannot run past the list.
  ASSERT_EQ(q.Calls.size(), 1u);
  EXPECT_EQ(q.Calls[0].Path, "x");
  EXPECT_TRUE(q.Credits.Present());
  EXPECT_TRUE(q.Credits.empty());
}

TEST(GetDeprecationWarnings, RateLimitDefaults) {
  // Two fields should warn: `headerOutput` although it is false, and `callsPerHour`.
  // `extensionOutput` and the calls entry should not.
  const auto d = Decode<RateLimitProfileDefaultValuesInput>(
      R"({"extensionOutput": false, "headerOutput": false, "callsPerHour": 10, "calls": [{"path": "a"}]})");
  const std::vector<ConfigurationWarning> want = {
      {"rate_limit/default_profile_values/header_output",
       "Deprecated starting from v0.18: Headers output is no longer supported."},
      {"rate_limit/default_profile_values/calls_per_hour", "Deprecated starting from v0.18: Use 'calls' setting instead."},
  };
  EXPECT_EQ(GetDeprecationWarnings(d), want);

  // Sets all seven deprecated fields; the empty maps count as values and must warn too.
  const auto all = Decode<RateLimitProfileDefaultValuesInput>(
      R"({"headerOutput": true, "creditsPerMinute": 1, "callsPerMinute": 1, "creditsPerHour": 1, "callsPerHour": 1,
          "creditsPerType": {}, "creditsPerRootField": {}})");
  std::vector<std::string> paths;
  // Joins path and message into one string, so a single list comparison covers both, and their
  // order.
  for (const auto& w : GetDeprecationWarnings(all)) paths.push_back(w.Path + " " + w.Message);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "rate_limit/default_profile_values/header_output Deprecated starting from v0.18: Headers output "
                       "is no longer supported.",
                       "rate_limit/default_profile_values/credits_per_minute Deprecated starting from v0.18: Use "
                       "'credits' setting instead.",
                       "rate_limit/default_profile_values/calls_per_minute Deprecated starting from v0.18: Use 'calls' "
                       "setting instead.",
                       "rate_limit/default_profile_values/credits_per_hour Deprecated starting from v0.18: Use 'credits' "
                       "setting instead.",
                       "rate_limit/default_profile_values/calls_per_hour Deprecated starting from v0.18: Use 'calls' "
                       "setting instead.",
                       "rate_limit/default_profile_values/credits_per_type Deprecated starting from v0.18: Use 'credits' "
                       "setting instead.",
                       "rate_limit/default_profile_values/credits_per_root_field Deprecated starting from v0.18: Use "
                       "'credits' setting instead.",
                   }));
  // Records with nothing set give no warnings.
  EXPECT_TRUE(GetDeprecationWarnings(SecurityProfileDefaultValuesInput{}).empty());
  EXPECT_TRUE(GetDeprecationWarnings(RateLimitProfileDefaultValuesInput{}).empty());
}

}  // namespace
}  // namespace quorb::config_service
