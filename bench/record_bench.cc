// The heap a request record holds while it waits on the post-processing
// queue. When the workers fall behind the host threads, the queue fills and
// every queued record keeps its parsed document, measures, analytics row and
// kept upstream body until a worker takes it; what one record holds, times
// the queue's capacity, is the transient peak that the allocator's arenas
// then keep as free memory.
//
//   BM_QueuedRecord/<query>   with the workers stopped, 4,000 requests go
//                             through the boundary and stay queued:
//                             bytes_per_record is the growth of the heap in
//                             use (mallinfo2) divided by the records queued;
//                             doc_bytes the heap the parsed document of one
//                             queued record keeps (Document::RetainedBytes);
//                             the queue is drained (records dropped) after
//                             each measurement
//
// Queries: "small" (one root field, three leaves) and "dashboard" (about a
// kilobyte: fragments, variables, arguments, nesting).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "dashboard.h"
#include "engine_host.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/engine.h"
#include "testutil/doubles/doubles.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSmall = "query Viewer { viewer { id login name } }";


constexpr int kQueued = 4000;

// One instance for the program, its workers stopped: records stay queued
// until the benchmark takes them.
uint64_t Instance() {
  static const uint64_t handle = [] {
    auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(bench::kDashboardSchema);
    if (!schema) std::abort();
    auto cfg = std::make_shared<config_service::Config>();
    cfg->Service.emplace().EnableExtensionsOutput = true;
    auto manager = std::make_shared<testutil::doubles::FakeManager>(
        contracts::ServiceInfo{*schema, cfg, nullptr, nullptr});
    main::EngineChecks checks = main::NewEngineChecks();
    if (checks.on_settings(1, cfg)) std::abort();
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = kQueued + 1;
    config->PostProcess.WorkerCount = 1;
    auto h = main::NewInstance(config, checks,
                               {.manager = manager, .pipeline = std::make_shared<bench::DroppingPipeline>()},
                               libs::context::Background());
    if (!h) std::abort();
    main::StopInstance(*h);
    return *h;
  }();
  return handle;
}

sidecar::Sidecar& Engine() { return *(*main::LookupInstance(Instance()))->sidecar; }

int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Takes `n` queued records; returns the parsed document's retained bytes of
// the last one taken.
size_t Drain(int n) {
  auto ctx = libs::context::WithCancel(libs::context::Background());
  size_t doc_bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto rd = Engine().TakeQueued(*ctx);
    if (!rd) break;
    if ((*rd)->queryDoc) doc_bytes = (*rd)->queryDoc->RetainedBytes();
  }
  return doc_bytes;
}

void BM_QueuedRecord(benchmark::State& state, std::string_view query) {
  const uint64_t instance = Instance();
  const std::string headers = R"({"Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})";
  std::string request = R"({"operationName":null,"variables":{"first":10,"tag":"api"},"query":)";
  libs::base::AppendJsonString(request, query);
  request += "}";
  const std::string response = R"({"data":{"viewer":{"id":"u1","login":"user1","name":"User One"}}})";
  // Warm-up: pools fill, then empty again.
  for (int i = 0; i < 200; ++i) bench::RequestPair(instance, headers, request, response);
  Drain(200);
  double bytes = 0;
  size_t doc_bytes = 0;
  for (auto _ : state) {
    const int64_t before = HeapInUse();
    for (int i = 0; i < kQueued; ++i) bench::RequestPair(instance, headers, request, response);
    bytes = static_cast<double>(HeapInUse() - before) / kQueued;
    state.PauseTiming();
    doc_bytes = Drain(kQueued);
    state.ResumeTiming();
  }
  state.counters["bytes_per_record"] = bytes;
  state.counters["doc_bytes"] = static_cast<double>(doc_bytes);
}
BENCHMARK_CAPTURE(BM_QueuedRecord, small, kSmall)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueuedRecord, dashboard, bench::kDashboardQuery)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
