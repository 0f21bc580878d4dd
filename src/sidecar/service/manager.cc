#include "sidecar/service/manager.h"

#include <exception>
#include <utility>

#include "libs/base/json_writer.h"
#include "libs/log/log.h"

namespace quorb::sidecar::service {

namespace internal {

// One host thread's view of one manager: the snapshot it last read and the
// generation it was read at. Only the owning thread touches `generation`
// and `info`; `claimed` hands a slot from an exiting thread to a new one,
// and `orphaned` tells the owning thread that the manager is gone.
struct ReaderSlot {
  std::atomic<bool> claimed{true};
  std::atomic<bool> orphaned{false};
  uint64_t generation = 0;
  ServiceInfoPtr info;
};

}  // namespace internal

namespace {

using internal::ReaderSlot;

std::atomic<uint64_t> next_manager_id{1};

// The slots of the calling thread, one per manager it has read. A thread
// that ends gives its slots back to their managers (emptied); entries of
// managers that are gone are dropped at the thread's next miss.
class ThreadSlots {
 public:
  ~ThreadSlots() {
    for (auto& e : entries_) {
      e.slot->info.reset();
      e.slot->claimed.store(false, std::memory_order_release);
    }
  }

  ReaderSlot* Find(uint64_t manager) {
    if (manager == last_id_) return last_;
    ReaderSlot* found = nullptr;
    for (size_t i = 0; i < entries_.size();) {
      if (entries_[i].slot->orphaned.load(std::memory_order_acquire)) {
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
        continue;
      }
      if (entries_[i].manager == manager) found = entries_[i].slot.get();
      ++i;
    }
    if (found != nullptr) Remember(manager, found);
    return found;
  }

  ReaderSlot* Add(uint64_t manager, std::shared_ptr<ReaderSlot> slot) {
    entries_.push_back({manager, std::move(slot)});
    Remember(manager, entries_.back().slot.get());
    return last_;
  }

 private:
  void Remember(uint64_t manager, ReaderSlot* slot) {
    last_id_ = manager;
    last_ = slot;
  }

  struct Entry {
    uint64_t manager;
    std::shared_ptr<ReaderSlot> slot;
  };
  std::vector<Entry> entries_;
  uint64_t last_id_ = 0;  // manager ids start at 1
  ReaderSlot* last_ = nullptr;
};

thread_local ThreadSlots thread_slots;

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : libs::qov_time::RealClock()),
      id_(next_manager_id.fetch_add(1)),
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

Manager::~Manager() {
  std::lock_guard<std::mutex> lock(slots_mu_);
  for (auto& slot : slots_) slot->orphaned.store(true, std::memory_order_release);
}

Expected<std::shared_ptr<Manager>> NewManager(ManagerOptions options) {
  if (!options.agent_client) return Unexpected(libs::pkgerrors::New("new manager : no agent-service client"));
  return std::make_shared<Manager>(std::move(options));
}

// ---------------------------------------------------------------------------
// The snapshot.

internal::ReaderSlot& Manager::Slot() const {
  if (ReaderSlot* slot = thread_slots.Find(id_)) return *slot;
  std::shared_ptr<ReaderSlot> slot;
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    for (auto& s : slots_) {
      bool free = false;
      if (s->claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) {
        slot = s;
        break;
      }
    }
    if (!slot) {
      slot = std::make_shared<ReaderSlot>();
      slots_.push_back(slot);
    }
  }
  slot->generation = 0;
  return *thread_slots.Add(id_, std::move(slot));
}

const ServiceInfoPtr& Manager::Current() const {
  ReaderSlot& slot = Slot();
  if (slot.generation != generation_.load(std::memory_order_acquire)) [[unlikely]] {
    std::shared_lock<std::shared_mutex> lock(lock_);
    slot.info = info_;
    slot.generation = generation_.load(std::memory_order_relaxed);
  }
  return slot.info;
}

ServiceInfoPtr Manager::Snapshot() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return info_;
}

const ServiceInfoPtr& Manager::ServiceInfo() const { return Current(); }

const SchemaConstPtr& Manager::ServiceInfoSchema() const { return Current()->Schema; }

std::string_view Manager::GetIntrospectionStr() const {
  const auto& schema = Current()->Schema;
  return schema ? std::string_view(schema->IntrospectionStr) : std::string_view();
}

const pkg::introspection::Data* Manager::GetIntrospectionDoc() const {
  const auto& schema = Current()->Schema;
  return schema ? &schema->IntrospectionDoc : nullptr;
}

const contracts::CustomClaims* Manager::TokenClaims() const { return claims_ ? &*claims_ : nullptr; }

void Manager::Change(const std::function<void(contracts::ServiceInfo&)>& change) {
  ServiceInfoPtr previous;
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto next = std::make_shared<contracts::ServiceInfo>(*info_);
  change(*next);
  previous = std::exchange(info_, std::move(next));
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
}

void Manager::SetServiceInfo(ServiceInfoPtr info) {
  if (!info) info = std::make_shared<const contracts::ServiceInfo>();
  ServiceInfoPtr previous;
  std::unique_lock<std::shared_mutex> lock(lock_);
  previous = std::exchange(info_, std::move(info));
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
}

Manager::Publish Manager::PublishSchema(const SchemaConstPtr& schema) {
  ServiceInfoPtr previous;
  std::unique_lock<std::shared_mutex> lock(lock_);
  const SchemaConstPtr& current = info_->Schema;
  if (current && current->Hash == schema->Hash) return Publish::kSameHash;
  // A schema from the settings never replaces one from the host or a
  // subgraph; checked in the same step as the publication, so a host schema
  // published meanwhile is not lost.
  if (schema->Source == gql::schema::schema_builder::SchemaSourceConfig && current &&
      current->Source == gql::schema::schema_builder::SchemaSourceGateway) {
    return Publish::kHostSchemaHeld;
  }
  auto next = std::make_shared<contracts::ServiceInfo>(*info_);
  next->Schema = schema;
  previous = std::exchange(info_, std::move(next));
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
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
    std::unique_lock<std::shared_mutex> lock(lock_);
    token_ = std::move(token);
    claims_ = std::move(claims);
  }
  if (auto event = log::Debug(); event.Enabled()) {
    std::string json = "null";
    if (claims_) {
      contracts::CustomClaims shown = *claims_;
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
  const int64_t service_id = ServiceID();
  for (const auto& fn : update_funcs_) {
    Error err = Guarded("settings callback", [&] { return fn(service_id, config); });
    if (!err) continue;
    log::Error().Err(err).Msg("ExecuteUpdates");
    ReportInstanceError(ctx, err);
  }
}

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
  policy.max_retries = options_.backoff_max_retries;
  return policy;
}

}  // namespace quorb::sidecar::service
