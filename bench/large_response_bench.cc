// Memory and time of one large upstream response through the boundary.
//
//   BM_LargeResponse/<MiB>   (64, 256, 1024) one request is forwarded and its upstream
//                            body (<MiB> MiB of JSON, built and resident
//                            before the measurement) goes through
//                            process_response; the answer is freed, the
//                            handle disposed of and the post-processing
//                            worker's record awaited. Counters:
//     body_MiB, output_MiB   the sizes of the body and of the answer
//     peak_over_MiB          the peak resident memory of the process
//                            during the call and the worker's part
//                            (VmHWM, reset before), less the resident
//                            memory before and less the answer
//     resident_after_MiB     resident memory once the record is written,
//                            less the resident memory before
//     call_seconds           wall-clock time of process_response
//     call_cpu_seconds       CPU time of the calling thread in it
//     seconds                wall-clock time from the call to the record
//     cpu_seconds            CPU time of the process from the call to the
//                            record (the host thread's and the worker's)
//
// The instance runs over the manager and pipeline doubles with the
// extensions output on and no response-size limit.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_service/config.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "resident.h"
#include "testutil/doubles/doubles.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSchema =
    "type Item { id: ID name: String tags: [String] }\ntype Query { items: [Item] }\n";

struct Instance {
  uint64_t handle = 0;
  std::shared_ptr<testutil::doubles::CollectingPipeline> pipeline;
};

const Instance& TheInstance() {
  static const Instance instance = [] {
    auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    if (!schema) std::abort();
    auto cfg = std::make_shared<config_service::Config>();
    cfg->Service.emplace().EnableExtensionsOutput = true;
    auto manager = std::make_shared<testutil::doubles::FakeManager>(
        contracts::ServiceInfo{*schema, cfg, nullptr, nullptr});
    main::EngineChecks checks = main::NewEngineChecks();
    if (checks.on_settings(1, cfg)) std::abort();
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = 16;
    config->PostProcess.WorkerCount = 1;
    Instance out;
    out.pipeline = std::make_shared<testutil::doubles::CollectingPipeline>();
    auto h = main::NewInstance(config, checks, {.manager = manager, .pipeline = out.pipeline},
                               libs::context::Background());
    if (!h) std::abort();
    out.handle = *h;
    return out;
  }();
  return instance;
}

// A response of at least `bytes` bytes: a list of items.
std::string Body(size_t bytes) {
  std::string body = R"({"data":{"items":[)";
  body.reserve(bytes + 128);
  char item[96];
  for (int i = 0; body.size() < bytes; ++i) {
    const int n = std::snprintf(item, sizeof item, R"(%s{"id":"%d","name":"item number %d","tags":["a","bc"]})",
                                i == 0 ? "" : ",", i, i);
    body.append(item, static_cast<size_t>(n));
  }
  body += "]}}";
  return body;
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Resets the peak resident memory (VmHWM) of the process.
void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void BM_LargeResponse(benchmark::State& state) {
  const Instance& instance = TheInstance();
  const std::string body = Body(static_cast<size_t>(state.range(0)) << 20);
  const std::string headers = "{}";
  const std::string request = R"({"query":"{ items { id name tags } }"})";
  double peak_over = 0, after = 0, output = 0, call_seconds = 0, call_cpu = 0, seconds = 0, cpu = 0;
  for (auto _ : state) {
    instance.pipeline->TakeRecords();
    const long before = bench::ResidentKiB();
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    void *o1 = nullptr, *o2 = nullptr, *r = nullptr;
    int64_t l1 = 0, l2 = 0, rl = 0;
    const uint64_t h = main::ProcessRequest(instance.handle, headers.data(), static_cast<int64_t>(headers.size()),
                                            request.data(), static_cast<int64_t>(request.size()), &o1, &l1, &o2, &l2);
    if (h == 0) {
      state.SkipWithError("the request was not forwarded");
      break;
    }
    const auto call = std::chrono::steady_clock::now();
    const double thread_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    main::ProcessResponse(instance.handle, h, body.data(), static_cast<int64_t>(body.size()), &r, &rl);
    call_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_start;
    call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - call).count();
    main::DisposeHandle(h);
    std::free(o1);
    std::free(o2);
    std::free(r);
    if (!instance.pipeline->WaitForRecords(1, std::chrono::minutes(10))) {
      state.SkipWithError("no record");
      break;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const long peak = bench::StatusKiB("VmHWM");
    const long now = bench::ResidentKiB();
    output = static_cast<double>(rl) / (1 << 20);
    peak_over = static_cast<double>(peak - before) / 1024 - output;
    after = static_cast<double>(now - before) / 1024;
  }
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["output_MiB"] = output;
  state.counters["peak_over_MiB"] = peak_over;
  state.counters["resident_after_MiB"] = after;
  state.counters["call_seconds"] = call_seconds;
  state.counters["call_cpu_seconds"] = call_cpu;
  state.counters["seconds"] = seconds;
  state.counters["cpu_seconds"] = cpu;
}
BENCHMARK(BM_LargeResponse)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
