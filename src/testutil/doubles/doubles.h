// In-memory doubles of the interfaces between the request engine, the
// service manager, the upload pipeline and the control-plane clients, for
// tests and benchmarks. Each is thread-safe.
#ifndef QUORB_TESTUTIL_DOUBLES_DOUBLES_H_
#define QUORB_TESTUTIL_DOUBLES_DOUBLES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/jwtlib/claims.h"
#include "libs/syncg/snapshot.h"
#include "querydata/query_data.h"
#include "sidecar/contracts/control_plane.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/contracts/request_stats.h"

namespace quorb::testutil::doubles {

namespace contracts = sidecar::contracts;

// A manager holding the snapshot a test publishes. Every snapshot ever
// published is kept until the double is destroyed, so what the reads return
// stays valid (a stronger promise than the interface makes).
class FakeManager : public contracts::Manager {
 public:
  // Starts with an empty snapshot.
  FakeManager();
  explicit FakeManager(contracts::ServiceInfo initial);

  void Publish(contracts::ServiceInfo info);
  // Runs the settings callbacks in registration order, as new settings do;
  // every callback runs. Returns the callbacks' errors in order (none
  // entries included).
  std::vector<Error> ExecuteUpdates(int64_t service_id, const contracts::ConfigPtr& config);
  // Runs the instance-id callbacks in registration order.
  void AssignInstanceId(int64_t instance_id);

  contracts::RequestCounts Counts() const { return stats_.Load(); }
  bool IsSubgraph() const;
  std::string Token() const;
  std::vector<std::string> AppliedSchemas() const;

  // contracts::ServiceManager
  const contracts::ServiceInfoPtr& ServiceInfo() const override;
  const contracts::SchemaConstPtr& ServiceInfoSchema() const override;
  std::string_view GetIntrospectionStr() const override;
  const pkg::introspection::Data* GetIntrospectionDoc() const override;
  const contracts::CustomClaims* TokenClaims() const override;
  Error IncrStat(std::string_view status) override { return stats_.Incr(status); }

  // contracts::Manager
  void RegisterUpdate(contracts::UpdateFunc fn) override;
  void RegisterOnInstanceIdUpdate(contracts::InstanceIdUpdateFunc fn) override;
  void SetIsSubgraph(bool is_subgraph) override;
  void SetToken(std::string token, std::optional<contracts::CustomClaims> claims) override;
  // Records the text; builds nothing.
  Error ApplySchemaFromString(const contracts::Context& ctx, std::string_view schema) override;
  // Returns once `ctx` is done.
  void Run(const contracts::Context& ctx) override;

 private:
  const contracts::ServiceInfoPtr& Current() const;

  mutable std::mutex mu_;
  std::deque<contracts::ServiceInfoPtr> published_;  // never shrinks: what was read stays alive
  // The last published, read as the real manager reads it: no lock and no
  // reference count shared by the host threads (benchmarks run many).
  libs::syncg::Snapshot<contracts::ServiceInfo> current_;
  std::vector<contracts::UpdateFunc> updates_;
  std::vector<contracts::InstanceIdUpdateFunc> instance_id_updates_;
  bool is_subgraph_ = false;
  std::string token_;
  std::optional<contracts::CustomClaims> claims_;
  std::vector<std::string> applied_schemas_;
  contracts::RequestStats stats_;
};

// A pipeline that collects the records written to it.
class CollectingPipeline : public contracts::UploadPipeline {
 public:
  // Waits until at least `n` records were written or `timeout` passed;
  // true when they were.
  bool WaitForRecords(size_t n, std::chrono::milliseconds timeout) const;
  // The records written so far, in order; they leave the double.
  std::vector<querydata::QueryData> TakeRecords();
  std::vector<std::pair<int64_t, contracts::ConfigPtr>> SettingsUpdates() const;
  std::optional<int64_t> InstanceId() const;
  // After taking `taken` more records, the next one written raises
  // std::runtime_error("pipeline refused") instead of being taken.
  void RefuseAfter(int taken);

  void Write(querydata::QueryData&& record) override;
  Error OnSettingsUpdate(int64_t service_id, const contracts::ConfigPtr& config) override;
  void OnInstanceIdUpdate(int64_t instance_id) override;
  // Returns once `ctx` is done.
  void Run(const contracts::Context& ctx) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<querydata::QueryData> records_;
  std::vector<std::pair<int64_t, contracts::ConfigPtr>> settings_;
  std::optional<int64_t> instance_id_;
  int refuse_after_ = -1;  // below 0: never refuses
};

// A subscription client that keeps the handlers given to it (ids "1",
// "2", ...) and counts `Close` calls; nothing is ever pushed.
class FakeSubscriptionClient : public contracts::SubscriptionClient {
 public:
  Expected<std::string> OnSidecarUpdate(agent_service::client::OnSidecarUpdateHandler handler) override;
  Error Close() override;
  int Closes() const;
  size_t Subscriptions() const;

 private:
  mutable std::mutex mu_;
  std::vector<agent_service::client::OnSidecarUpdateHandler> handlers_;
  int closes_ = 0;
};

// An agent-service client that answers `GatewayInfo` with a set answer and
// fails every other operation with "not served by this double".
class FakeControlPlane : public contracts::ControlPlaneClient {
 public:
  void SetGatewayInfo(gattrel::client::Result<contracts::GatewayInfoResponse> answer);

  gattrel::client::Result<contracts::GatewayInfoResponse> GatewayInfo(const contracts::Context& ctx) const override;
  gattrel::client::Result<agent_service::client::SidecarUpdateResponse> SidecarUpdate(
      const contracts::Context& ctx, int64_t version, const libs::uuid::Uuid& instance_uuid,
      const agent_service::client::ServiceInstanceRequestsStats& stats) const override;
  gattrel::client::Result<agent_service::client::SidecarAddSchemaResponse> SidecarAddSchema(
      const contracts::Context& ctx, std::string_view schema) const override;
  gattrel::client::Result<agent_service::client::SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      const contracts::Context& ctx, const libs::uuid::Uuid& instance_uuid,
      const agent_service::client::ServiceInstanceReport& report) const override;

 private:
  mutable std::mutex mu_;
  gattrel::client::Result<contracts::GatewayInfoResponse> gateway_info_;
};

}  // namespace quorb::testutil::doubles

#endif  // QUORB_TESTUTIL_DOUBLES_DOUBLES_H_
