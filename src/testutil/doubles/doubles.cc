/*
 * Stands in for the manager, the record pipeline, the subscription client and the control plane,
 * with no network behind them. The doubles store what they are given under a mutex so that a test
 * can read it back from another thread. `FakeManager` also runs the callbacks registered with it,
 * but only when the test calls `ExecuteUpdates` or `AssignInstanceId`. The `Run` methods do no
 * work and return once their context is done.
 */
#include "testutil/doubles/doubles.h"

#include <stdexcept>
#include <thread>

#include "gql/schema/schema_builder/schema_builder.h"

namespace quorb::testutil::doubles {

namespace {

// How often a double's `Run` looks at its context.
constexpr auto kRunPoll = std::chrono::milliseconds(1);

// Polls the context, so the return comes about a millisecond or a little more after it is done.
void WaitDone(const contracts::Context& ctx) {
  while (!ctx.Done()) std::this_thread::sleep_for(kRunPoll);
}

}  // namespace

FakeManager::FakeManager() : FakeManager(contracts::ServiceInfo{}) {}

// Publishing here means that `Current` has a snapshot from the start, which the schema getters
// dereference without a check.
FakeManager::FakeManager(contracts::ServiceInfo initial) { Publish(std::move(initial)); }

void FakeManager::Publish(contracts::ServiceInfo info) {
  // Has to come before the snapshot is made, since the info is const from then on.
  contracts::SplitHeaderPaths(info);
  auto snapshot = std::make_shared<const contracts::ServiceInfo>(std::move(info));
  std::lock_guard lock(mu_);
  // The list holds on to older snapshots, so references and views taken from one stay good after
  // the next `Publish` for as long as it is listed. Both steps share one lock to keep the list's
  // order and the current snapshot in step.
  published_.push_back(snapshot);
  current_.Publish(std::move(snapshot));
}

const contracts::ServiceInfoPtr& FakeManager::Current() const { return current_.Read(); }

// Copies the callbacks under the lock and runs them without it, so a callback may itself register
// another or read the token; one added meanwhile waits for the next call. The result has an entry
// for each callback in order of registration, successes included: if the second of two fails, it
// is {no error, error}. The config is passed on but not published.
std::vector<Error> FakeManager::ExecuteUpdates(int64_t service_id, const contracts::ConfigPtr& config) {
  std::vector<contracts::UpdateFunc> updates;
  {
    std::lock_guard lock(mu_);
    updates = updates_;
  }
  std::vector<Error> errors;
  for (const auto& fn : updates) errors.push_back(fn(service_id, config));
  return errors;
}

// Copies before calling, for the same reason as `ExecuteUpdates`. The id is not stored, so a
// callback registered later does not hear of it.
void FakeManager::AssignInstanceId(int64_t instance_id) {
  std::vector<contracts::InstanceIdUpdateFunc> callbacks;
  {
    std::lock_guard lock(mu_);
    callbacks = instance_id_updates_;
  }
  for (const auto& fn : callbacks) fn(instance_id);
}

bool FakeManager::IsSubgraph() const {
  std::lock_guard lock(mu_);
  return is_subgraph_;
}

std::string FakeManager::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::vector<std::string> FakeManager::AppliedSchemas() const {
  std::lock_guard lock(mu_);
  return applied_schemas_;
}

const contracts::ServiceInfoPtr& FakeManager::ServiceInfo() const { return Current(); }

// Refers into the current snapshot and lasts only as long as that snapshot does.
const contracts::SchemaConstPtr& FakeManager::ServiceInfoSchema() const { return Current()->Schema; }

std::string_view FakeManager::GetIntrospectionStr() const {
  const auto& schema = Current()->Schema;
  return schema ? std::string_view(schema->IntrospectionStr) : std::string_view();
}

const pkg::introspection::Data* FakeManager::GetIntrospectionDoc() const {
  const auto& schema = Current()->Schema;
  return schema ? &schema->IntrospectionDoc : nullptr;
}

// Points at the stored claims, not at a copy, so use it before the next `SetToken`. Null when the
// token was set without claims.
const contracts::CustomClaims* FakeManager::TokenClaims() const {
  std::lock_guard lock(mu_);
  return claims_ ? &*claims_ : nullptr;
}

void FakeManager::RegisterUpdate(contracts::UpdateFunc fn) {
  std::lock_guard lock(mu_);
  updates_.push_back(std::move(fn));
}

void FakeManager::RegisterOnInstanceIdUpdate(contracts::InstanceIdUpdateFunc fn) {
  std::lock_guard lock(mu_);
  instance_id_updates_.push_back(std::move(fn));
}

void FakeManager::SetIsSubgraph(bool is_subgraph) {
  std::lock_guard lock(mu_);
  is_subgraph_ = is_subgraph;
}

void FakeManager::SetToken(std::string token, std::optional<contracts::CustomClaims> claims) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  claims_ = std::move(claims);
}

// Only records the text: it is neither parsed nor published, so `Current` stays the same and the
// call succeeds even for a malformed schema.
Error FakeManager::ApplySchemaFromString(const contracts::Context&, std::string_view schema) {
  std::lock_guard lock(mu_);
  applied_schemas_.emplace_back(schema);
  return {};
}

void FakeManager::Run(const contracts::Context& ctx) { WaitDone(ctx); }

// Counts the records held now, not all those ever written: after `TakeRecords` the count starts
// again at zero. Returns false if the time runs out first, and true at once for an `n` of 0.
bool CollectingPipeline::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

std::vector<querydata::QueryData> CollectingPipeline::TakeRecords() {
  std::lock_guard lock(mu_);
  return std::exchange(records_, {});
}

std::vector<std::pair<int64_t, contracts::ConfigPtr>> CollectingPipeline::SettingsUpdates() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::optional<int64_t> CollectingPipeline::InstanceId() const {
  std::lock_guard lock(mu_);
  return instance_id_;
}

void CollectingPipeline::RefuseAfter(int taken) {
  std::lock_guard lock(mu_);
  refuse_after_ = taken;
}

void CollectingPipeline::Write(querydata::QueryData&& record) {
  {
    std::lock_guard lock(mu_);
    // With `RefuseAfter(2)` two writes are taken as the counter goes 2, 1, 0; the third throws and
    // sets it to -1, and the fourth is taken again. A negative counter refuses nothing.
    if (refuse_after_ == 0) {
      refuse_after_ = -1;
      // Thrown before the move, so the caller still has its record and none is added.
      throw std::runtime_error("pipeline refused");
    }
    if (refuse_after_ > 0) --refuse_after_;
    records_.push_back(std::move(record));
  }
  // Notifies after the lock is released, so a woken waiter can take it straight away.
  written_.notify_all();
}

Error CollectingPipeline::OnSettingsUpdate(int64_t service_id, const contracts::ConfigPtr& config) {
  std::lock_guard lock(mu_);
  settings_.emplace_back(service_id, config);
  return {};
}

void CollectingPipeline::OnInstanceIdUpdate(int64_t instance_id) {
  std::lock_guard lock(mu_);
  // Keeps just the latest id, whereas the settings updates are kept as a list.
  instance_id_ = instance_id;
}

void CollectingPipeline::Run(const contracts::Context& ctx) { WaitDone(ctx); }

// The id is the number of handlers after this one is added: "1" for the first, "2" for the second.
Expected<std::string> FakeSubscriptionClient::OnSidecarUpdate(
    agent_service::client::OnSidecarUpdateHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
  return std::to_string(handlers_.size());
}

size_t FakeSubscriptionClient::Subscriptions() const {
  std::lock_guard lock(mu_);
  return handlers_.size();
}

// Only counts the call; the handlers stay, so `Subscriptions` gives the same number afterwards.
Error FakeSubscriptionClient::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
  return {};
}

int FakeSubscriptionClient::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

namespace {

// Gives an error and no record, so code that reaches an operation this double lacks sees a failure
// and not an empty success.
template <class T>
gattrel::client::Result<T> NotServed() {
  return gattrel::client::Result<T>{std::nullopt, libs::pkgerrors::New("not served by this double")};
}

}  // namespace

void FakeControlPlane::SetGatewayInfo(gattrel::client::Result<contracts::GatewayInfoResponse> answer) {
  std::lock_guard lock(mu_);
  gateway_info_ = std::move(answer);
}

// Returns a copy of the answer last set, the same one on each call until `SetGatewayInfo` replaces
// it.
gattrel::client::Result<contracts::GatewayInfoResponse> FakeControlPlane::GatewayInfo(
    const contracts::Context&) const {
  std::lock_guard lock(mu_);
  return gateway_info_;
}

gattrel::client::Result<agent_service::client::SidecarUpdateResponse> FakeControlPlane::SidecarUpdate(
    const contracts::Context&, int64_t, const libs::uuid::Uuid&,
    const agent_service::client::ServiceInstanceRequestsStats&) const {
  return NotServed<agent_service::client::SidecarUpdateResponse>();
}

gattrel::client::Result<agent_service::client::SidecarAddSchemaResponse> FakeControlPlane::SidecarAddSchema(
    const contracts::Context&, std::string_view) const {
  return NotServed<agent_service::client::SidecarAddSchemaResponse>();
}

gattrel::client::Result<agent_service::client::SidecarInstanceReportErrorResponse>
FakeControlPlane::SidecarInstanceReportError(const contracts::Context&, const libs::uuid::Uuid&,
                                             const agent_service::client::ServiceInstanceReport&) const {
  return NotServed<agent_service::client::SidecarInstanceReportErrorResponse>();
}

}  // namespace quorb::testutil::doubles
