// The service manager: an instance's view of the control plane.
//
// A `Manager` holds the current settings document, the profiles and access
// roles derived from it, the current schema record, the service token with
// its claims and the request counters that go out with every heartbeat. The
// request engine reads it through `contracts::ServiceManager`; instance
// creation drives it through `contracts::Manager`:
//
//   auto manager = service::NewManager(options);        // clients, clock, ...
//   manager->RegisterOnInstanceIdUpdate(...);            // pipeline's callback
//   manager->RegisterUpdate(...);                        // pipeline, validator, ...
//   manager->SetIsSubgraph(shares_pipeline);
//   manager->SetToken(token, claims);
//   if (!schema.empty()) err = manager->ApplySchemaFromString(ctx, schema);
//   std::thread([m = manager] { m->Run(*context::Background()); }).detach();
//
// Design.
//   - Snapshot. `ServiceInfo` is immutable; a change builds a new one that
//     shares the unchanged members and publishes it through a
//     `syncg::Snapshot`, reading and publishing under the manager's own
//     mutex so that no other change comes between. A host thread keeps the
//     snapshot it last read in a slot of its own (one per thread and
//     manager, made at its first read) and takes a lock only when a
//     publication came since, so reads share no lock word, allocate nothing
//     and copy nothing. What a read returns stays valid on the calling
//     thread until its next read of the same manager; a disposed manager's
//     slot is dropped at the thread's next read of another manager.
//   - Loop. `Run` is one thread waiting on one condition variable (through
//     the options' `Clock`) for four events: stop, the schema tick, the
//     profile (heartbeat) tick and a pushed update. When several are ready
//     they are taken round-robin from the last one taken. Pushed updates go
//     into one slot that keeps the latest version: the subscription's
//     handler threads never wait for the loop.
//   - Every wait (ticks, back-off between attempts) goes through the clock;
//     HTTP time-outs are fixed in the clients given here.
//   - Secrets: the service token, the storage encryption key and the query
//     of a signed URL reach no log line, no failure text and no error report;
//     the settings document is never logged.
//
// Thread safety: the snapshot reads, `IncrStat`, `ApplySchemaFromString`,
// `Info` and `SetServiceInfo` may be called from any thread at any time;
// the registration calls and `SetToken` only before `Run` starts.
#ifndef QUORB_SIDECAR_SERVICE_MANAGER_H_
#define QUORB_SIDECAR_SERVICE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent_service/client/client.h"
#include "agent_service/client/subscription_client.h"
#include "libs/base/json_writer.h"
#include "libs/context/context.h"
#include "libs/httplib/httplib.h"
#include "libs/jwtlib/claims.h"
#include "libs/pkgerrors/error.h"
#include "libs/qov_time/backoff.h"
#include "libs/qov_time/clock.h"
#include "libs/qov_time/ticker.h"
#include "libs/syncg/snapshot.h"
#include "libs/uuid/uuid.h"
#include "pkg/introspection/data.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/contracts/request_stats.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/service/schema_fetcher.h"
#include "storage_service/client/client.h"

namespace quorb::sidecar::service {

using contracts::ConfigPtr;
using contracts::Context;
using contracts::SchemaConstPtr;
using contracts::ServiceInfoPtr;

// The origin under which a local storage emulator serves the signed URLs
// that the storage service hands out in a local deployment.
inline constexpr std::string_view kDefaultStorageEmulatorOrigin = "http://storage-emulator.invalid:4443";
// The largest settings document read; a longer one fails with
// "settings document too large".
inline constexpr size_t kMaxSettingsBytes = size_t{64} << 20;
// Settings fetches of one `updateService` call before it gives up on a
// control plane whose heartbeats keep naming another version.
inline constexpr int kMaxUpdateRounds = 16;
// Retries of the settings URL and of schema uploads.
inline constexpr int kBackoffMaxRetries = 6;

struct ManagerOptions {
  // Heartbeats, schema uploads, error reports. Required.
  std::shared_ptr<const agent_service::client::Client> agent_client;
  // Pushed settings updates; none: the loop runs on its tickers alone.
  std::shared_ptr<agent_service::client::SubscriptionClient> notifier;
  // The signed URL of the settings document; none: settings fetches fail
  // with "no storage service".
  std::shared_ptr<const storage_service::client::Client> storage_client;
  // Where the schema comes from when the host named a subgraph; none
  // stops the schema ticker for good.
  std::shared_ptr<const SchemaFetcher> schema_fetcher;

  // Every wait; must outlive the manager. Null: the machine's steady clock.
  libs::qov_time::Clock* clock = nullptr;
  // The back-off's uniform draw from [0, 1).
  libs::qov_time::UniformDraw draw = libs::qov_time::DefaultUniformDraw;
  // The instance UUID's source.
  std::function<libs::uuid::Uuid()> new_uuid = libs::uuid::NewRandom;
  // The settings GET: its client (null: one of its own over the default
  // transport, bounded by `settings_timeout`, following no redirect).
  std::shared_ptr<const libs::httplib::Doer> settings_http;
  std::chrono::milliseconds settings_timeout{60'000};
  size_t max_settings_bytes = kMaxSettingsBytes;
  // The storage emulator's origin and the environment lookup of
  // "LOCAL_EMULATOR_HOST" (null: the process environment).
  std::string storage_emulator_origin = std::string(kDefaultStorageEmulatorOrigin);
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Tick intervals at construction.
  std::chrono::nanoseconds profile_polling_interval = std::chrono::seconds(300);
  std::chrono::nanoseconds schema_polling_interval = std::chrono::seconds(300);
  int backoff_max_retries = kBackoffMaxRetries;
  int max_update_rounds = kMaxUpdateRounds;
  // Called by the loop each time it has handled everything it took and is
  // about to wait again (tests step on it).
  std::function<void()> on_loop_idle;
};

// The settings version a manager holds.
struct Info {
  int64_t ConfigVersion = 0;  // "config_version"
};

// Attributes of an error report: name -> writer of its JSON value.
using ReportAttributes = std::map<std::string, std::function<void(libs::base::JsonWriter&)>>;

class Manager final : public contracts::Manager {
 public:
  // Use `NewManager`.
  explicit Manager(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // contracts::ServiceManager
  const ServiceInfoPtr& ServiceInfo() const override;
  const SchemaConstPtr& ServiceInfoSchema() const override;
  std::string_view GetIntrospectionStr() const override;
  const pkg::introspection::Data* GetIntrospectionDoc() const override;
  const contracts::CustomClaims* TokenClaims() const override;
  Error IncrStat(std::string_view status) override { return stats_.Incr(status); }

  // contracts::Manager
  void RegisterUpdate(contracts::UpdateFunc fn) override;
  void RegisterOnInstanceIdUpdate(contracts::InstanceIdUpdateFunc fn) override;
  void SetIsSubgraph(bool is_subgraph) override { is_subgraph_ = is_subgraph; }
  void SetToken(std::string token, std::optional<contracts::CustomClaims> claims) override;
  Error ApplySchemaFromString(const Context& ctx, std::string_view schema) override;
  // The loop; returns once `ctx` is done (seen at the next event).
  void Run(const Context& ctx) override;
  // The same, also ending as soon as `stop` is requested (tests).
  void Run(const Context& ctx, std::stop_token stop);

  // Replaces the snapshot whole (a copy with its header paths split when
  // `info`'s are not those of its settings).
  void SetServiceInfo(ServiceInfoPtr info);
  // The settings version last taken over (-1 before any).
  struct Info Info() const { return {version_.load()}; }
  int64_t InstanceID() const { return instance_id_.load(); }
  const libs::uuid::Uuid& InstanceUUID() const { return instance_uuid_; }
  contracts::RequestCounts Counts() const { return stats_.Load(); }
  std::chrono::nanoseconds ProfilePollingInterval() const { return profile_ticker_.Interval(); }
  std::chrono::nanoseconds SchemaPollingInterval() const { return schema_ticker_.Interval(); }

  // Runs the settings callbacks in order with the service id and `config`;
  // a failing or throwing callback is logged under "ExecuteUpdates" and
  // reported, and the next one runs. No document: the warning
  // "no config passed" and nothing else.
  void ExecuteUpdates(const Context& ctx, const ConfigPtr& config);
  // Runs the instance-id callbacks in order; one that throws is logged.
  void ExecuteOnInstanceIdUpdates(int64_t instance_id);

  // Builds and applies a subgraph's schema text; failures are logged and
  // reported.
  void ApplySchemaFromSDL(const Context& ctx, std::string_view text);
  // Builds and applies a schema from introspection data.
  void ApplySchemaFromIntrospection(const Context& ctx, const pkg::introspection::Data* data);

  // The loop's steps, public for tests that drive them one by one.
  Error UpdateService(const Context& ctx, int64_t target);
  Error FetchAndMaybeUpdateSchema(const Context& ctx);
  Error GetServiceConfig(const Context& ctx);
  // The heartbeat: the answer, none when the agent service is unreachable
  // (a warning is logged), or the failure.
  Expected<std::optional<agent_service::client::SidecarUpdateResponse>> CallSidecarUpdate(const Context& ctx);
  void ReportInstanceError(const Context& ctx, const Error& err);
  void ReportInstanceErrorWithAttributes(const Context& ctx, const Error& err, const ReportAttributes& attrs);

  // The four settings callbacks the manager registers for itself.
  Error UpdateProfilesMap(int64_t service_id, const ConfigPtr& config);
  Error UpdateAccessMap(int64_t service_id, const ConfigPtr& config);
  Error UpdatePollingInterval(int64_t service_id, const ConfigPtr& config);
  Error UpdateSchema(int64_t service_id, const ConfigPtr& config);

 private:
  // What wakes the loop; shared with the subscription's handler, which
  // may outlive the manager.
  struct Signals {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<int64_t> pushed;  // the latest pushed version not yet taken
    bool stop = false;
  };
  enum class Publish { kPublished, kSameHash, kHostSchemaHeld };

  // The calling thread's up-to-date snapshot (its slot's pointer).
  const ServiceInfoPtr& Current() const { return info_.Read(); }
  // Copies the snapshot, lets `change` edit the copy and publishes it, all
  // under `mu_`.
  void Change(const std::function<void(contracts::ServiceInfo&)>& change);
  Publish PublishSchema(const SchemaConstPtr& schema);
  void ApplySchema(const Context& ctx, const SchemaConstPtr& schema);
  void UploadSchema(const Context& ctx, const SchemaConstPtr& schema);
  void Subscribe();
  void Loop(const Context& ctx);
  int64_t ServiceID() const { return claims_ ? claims_->UserID : 0; }
  std::string_view ServiceName() const { return claims_ ? std::string_view(claims_->UserName) : std::string_view(); }
  libs::qov_time::BackoffPolicy Policy() const;

  ManagerOptions options_;
  libs::qov_time::Clock& clock_;

  std::mutex mu_;  // serialises the changes of info_, and guards the token
  libs::syncg::Snapshot<contracts::ServiceInfo> info_;

  std::atomic<int64_t> instance_id_{0};
  const libs::uuid::Uuid instance_uuid_;
  std::string instance_uuid_text_;
  std::atomic<int64_t> version_{-1};
  // The line saying that the control plane does not answer was written
  // (once per instance, while it has no settings).
  std::atomic<bool> told_no_control_plane_{false};
  contracts::RequestStats stats_;
  std::string token_;
  std::optional<contracts::CustomClaims> claims_;
  bool is_subgraph_ = false;
  std::vector<contracts::UpdateFunc> update_funcs_;
  std::vector<contracts::InstanceIdUpdateFunc> instance_id_update_funcs_;
  std::shared_ptr<const libs::httplib::Doer> settings_http_;

  // Owned by the loop thread.
  libs::qov_time::Ticker profile_ticker_;
  libs::qov_time::Ticker schema_ticker_;
  std::shared_ptr<Signals> signals_;
};

// Makes a manager: the instance UUID, both tickers (the schema ticker
// stopped without a schema fetcher) and the manager's own four settings
// callbacks. Fails when the agent-service client is missing.
Expected<std::shared_ptr<Manager>> NewManager(ManagerOptions options);

// ---------------------------------------------------------------------------
// Pieces of the settings callbacks and of the settings fetch, exposed for
// tests and fuzzing.

// The profiles of the four sections under their names.
std::shared_ptr<const contracts::ProfileMap> BuildProfilesMap(const contracts::Config& config);
// The access roles of the "access" section; null without that section; the
// first access text or allowed operation that fails ends it.
Expected<std::shared_ptr<const contracts::AccessRoleMap>> BuildAccessMap(const contracts::Config& config);
Expected<std::shared_ptr<const contracts::AccessDocument>> MakeAccessDoc(std::string_view role_name,
                                                                         std::string_view text);
Expected<contracts::TextMap<std::string>> MakeAllowList(const std::vector<std::string>& operations);
// A dump of the role map:
//   AccessRoleMap:\n then per role " <name> : \n", " access.Operations:%d
//   access.Types:%d\n" when it has a document, " allowedOperations:%d\n".
std::string ServiceInfoString(const contracts::ServiceInfo& info);

// The headers of the settings GET: when the claims hold an encryption key,
// the three customer-supplied key headers; otherwise none. The signed URL
// is the whole authorisation of the read, so the service token stays with
// the control plane and never goes to cloud storage (as for uploads). A key
// that is not padded standard base64 fails with
//   illegal base64 data at input byte <n>
// which never quotes the key.
Expected<libs::httplib::Header> GetSignedUrlHeaders(const contracts::CustomClaims* claims);
// The signed URL rewritten for a local storage emulator at `host`: the
// first `origin` becomes host + "/storage/v1/b", the first
// "mini_service_configs/" gains "o/", and the query becomes "?alt=media".
std::string RewriteForEmulator(std::string_view url, std::string_view origin, std::string_view host);
// GETs the settings document with exactly `headers`; see GetServiceConfig
// for the failures.
Expected<ConfigPtr> ReadConfigByUrl(const libs::httplib::Doer& http, const std::string& url,
                                    const libs::httplib::Header& headers, size_t max_bytes = kMaxSettingsBytes);

}  // namespace quorb::sidecar::service

#endif  // QUORB_SIDECAR_SERVICE_MANAGER_H_
