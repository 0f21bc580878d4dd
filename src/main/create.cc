#include "main/create.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gattrel/client/gql_client.h"
#include "libs/context/context.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/stack.h"
#include "main/boundary.h"
#include "main/handles.h"
#include "main/last_error.h"
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"
#include "version/version.h"

namespace quorb::main {

namespace config = sidecar::config;
using libs::base::JsonValue;

namespace {

// Makes ready what a request would otherwise set up on its own thread the
// first time it meets it, so that no request's time depends on coming
// first: the debug data that the stacks of logged errors resolve with (the
// first resolution in a process loads it, a third of a second and more),
// the stack walk, and OpenSSL's digests for the HMAC that checks a
// caller's token (one token per algorithm, checked against a secret it was
// not signed with). Done once per process; later calls cost little.
void PrepareRequestPath() {
  libs::pkgerrors::LoadSymbolizer();
  libs::pkgerrors::PrepareCapture();
  static const bool digests_ready = [] {
    // {"alg":"HS256"}, {"alg":"HS384"} and {"alg":"HS512"}, no claims.
    for (const char* header : {"eyJhbGciOiJIUzI1NiJ9", "eyJhbGciOiJIUzM4NCJ9", "eyJhbGciOiJIUzUxMiJ9"}) {
      const libs::jwtlib::ParsedToken token(std::string(header) + ".e30.AAAA");
      // Refused, as it must be: only the digest's set-up is wanted.
      (void)token.Verify("x", std::chrono::system_clock::now());
    }
    return true;
  }();
  (void)digests_ready;
}

// A token secret that begins or ends with a blank (a space or line feed
// left in the environment) is used as it is: one line says so, with the
// secret's length and where the blanks are, never its value.
void WarnOfBlanksAroundTheSecret(std::string_view secret) {
  if (secret.empty()) return;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  const bool leading = blank(secret.front());
  const bool trailing = blank(secret.back());
  if (!leading && !trailing) return;
  log::Warn()
      .Str("variable", "QUORB_SIDECAR_JWT_SECRET")
      .Int("length", static_cast<int64_t>(secret.size()))
      .Bool("leading_blank", leading)
      .Bool("trailing_blank", trailing)
      .Msg(
          "the token secret begins or ends with a blank: callers' tokens are checked against it blanks "
          "included, "
          "and a token signed without them is refused (\"invalid jwt secret\")");
}

// The time-out of every client that creation makes.
constexpr std::chrono::milliseconds kClientTimeout{60'000};

// The counts that would make a later step fail. They are checked before
// any client is made or any task started, so that a creation that fails
// leaves nothing behind that dials out.
std::optional<std::string> CountProblem(const config::SidecarConfig& cfg) {
  auto text = [](std::string_view what, int64_t got, std::string_view variable) {
    return std::string(what) + ", got " + std::to_string(got) + " (" + std::string(variable) + ")";
  };
  if (cfg.PostProcess.WorkerCount < 1) {
    return text("post-processing worker count must be at least 1", cfg.PostProcess.WorkerCount,
                "QUORB_POSTPROCESS_WORKER_COUNT");
  }
  if (cfg.PostProcess.QueueBuffer < 0) {
    return text("post-processing queue buffer must not be negative", cfg.PostProcess.QueueBuffer,
                "QUORB_POSTPROCESS_QUEUE_BUFFER");
  }
  if (cfg.WorkersNumber < 1) {
    return text("upload workers number must be at least 1", cfg.WorkersNumber, "QUORB_WORKERS_NUMBER");
  }
  if (cfg.UploadChunkSize < 1) {
    return text("upload chunk size must be at least 1", cfg.UploadChunkSize, "QUORB_UPLOAD_CHUNK_SIZE");
  }
  return std::nullopt;
}

std::optional<std::string> MissingBuilder(const InstanceBuilders& b) {
  if (!b.engine) return "request engine not available";
  if (!b.manager) return "service manager not available";
  if (!b.pipeline) return "upload pipeline not available";
  if (!b.subscription) return "subscription client not available";
  return std::nullopt;
}

// Runs a background task for the life of the process, on a thread named
// "quorb-" and the task's name (for profilers and tools). An exception that
// escapes it is logged and the task starts again a second later; nothing
// reaches the host.
void StartTask(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    // A thread's name has at most 15 bytes: a longer one is cut.
    char thread_name[16];
    std::snprintf(thread_name, sizeof thread_name, "quorb-%s", name.c_str());
    pthread_setname_np(pthread_self(), thread_name);
    for (;;) {
      try {
        body();
        return;
      } catch (const std::exception& e) {
        try {
          log::Error().Str("task", name).Str("error", e.what()).Msg("background task failed; starting it again");
        } catch (...) {
        }
      } catch (...) {
        try {
          log::Error().Str("task", name).Msg("background task failed; starting it again");
        } catch (...) {
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

// Waits until the manager holds a usable schema: not at all when the given
// schema did not build, else at most `b.schema_wait`; the instance is
// returned either way.
void WaitForSchema(const contracts::Manager& manager, const Error& apply_error, const InstanceBuilders& b) {
  if (apply_error) {
    log::Warn().Err(apply_error).Msg("the schema given to create did not build; the instance starts without it");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  while (!manager.ServiceInfoSchema()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= b.schema_wait) {
      log::Warn()
          .Dur("waited", std::chrono::duration_cast<std::chrono::nanoseconds>(waited))
          .Msg("no usable schema yet; the instance starts without one");
      return;
    }
    std::this_thread::sleep_for(b.schema_poll);
  }
}

}  // namespace

Expected<SharedParts> tryToDeriveShared(uint64_t parent) {
  auto handle = LookupInstance(parent);
  if (!handle) return Unexpected(handle.error());
  return SharedParts{(*handle)->qd, (*handle)->upLimiter, (*handle)->subscription};
}

uint64_t CreateWith(const quorb_create_config* record, const InstanceBuilders& b) {
  if (record == nullptr) return FailCreate("config cannot be nil");
  if (record->service_token == nullptr) return FailCreate("token cannot be empty");

  auto cfg = std::make_shared<config::SidecarConfig>();
  try {
    *cfg = config::Load();
  } catch (const kelvo::Fault& fault) {
    return FailCreate(fault.what());
  }
  const bool from_subgraph = config::ApplyOverrides(*cfg, {.service_url = record->service_url,
                                                           .service_token = record->service_token,
                                                           .schema = record->schema,
                                                           .egress_url = record->egress_url});
  const std::optional<std::string> schema =
      record->schema != nullptr ? std::optional<std::string>(record->schema) : std::nullopt;
  const uint64_t parent = record->parent_handle;
  config::LogConfig(*cfg);
  WarnOfBlanksAroundTheSecret(cfg->SidecarJWTSecret);

  if (auto problem = CountProblem(*cfg)) return FailCreate(*problem);

  // The validator and the rate limiter, and their settings callback.
  std::unique_ptr<EngineFactory> engine;
  contracts::UpdateFunc checks_callback;
  if (b.engine) {
    engine = b.engine();
    checks_callback = engine->MakeChecks();
  }

  auto claims = libs::jwtlib::ParseUnverified(cfg->ServiceToken);
  if (!claims) return FailCreate(claims.error().Text());
  libs::jwtlib::PrepareSecret(cfg->SidecarJWTSecret);
  if (auto missing = MissingBuilder(b)) return FailCreate(*missing);
  PrepareRequestPath();

  // The control plane's clients, each with its own HTTP client that sends
  // the service token and the client version.
  const std::string client_version = version::String("sidecar");
  auto storage = storage_service::client::NewClient(gattrel::client::NewGQLClient(
      cfg->StorageURL, gattrel::client::NewServiceHttpClient(cfg->ServiceToken, client_version, kClientTimeout)));
  auto agent = agent_service::client::NewClient(gattrel::client::NewGQLClient(
      cfg->ServiceURL, gattrel::client::NewServiceHttpClient(cfg->ServiceToken, client_version, kClientTimeout)));

  const libs::context::ContextPtr forever = libs::context::Background();
  SharedParts shared;
  contracts::InstanceIdUpdateFunc on_instance_id;
  std::function<Error()> shutdown;
  if (auto derived = tryToDeriveShared(parent)) {
    shared = std::move(*derived);
    on_instance_id = [](int64_t) {};
    shutdown = [] { return Error(); };
  } else {
    JsonValue::Object params;
    params.emplace("Authorization", JsonValue("Bearer " + cfg->ServiceToken));
    params.emplace("Quorb-Client-Version", JsonValue(client_version));
    shared.subscription = b.subscription(cfg->ServiceURL, std::move(params));
    shutdown = [subscription = shared.subscription] { return subscription->Close(); };

    auto limiter = std::make_shared<libs::ratelimiter::ConcurrencyInMemoryLimiter>(cfg->UploadQueueLimit);
    shared.upload_limiter = limiter;

    // Uploads go to signed cloud-storage URLs only: the client version,
    // never the service token.
    auto upload_http = std::make_shared<libs::httplib::Client>(
        libs::httplib::NewCustomHeadersTransport({{"Quorb-Client-Version", client_version}}), kClientTimeout);

    PipelineSettings settings{
        .storage_client = storage,
        .http_client = std::move(upload_http),
        .env = cfg->DeploymentEnv,
        .workers_number = cfg->WorkersNumber,
        .upload_max_tries = cfg->UploadMaxTries,
        .upload_chunk_size = cfg->UploadChunkSize,
        .upload_decrement = [limiter](int64_t count) { limiter->Decr(count); },
        .native_format = cfg->EnableNativeFormat,
    };
    auto pipeline = b.pipeline(settings);
    if (!pipeline) return FailCreate(pipeline.error().Text());
    shared.pipeline = std::move(*pipeline);
    on_instance_id = [pipeline = shared.pipeline](int64_t id) { pipeline->OnInstanceIdUpdate(id); };
    StartTask("pipeline", [pipeline = shared.pipeline, forever] { pipeline->Run(*forever); });
  }

  std::shared_ptr<const sidecar::service::SchemaFetcher> fetcher;
  if (from_subgraph) fetcher = sidecar::service::schema_fetchers::NewSdlSchemaFetcher(cfg->EgressURL);
  auto made_manager = b.manager(ManagerParts{agent, shared.subscription, storage, fetcher});
  if (!made_manager) return FailCreate(made_manager.error().Text());
  std::shared_ptr<contracts::Manager> manager = std::move(*made_manager);
  manager->RegisterOnInstanceIdUpdate(std::move(on_instance_id));
  if (parent != 0) {
    manager->SetIsSubgraph(true);
  } else {
    manager->RegisterUpdate([pipeline = shared.pipeline](int64_t service_id, const contracts::ConfigPtr& settings) {
      return pipeline->OnSettingsUpdate(service_id, settings);
    });
  }
  manager->RegisterUpdate(std::move(checks_callback));
  manager->SetToken(cfg->ServiceToken, *claims);

  Error apply_error;
  if (schema) apply_error = manager->ApplySchemaFromString(*forever, *schema);
  StartTask("manager", [manager, forever] { manager->Run(*forever); });

  auto sidecar = engine->Start(cfg, shared.pipeline, manager, shared.upload_limiter, std::move(shutdown));
  if (schema) WaitForSchema(*manager, apply_error, b);

  auto instance = std::make_unique<Handle>();
  instance->sidecar = std::move(sidecar);
  instance->manager = std::move(manager);
  instance->agent = std::move(agent);
  instance->qd = std::move(shared.pipeline);
  instance->upLimiter = std::move(shared.upload_limiter);
  instance->subscription = std::move(shared.subscription);
  const uint64_t handle = NewHandle(std::move(instance));
  if (handle == 0) return FailCreate("no instance handle left");
  SetLastError("");
  return handle;
}

uint64_t Create(const quorb_create_config* record) { return CreateWith(record, DefaultBuilders()); }

}  // namespace quorb::main
