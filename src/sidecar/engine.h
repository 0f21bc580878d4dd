// The request engine of one library instance.
//
// The boundary hands the engine the host's bytes and copies nothing of its
// own: `Decide` takes a request's header and body bytes, makes its record
// (`NewRequestData`), runs the request side (`ProcessRequest`) and either
// answers into the host's slots or gives the record back to be forwarded;
// `Complete` runs the response side (`ProcessResponse`) on a forwarded
// record. Both end by handing the record to the post-processing queue
// (`FinishProcessing`), whose workers complete the record's analytics row
// and pass it to the query-data writer. The engine keeps no per-request
// state of its own: everything about one request lives in its
// `RequestData` (request_data.h).
//
// Files of the engine:
//   engine.cc               construction, `Decide` and `Complete`, the
//                           tables of steps, failure mode, shutdown
//   request_data.cc         the request record and its extensions block
//   identity.cc             caller identity (profile, roles, user, trace id,
//                           client version and address)
//   outcome.cc              recording errors and exceptions, the request
//                           timer
//   process_request.cc      the request side (`ProcessRequest`: the
//                           table, then the introspection or blocked
//                           answer; analytics-only records; the kept
//                           values of the variables)
//   process_response.cc     the response side (`ProcessResponse`: the
//                           table, then `Respond`; analytics-only records)
//   steps/                  one file pair per step: the tables' rows, the
//                           introspection answer and `Respond`, the one
//                           path by which a body goes to the host
//   postprocess.cc          the post-processing workers (`FinishProcessing`,
//                           `PostProcessRun`, `finishProcessing`, ...)
//
// Thread safety: the engine's fields are set at construction and only read
// afterwards, so any number of host threads may call it at once. A request
// record serves one thread at a time: the host call that holds it, then
// the one worker that takes it from the queue.
#ifndef QUORB_SIDECAR_ENGINE_H_
#define QUORB_SIDECAR_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config_service/config.h"
#include "gql/gqltypes/request.h"
#include "gql/query/query_observer/query_observer.h"
#include "gql/query/query_parser/query_parser.h"
#include "libs/base/header.h"
#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"
#include "libs/qov_time/time_provider.h"
#include "libs/ratelimiter/concurrency.h"
#include "libs/workerspool/chan.h"
#include "pkg/pool/object_pool.h"
#include "sidecar/backlog.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/steps/step.h"
#include "sidecar/config/config.h"
#include "sidecar/contracts/collaborators.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/contracts/service_data.h"
#include "sidecar/finished_records.h"
#include "sidecar/output.h"
#include "sidecar/record_runs.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar {

using contracts::RateLimiter;
using contracts::RequestValidator;
using contracts::ServiceInfo;
using contracts::ServiceManager;
using libs::ratelimiter::ConcurrencyLimiter;

// Failure modes of the settings' service section; -1 when there is no
// settings document or no service section.
inline constexpr int kFailureModeNone = -1;
inline constexpr int kFailureModeOpen = 0;
inline constexpr int kFailureModeBlock = 1;
inline constexpr int kFailureModeQueryOnly = 2;

// The body of a blocked answer, into which the errors (and the extensions
// block) are spliced.
inline constexpr std::string_view kBlockedBody = R"({"data":null,"extensions":{}})";

class Sidecar {
 public:
  // What the engine is made of. `config` is the instance's configuration
  // record; `SidecarJWTSecret` is read from it at every request.
  // `upload_limiter` may be null (every record is admitted).
  static std::shared_ptr<Sidecar> NewSidecar(std::shared_ptr<const config::SidecarConfig> config,
                                             std::shared_ptr<RequestValidator> validator,
                                             std::shared_ptr<RateLimiter> rate_limiter,
                                             std::shared_ptr<contracts::QueryDataWriter> writer,
                                             std::shared_ptr<ServiceManager> manager,
                                             std::shared_ptr<ConcurrencyLimiter> upload_limiter);

  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar();

  // Starts the post-processing workers (`PostProcessRun`) and returns at
  // once. The workers run until `ctx` is done or `Stop` ends them (an
  // instance's engine lives for the process and is never stopped).
  void Run(const libs::context::ContextPtr& ctx);

  // Ends the post-processing workers and joins them, whether or not their
  // context is done: each finishes the records in hand, and they finish
  // what host threads' runs still hold (record_runs.h); records still
  // queued stay there. Idempotent; may run on any thread but a worker's. No record
  // may be handed to `FinishProcessing` afterwards (a full queue would make
  // it wait forever). The destructor stops the workers too.
  void Stop();

  // One request of the host, from its bytes to what the host does next.
  // Decodes the header JSON and the request (sidecar/bindings), makes the
  // record and runs the request side, each engine call timed and a fault
  // in it recorded on the record. The outputs are the host's two slots:
  //  - answered or blocked: the answer into `out1`; when errors were
  //    recorded, the status document "BLOCKED" into `out2` for a bare query
  //    (made for a JSON body too, and not returned). The record is handed
  //    to `FinishProcessing`; the result is null.
  //  - forwarded: when errors were recorded, the request encoded again (its
  //    query rewritten) into `out2` for a JSON body, into `out1` for a bare
  //    query, and the status document "MUTATED" as above. The result is
  //    the record, `TimeForwarded` set, for the caller to register (or to
  //    hand to `FinishProcessing` when it cannot).
  // Headers or a request that cannot be decoded, no `engine` (an instance
  // without one: its input is still decoded first, whose errors come before
  // that one), and a forwarded request that cannot be encoded again (its
  // record is then finished), are an error, with nothing written.
  static Expected<std::shared_ptr<RequestData>> Decide(Sidecar* engine, std::string_view headers,
                                                       std::string_view request, Output& out1, Output& out2);

  // The response side of a record `Decide` forwarded: the upstream `body`
  // completed into `out` (or the body as it came when the response side
  // wrote nothing), timed, `ServerProcessTime` set from `TimeForwarded`,
  // a fault recorded on the record; then the record goes to
  // `FinishProcessing`.
  void Complete(std::shared_ptr<RequestData> rd, std::string_view body, Output& out);

  // A new request record for decoded headers: identity fields, trace id,
  // client data and the analytics row's defaults. Pins the manager's
  // current snapshot for the request. The timer is not started.
  std::shared_ptr<RequestData> NewRequestData(libs::base::HeaderList&& headers);

  // The request side. `out` is empty on return when the request is to be
  // forwarded (`request.Query` possibly rewritten); otherwise it holds the
  // finished answer (introspection or blocked).
  void ProcessRequest(RequestData& rd, gql::gqltypes::Request& request, Output& out);

  // The response side: completes the upstream body into `out`.
  void ProcessResponse(RequestData& rd, std::string_view body, Output& out);

  // Hands the record to the post-processing queue; waits while it is full.
  // Every record that reached the engine comes here exactly once.
  void FinishProcessing(std::shared_ptr<RequestData> rd);

  // Starts `postProcessWorkersNum` workers on threads of their own.
  void PostProcessRun(const libs::context::ContextPtr& ctx);

  // Takes the oldest queued record without post-processing it, waiting for
  // one; nothing once `ctx` is done. For benchmarks that measure the host
  // threads apart from the workers: with the workers stopped (`Stop`), a
  // consumer that drops what this returns keeps the queue drained.
  std::optional<std::shared_ptr<RequestData>> TakeQueued(const libs::context::Context& ctx);
  // As above, moving up to `max` of the oldest queued records (at least
  // one) to the end of `out` under one lock of the queue; returns how many,
  // 0 once `ctx` is done. A consumer that takes records in batches holds
  // the queue's lock once per batch instead of once per record.
  size_t TakeQueued(const libs::context::Context& ctx, size_t max,
                    std::vector<std::shared_ptr<RequestData>>& out);

  // Start and stop the request timer around each engine call; a double
  // start or stop only logs. Stop copies the steps into `Tikmer`.
  static void TimerStart(RequestData& rd);
  static void TimerStop(RequestData& rd);

  contracts::QueryDataWriter* QueryDataWriter() const { return writer_.get(); }
  void SetTimeProvider(std::shared_ptr<const libs::qov_time::TimeProvider> clock) {
    time_ = std::move(clock);
    built_in_time_ = false;
  }
  void RegisterShutdownHandler(std::function<Error()> handler) { shutdown_handlers_.push_back(std::move(handler)); }
  // Runs the shutdown handlers in order; a failing one is logged.
  void Shutdown();

  // The failure mode of the settings in `info` (kFailureModeNone without
  // a settings document or service section).
  static int getServiceFailureMode(const ServiceInfo& info);
  int getServiceFailureMode() const;
  // True for failure mode "block", and for "query_only" when the operation
  // type is exactly "MUTATION".
  bool ExceptionIsBlocked(std::string_view operation_type) const;

  // The configured token secret, or none when it is empty.
  std::optional<std::string_view> sidecarJwtSecret() const;

  ServiceManager& Manager() const { return *manager_; }
  const libs::qov_time::TimeProvider& Time() const { return *time_; }
  // The time of `rd`'s checks (token expiry, rate-limit windows): with the
  // built-in wall clock, the record's own (RequestData::WallClockNow, no
  // clock read); the provider's otherwise.
  std::chrono::system_clock::time_point Now(const RequestData& rd) const {
    return built_in_time_ ? rd.WallClockNow() : time_->Now();
  }
  RateLimiter& RateLimits() const { return *rate_limiter_; }
  const RequestValidator& Validator() const { return *validator_; }
  const gql::query::query_parser::QueryParser& QueryParser() const { return *query_; }
  const contracts::ServiceData& Service() const { return service_data_; }
  // What the instance keeps across requests (QUORB_QUERY_CACHE_BYTES).
  const cache::QueryCache& Cache() const { return *cache_; }
  // The number that keys the caller tokens verified with the instance's
  // secret in the cache; 0 without a secret.
  uint64_t SecretNumber() const { return secret_number_; }

  cache::QueryCache& Cache() { return *cache_; }

  // Deprecated-field checkers for the observer step, one per request at a
  // time.
  pkg::pool::ObjectPool<gql::query::query_observer::DeprecatedFieldsChecker>& ObserverPool() {
    return observe_pool_;
  }

  // The variable values of `variables` that the settings keep, into the
  // row's QueryVariables (the query-input step, and the analytics-only
  // post-processing).
  void collectVariables(RequestData& rd, const pkg::ast::Document* doc, const libs::base::JsonValue* variables);

  // Whether a request of this snapshot is only measured: no token secret,
  // no service section with extensions output, no profiles, no roles.
  bool analyticsOnlyMode(const ServiceInfo& info) const;

 private:
  Sidecar() = default;

  // --- request side (process_request.cc)

  // How far the request side got, for its later and closing steps.
  using ProcessingState = steps::RequestContext;
  void processRequestAnalyticsOnly(RequestData& rd, gql::gqltypes::Request& request);
  // `Decide` from a decoded request on.
  Expected<std::shared_ptr<RequestData>> decide(libs::base::HeaderList&& headers, gql::gqltypes::Request& request,
                                                bool is_json, Output& out1, Output& out2);
  // Runs the request side's table (engine.cc) and its closing steps.
  void processRequest(RequestData& rd, gql::gqltypes::Request& request);

  // --- response side (process_response.cc)
  void processResponseAnalyticsOnly(RequestData& rd, std::string_view body);
  // The body to answer with (the text of `answer` when nulls were filled
  // into it), or the response-size error; a fault is caught and recorded
  // here, and the body as far as it got is answered.
  Expected<std::string_view> processResponse(RequestData& rd, std::string_view body, Answer& answer);

  // --- post-processing (postprocess.cc)
  void postProcessingWorker(const libs::context::ContextPtr& ctx);
  // Admission by the upload limiter, then the record's steps; an admitted
  // analytics row goes to the end of `admitted`, which handOff gives the
  // writer. A refused record only has its response charged; true for it
  // (its row is dropped: Retire gives its texts back).
  bool finishProcessing(RequestData& rd, std::vector<querydata::QueryData*>& admitted);
  void queryOutputStep(RequestData& rd);
  // The status count of an admitted row and its place in `admitted`: the
  // row stays in its record until handOff moves it to the writer.
  void writeQueryData(RequestData& rd, std::vector<querydata::QueryData*>& admitted);
  // The admitted rows to the writer, together, straight from their records
  // (which live until the batch is retired).
  void handOff(std::vector<querydata::QueryData*>& admitted);
  // Reads the record's kept response; or `body`, the upstream body itself,
  // for an analytics-only record whose body is too large to keep (run on
  // the host thread while the host has the body).
  void postProcessResponse(RequestData& rd, std::optional<std::string_view> body = std::nullopt);
  void postProcessResponseSteps(RequestData& rd, std::optional<std::string_view> body);
  void postProcessAnalyticsRequest(RequestData& rd);

  // The size of a cache line.
  static constexpr size_t kLine = 64;

  std::shared_ptr<const config::SidecarConfig> config_;
  std::shared_ptr<ServiceManager> manager_;
  std::shared_ptr<RequestValidator> validator_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<ConcurrencyLimiter> upload_limiter_;
  std::shared_ptr<contracts::QueryDataWriter> writer_;
  std::unique_ptr<libs::workerspool::Chan<std::shared_ptr<RequestData>>> post_process_queue_;
  int64_t post_process_workers_num_ = 1;
  // The members written while requests run (by the workers, and by host
  // threads as they queue records or take checkers) each start a cache
  // line of their own, and so does the member after each: the pointers
  // around them, which every request reads, then share no line with a word
  // that another core keeps writing.
  //
  // Whether the queue held a backlog since the workers last gave back its
  // memory.
  alignas(kLine) BacklogWatch backlog_;
  // Records the workers finished during a backlog, freed by host threads
  // as they queue theirs (finished_records.h).
  alignas(kLine) FinishedRecords finished_;
  // Records host threads gather before they queue them, while the workers
  // have a backlog (record_runs.h); never on when the queue is too short
  // for a backlog of kRunsFromWaiting records.
  static constexpr size_t kRunsFromWaiting = 32;
  RecordRuns<std::shared_ptr<RequestData>> runs_;
  bool runs_allowed_ = false;
  alignas(kLine) std::unique_ptr<gql::query::query_parser::QueryParser> query_;
  std::unique_ptr<cache::QueryCache> cache_;
  // The number that keys the caller tokens verified with the instance's
  // secret in `cache_` (libs/base/generation.h: never given twice); 0 when
  // the instance has no secret.
  uint64_t secret_number_ = 0;
  // Deprecated-field checkers with their walkers, one per request at a time
  // (required-fields checkers come from their package's own pool).
  alignas(kLine) pkg::pool::ObjectPool<gql::query::query_observer::DeprecatedFieldsChecker> observe_pool_;
  alignas(kLine) std::vector<std::function<Error()>> shutdown_handlers_;
  std::shared_ptr<const libs::qov_time::TimeProvider> time_;
  bool built_in_time_ = true;  // time_ is the wall clock New set
  // The service's identity from the service token's claims, worked out
  // once: the claims do not change after creation.
  contracts::ServiceData service_data_;
  // The post-processing workers and the contexts `Stop` cancels to end
  // them, one per `PostProcessRun`.
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  std::vector<libs::context::ContextPtr> worker_contexts_;
};

// Whether the request is answered as introspection: its text contains
// "__schema" and the toolkit's test says so, or cannot decide.
bool isIntrospectionQuery(std::string_view query);

// SHA-1 of the text as 40 lower-case hexadecimal digits.
std::string queryHash(std::string_view text);
// The same digits written over `out`, whose storage is kept: a string that
// held a hash before takes the next one without allocating.
void queryHashInto(std::string_view text, std::string& out);
// The row's QueryHash, where the request side left it to be worked out
// (RequestData::queryHashDue): the SHA-1 of its QueryInput, the one the
// cache keeps for that text (cache::QueryHash), else worked out and kept
// from the input's second row on. Nothing otherwise. A post-processing
// worker calls it before it writes the row.
void FinishQueryHash(cache::QueryCache& cache, RequestData& rd);

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_ENGINE_H_
