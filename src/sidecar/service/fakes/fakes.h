// In-memory stand-ins of the control plane for the service manager's tests,
// stress test, fuzz target and benchmark: an agent service, a storage
// service, the cloud-storage GET and a pushed-updates subscription, all
// driven by one `Plane` whose settings version and documents a test sets.
//
// Thread safety: every member may be called from any thread.
#ifndef QUORB_SIDECAR_SERVICE_FAKES_FAKES_H_
#define QUORB_SIDECAR_SERVICE_FAKES_FAKES_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_service/client/client.h"
#include "agent_service/client/subscription_client.h"
#include "libs/httplib/httplib.h"
#include "storage_service/client/client.h"

namespace quorb::sidecar::service::fakes {

namespace agent = agent_service::client;
namespace storage = storage_service::client;

// The text of the signed URL the storage stand-in hands out; its query is
// the secret part.
inline constexpr std::string_view kSignedUrl =
    "http://cloud.test/mini_service_configs/settings.json?X-Goog-Signature=SIGNATURE-SECRET";

// A transport failure of kind kNetwork, as an unreachable peer gives.
Error NetworkError();

// The control plane's state and what it received.
class Plane {
 public:
  struct Heartbeat {
    int64_t version;
    agent::ServiceInstanceRequestsStats stats;
  };
  struct Get {
    std::string url;
    libs::httplib::Header header;
  };

  // The version heartbeats report, and the instance id.
  void SetVersion(int64_t version);
  void SetInstanceId(int64_t id);
  // The settings document served for every GET (status 200).
  void SetDocument(std::string body);
  // The GET's answer: a status other than 200 with a body.
  void SetGetStatus(int status);
  // The next `n` ConfigURL calls fail with `err`; `missing` makes every
  // call answer "storage: object doesn't exist"; `no_config` answers with a
  // null "config".
  void FailConfigURL(int n, Error err);
  void SetMissing(bool missing);
  void SetNoConfig(bool no_config);
  // Heartbeats, uploads and reports fail with a network error while down.
  void SetAgentDown(bool down);
  // Heartbeats answer `errors` as GraphQL errors (with no record).
  void SetHeartbeatErrors(std::string message);
  // Each heartbeat reports the next version of this list, in turn (then
  // the set version again): replicas that disagree.
  void SetVersionSequence(std::vector<int64_t> versions);
  // GETs wait until `ReleaseGets` once held; `AwaitHeldGet` returns when a
  // GET waits.
  void HoldGets();
  void AwaitHeldGet();
  void ReleaseGets();

  std::vector<Heartbeat> Heartbeats() const;
  std::vector<std::string> Schemas() const;
  std::vector<std::string> Reports() const;
  std::vector<Get> Gets() const;
  int ConfigURLCalls() const;
  int AddSchemaCalls() const;

  // The clients over this plane.
  std::shared_ptr<const agent::Client> AgentClient();
  std::shared_ptr<const storage::Client> StorageClient();
  std::shared_ptr<const libs::httplib::Doer> SettingsHttp();

  // Internal: the clients' entry points.
  agent::Result<agent::SidecarUpdateResponse> OnHeartbeat(int64_t version, const agent::ServiceInstanceRequestsStats& s);
  agent::Result<agent::SidecarAddSchemaResponse> OnAddSchema(std::string_view schema);
  agent::Result<agent::SidecarInstanceReportErrorResponse> OnReport(const agent::ServiceInstanceReport& report);
  storage::Result<storage::ConfigURLResponse> OnConfigURL();
  Expected<libs::httplib::Response> OnGet(const libs::httplib::Request& request);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t version_ = 0;
  int64_t instance_id_ = 0;
  std::string document_ = "{}";
  int get_status_ = 200;
  int config_url_failures_ = 0;
  Error config_url_error_;
  bool missing_ = false;
  bool no_config_ = false;
  bool agent_down_ = false;
  std::string heartbeat_errors_;
  std::vector<int64_t> version_sequence_;
  size_t sequence_at_ = 0;
  bool hold_gets_ = false;
  int held_gets_ = 0;

  std::vector<Heartbeat> heartbeats_;
  std::vector<std::string> schemas_;
  std::vector<std::string> reports_;
  std::vector<Get> gets_;
  int config_url_calls_ = 0;
  int add_schema_calls_ = 0;
};

// A subscription client whose pushes the test makes.
class Notifier final : public agent::SubscriptionClient {
 public:
  Expected<std::string> OnSidecarUpdate(agent::OnSidecarUpdateHandler handler) override;
  Error Close() override { return {}; }

  // Calls the handler as a pushed message does; false without a handler.
  bool Push(int64_t version, int64_t service_id);
  Error PushError(Error err);
  bool PushEmpty();
  bool Subscribed() const;

 private:
  mutable std::mutex mu_;
  agent::OnSidecarUpdateHandler handler_;
};

}  // namespace quorb::sidecar::service::fakes

#endif  // QUORB_SIDECAR_SERVICE_FAKES_FAKES_H_
