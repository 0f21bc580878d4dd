// The settings of the engine benchmarks: the checked settings and high rate
// limits that every benchmark instance starts from, and those over the
// dashboard schema, with every check on: profile, roles and user id from the caller's token
// claims, extensions output, naming rules for aliases, operations and
// string arguments, a call and a credit rate limit far above what a run
// reaches, security limits that the dashboard query stays within, the
// deprecated-field observer, an access role that hides the users' email,
// and an allow-list of one other operation.
#ifndef QUORB_BENCH_DASHBOARD_SETTINGS_H_
#define QUORB_BENCH_DASHBOARD_SETTINGS_H_

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/contracts/service_info.h"

namespace quorb::bench {

// Settings with every request-side check switched on: profile, roles and
// user id from the token claims "profile", "roles" and "sub" (anonymous
// callers get the profile "member"), extensions output, an access section,
// and naming rules for aliases, operation names and string arguments.
inline std::shared_ptr<config_service::Config> CheckedSettings() {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  service.PathUserProfile = "jwt.profile";
  service.PathUserRole = "jwt.roles";
  service.PathUserId = "jwt.sub";
  service.EnableExtensionsOutput = true;
  service.AnonymousProfile = "member";
  cfg->Access.emplace();
  auto& validation = cfg->Security.emplace().Validation.emplace();
  validation.AliasName = "^[a-z][a-zA-Z0-9]*$";
  validation.OperationName = "^[A-Z][a-zA-Z0-9]*$";
  validation.Arguments.emplace().String = "^[^<>]*$";
  return cfg;
}

// The rate limits of profile `name`: a call limit on `call_path` per hour
// and a credit limit per minute, both far above what a run reaches.
inline config_service::RateLimitProfile HighRateLimits(std::string_view name, std::string_view call_path) {
  config_service::RateLimitProfile limits;
  limits.Name = std::string(name);
  config_service::RateLimitCallConfig call;
  call.Path = std::string(call_path);
  call.Allowance = config_service::CompactNumber(1LL << 40);
  call.Period = config_service::Duration(std::chrono::hours(1));
  limits.Calls = {call};
  config_service::RateLimitCreditConfig credit;
  credit.Allowance = config_service::CompactNumber(1LL << 40);
  credit.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Credits = {credit};
  return limits;
}

// `pii`: the profile also scans responses for social security and card
// numbers.
inline sidecar::contracts::ServiceInfo DashboardSettings(sidecar::contracts::SchemaConstPtr schema, bool pii) {
  namespace contracts = sidecar::contracts;
  auto cfg = CheckedSettings();
  const config_service::RateLimitProfile limits = HighRateLimits("member", "query.viewer");
  cfg->RateLimit.emplace().Profiles = {limits};

  contracts::ProfileMap profiles;
  auto& member = profiles["member"];
  member.Name = "member";
  auto& sec = member.Security.emplace();
  sec.MaxDepth = 20;
  sec.MaxHeight = 500;
  sec.MaxDirectives = 20;
  sec.MaxAliases = 20;
  sec.MaxRootQueries = 20;
  sec.MaxRequestSizeBytes = 100000;
  sec.MaxResponseSizeBytes = 1000000;
  if (pii) sec.Pii = {config_service::types::PII::kSSN, config_service::types::PII::kCreditCard};
  member.RateLimit = limits;
  member.Observe.emplace().DeprecatedExtension = true;

  contracts::AccessRoleMap roles;
  auto& role = roles["member"];
  std::vector<gql::access::access_ast::Source> sources = {
      {"member", "query { viewer { * } user { * } search { * } node { * } legacyFeed { * } feed { * } }\n"
                 "type User { id login name avatar followers posts bio location }"}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  if (!doc) std::abort();
  role.AccessDoc = std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
  const std::string listed = "{ viewer { id } }";
  role.AllowedOperations.emplace(*gql::access::query_hash::HashQueryString(listed), listed);
  return contracts::ServiceInfo{std::move(schema), cfg,
                                std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_DASHBOARD_SETTINGS_H_
