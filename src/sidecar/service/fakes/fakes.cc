/*
 * Plays the control plane in memory: tests script a Plane's answers, hand its clients to the code
 * under test, and read back what arrived. The clients keep no state of their own and pass the
 * calls they serve to a Plane handler, which takes the plane's mutex and picks an answer from its
 * settings. GETs can be parked on a condition variable, so a test can act while one is under way.
 * Notifier is separate from the plane: it keeps the subscribed handler and runs it on the thread
 * that pushes.
 */
#include "sidecar/service/fakes/fakes.h"

#include <utility>

#include "gattrel/client/gql_client.h"

namespace quorb::sidecar::service::fakes {

using libs::context::Context;

namespace {

class AgentClient final : public agent::Client {
 public:
  explicit AgentClient(Plane* plane) : plane_(plane) {}
  agent::Result<agent::SidecarUpdateResponse> SidecarUpdate(const Context&, int64_t version, const libs::uuid::Uuid&,
                                                            const agent::ServiceInstanceRequestsStats& stats) const override {
    return plane_->OnHeartbeat(version, stats);
  }
  agent::Result<agent::GatewayInfoResponse> GatewayInfo(const Context&) const override {
    return {std::nullopt, libs::pkgerrors::New("not served")};
  }
  agent::Result<agent::SidecarAddSchemaResponse> SidecarAddSchema(const Context&, std::string_view schema) const override {
    return plane_->OnAddSchema(schema);
  }
  agent::Result<agent::SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      const Context&, const libs::uuid::Uuid&, const agent::ServiceInstanceReport& report) const override {
    return plane_->OnReport(report);
  }

 private:
  // Not owned: the plane must outlive the client, and holding a shared_ptr to the client does not
  // keep the plane alive.
  Plane* plane_;
};

class StorageClient final : public storage::Client {
 public:
  explicit StorageClient(Plane* plane) : plane_(plane) {}
  storage::Result<storage::ConfigURLResponse> ConfigURL(const Context&) const override { return plane_->OnConfigURL(); }
  storage::Result<storage::QueryDataURLResponse> QueryDataURL(const Context&, int64_t,
                                                              const storage::QueryDataStat&) const override {
    return {std::nullopt, libs::pkgerrors::New("not served")};
  }

 private:
  Plane* plane_;
};

class Http final : public libs::httplib::Doer {
 public:
  explicit Http(Plane* plane) : plane_(plane) {}
  // The context is dropped, so cancelling it does not end a held GET; only ReleaseGets does.
  Expected<libs::httplib::Response> Do(const libs::context::Context&, libs::httplib::Request request) const override {
    return plane_->OnGet(request);
  }

 private:
  Plane* plane_;
};

Error GraphQLErrors(std::string message) {
  auto e = std::make_shared<gattrel::client::GQLError>();
  e->Message = std::move(message);
  return Error(std::make_shared<gattrel::client::GQLErrors>(gattrel::client::GQLErrors::List{e}));
}

}  // namespace

Error NetworkError() {
  return Error(std::make_shared<libs::httplib::TransportError>(
      libs::httplib::FailureKind::kNetwork, "Post \"http://127.0.0.1:9/agent/query\": connection refused"));
}

void Plane::SetVersion(int64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  version_ = version;
}
void Plane::SetInstanceId(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  instance_id_ = id;
}
// Also puts the status back to 200, so a test that wants this body under another status calls
// SetGetStatus afterwards.
void Plane::SetDocument(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  document_ = std::move(body);
  get_status_ = 200;
}
void Plane::SetGetStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  get_status_ = status;
}
// A new call replaces the count still left, and an n of 0 ends the failures.
void Plane::FailConfigURL(int n, Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  config_url_failures_ = n;
  config_url_error_ = std::move(err);
}
void Plane::SetMissing(bool missing) {
  std::lock_guard<std::mutex> lock(mu_);
  missing_ = missing;
}
void Plane::SetNoConfig(bool no_config) {
  std::lock_guard<std::mutex> lock(mu_);
  no_config_ = no_config;
}
void Plane::SetAgentDown(bool down) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_down_ = down;
}
void Plane::SetHeartbeatErrors(std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeat_errors_ = std::move(message);
}
void Plane::SetVersionSequence(std::vector<int64_t> versions) {
  std::lock_guard<std::mutex> lock(mu_);
  version_sequence_ = std::move(versions);
  sequence_at_ = 0;
}
void Plane::HoldGets() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_gets_ = true;
}
// Waits without a time limit, so HoldGets must come before the GET that is expected.
void Plane::AwaitHeldGet() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return held_gets_ > 0; });
}
void Plane::ReleaseGets() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_gets_ = false;
  }
  // Wakes all waiters because held GETs and AwaitHeldGet share one condition variable. It comes
  // after the unlock, so a woken thread need not wait for this one to release the mutex.
  changed_.notify_all();
}

// The getters return copies made under the lock, so a test can walk a list while clients go on
// adding to it.
std::vector<Plane::Heartbeat> Plane::Heartbeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeats_;
}
std::vector<std::string> Plane::Schemas() const {
  std::lock_guard<std::mutex> lock(mu_);
  return schemas_;
}
std::vector<std::string> Plane::Reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}
std::vector<Plane::Get> Plane::Gets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gets_;
}
int Plane::ConfigURLCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_url_calls_;
}
int Plane::AddSchemaCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return add_schema_calls_;
}

// The fakes:: prefix is needed because inside Plane the plain name means this member function.
std::shared_ptr<const agent::Client> Plane::AgentClient() { return std::make_shared<fakes::AgentClient>(this); }
std::shared_ptr<const storage::Client> Plane::StorageClient() { return std::make_shared<fakes::StorageClient>(this); }
std::shared_ptr<const libs::httplib::Doer> Plane::SettingsHttp() { return std::make_shared<Http>(this); }

agent::Result<agent::SidecarUpdateResponse> Plane::OnHeartbeat(int64_t version,
                                                                const agent::ServiceInstanceRequestsStats& s) {
  std::lock_guard<std::mutex> lock(mu_);
  // A heartbeat sent while the agent is down is not recorded, whereas one answered with GraphQL
  // errors is.
  if (agent_down_) return {std::nullopt, NetworkError()};
  heartbeats_.push_back({version, s});
  if (!heartbeat_errors_.empty()) return {std::nullopt, GraphQLErrors(heartbeat_errors_)};
  int64_t reported = version_;
  // With version_ 7 and the sequence {5, 6}, three heartbeats report 5, 6 and 7; failed heartbeats
  // use up no entry.
  if (sequence_at_ < version_sequence_.size()) reported = version_sequence_[sequence_at_++];
  return {agent::SidecarUpdateResponse{agent::SidecarUpdateSidecarUpdate{reported, instance_id_}}, {}};
}

agent::Result<agent::SidecarAddSchemaResponse> Plane::OnAddSchema(std::string_view schema) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the down check, so AddSchemaCalls includes failed uploads while Schemas holds
  // only the accepted ones.
  ++add_schema_calls_;
  if (agent_down_) return {std::nullopt, NetworkError()};
  schemas_.emplace_back(schema);
  return {agent::SidecarAddSchemaResponse{agent::SidecarAddSchemaSidecarAddSchema{1, std::nullopt, std::nullopt}}, {}};
}

agent::Result<agent::SidecarInstanceReportErrorResponse> Plane::OnReport(const agent::ServiceInstanceReport& report) {
  std::lock_guard<std::mutex> lock(mu_);
  if (agent_down_) return {std::nullopt, NetworkError()};
  reports_.push_back(report.Error);
  return {agent::SidecarInstanceReportErrorResponse{true}, {}};
}

storage::Result<storage::ConfigURLResponse> Plane::OnConfigURL() {
  std::lock_guard<std::mutex> lock(mu_);
  ++config_url_calls_;
  // Scripted failures come before the other settings: after FailConfigURL(2, err) two calls fail,
  // and the third is answered by missing_, no_config_ or the signed URL.
  if (config_url_failures_ > 0) {
    --config_url_failures_;
    return {std::nullopt, config_url_error_};
  }
  if (missing_) {
    return {storage::ConfigURLResponse{}, GraphQLErrors("storage: object doesn't exist")};
  }
  if (no_config_) return {storage::ConfigURLResponse{}, {}};
  return {storage::ConfigURLResponse{storage::ConfigURLConfig{std::string(kSignedUrl), "settings.json"}}, {}};
}

Expected<libs::httplib::Response> Plane::OnGet(const libs::httplib::Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  // Recorded before any waiting, so Gets already lists a GET that is still held.
  gets_.push_back({request.url, request.header});
  if (hold_gets_) {
    ++held_gets_;
    changed_.notify_all();
    // Waiting gives up mu_, so the setters keep working meanwhile. The status and document are
    // read afterwards, so a held GET answers with what is set by the time it resumes.
    changed_.wait(lock, [&] { return !hold_gets_; });
    --held_gets_;
  }
  libs::httplib::Response response;
  response.status = get_status_;
  if (get_status_ == 200 || !request.keep_body_only_on_200) response.body = document_;
  // A max_body of 0 means no limit, and a body of just the limit passes: with 10, ten bytes are
  // served and eleven fail.
  if (request.max_body > 0 && response.body.size() > request.max_body) {
    return Unexpected(Error(std::make_shared<libs::httplib::TransportError>(libs::httplib::FailureKind::kTooLarge,
                                                                            "Get \"http://cloud.test/\": too large")));
  }
  return response;
}

Expected<std::string> Notifier::OnSidecarUpdate(agent::OnSidecarUpdateHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
  return std::string("1");
}

bool Notifier::Push(int64_t version, int64_t service_id) {
  agent::OnSidecarUpdateHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the call runs without mu_; a handler that subscribes again or asks Subscribed
    // would otherwise deadlock.
    handler = handler_;
  }
  if (!handler) return false;
  (void)handler(agent::OnSidecarUpdateResponse{agent::OnSidecarUpdateOnSidecarUpdate{version, service_id, 0}}, {});
  // True means the handler ran; the error it returned is dropped.
  return true;
}

Error Notifier::PushError(Error err) {
  agent::OnSidecarUpdateHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = handler_;
  }
  // An empty error can mean either that the handler returned none or that there is no handler.
  return handler ? handler(std::nullopt, std::move(err)) : Error();
}

bool Notifier::PushEmpty() {
  agent::OnSidecarUpdateHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = handler_;
  }
  if (!handler) return false;
  (void)handler(agent::OnSidecarUpdateResponse{}, {});
  return true;
}

bool Notifier::Subscribed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(handler_);
}

}  // namespace quorb::sidecar::service::fakes
