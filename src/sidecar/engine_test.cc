#include "sidecar/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gql/schema/schema_builder/schema_builder.h"
#include "sidecar/request_errors.h"
#include "testutil/doubles/doubles.h"

namespace quorb::sidecar {
namespace {

using contracts::ServiceInfo;
using testutil::doubles::CollectingPipeline;
using testutil::doubles::FakeManager;

class PassValidator : public contracts::RequestValidator {
 public:
  void Update(const config_service::ValidationConfig*) override {}
  gql::gqltypes::ConstErrorRef Validate(const pkg::ast::Document&, const pkg::ast::Document&,
                                        const libs::base::JsonValue*) const override {
    return nullptr;
  }
};

class NoLimits : public contracts::RateLimiter {
 public:
  void Consume(contracts::TimePoint, const contracts::RateLimitKey&, const contracts::ResponseVisitorOutput&) override {}
  std::optional<contracts::ExtensionInfo> Extension(contracts::TimePoint, const contracts::RateLimitKey&) override {
    return std::nullopt;
  }
  bool IsExceed(contracts::TimePoint, const contracts::RateLimitKey&, const contracts::RequestVisitorOutput&) override {
    return false;
  }
  void UpdateConfig(const config_service::ConfigRateLimit*) override {}
};

constexpr std::string_view kSchema = R"(type Query { user(id: ID!): User  users: [User] }
type User { id: ID! name: String email: String })";

struct Engine {
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<CollectingPipeline> pipeline = std::make_shared<CollectingPipeline>();
  std::shared_ptr<Sidecar> sidecar;

  explicit Engine(ServiceInfo info, std::string secret = "") {
    manager->Publish(std::move(info));
    auto cfg = std::make_shared<config::SidecarConfig>();
    cfg->PostProcess.QueueBuffer = 16;
    cfg->PostProcess.WorkerCount = 1;
    cfg->SidecarJWTSecret = std::move(secret);
    sidecar = Sidecar::NewSidecar(cfg, std::make_shared<PassValidator>(), std::make_shared<NoLimits>(), pipeline,
                                  manager, nullptr);
  }

  // Runs the request side as the boundary does; returns the answer.
  std::string Request(std::shared_ptr<RequestData>& rd, gql::gqltypes::Request& request) {
    rd = sidecar->NewRequestData({});
    StringOutput out;
    Sidecar::TimerStart(*rd);
    sidecar->ProcessRequest(*rd, request, out);
    Sidecar::TimerStop(*rd);
    return out.Data();
  }
};

contracts::SchemaConstPtr BuildSchema() {
  auto built = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
  EXPECT_TRUE(built.has_value());
  return built ? *built : nullptr;
}

ServiceInfo WithService(config_service::ConfigService service, contracts::SchemaConstPtr schema) {
  auto cfg = std::make_shared<config_service::Config>();
  cfg->Service = std::move(service);
  return ServiceInfo{std::move(schema), cfg, nullptr, nullptr};
}

TEST(Engine, ForwardsAPrunedNormalizedQuery) {
  config_service::ConfigService service;
  service.EnableExtensionsOutput = true;
  Engine e(WithService(service, BuildSchema()));
  gql::gqltypes::Request request{"", std::nullopt, "{ user(id: 1) { id name nickname } }"};
  std::shared_ptr<RequestData> rd;
  EXPECT_EQ(e.Request(rd, request), "");
  EXPECT_EQ(request.Query, "{ user(id: 1) { id name } }");
  EXPECT_EQ(rd->QueryData.Status, "PASSED");
  EXPECT_EQ(rd->QueryData.OperationType, "QUERY");
  ASSERT_EQ(rd->Errors.errors.size(), 1u);
  EXPECT_EQ(rd->Errors.errors[0]->Serialize(), R"({"message":"invalid field","path":["user","nickname"]})");
}

TEST(Engine, MissingSchemaUnderBlockModeAnswersTheBlockedBodyWithoutErrors) {
  config_service::ConfigService service;
  service.FailureMode = config_service::types::FailureMode::kBlock;
  ServiceInfo info = WithService(service, nullptr);
  info.Profiles = std::make_shared<const contracts::ProfileMap>(contracts::ProfileMap{{"p", contracts::Profile{"p"}}});
  Engine e(info);
  gql::gqltypes::Request request{"", std::nullopt, "{ users { id } }"};
  std::shared_ptr<RequestData> rd;
  EXPECT_EQ(e.Request(rd, request), R"({"data":null,"extensions":{}})");
  EXPECT_EQ(rd->QueryData.Status, "BLOCKED");
  EXPECT_EQ(rd->QueryData.InternalReason, "MISSING_SCHEMA");
}

}  // namespace
}  // namespace quorb::sidecar
