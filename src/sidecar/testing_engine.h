// An engine for the response-side and post-processing tests: the real
// validator and rate limiter, the manager and pipeline doubles, an optional
// upload limiter and a stepping clock, with records set up the way the
// request side leaves them.
#ifndef QUORB_SIDECAR_TESTING_ENGINE_H_
#define QUORB_SIDECAR_TESTING_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/schema/schema_builder/schema_builder.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "libs/context/context.h"
#include "libs/ratelimiter/concurrency.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/validator/validator.h"
#include "testutil/doubles/doubles.h"

namespace quorb::sidecar::testing {

// A clock that stands still unless moved.
class StillClock final : public libs::qov_time::TimeProvider {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

inline contracts::SchemaConstPtr BuildSchema(std::string_view sdl) {
  auto built = gql::schema::schema_builder::BuildSchemaFromSDL(sdl);
  if (!built) throw std::runtime_error(built.error().Text());
  return *built;
}

// Settings with a service section and the one profile `profile` (its rate
// limits, when it has some, also in the settings' rate-limit section, as
// the settings reader gives them), over the schema `sdl`.
inline contracts::ServiceInfo WithProfile(std::string_view sdl, contracts::Profile profile,
                                          config_service::ConfigService service = {}) {
  auto cfg = std::make_shared<config_service::Config>();
  cfg->Service = std::move(service);
  if (profile.RateLimit) {
    cfg->RateLimit.emplace();
    cfg->RateLimit->Profiles = {*profile.RateLimit};
  }
  auto profiles = std::make_shared<contracts::ProfileMap>();
  std::string name = profile.Name;
  profiles->emplace(std::move(name), std::move(profile));
  return contracts::ServiceInfo{BuildSchema(sdl), cfg, profiles, nullptr};
}

// The schema of the response-side tests: lists, lists of lists, unions, an
// interface and non-null fields.
inline constexpr std::string_view kResponseSchema = R"(
type Query { me: User users: [User] grid: [[User]] search: [Result] node: Node strict: [User!]! }
type User implements Node { id: ID! name: String email: String tags: [String!]! friend: User }
type Robot { id: ID! serial: String }
type Admin { id: ID! email: String! }
union Result = Robot | User
union Staff = Admin | User
interface Node { id: ID! name: String }
extend type Query { staff: Staff }
)";

// Settings over kResponseSchema with the one profile "p": a response size
// limit (none when not given), the personal-data patterns `pii`, and a
// rate limit of 5 calls of Query.users a minute and 100 credits an hour.
inline contracts::ServiceInfo ResponseSettings(bool extensions_output,
                                               std::optional<int32_t> max_response = std::nullopt,
                                               std::vector<ent::types::PII> pii = {}) {
  config_service::ConfigService service;
  service.EnableExtensionsOutput = extensions_output;
  contracts::Profile profile;
  profile.Name = "p";
  profile.Security.emplace();
  profile.Security->MaxResponseSizeBytes = max_response;
  if (!pii.empty()) profile.Security->Pii = pii;
  profile.RateLimit.emplace();
  profile.RateLimit->Name = "p";
  profile.RateLimit->Calls = {{"Query.users", ent::types::CompactNumber(5), ent::types::Duration(std::chrono::minutes(1))}};
  profile.RateLimit->Credits = {{ent::types::Duration(std::chrono::hours(1)), ent::types::CompactNumber(100)}};
  return WithProfile(kResponseSchema, std::move(profile), std::move(service));
}

struct ResponseEngine {
  // `upload_limit` below 0: no upload limiter.
  explicit ResponseEngine(contracts::ServiceInfo info, int64_t upload_limit = -1) {
    manager->Publish(std::move(info));
    auto cfg = std::make_shared<config::SidecarConfig>();
    // Room for a backlog (FinishedRecords::kParkFromWaiting) queued before
    // the workers start.
    cfg->PostProcess.QueueBuffer = 256;
    cfg->PostProcess.WorkerCount = 2;
    if (upload_limit >= 0) upload = std::make_shared<libs::ratelimiter::ConcurrencyInMemoryLimiter>(upload_limit);
    // What the settings callbacks do when settings arrive.
    const contracts::ServiceInfoPtr& current = manager->ServiceInfo();
    if (current->Info && current->Info->RateLimit) limiter->UpdateConfig(&*current->Info->RateLimit);
    sidecar = Sidecar::NewSidecar(cfg, validator, limiter, pipeline, manager, upload);
    sidecar->SetTimeProvider(clock);
  }
  ~ResponseEngine() { ctx->Cancel(); }

  // A record as the request side leaves a forwarded one: the profile of
  // that name (when given) and the measures of an operation on "Query".
  std::shared_ptr<RequestData> Record(std::string_view profile = "") {
    std::shared_ptr<RequestData> rd = sidecar->NewRequestData({});
    if (!profile.empty()) {
      rd->profile = contracts::FindProfile(*rd->info, profile);
      if (rd->profile == nullptr) throw std::runtime_error("no profile " + std::string(profile));
      rd->QueryData.Profile = std::string(profile);
    }
    gql::query::query_analyzer::RequestVisitorOutput& analysis = rd->analysis.emplace();
    analysis.OperationTypeName = "Query";
    analysis.OperationType = "query";
    return rd;
  }

  // Parses `query` into the record's document and analyses it, as the
  // request side does.
  void Parse(RequestData& rd, std::string_view query) {
    gql::gqltypes::Request request;
    request.Query = std::string(query);
    auto parsed = sidecar->QueryParser().Parse(*rd.info->Schema->Def, request);
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    rd.queryDoc = std::move(parsed->Operation);
    pkg::operationreport::Report report;
    rd.analysis = gql::query::query_analyzer::AnalyzeRequest("", *rd.queryDoc, *rd.info->Schema->Doc,
                                                             rd.info->Info.get(), &report);
    if (report.HasErrors()) throw std::runtime_error(report.Error());
  }

  // The response side as the boundary runs it; returns the answer.
  std::string Respond(RequestData& rd, std::string_view body) {
    StringOutput out;
    Sidecar::TimerStart(rd);
    sidecar->ProcessResponse(rd, body, out);
    Sidecar::TimerStop(rd);
    return out.Data();
  }

  std::shared_ptr<testutil::doubles::FakeManager> manager = std::make_shared<testutil::doubles::FakeManager>();
  std::shared_ptr<testutil::doubles::CollectingPipeline> pipeline =
      std::make_shared<testutil::doubles::CollectingPipeline>();
  std::shared_ptr<validator::Validator> validator = std::make_shared<validator::Validator>();
  std::shared_ptr<contracts::RateLimiter> limiter = ratelimit::NewRateLimiter();
  std::shared_ptr<libs::ratelimiter::ConcurrencyInMemoryLimiter> upload;
  std::shared_ptr<StillClock> clock = std::make_shared<StillClock>();
  libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
  std::shared_ptr<Sidecar> sidecar;
};

}  // namespace quorb::sidecar::testing

#endif  // QUORB_SIDECAR_TESTING_ENGINE_H_
