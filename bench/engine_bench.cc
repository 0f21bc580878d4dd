// The whole request path of one instance through the boundary:
// process_request, process_response and disposeHandle for a ~1 KB client
// query (fragments, variables, arguments, nesting) and a ~10 KB response,
// with every check on: an HS256 token, profile and roles from its claims,
// parse, prune, normalize, measure, an allow-list miss, an access filter
// that removes a field, the deprecated-field observer, a rate limit,
// naming rules, security limits and the extensions block. Variants: the
// same request in analytics-only mode, with the personal-data scan, and
// with a response that carries the server's own "extensions" member; and
// four texts of that shape taken in turn, so that no request repeats its
// thread's last text (first-time work: `AlternatingDrained`).
// Records go to a writer that drops them, so post-processing runs as it
// would and the host threads' figures are the engine's own. The "Drained"
// variant stops the post-processing workers and drains the queue with two
// consumers that drop every record untouched, each taking the records that
// wait in batches (one lock of the queue per batch, not per record): host
// threads then never wait for the workers, and scale on their own (1, 2, 4,
// 8 threads).
//
// Reported per request: time, CPU time of the host thread, CPU time of the
// whole process (host threads, workers or consumers, everything else), CPU
// time of the post-processing workers, and
// heap allocations made by the host thread (bench/alloc_counter.h). After the benchmarks the program runs
// bench/engine_peer.js on the same query and schema (graphql-js parse,
// parse + security rules written as validation rules, parse + validate +
// those rules) and prints the resident set size after 10^5 and 10^6
// requests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QUORB_ZERO_PROFILE() CALLGRIND_ZERO_STATS
#else
#define QUORB_ZERO_PROFILE() ((void)0)
#endif

#include "alloc_counter.h"
#include "cpu_time.h"
#include "dashboard.h"
#include "dashboard_settings.h"
#include "engine_host.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "node_peer.h"
#include "resident.h"
#include "sidecar/engine.h"
#include "testutil/jwt_token.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSchema = bench::kDashboardSchema;

// ~1 KB: two fragments, variables, arguments, nesting.
constexpr std::string_view kQuery = bench::kDashboardQuery;

using bench::PostJson;
using bench::UserJson;

// ~10 KB of data for the query (email left out: access control removes it).
std::string Response() {
  std::string r = "{\"data\":{\"viewer\":" + UserJson(1).substr(0, UserJson(1).size() - 1) + ",\"followers\":[";
  for (int i = 0; i < 5; ++i) r += (i ? "," : "") + UserJson(10 + i);
  r += "],\"posts\":[";
  for (int i = 0; i < 6; ++i) {
    r += (i ? "," : "") + PostJson(i) + ",\"comments\":[";
    for (int c = 0; c < 3; ++c) {
      r += c ? ",{\"id\":\"c" : "{\"id\":\"c";
      r += std::to_string(i * 10 + c);
      r += "\",\"text\":\"Nice one, thanks for sharing\",\"createdAt\":\"2024-05-02\",\"author\":{\"login\":\"x\"}}";
    }
    r += "]}";
  }
  r += "]},\"feed\":{\"edges\":[";
  for (int i = 0; i < 10; ++i) {
    r += (i ? "," : "") + std::string("{\"cursor\":\"c") + std::to_string(i) + "\",\"node\":" + PostJson(20 + i) +
         ",\"author\":" + UserJson(30 + i).substr(0, UserJson(30 + i).size() - 1) + ",\"location\":\"Berlin\"}}}";
  }
  r += "],\"pageInfo\":{\"hasNextPage\":true,\"endCursor\":\"c9\"}},\"legacyFeed\":[{\"id\":\"p1\",\"title\":\"t\"}],";
  r += "\"recent\":[{\"id\":\"p2\",\"title\":\"t\",\"likes\":3,\"tags\":[\"a\"]}]}}";
  return r;
}

using bench::KitchenAnswer;

constexpr std::string_view kSecret = "bench-secret";

// kUpstreamExtensions: all checks, and the server's answer carries its own
// "extensions" member, as servers that report tracing or cost do.
// kKitchen: all checks, and a ~2.5 KB answer (KitchenAnswer).
enum class Mode { kAllChecks, kAnalyticsOnly, kPii, kUpstreamExtensions, kKitchen };

struct Instance {
  uint64_t handle = 0;
  // Drained variant: ends the consumers' waits (never, in practice: they
  // live for the process, like the instance).
  libs::context::ContextPtr consumers = libs::context::WithCancel(libs::context::Background());
  std::string headers;
  std::string request;
  // Bodies of texts that differ from the query in one argument value, in
  // the order a thread takes them (kAlternateTexts of them).
  std::vector<std::string> alternates;
  std::string response;
  std::shared_ptr<bench::DroppingPipeline> pipeline = std::make_shared<bench::DroppingPipeline>();
};

contracts::ServiceInfo Settings(Mode mode, contracts::SchemaConstPtr schema) {
  if (mode == Mode::kAnalyticsOnly) {
    auto cfg = std::make_shared<config_service::Config>();
    cfg->Service.emplace();
    return contracts::ServiceInfo{std::move(schema), cfg, nullptr, nullptr};
  }
  return bench::DashboardSettings(std::move(schema), mode == Mode::kPii);
}

// The request body the host hands over for a query text.
std::string RequestBody(std::string_view query) {
  std::string body = R"({"operationName":"Dashboard","variables":{"first":10,"after":null,"tag":"api"},"query":)";
  libs::base::AppendJsonString(body, query);
  body += "}";
  return body;
}

// How many texts the alternating variants take in turn: more than each
// memo a host thread keeps (one text), so that no request finds its text
// there.
constexpr int kAlternateTexts = 4;

// The instance of a mode, made once. `drained`: its workers are stopped and
// kConsumers threads drop every queued record.
Instance& Shared(Mode mode, bool drained = false) {
  static Instance* instances[10] = {};
  Instance*& slot = instances[static_cast<int>(mode) * 2 + (drained ? 1 : 0)];
  if (slot != nullptr) return *slot;
  slot = new Instance();
  if (mode == Mode::kKitchen) slot->pipeline = std::make_shared<bench::DroppingPipeline>(true);
  auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
  if (!schema) std::abort();
  slot->handle = bench::StartEngine(Settings(mode, *schema), mode != Mode::kAnalyticsOnly ? kSecret : "", drained,
                                    slot->pipeline, slot->consumers);
  const std::string token = testutil::MakeToken(
      "HS256", R"({"sub":"user-42","profile":"member","roles":["member"],"exp":4102444800})", kSecret);
  slot->headers = bench::BearerHeaders(token);
  slot->request = RequestBody(kQuery);
  for (int i = 0; i < kAlternateTexts; ++i) {
    std::string text(kQuery);
    const std::string_view argument = "followers(first: 5)";
    text.replace(text.find(argument), argument.size(), "followers(first: " + std::to_string(i + 1) + ")");
    slot->alternates.push_back(RequestBody(text));
  }
  slot->response = mode == Mode::kKitchen ? KitchenAnswer() : Response();
  if (mode == Mode::kPii) slot->response.insert(slot->response.size() - 3, ",\"x\":\"4111 1111 1111 1111\"");
  if (mode == Mode::kUpstreamExtensions) {
    slot->response.insert(slot->response.size() - 1,
                          R"(,"extensions":{"tracing":{"version":1,"startTime":"2024-05-02T10:00:00Z","duration":1234567}})");
  }
  return *slot;
}

// One request through the boundary as a host makes it.
inline void OneRequest(const Instance& in, const std::string& request) {
  bench::RequestPair(in.handle, in.headers, request, in.response);
}

inline void OneRequest(const Instance& in) { OneRequest(in, in.request); }

// `texts` above one: the requests take the instance's alternate texts in
// turn instead of repeating its one text.
void RunMode(benchmark::State& state, Mode mode, bool drained = false, int texts = 1) {
  const Instance& in = Shared(mode, drained);
  size_t turn = static_cast<size_t>(state.thread_index());
  auto next = [&]() -> const std::string& { return in.alternates[turn++ % static_cast<size_t>(texts)]; };
  for (int i = 0; i < 200; ++i) OneRequest(in, texts > 1 ? next() : in.request);
  // Under callgrind the profile then holds the measured requests only (the
  // first request loads the debug information that error stacks resolve).
  QUORB_ZERO_PROFILE();
  const bench::Switches switches = bench::ThreadSwitches();
  const uint64_t before = bench::ThreadAllocationCount();
  const double cpu_before = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  const double process_before = bench::CpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  const double workers_before = bench::NamedThreadsCpuMicros("quorb-postproc");
  if (texts > 1) {
    for (auto _ : state) OneRequest(in, next());
  } else {
    for (auto _ : state) OneRequest(in);
  }
  const double iterations = static_cast<double>(state.iterations());
  // The host thread's own work: post-processing runs on the workers, and a
  // full queue makes the host wait without spending CPU.
  state.counters["host_cpu_us_per_req"] =
      benchmark::Counter((bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu_before) / iterations, benchmark::Counter::kAvgThreads);
  const bench::Switches switched = bench::ThreadSwitches();
  state.counters["waits_per_req"] =
      benchmark::Counter((switched.waited - switches.waited) / iterations, benchmark::Counter::kAvgThreads);
  state.counters["preempted_per_req"] =
      benchmark::Counter((switched.preempted - switches.preempted) / iterations, benchmark::Counter::kAvgThreads);
  // Every thread sees (nearly) the same process-wide figure over its loop:
  // divided by all threads' requests, the average is the process's CPU per
  // request.
  state.counters["process_cpu_us_per_req"] = benchmark::Counter(
      (bench::CpuMicros(CLOCK_PROCESS_CPUTIME_ID) - process_before) / (iterations * state.threads()),
      benchmark::Counter::kAvgThreads);
  // The post-processing workers' CPU per request (none when drained).
  state.counters["worker_cpu_us_per_req"] = benchmark::Counter(
      (bench::NamedThreadsCpuMicros("quorb-postproc") - workers_before) / (iterations * state.threads()),
      benchmark::Counter::kAvgThreads);
  state.counters["host_allocs_per_req"] = benchmark::Counter(
      static_cast<double>(bench::ThreadAllocationCount() - before) / iterations, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineAllChecks(benchmark::State& state) { RunMode(state, Mode::kAllChecks); }
BENCHMARK(BM_EngineAllChecks)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_EngineAllChecksDrained(benchmark::State& state) { RunMode(state, Mode::kAllChecks, true); }
BENCHMARK(BM_EngineAllChecksDrained)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// The request of BM_EngineAllChecksDrained with texts that change from
// one request to the next: nothing the host thread keeps from its last
// request (parsed document, analysis, outcomes of the checks) applies, so
// each request pays the first-time work, as on a gateway whose clients
// send many different texts.
void BM_EngineAllChecksAlternatingDrained(benchmark::State& state) {
  RunMode(state, Mode::kAllChecks, true, kAlternateTexts);
}
BENCHMARK(BM_EngineAllChecksAlternatingDrained)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4)->UseRealTime();

// The request of BM_EngineAllChecksDrained handed to the request engine
// directly, without the exported interface: `Sidecar::Decide` and
// `Sidecar::Complete` on the same header, body and answer bytes, without
// the instance and handle registries, the checks of the host's buffers and
// the host's buffers themselves (answers go into buffers the thread
// keeps). Set against BM_EngineAllChecksDrained at one thread, the
// difference is what the interface costs.
class KeptOutput final : public sidecar::Output {
 public:
  explicit KeptOutput(std::string& buffer) : buffer_(buffer) {}
  char* Reserve(size_t size) override {
    written_ = true;
    buffer_.resize(size);
    return buffer_.data();
  }
  char* Resize(size_t size) override {
    buffer_.resize(size);
    return buffer_.data();
  }
  bool Written() const override { return written_; }

 private:
  std::string& buffer_;
  bool written_ = false;
};

// The thread's buffers for the two slots of a request and its answer.
struct KeptSlots {
  std::string first, second, answer;
};

inline void OneDirectRequest(sidecar::Sidecar& engine, const Instance& in, KeptSlots& kept) {
  KeptOutput first(kept.first);
  KeptOutput second(kept.second);
  Expected<std::shared_ptr<sidecar::RequestData>> forwarded =
      sidecar::Sidecar::Decide(&engine, in.headers, in.request, first, second);
  if (!forwarded) std::abort();
  if (*forwarded == nullptr) return;  // answered
  KeptOutput answer(kept.answer);
  engine.Complete(std::move(*forwarded), in.response, answer);
}

void BM_EngineDirectDrained(benchmark::State& state) {
  const Instance& in = Shared(Mode::kAllChecks, true);
  sidecar::Sidecar& engine = *(*main::LookupInstance(in.handle))->sidecar;
  KeptSlots kept;
  for (int i = 0; i < 200; ++i) OneDirectRequest(engine, in, kept);
  QUORB_ZERO_PROFILE();
  const uint64_t before = bench::ThreadAllocationCount();
  const double cpu_before = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) OneDirectRequest(engine, in, kept);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["host_cpu_us_per_req"] = (bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu_before) / iterations;
  state.counters["host_allocs_per_req"] = static_cast<double>(bench::ThreadAllocationCount() - before) / iterations;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineDirectDrained)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

// What a record costs beside the host thread: the kitchen request (the
// dashboard query, every check on) with its ~2.5 KB answer. The workers'
// CPU per record (response analysis, variables and query output, row
// building, hand-off to the pipeline, which drops the row) and the heap
// allocations made off the host thread per record; the host thread's own
// work is not counted. The loop ends when the workers have written every
// record it sent.
void BM_RecordBesideHost(benchmark::State& state) {
  Instance& in = Shared(Mode::kKitchen);
  const auto settle = [&in](uint64_t written) {
    for (int i = 0; i < 20000 && in.pipeline->written.load() < written; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  uint64_t sent = in.pipeline->written.load();
  for (int i = 0; i < 500; ++i) OneRequest(in);
  settle(sent + 500);
  sent = in.pipeline->written.load();
  const double workers_before = bench::NamedThreadsCpuMicros("quorb-postproc");
  const uint64_t all_before = bench::AllocationCount();
  const uint64_t host_before = bench::ThreadAllocationCount();
  for (auto _ : state) OneRequest(in);
  settle(sent + state.iterations());
  const double records = static_cast<double>(in.pipeline->written.load() - sent);
  state.counters["worker_cpu_us_per_record"] =
      (bench::NamedThreadsCpuMicros("quorb-postproc") - workers_before) / records;
  state.counters["off_host_allocs_per_record"] =
      static_cast<double>((bench::AllocationCount() - all_before) - (bench::ThreadAllocationCount() - host_before)) /
      records;
  state.counters["answer_bytes"] = static_cast<double>(in.response.size());
}
BENCHMARK(BM_RecordBesideHost)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void BM_EngineAnalyticsOnly(benchmark::State& state) { RunMode(state, Mode::kAnalyticsOnly); }
BENCHMARK(BM_EngineAnalyticsOnly)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_EnginePersonalDataScan(benchmark::State& state) { RunMode(state, Mode::kPii); }
BENCHMARK(BM_EnginePersonalDataScan)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void BM_EngineUpstreamExtensionsDrained(benchmark::State& state) { RunMode(state, Mode::kUpstreamExtensions, true); }
BENCHMARK(BM_EngineUpstreamExtensionsDrained)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void RssAfterManyRequests() {
  const Instance& in = Shared(Mode::kAllChecks);
  const int threads = 8;
  auto run = [&](long total) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (long i = 0; i < total / threads; ++i) OneRequest(in);
      });
    }
    for (auto& t : pool) t.join();
  };
  run(100000);
  const long after_1e5 = bench::ResidentKiB();
  run(900000);
  const long after_1e6 = bench::ResidentKiB();
  std::printf("\nRSS after 10^5 requests: %ld KiB; after 10^6: %ld KiB (%+.2f%%)\n", after_1e5, after_1e6,
              100.0 * static_cast<double>(after_1e6 - after_1e5) / static_cast<double>(after_1e5));
}

void RunGraphqlJs() {
  if (!bench::RunNodePeer("engine_peer.js", "\ngraphql-js (same query and schema), ns per call:\n",
                          {{"schema.graphql", kSchema}, {"query.graphql", kQuery}})) {
    std::printf("graphql-js comparison did not run (node or tests/node_modules missing)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunGraphqlJs();
  if (std::getenv("QUORB_BENCH_RSS") != nullptr) RssAfterManyRequests();
  return 0;
}
