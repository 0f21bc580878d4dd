// The settings of the engine benchmarks over the dashboard schema, with
// every check on: profile, roles and user id from the caller's token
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
#include <utility>
#include <vector>

#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/contracts/service_info.h"

namespace quorb::bench {

// `pii`: the profile also scans responses for social security and card
// numbers.
inline sidecar::contracts::ServiceInfo DashboardSettings(sidecar::contracts::SchemaConstPtr schema, bool pii) {
  namespace contracts = sidecar::contracts;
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
  config_service::RateLimitProfile limits;
  limits.Name = "member";
  config_service::RateLimitCallConfig call;
  call.Path = "query.viewer";
  call.Allowance = config_service::CompactNumber(1LL << 40);
  call.Period = config_service::Duration(std::chrono::hours(1));
  limits.Calls = {call};
  config_service::RateLimitCreditConfig credit;
  credit.Allowance = config_service::CompactNumber(1LL << 40);
  credit.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Credits = {credit};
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
