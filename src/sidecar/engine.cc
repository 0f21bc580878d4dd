#include "sidecar/engine.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "libs/base/digest.h"
#include "libs/base/generation.h"
#include "libs/base/thread_owned.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "pkg/graphql/request.h"
#include "querydata/spare_records.h"
#include "sidecar/bindings/bindings.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/access_filter.h"
#include "sidecar/steps/analysis.h"
#include "sidecar/steps/empty_operation.h"
#include "sidecar/steps/identity.h"
#include "sidecar/steps/keep_body.h"
#include "sidecar/steps/null_fill.h"
#include "sidecar/steps/personal_data.h"
#include "sidecar/steps/query_input.h"
#include "sidecar/steps/rate_limit_extension.h"
#include "sidecar/steps/size_limit.h"
#include "sidecar/steps/status_gate.h"
#include "sidecar/steps/introspection_check.h"
#include "sidecar/steps/observer.h"
#include "sidecar/steps/outgoing_print.h"
#include "sidecar/steps/parse.h"
#include "sidecar/steps/rate_limit.h"
#include "sidecar/steps/read.h"
#include "sidecar/steps/respond.h"
#include "sidecar/steps/schema_present.h"
#include "sidecar/steps/security_limits.h"
#include "sidecar/steps/text.h"
#include "sidecar/steps/token.h"
#include "sidecar/steps/validation.h"

namespace quorb::sidecar {

namespace {
// Records queued before an idle post-processing worker is woken (a
// worker's batch).
constexpr size_t kPostProcessWakeAt = 16;
// The most room the thread keeps for encoding a forwarded request again.
constexpr size_t kKeptEncodedBytes = 64 * 1024;

double Millis(std::chrono::system_clock::time_point t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
         1e6;
}

// The texts a new analytics row starts with, copied into each one (a copy
// of a string is shorter work than an assignment from a literal). Never
// destroyed: host threads may still make records while the host exits.
struct RowDefaults {
  std::string passed{kStatusPassed};
  std::string none{"NONE"};
  std::string unknown{"unknown"};
  std::string unknown_type{"UNKNOWN"};
};
const RowDefaults& Defaults() {
  static const RowDefaults* const defaults = new RowDefaults();
  return *defaults;
}

// Runs an engine call on a record; a fault is recorded on the record with
// `reason` and "<prefix>: <fault>", so that the record still goes on to
// post-processing.
template <class Fn>
void Guarded(RequestData& rd, std::string_view reason, std::string_view prefix, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    std::string what;
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    const std::string text = std::string(prefix) + ": " + what;
    libs::log::Error(libs::log::kLimited).Str("trace_id", rd.ShortTraceID()).Str("error", text).Msg("engine call failed");
    try {
      rd.RecordException(reason, libs::pkgerrors::New(text), true);
    } catch (...) {
    }
  }
}

// The thread's request: its strings keep their storage from one request
// to the next (no record keeps a reference to it past the call that
// decodes into it). Found once per call.
struct RequestStorage;
gql::gqltypes::Request& ThreadRequest() {
  return libs::base::ThreadOwned<gql::gqltypes::Request, RequestStorage>::Get();
}

// Frees, once the call is done with the thread's request, what grew past
// what is worth keeping for the next one: strings over 64 KiB, and the
// variables of a body over 16 KiB (the variables of smaller bodies are
// kept, for the next body's variables to reuse). A query that views the
// call's body ends its view with the call.
class KeepSmall {
 public:
  KeepSmall(gql::gqltypes::Request& req, size_t body_len) : req_(req), body_len_(body_len) {}
  KeepSmall(const KeepSmall&) = delete;
  KeepSmall& operator=(const KeepSmall&) = delete;
  ~KeepSmall() {
    if (body_len_ > kKeepVariablesBodyBytes) req_.Variables.reset();
    if (req_.Query.capacity() > kKeepBytes) {
      req_.Query.Release();
    } else if (req_.Query.Viewing()) {
      req_.Query.clear();
    }
    if (req_.OperationName.capacity() > kKeepBytes) std::string().swap(req_.OperationName);
  }

 private:
  static constexpr size_t kKeepBytes = 64 * 1024;
  static constexpr size_t kKeepVariablesBodyBytes = 16 * 1024;
  gql::gqltypes::Request& req_;
  size_t body_len_;
};

}  // namespace

std::shared_ptr<Sidecar> Sidecar::NewSidecar(std::shared_ptr<const config::SidecarConfig> config,
                                             std::shared_ptr<RequestValidator> validator,
                                             std::shared_ptr<RateLimiter> rate_limiter,
                                             std::shared_ptr<contracts::QueryDataWriter> writer,
                                             std::shared_ptr<ServiceManager> manager,
                                             std::shared_ptr<ConcurrencyLimiter> upload_limiter) {
  std::shared_ptr<Sidecar> s(new Sidecar());
  s->query_ = gql::query::query_parser::NewQueryParser();
  s->cache_ = std::make_unique<cache::QueryCache>(static_cast<size_t>(std::max<int64_t>(config->QueryCacheBytes, 0)));
  const int64_t capacity = config->PostProcess.QueueBuffer;
  s->post_process_queue_ =
      std::make_unique<libs::workerspool::Chan<std::shared_ptr<RequestData>>>(capacity > 0 ? capacity : 0);
  // A record waits for an idle worker's next look (at most the queue's poll
  // interval) until a few have come: a host thread then does not make a
  // wake-up call for every record it queues. Analytics only lag by that.
  s->post_process_queue_->WakeReceiversAt(kPostProcessWakeAt);
  // Runs need a queue with room for a backlog behind a worker's batch.
  s->runs_allowed_ = capacity >= static_cast<int64_t>(2 * kRunsFromWaiting);
  s->validator_ = std::move(validator);
  s->rate_limiter_ = std::move(rate_limiter);
  s->upload_limiter_ = std::move(upload_limiter);
  s->manager_ = std::move(manager);
  s->writer_ = std::move(writer);
  s->post_process_workers_num_ = config->PostProcess.WorkerCount;
  s->config_ = std::move(config);
  s->time_ = std::make_shared<libs::qov_time::Time>();
  s->service_data_ = contracts::ServiceDataFromTokenClaims(s->manager_->TokenClaims());
  if (!s->config_->SidecarJWTSecret.empty()) s->secret_number_ = libs::base::Generation().Value();
  return s;
}

Sidecar::~Sidecar() { Stop(); }

void Sidecar::Stop() {
  std::lock_guard lock(workers_mu_);
  for (const libs::context::ContextPtr& ctx : worker_contexts_) ctx->Cancel();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  // What the workers parked last (their context ended during a backlog).
  finished_.FreeAll();
}

void Sidecar::Run(const libs::context::ContextPtr& ctx) { PostProcessRun(ctx); }

std::optional<std::string_view> Sidecar::sidecarJwtSecret() const {
  if (config_->SidecarJWTSecret.empty()) return std::nullopt;
  return std::string_view(config_->SidecarJWTSecret);
}

std::shared_ptr<RequestData> Sidecar::NewRequestData(libs::base::HeaderList&& headers) {
  std::shared_ptr<RequestData> rd = NewRecord();
  // A dropped row's texts, emptied, when one was given back.
  querydata::TakeRecord(rd->QueryData);
  rd->info = manager_->ServiceInfo();
  const ServiceInfo& info = *rd->info;
  TakeRequestSide(*rd);
  libs::jwtlib::ReadBearerTokenInto(headers.Get("Authorization"), rd->token);

  querydata::QueryData& qd = rd->QueryData;
  qd.OrgName = service_data_.OrgName;
  qd.ServiceID = service_data_.ServiceID;
  qd.ServiceName = service_data_.ServiceName;
  qd.ServiceLabel = service_data_.Label;
  getTraceID(headers, info, qd.TraceID);
  rd->madeAt = std::chrono::system_clock::now();
  qd.ObservedAt = std::chrono::duration_cast<std::chrono::milliseconds>(rd->madeAt.time_since_epoch()).count();
  qd.ClientAddr = getAddress(headers, info);
  qd.ClientVersion = getClientVersion(headers, info);
  const RowDefaults& defaults = Defaults();
  qd.Status = defaults.passed;
  qd.InternalReason = defaults.none;
  qd.QueryInput = defaults.unknown;
  qd.QueryOutput = defaults.unknown;
  qd.QueryHash = defaults.unknown;
  qd.OperationType = defaults.unknown_type;
  rd->headers = std::move(headers);
  return rd;
}

void Sidecar::Shutdown() {
  for (const auto& handler : shutdown_handlers_) {
    if (Error err = handler()) libs::log::Warn().Err(err).Msg("shutdown handler returned error");
  }
}

int Sidecar::getServiceFailureMode(const ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  if (service == nullptr) return kFailureModeNone;
  return static_cast<int>(service->FailureMode);
}

int Sidecar::getServiceFailureMode() const { return getServiceFailureMode(*manager_->ServiceInfo()); }

bool Sidecar::ExceptionIsBlocked(std::string_view operation_type) const {
  const int mode = getServiceFailureMode();
  if (mode == kFailureModeBlock) return true;
  return mode == kFailureModeQueryOnly && operation_type == "MUTATION";
}

bool Sidecar::analyticsOnlyMode(const ServiceInfo& info) const {
  if (sidecarJwtSecret()) return false;
  if (!info.Info) return true;
  if (const config_service::ConfigService* service = ServiceSection(info); service && service->EnableExtensionsOutput) {
    return false;
  }
  if (info.Profiles && !info.Profiles->empty()) return false;
  if (info.AccessRoleMap && !info.AccessRoleMap->empty()) return false;
  return true;
}

Expected<std::shared_ptr<RequestData>> Sidecar::Decide(Sidecar* engine, std::string_view headers,
                                                       std::string_view body, Output& out1, Output& out2) {
  // Decoded into the storage of this thread's last request's headers.
  libs::base::HeaderList header_list = TakeHeaderList();
  if (Error err = bindings::RequestHeadersInto(headers, header_list)) return Unexpected(std::move(err));
  gql::gqltypes::Request& request = ThreadRequest();
  const KeepSmall release(request, body.size());
  // The query views the body, which outlives the call's reading of the
  // request; whatever is kept past the call holds a copy of its own.
  Expected<bool> decoded = bindings::DecodeRequestInto(body, request, bindings::QueryHold::kView);
  if (!decoded) return Unexpected(decoded.error());
  if (engine == nullptr) return Unexpected(libs::pkgerrors::New("request engine not available"));
  return engine->decide(std::move(header_list), request, *decoded, out1, out2);
}

Expected<std::shared_ptr<RequestData>> Sidecar::decide(libs::base::HeaderList&& headers, gql::gqltypes::Request& request,
                                                       bool is_json, Output& out1, Output& out2) {
  std::shared_ptr<RequestData> rd = NewRequestData(std::move(headers));
  RequestData& r = *rd;
  TimerStart(r);
  Guarded(r, "REQUEST_PANIC", "panic during request processing", [&] { ProcessRequest(r, request, out1); });
  TimerStop(r);

  // The status document beside a JSON body is made (it adds its timer
  // steps and sets the response size) but not returned.
  UnreturnedOutput unreturned;
  Output& status_out = is_json ? static_cast<Output&>(unreturned) : out2;
  if (!out1.Written()) {
    // Forwarded.
    if (!r.Errors.errors.empty()) {
      // Encoded in storage of the thread, which keeps its room (up to
      // 64 KiB) for the next request forwarded with errors.
      thread_local std::string encoded;
      Error err = bindings::EncodeRequestInto(request, encoded);
      if (!err) (is_json ? out2 : out1).Write(encoded);
      if (encoded.capacity() > kKeptEncodedBytes) std::string().swap(encoded);
      if (err) {
        // The request cannot be forwarded; its record is still finished.
        FinishProcessing(std::move(rd));
        return Unexpected(std::move(err));
      }
      TimerStart(r);
      Guarded(r, "REQUEST_PANIC", "panic during request processing",
              [&] { steps::RespondStatus(r, status_out, "MUTATED"); });
      TimerStop(r);
    }
    r.TimeForwarded = r.lastRead;
    return rd;
  }

  // Answered or blocked.
  if (!r.Errors.errors.empty()) {
    TimerStart(r);
    Guarded(r, "REQUEST_PANIC", "panic during request processing",
            [&] { steps::RespondStatus(r, status_out, kStatusBlocked); });
    TimerStop(r);
  }
  FinishProcessing(std::move(rd));
  return nullptr;
}

void Sidecar::Complete(std::shared_ptr<RequestData> rd, std::string_view body, Output& out) {
  RequestData& r = *rd;
  TimerStart(r);
  const auto elapsed = r.lastRead - r.TimeForwarded;
  r.QueryData.ServerProcessTime =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
  Guarded(r, "RESPONSE_PANIC", "panic during response processing", [&] { ProcessResponse(r, body, out); });
  if (!out.Written()) out.Write(body);
  TimerStop(r);
  FinishProcessing(std::move(rd));
}

// The request side, top to bottom. Each row's step is in its file under
// steps/; the loop below takes the row's timer step when the step goes on.
void Sidecar::processRequest(RequestData& rd, gql::gqltypes::Request& request) {
  static constexpr steps::RequestStep kRequestSteps[] = {
      {"read", steps::Read, ""},
      {"text", steps::Text, ""},
      {"token", steps::Token, ""},
      {"identity", steps::Identity, "get profile and user id"},
      {"schema_present", steps::SchemaPresent, ""},
      {"introspection_check", steps::IntrospectionCheck, "check if introspection"},
      {"parse", steps::Parse, "parse request"},
      {"analysis", steps::Analysis, "analyze request"},
      {"access_filter", steps::AccessFilter, "check access", true},
      {"empty_operation", steps::EmptyOperation, ""},
      {"observer", steps::Observer, ""},
      {"rate_limit", steps::RateLimit, ""},
      {"validation", steps::Validation, ""},
      {"security_limits", steps::SecurityLimits, ""},
      {"outgoing_print", steps::OutgoingPrint, "update request body"},
  };
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:start");
  ProcessingState state(*this, rd, request);
  std::exception_ptr fault;
  try {
    steps::RunSteps(kRequestSteps, state, rd);
  } catch (...) {
    fault = std::current_exception();
  }
  // Closing steps, in order: the query-input step (a fault inside it is
  // caught like any other), the fault catcher, the end log, the failure
  // mode.
  steps::QueryInput(state);
  if (state.query_input_fault) fault = state.query_input_fault;
  if (fault) RecordFault(rd, "panic during request processing", fault, "processRequest::panic", "REQUEST_PANIC");
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processRequest:end");

  if (rd.QueryData.Status == kStatusException) {
    const int mode = getServiceFailureMode(*rd.info);
    if (mode == kFailureModeBlock || (mode == kFailureModeQueryOnly && rd.QueryData.OperationType == "MUTATION")) {
      rd.QueryData.Status = std::string(kStatusBlocked);
      // The answer says why there is no data. The error imposes no status
      // of its own: the request stays blocked, as its failure mode says.
      if (rd.QueryData.InternalReason == "MISSING_SCHEMA") rd.Errors.errors.push_back(SchemaNotAvailableError());
    } else if (state.access_filtering && !state.query_rewritten) {
      // The access filter had started on this request but its output never
      // reached the outgoing query: forwarding now would send the caller's
      // query less filtered than its access rules allow.
      rd.QueryData.Status = std::string(kStatusBlocked);
    }
  }
}

// The response side, top to bottom, as the request side above.
Expected<std::string_view> Sidecar::processResponse(RequestData& rd, std::string_view body, Answer& answer) {
  static constexpr steps::ResponseStep kResponseSteps[] = {
      {"null_fill", steps::NullFill, "get response body"},
      {"status_gate", steps::StatusGate, ""},
      {"personal_data", steps::PersonalData, "check pii"},
      {"size_limit", steps::SizeLimit, "check max response size", true},
      {"rate_limit_extension", steps::RateLimitExtension, "update ratelimit"},
      {"keep_body", steps::KeepBodyStep, ""},
  };
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processResponse:start");
  // A fault answers the body as far as the steps got: as it came, or with
  // nulls filled when that step got through.
  steps::ResponseContext state(*this, rd, body, answer);
  try {
    steps::RunSteps(kResponseSteps, state, rd);
  } catch (...) {
    RecordFault(rd, "panic during response processing", std::current_exception(), "processResponse:panic",
                "RESPONSE_PANIC");
    state.refused.reset();
  }
  rd.QueryData.Duration = Millis(rd.WallClockNow()) - static_cast<double>(rd.QueryData.ObservedAt);
  rd.QueryData.SidecarProcessTime = rd.QueryData.Duration - rd.QueryData.ServerProcessTime;
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processResponse:end");
  if (state.refused) return Unexpected(libs::pkgerrors::New(*state.refused));
  return state.current;
}

bool isIntrospectionQuery(std::string_view query) {
  if (query.find("__schema") == std::string_view::npos) return false;
  pkg::graphql::Request request;
  request.Query = std::string(query);
  Expected<bool> is = request.IsIntrospectionQuery();
  if (!is) {
    libs::log::Warn(libs::log::kLimited)
        .Err(is.error())
        .Msg("could not check whether a query is an introspection");
    return true;
  }
  return *is;
}

void queryHashInto(std::string_view text, std::string& out) {
  libs::base::HexDigestInto(libs::base::Digest::kSha1, text, out);
}

std::string queryHash(std::string_view text) {
  std::string out;
  queryHashInto(text, out);
  return out;
}

void FinishQueryHash(cache::QueryCache& cache, RequestData& rd) {
  if (!rd.queryHashDue) return;
  rd.queryHashDue = false;
  const std::string& input = rd.QueryData.QueryInput;
  std::string& hash = rd.QueryData.QueryHash;
  // An input too long for the cache to admit a product of is not looked
  // up: none is ever kept.
  if (!cache.Enabled() || !cache.Admits(cache::QueryHash::WeightOf(input))) {
    queryHashInto(input, hash);
    return;
  }
  const cache::QueryHash::Probe probe{input};
  const cache::Key key = cache::QueryHash::KeyOf(probe);
  if (cache.Visit<cache::QueryHash>(key, probe, [&](const cache::QueryHash& kept) { hash = kept.hash; })) return;
  queryHashInto(input, hash);
  if (!cache.SeenBefore(key)) return;
  auto made = std::make_shared<cache::QueryHash>();
  made->input = input;
  made->hash = hash;
  const cache::QueryHash::Probe kept{made->input};
  cache.Insert(key, kept, std::shared_ptr<const cache::QueryHash>(std::move(made)));
}

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

void RecordFault(RequestData& rd, std::string_view prefix, const std::exception_ptr& fault, std::string_view message,
                 std::string_view reason, libs::log::SourceLocation loc) {
  const std::string text = std::string(prefix) + ": " + FaultText(fault);
  libs::log::Error(libs::log::kLimited, loc).Str("trace_id", rd.ShortTraceID()).Str("error", text).Msg(message);
  if (!reason.empty()) rd.RecordException(reason, libs::pkgerrors::New(text), true);
}

}  // namespace quorb::sidecar
