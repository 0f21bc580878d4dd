/*
 * Holds the service's current settings as an immutable snapshot and passes new settings on to
 * callbacks. Writers build a full replacement and publish it under mu_, so a reader sees either
 * the old state or the new one whole. A settings document goes through update_funcs_ in order: the
 * four updates added by the constructor, then those registered later. One callback's failure is
 * logged and does not stop the next.
 */
#include "sidecar/service/manager.h"

#include <exception>
#include <utility>

#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"

namespace quorb::sidecar::service {

namespace {

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : libs::qov_time::RealClock()),
      info_(std::make_shared<const contracts::ServiceInfo>()),
      instance_uuid_((options_.new_uuid ? options_.new_uuid : libs::uuid::NewRandom)()),
      instance_uuid_text_(instance_uuid_.String()),
      settings_http_(options_.settings_http
                         ? options_.settings_http
                         : std::make_shared<const libs::httplib::Client>(nullptr, options_.settings_timeout)),
      profile_ticker_(clock_, options_.profile_polling_interval),
      schema_ticker_(clock_, options_.schema_polling_interval),
      signals_(std::make_shared<Signals>()) {
  if (!options_.getenv) options_.getenv = ProcessGetenv;
  if (!options_.draw) options_.draw = libs::qov_time::DefaultUniformDraw;
  if (!options_.schema_fetcher) schema_ticker_.Stop();
  update_funcs_.push_back([this](int64_t id, const ConfigPtr& c) { return UpdateProfilesMap(id, c); });
  update_funcs_.push_back([this](int64_t id, const ConfigPtr& c) { return UpdateAccessMap(id, c); });
  update_funcs_.push_back([this](int64_t id, const ConfigPtr& c) { return UpdatePollingInterval(id, c); });
  update_funcs_.push_back([this](int64_t id, const ConfigPtr& c) { return UpdateSchema(id, c); });
}

Manager::~Manager() = default;

Expected<std::shared_ptr<Manager>> NewManager(ManagerOptions options) {
  // The constructor does not check this, so managers should be made through this function.
  if (!options.agent_client) return Unexpected(libs::pkgerrors::New("new manager : no agent-service client"));
  return std::make_shared<Manager>(std::move(options));
}

// ---------------------------------------------------------------------------
// The snapshot.

const ServiceInfoPtr& Manager::ServiceInfo() const { return Current(); }

// The reference points into the snapshot and lasts only as long as something holds that snapshot.
const SchemaConstPtr& Manager::ServiceInfoSchema() const { return Current()->Schema; }

std::string_view Manager::GetIntrospectionStr() const {
  const auto& schema = Current()->Schema;
  return schema ? std::string_view(schema->IntrospectionStr) : std::string_view();
}

const pkg::introspection::Data* Manager::GetIntrospectionDoc() const {
  const auto& schema = Current()->Schema;
  return schema ? &schema->IntrospectionDoc : nullptr;
}

// Points into claims_, so a later SetToken changes or ends what the caller sees.
const contracts::CustomClaims* Manager::TokenClaims() const { return claims_ ? &*claims_ : nullptr; }

// The callback runs on a private copy while mu_ is held: it must not call anything that takes mu_,
// such as PublishSchema, or it deadlocks. If it throws, nothing is published.
void Manager::Change(const std::function<void(contracts::ServiceInfo&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<contracts::ServiceInfo>(*info_.Load());
  change(*next);
  // The callback may have replaced Info, so the header paths are derived again before readers can
  // see the copy.
  contracts::SplitHeaderPaths(*next);
  info_.Publish(std::move(next));
}

void Manager::SetServiceInfo(ServiceInfoPtr info) {
  if (!info) info = std::make_shared<const contracts::ServiceInfo>();
  // The split paths note which Info they came from; if it is not this one they are stale, and a
  // copy is split anew because the given info is const.
  if (info->headerPaths.of != info->Info) {
    auto split = std::make_shared<contracts::ServiceInfo>(*info);
    contracts::SplitHeaderPaths(*split);
    info = std::move(split);
  }
  std::lock_guard<std::mutex> lock(mu_);
  info_.Publish(std::move(info));
}

Manager::Publish Manager::PublishSchema(const SchemaConstPtr& schema) {
  std::lock_guard<std::mutex> lock(mu_);
  const ServiceInfoPtr previous = info_.Load();
  const SchemaConstPtr& current = previous->Schema;
  // Checked first, so a settings schema equal in hash to the host's gives kSameHash, not
  // kHostSchemaHeld. The schema passed in must not be null.
  if (current && current->Hash == schema->Hash) return Publish::kSameHash;
  // A schema from the settings never replaces one from the host or a
  // subgraph; checked in the same step as the publication, so a host schema
  // published meanwhile is not lost.
  if (schema->Source == gql::schema::schema_builder::SchemaSourceConfig && current &&
      current->Source == gql::schema::schema_builder::SchemaSourceGateway) {
    return Publish::kHostSchemaHeld;
  }
  // Only Schema differs from the previous snapshot; Info is the same, so its split header paths
  // still hold.
  auto next = std::make_shared<contracts::ServiceInfo>(*previous);
  next->Schema = schema;
  info_.Publish(std::move(next));
  return Publish::kPublished;
}

// ---------------------------------------------------------------------------
// Set-up and callbacks.

void Manager::RegisterUpdate(contracts::UpdateFunc fn) { update_funcs_.push_back(std::move(fn)); }

void Manager::RegisterOnInstanceIdUpdate(contracts::InstanceIdUpdateFunc fn) {
  instance_id_update_funcs_.push_back(std::move(fn));
}

void Manager::SetToken(std::string token, std::optional<contracts::CustomClaims> claims) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(token);
    claims_ = std::move(claims);
  }
  if (auto event = log::Debug(); event.Enabled()) {
    std::string json = "null";
    if (claims_) {
      contracts::CustomClaims shown = *claims_;
      // Cleared on the copy, so the key stays out of the log while claims_ keeps it.
      shown.EncryptionKey.clear();
      json.clear();
      libs::base::JsonWriter w(json);
      libs::jwtlib::WriteJson(w, shown);
    }
    event.RawJson("claims", json).Msg("service token");
  }
}

namespace {

// Runs `fn`, turning an exception into an error, so that a throwing
// callback fails like one returning an error.
template <class F>
Error Guarded(std::string_view what, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return libs::pkgerrors::Errorf("{} : exception: {}", what, e.what());
  } catch (...) {
    return libs::pkgerrors::Errorf("{} : unknown exception", what);
  }
}

}  // namespace

void Manager::ExecuteUpdates(const Context& ctx, const ConfigPtr& config) {
  if (!config) {
    log::Warn().Msg("no config passed");
    return;
  }
  // Read once, so all callbacks of this run get the same id even if one of them changes the
  // service info.
  const int64_t service_id = ServiceID();
  for (const auto& fn : update_funcs_) {
    Error err = Guarded("settings callback", [&] { return fn(service_id, config); });
    if (!err) continue;
    log::Error().Err(err).Msg("ExecuteUpdates");
    ReportInstanceError(ctx, err);
  }
}

// These callbacks have no error to return, so only an exception counts as failure; it is logged
// but, unlike in ExecuteUpdates, not reported.
void Manager::ExecuteOnInstanceIdUpdates(int64_t instance_id) {
  for (const auto& fn : instance_id_update_funcs_) {
    Error err = Guarded("instance id callback", [&] {
      fn(instance_id);
      return Error();
    });
    if (err) log::Error().Err(err).Msg("ExecuteOnInstanceIdUpdates");
  }
}

libs::qov_time::BackoffPolicy Manager::Policy() const {
  libs::qov_time::BackoffPolicy policy;
  // Only the retry limit comes from the options; the rest keeps the policy's defaults.
  policy.max_retries = options_.backoff_max_retries;
  return policy;
}

}  // namespace quorb::sidecar::service
