// Test fixture of the engine's tests: a schema, settings built from plain
// records, an engine over the doubles, and the boundary's way of driving
// one request.
#ifndef QUORB_SIDECAR_ENGINE_TEST_FIXTURE_H_
#define QUORB_SIDECAR_ENGINE_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/header.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/validator/validator.h"
#include "testutil/doubles/doubles.h"

namespace quorb::sidecar::testing {

using contracts::ServiceInfo;
using testutil::doubles::CollectingPipeline;
using testutil::doubles::FakeManager;

// The heap bytes the process has in use (to show what a request leaves
// behind on its thread).
inline int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

inline constexpr std::string_view kSchema = R"(type Query {
  user(id: ID!): User
  users: [User]
  me: User
  legacy: String @deprecated(reason: "use me")
  search(text: String): [User]
}
type Mutation { rename(name: String): User }
type User { id: ID! name: String email: String secret: String! friends: [User] })";

inline contracts::SchemaConstPtr TestSchema() {
  static const contracts::SchemaConstPtr schema = [] {
    auto built = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    return built ? contracts::SchemaConstPtr(*built) : nullptr;
  }();
  return schema;
}

inline std::shared_ptr<const gql::access::access_ast::AccessDocument> AccessRules(std::string_view text) {
  std::vector<gql::access::access_ast::Source> sources = {{"role", text}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc)) : nullptr;
}

// A role: full access, access rules (text, may be empty) and allow-listed
// operations.
inline contracts::AccessRoleInfo Role(bool full, std::string_view rules, std::vector<std::string> allowed = {}) {
  contracts::AccessRoleInfo role;
  role.FullAccess = full;
  if (!rules.empty()) role.AccessDoc = AccessRules(rules);
  for (const std::string& op : allowed) {
    auto hash = gql::access::query_hash::HashQueryString(op);
    EXPECT_TRUE(hash.has_value()) << op;
    if (hash) role.AllowedOperations.emplace(*hash, op);
  }
  return role;
}

// Settings as the manager publishes them.
struct Settings {
  config_service::Config config;
  contracts::ProfileMap profiles;
  contracts::AccessRoleMap roles;
  bool schema = true;
  bool no_settings = false;

  Settings() { config.Service.emplace(); }
  config_service::ConfigService& Service() { return *config.Service; }
  contracts::Profile& AddProfile(std::string name) {
    contracts::Profile& p = profiles[name];
    p.Name = std::move(name);
    return p;
  }
  ServiceInfo Build() const {
    ServiceInfo info;
    if (schema) info.Schema = TestSchema();
    if (no_settings) return info;
    info.Info = std::make_shared<const config_service::Config>(config);
    info.Profiles = std::make_shared<const contracts::ProfileMap>(profiles);
    info.AccessRoleMap = std::make_shared<const contracts::AccessRoleMap>(roles);
    return info;
  }
};

// A header map of name and value pairs, names canonicalised.
inline libs::base::Header Headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  libs::base::Header h;
  for (const auto& [k, v] : list) h[libs::base::CanonicalHeaderKey(k)].push_back(v);
  return h;
}

// Settings with one profile, "anon", for every caller: not analytics-only,
// nothing limited.
inline Settings Guarded() {
  Settings s;
  s.AddProfile("anon");
  s.Service().AnonymousProfile = "anon";
  return s;
}

// What one request came to.
struct Outcome {
  std::shared_ptr<RequestData> rd;
  gql::gqltypes::Request request;  // as rewritten
  std::string answer;              // empty: forwarded
  bool answered = false;
  // Whether the request side left the row's query hash to the worker
  // (RequestData::queryHashDue); `Run` then fills it in as the worker does,
  // so that `qd()` is the row as it is written.
  bool hashLeftToWorker = false;
  const querydata::QueryData& qd() const { return rd->QueryData; }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& e : rd->Errors.errors) out.push_back(e->Serialize() + " " + e->GetReason());
    return out;
  }
};

struct TestEngine {
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<CollectingPipeline> pipeline = std::make_shared<CollectingPipeline>();
  std::shared_ptr<validator::Validator> validator = std::make_shared<validator::Validator>();
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<Sidecar> sidecar;

  explicit TestEngine(const Settings& settings, std::string secret = "",
                      std::shared_ptr<ratelimit::RateLimiter> rate_limiter = nullptr) {
    manager->Publish(settings.Build());
    limiter = rate_limiter ? std::move(rate_limiter) : std::shared_ptr<ratelimit::RateLimiter>(ratelimit::NewRateLimiter());
    limiter->UpdateConfig(settings.config.RateLimit ? &*settings.config.RateLimit : nullptr);
    validator->Update(settings.config.Security && settings.config.Security->Validation
                          ? &*settings.config.Security->Validation
                          : nullptr);
    auto cfg = std::make_shared<config::SidecarConfig>();
    cfg->PostProcess.QueueBuffer = 64;
    cfg->PostProcess.WorkerCount = 1;
    cfg->SidecarJWTSecret = std::move(secret);
    sidecar = Sidecar::NewSidecar(cfg, validator, limiter, pipeline, manager, nullptr);
  }

  // The request side as the boundary runs it.
  Outcome Run(gql::gqltypes::Request request, libs::base::HeaderList headers = {}) {
    Outcome o;
    o.rd = sidecar->NewRequestData(std::move(headers));
    StringOutput out;
    Sidecar::TimerStart(*o.rd);
    sidecar->ProcessRequest(*o.rd, request, out);
    Sidecar::TimerStop(*o.rd);
    o.hashLeftToWorker = o.rd->queryHashDue;
    FinishQueryHash(sidecar->Cache(), *o.rd);
    o.answered = out.Written();
    o.answer = out.Data();
    o.request = std::move(request);
    return o;
  }
  Outcome Query(std::string query, libs::base::HeaderList headers = {}) {
    return Run(gql::gqltypes::Request{"", std::nullopt, std::move(query)}, std::move(headers));
  }
};

}  // namespace quorb::sidecar::testing

#endif  // QUORB_SIDECAR_ENGINE_TEST_FIXTURE_H_
