// The C interface under load with the whole system live: libquorb.so loaded
// with dlopen, an instance created against the devplane (agent service,
// storage service, cloud storage) with the demo's schema and settings, and
// host threads each running request pairs (process_request, then
// process_response with a canned upstream answer, every buffer freed,
// the handle disposed) as a gateway does.
//
//   BM_RequestPair/threads:N   µs per pair (real time), p99 per thread,
//                              allocations per pair on the host thread
//                              beyond the buffers returned (which are
//                              malloc'ed, not counted), CPU time per pair
//                              of the host thread and of the whole process
//                              (host threads, post-processing workers,
//                              upload pipeline, stand-ins excluded) and
//                              of the post-processing workers (their
//                              threads are named "quorb-postproc") and of
//                              the upload workers ("quorb-upload"), and
//                              the host thread's waits (context switches
//                              it made by blocking: a lock, a full
//                              post-processing queue) per pair
//   BM_KitchenPair/threads:N   the same for the dashboard ("kitchen")
//                              document: an instance of its own, created
//                              with the dashboard schema and settings with
//                              every check on (naming rules, security
//                              limits, an access role, call and credit rate
//                              limits, the deprecated-field observer)
//                              through the stand-in control plane, the
//                              ~1 KB query with fragments and variables and
//                              its ~2.5 KB answer (bench/dashboard.h); run
//                              it alone (--benchmark_filter=BM_KitchenPair):
//                              the process figures would count both
//                              instances otherwise
//   BM_FirstSecondsAfterCreate µs per pair on one thread in half-second
//                              buckets of the time since create returned
//                              (run it alone: it must come first after
//                              create)
//   BM_FirstRefusedTokenAfterCreate  µs of the first request whose token
//                              is signed with another secret, and of the
//                              next ones (run it alone)
//   BM_Resident/iterations:N   resident memory after N pairs on one thread
//                              (compare 10^5 with 10^6), anonymous and
//                              file-backed, with the heap in use and the
//                              free bytes the allocator keeps
//
// The library loaded is this build's libquorb.so, or the one at
// QUORB_BENCH_LIB when set (a copy of an earlier build, to compare old and
// new in the same run with the same benchmark).
//
// Attributing growth (BM_Resident only):
//   QUORB_RESIDENT_DUMP=prefix  after each run, writes the process's memory
//                               map with resident sizes (prefix.smaps.N) and
//                               the allocator's figures per arena
//                               (prefix.malloc.N, malloc_info's XML)
//   QUORB_RESIDENT_SITES=n      records every allocation after the first
//                               run (many times slower) and prints to
//                               standard error the n call stacks holding
//                               the most bytes in blocks still alive at the
//                               end that were allocated after the first run
//   QUORB_RESIDENT_TRIM=1       after the figures, returns the allocator's
//                               free pages (malloc_trim) and adds the
//                               resident memory then (rss_trimmed_MiB): what
//                               is left above it are free pages the library
//                               has not given back
//
// Run from the Release tree: build-bench/tools/host/abi_load. The
// instance reads its settings from the environment as `create` does (for
// example QUORB_POSTPROCESS_WORKER_COUNT, the number of post-processing workers).
// With one worker (the default) post-processing, not the host threads,
// bounds the pairs per second on many threads. The upload limiter admits
// QUORB_UPLOAD_QUEUE_LIMIT records (default 1000) until their batch is
// flushed, and the stand-in's cloud storage flushes far fewer per second
// than the host threads make: most records are then counted "SKIPPED"
// (each with an info line on standard output) rather than written. With
// the limit raised, the uploads bound the rate instead.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "alloc_sites.h"
#include "cpu_time.h"
#include "dashboard.h"
#include "gateway.h"
#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "quorb_api.h"
#include "resident.h"
#include "testutil/devplane.h"
#include "testutil/jwt_token.h"

namespace {

using quorb::libs::base::JsonValue;

struct Live {
  std::unique_ptr<quorb::testutil::Devplane> plane;
  std::unique_ptr<quorb::host::QuorbApi> api;
  uint64_t instance = 0;
  std::chrono::steady_clock::time_point created;  // when create returned
  std::string bearer;   // the partner caller's "Authorization" value
  std::string headers;  // trace id "load" and `bearer`
  std::string request = R"({"operationName":"Products","query":"query Products { products { id name price } }"})";
  std::string response = R"({"data":{"products":[{"id":"p1","name":"Lamp","price":25.5},{"id":"p2","name":"Desk","price":140}]}})";
};

std::string Marshal(const JsonValue& v) { return quorb::libs::base::MarshalJson(v).value(); }

JsonValue ReadScenario() {
  FILE* f = std::fopen(QUORB_SOURCE_DIR "/tools/host/demo/scenario.json", "r");
  if (f == nullptr) throw std::runtime_error("no scenario.json");
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return quorb::libs::base::ParseJson(text).value();
}

// Starts a stand-in control plane serving `settings` (the settings document
// as the agent service hands it out) and creates an instance against it
// with `schema`; returns once the instance has its settings.
void StartLive(Live& l, const JsonValue& scenario, const std::string& settings, const std::string& schema) {
  l.plane = quorb::testutil::Devplane::Start();
  setenv("QUORB_SERVICE_URL", l.plane->URL("/agent/query").c_str(), 1);
  setenv("QUORB_STORAGE_URL", l.plane->URL("/query").c_str(), 1);
  setenv("QUORB_SIDECAR_JWT_SECRET", scenario.Find("callerSecret")->AsString().c_str(), 1);
  const std::string token = Marshal(*scenario.Find("serviceToken"));
  l.plane->SetState("agent", R"({"version":1,"token":)" + token + "}");
  l.plane->SetState("storage", R"({"token":)" + token + "}");
  // Objects keep only their size and digest: a million rows stay small.
  l.plane->SetState("cloudstorage", R"({"discard":true,"settings":)" + settings + "}");
  const char* lib = std::getenv("QUORB_BENCH_LIB");
  l.api = quorb::host::QuorbApi::Load(lib != nullptr && *lib != '\0' ? lib : QUORB_LIB_PATH);
  quorb::host::CreateOptions options;
  options.service_token = scenario.Find("serviceToken")->AsString();
  options.schema = schema;
  const auto created = quorb::host::Create(*l.api, options);
  if (created.handle == 0) throw std::runtime_error("create failed: " + created.last_error);
  l.instance = created.handle;
  l.created = std::chrono::steady_clock::now();
  // Settings arrive with the heartbeat that follows create.
  for (int i = 0; i < 300; ++i) {
    const JsonValue agent = l.plane->State("agent");
    bool settled = false;
    for (const JsonValue& h : agent.Find("heartbeats")->AsArray()) settled |= *h.Find("version") == *agent.Find("version");
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The system, started once for the whole program; never torn down (the
// instance's threads live until the process ends).
Live& System() {
  static Live* live = [] {
    auto* l = new Live();
    const JsonValue scenario = ReadScenario();
    StartLive(*l, scenario, Marshal(*scenario.Find("settings")), scenario.Find("schema")->AsString());
    l->bearer = "Bearer " + scenario.Find("callers")->Find("partner")->AsString();
    l->headers = R"({"X-Trace-Id":"load","Authorization":")" + l->bearer + R"("})";
    return l;
  }();
  return *live;
}

// The dashboard's settings as the control plane serves them, every check
// on as in the engine benchmarks (dashboard_settings.h): profile, roles
// and user id from the caller's token claims; naming rules for aliases,
// operation names and string arguments; the member profile's security
// limits (the dashboard query stays within them), a call limit on
// "query.viewer" and a credit limit far above what a run reaches, the
// deprecated-field observer; an access role that hides the users' email.
constexpr std::string_view kKitchenSettings = R"({
  "service": {"pathTraceId": "header.X-Trace-Id", "pathUserProfile": "jwt.profile", "pathUserRole": "jwt.roles",
              "pathUserId": "jwt.sub", "anonymousProfile": "member", "anonymousRoles": ["member"],
              "enableExtensionsOutput": true},
  "security": {
    "validation": {"aliasName": "^[a-z][a-zA-Z0-9]*$", "operationName": "^[A-Z][a-zA-Z0-9]*$",
                   "arguments": {"string": "^[^<>]*$"}},
    "profiles": [{"name": "member", "maxDepth": 20, "maxHeight": 500, "maxDirectives": 20, "maxAliases": 20,
                  "maxRootQueries": 20, "maxRequestSizeBytes": 100000, "maxResponseSizeBytes": 1000000}]},
  "access": {"roles": [{"name": "member",
                        "access": "query { viewer { * } user { * } search { * } node { * } legacyFeed { * } feed { * } } type User { id login name avatar followers posts bio location }"}]},
  "rateLimit": {"profiles": [{"name": "member",
                              "calls": [{"path": "query.viewer", "allowance": 1099511627776, "period": "1h"}],
                              "credits": [{"allowance": 1099511627776, "period": "1m"}]}]},
  "observe": {"profiles": [{"name": "member", "deprecatedExtension": true}]},
  "settings": {"querydata": {"batchMaxCount": 100, "batchMaxTime": "1s"}}
})";

// The dashboard ("kitchen") system: an instance of its own with the
// dashboard schema and settings, the dashboard query from a member (a token
// with the claims sub, profile and roles) and its ~2.5 KB answer.
Live& Kitchen() {
  static Live* live = [] {
    auto* l = new Live();
    const JsonValue scenario = ReadScenario();
    StartLive(*l, scenario, std::string(kKitchenSettings), std::string(quorb::bench::kDashboardSchema));
    l->bearer = "Bearer " + quorb::testutil::MakeToken(
                                "HS256", R"({"sub":"user-42","profile":"member","roles":["member"],"exp":4102444800})",
                                scenario.Find("callerSecret")->AsString());
    l->headers = R"({"X-Trace-Id":"kitchen","Authorization":")" + l->bearer + R"("})";
    l->request = R"({"operationName":"Dashboard","variables":{"first":10,"after":null,"tag":"api"},"query":)";
    quorb::libs::base::AppendJsonString(l->request, quorb::bench::kDashboardQuery);
    l->request += "}";
    l->response = quorb::bench::KitchenAnswer();
    return l;
  }();
  return *live;
}

// One request pair; returns false when the request was not forwarded.
inline bool Pair(const Live& l, std::string_view headers, std::string_view request) {
  const quorb::host::QuorbApi& api = *l.api;
  void* out1 = nullptr;
  int64_t out1_len = 0;
  void* out2 = nullptr;
  int64_t out2_len = 0;
  const uint64_t handle = api.process_request(l.instance, headers.data(), static_cast<int64_t>(headers.size()),
                                              request.data(), static_cast<int64_t>(request.size()), &out1, &out1_len,
                                              &out2, &out2_len);
  api.disposeMemory(out1);
  api.disposeMemory(out2);
  if (handle == 0) return false;
  void* out = nullptr;
  int64_t out_len = 0;
  api.process_response(l.instance, handle, l.response.data(), static_cast<int64_t>(l.response.size()), &out, &out_len);
  api.disposeMemory(out);
  api.disposeHandle(handle);
  return true;
}
inline bool Pair(const Live& l) { return Pair(l, l.headers, l.request); }

// Request pairs on one thread from the first moment the instance has its
// settings, until kSpan after create returned: the mean µs per pair in
// buckets of kBucket by the time since create (bucket_<ms>_us, the bucket's
// start in ms). Runs first, on a process of its own: what a gateway's
// first requests pay while the instance's start-up work still runs.
void BM_FirstSecondsAfterCreate(benchmark::State& state) {
  constexpr auto kBucket = std::chrono::milliseconds(500);
  constexpr auto kSpan = std::chrono::seconds(8);
  const Live& l = System();
  for (auto _ : state) {
    std::vector<double> sum(kSpan / kBucket, 0);
    std::vector<int64_t> count(sum.size(), 0);
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      if (start - l.created >= kSpan) break;
      Pair(l);
      const auto end = std::chrono::steady_clock::now();
      const size_t bucket = static_cast<size_t>((start - l.created) / kBucket);
      sum[bucket] += std::chrono::duration<double, std::micro>(end - start).count();
      ++count[bucket];
    }
    for (size_t i = 0; i < sum.size(); ++i) {
      if (count[i] == 0) continue;
      const auto at =
          std::chrono::duration_cast<std::chrono::milliseconds>(kBucket * static_cast<int64_t>(i)).count();
      state.counters["bucket_" + std::to_string(at) + "_us"] = sum[i] / static_cast<double>(count[i]);
    }
  }
}
BENCHMARK(BM_FirstSecondsAfterCreate)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first request after create whose token is signed with another
// secret (refused, with an error line and its stack), then the next ones:
// first_us and later_us (their mean). Run it alone, right after create:
// what the first such request pays for whatever it is the first to use.
void BM_FirstRefusedTokenAfterCreate(benchmark::State& state) {
  const Live& l = System();
  const std::string headers = R"({"X-Trace-Id":"refused","Authorization":"Bearer )" +
                              quorb::testutil::MakeToken("HS256", R"({"sub":"x"})", "another secret") +
                              R"("})";
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    Pair(l, headers, l.request);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    state.counters["first_us"] = timed();
    double later = 0;
    constexpr int kLater = 20;
    for (int i = 0; i < kLater; ++i) later += timed();
    state.counters["later_us"] = later / kLater;
  }
}
BENCHMARK(BM_FirstRefusedTokenAfterCreate)->Iterations(1)->Unit(benchmark::kMillisecond);

// Request pairs of `l` on the benchmark's threads (see the file comment).
void RunPairs(benchmark::State& state, const Live& l) {
  // Warm-up: pools and per-thread buffers fill once.
  for (int i = 0; i < 200; ++i) Pair(l);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  const uint64_t allocations = quorb::bench::ThreadAllocationCount();
  const double cpu = quorb::bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  const double process_cpu = quorb::bench::CpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  const double worker_cpu = quorb::bench::NamedThreadsCpuMicros("quorb-postproc");
  const double upload_cpu = quorb::bench::NamedThreadsCpuMicros("quorb-upload");
  const double waits = quorb::bench::ThreadSwitches().waited;
  int64_t refused = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Pair(l)) ++refused;
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  const double per_pair = static_cast<double>(quorb::bench::ThreadAllocationCount() - allocations) / iterations;
  state.counters["host_cpu_us_per_pair"] = benchmark::Counter(
      (quorb::bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu) / iterations, benchmark::Counter::kAvgThreads);
  // Each thread sees (nearly) the whole process's figure over its loop.
  state.counters["process_cpu_us_per_pair"] =
      benchmark::Counter((quorb::bench::CpuMicros(CLOCK_PROCESS_CPUTIME_ID) - process_cpu) / (iterations * state.threads()),
                         benchmark::Counter::kAvgThreads);
  state.counters["worker_cpu_us_per_pair"] = benchmark::Counter(
      (quorb::bench::NamedThreadsCpuMicros("quorb-postproc") - worker_cpu) / (iterations * state.threads()),
      benchmark::Counter::kAvgThreads);
  state.counters["upload_cpu_us_per_pair"] = benchmark::Counter(
      (quorb::bench::NamedThreadsCpuMicros("quorb-upload") - upload_cpu) / (iterations * state.threads()),
      benchmark::Counter::kAvgThreads);
  state.counters["waits_per_pair"] =
      benchmark::Counter((quorb::bench::ThreadSwitches().waited - waits) / iterations, benchmark::Counter::kAvgThreads);
  std::sort(micros.begin(), micros.end());
  const double p99 = micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["allocs_per_pair"] = benchmark::Counter(per_pair, benchmark::Counter::kAvgThreads);
  state.counters["not_forwarded"] = benchmark::Counter(static_cast<double>(refused));
}
void BM_RequestPair(benchmark::State& state) { RunPairs(state, System()); }
BENCHMARK(BM_RequestPair)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KitchenPair(benchmark::State& state) {
  const Live& l = Kitchen();
  // The answer goes through in full: a request refused on the way would
  // measure something else.
  if (state.thread_index() == 0 && !Pair(l)) state.SkipWithError("the dashboard request was not forwarded");
  RunPairs(state, l);
}
BENCHMARK(BM_KitchenPair)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// After run `run` of BM_Resident (1, 2): what QUORB_RESIDENT_DUMP and
// QUORB_RESIDENT_SITES ask for.
void Attribute(int run) {
  if (const char* prefix = std::getenv("QUORB_RESIDENT_DUMP")) {
    const std::string base = prefix + std::string(".");
    std::ofstream(base + "smaps." + std::to_string(run)) << std::ifstream("/proc/self/smaps").rdbuf();
    if (FILE* f = std::fopen((base + "malloc." + std::to_string(run)).c_str(), "w")) {
      malloc_info(0, f);
      std::fclose(f);
    }
  }
  if (const char* sites = std::getenv("QUORB_RESIDENT_SITES")) {
    if (run == 1) {
      quorb::bench::sites::Start();
      quorb::bench::sites::Mark();
    } else {
      quorb::bench::sites::Report(stderr, 1, static_cast<size_t>(std::atoi(sites)));
    }
  }
}

void BM_Resident(benchmark::State& state) {
  const Live& l = System();
  // Every pair has a trace id and an operation name of its own, as real
  // traffic has: state kept per value (trace ids, operation names, query
  // texts) would show as growth of the heap in use.
  static uint64_t pairs = 0;
  std::string headers, request;
  for (auto _ : state) {
    const std::string n = std::to_string(++pairs);
    headers = R"({"X-Trace-Id":"resident-)" + n + R"(","Authorization":")" + l.bearer + R"("})";
    request = R"({"operationName":"P)" + n + R"(","query":"query P)" + n + R"( { products { id name price } }"})";
    Pair(l, headers, request);
  }
  // Let the uploads of the last batches finish, and the post-processing
  // workers give back the memory of the last backlog before measuring: a
  // release comes 2 s after the backlog, but at most every 30 s, so the
  // wait covers the longest spacing.
  std::this_thread::sleep_for(std::chrono::seconds(32));
  state.counters["rss_MiB"] = quorb::bench::ResidentMiB();
  state.counters["rss_anon_MiB"] = static_cast<double>(quorb::bench::StatusKiB("RssAnon")) / 1024;
  state.counters["rss_file_MiB"] = static_cast<double>(quorb::bench::StatusKiB("RssFile")) / 1024;
  // What the allocator holds: bytes in use (every arena and mapped block;
  // flat when nothing grows) and free bytes in its arenas (the high-water
  // mark of transient peaks, e.g. a full post-processing queue; pages of
  // them given back to the system count here but are not resident).
  const struct mallinfo2 heap = mallinfo2();
  state.counters["heap_in_use_MiB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  state.counters["heap_free_MiB"] = static_cast<double>(heap.fordblks) / (1 << 20);
  if (std::getenv("QUORB_RESIDENT_TRIM") != nullptr) {
    malloc_trim(0);
    state.counters["rss_trimmed_MiB"] = quorb::bench::ResidentMiB();
  }
  static int runs = 0;
  Attribute(++runs);
}
// Run in this order in one process: the second figure is after 1.1 * 10^6
// pairs in all.
BENCHMARK(BM_Resident)->Iterations(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resident)->Iterations(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
