// Memory and time of one large upstream response through the boundary.
//
//   BM_LargeResponse/<MiB>   (64, 256, 1024) one request is forwarded and its upstream
//                            body (<MiB> MiB of JSON, built and resident
//                            before the measurement) goes through
//                            process_response; the answer is freed, the
//                            handle disposed of and the post-processing
//                            worker's record awaited.
//   BM_LargeResponseOf/<case>/<MiB>   the same where the answer is made in
//                            steps:
//     nulls_filled           the caller's access rules remove a nullable
//                            field that every element of the list gets as
//                            null
//     extensions_reduced     the body ends with an "extensions" member from
//                            which one member is cut
//     general_splice         the body repeats its "errors" member, so the
//                            extensions block goes in the general way
//     analytics_only         the instance has no profiles, roles or
//                            extensions output: the body is only measured
//   Counters:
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
// The instances run over the manager and pipeline doubles with no
// response-size limit, all but the analytics-only one with the extensions
// output on.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "resident.h"
#include "sidecar/contracts/profile.h"
#include "testutil/doubles/doubles.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSchema =
    "type Item { id: ID name: String email: String tags: [String] }\ntype Query { items: [Item] }\n";

enum class Case { kPlain, kNullsFilled, kExtensionsReduced, kGeneralSplice, kAnalyticsOnly };

struct Instance {
  uint64_t handle = 0;
  std::shared_ptr<testutil::doubles::CollectingPipeline> pipeline;
};

contracts::ServiceInfo Settings(contracts::SchemaConstPtr schema, Case c) {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  if (c == Case::kAnalyticsOnly) return contracts::ServiceInfo{std::move(schema), cfg, nullptr, nullptr};
  service.EnableExtensionsOutput = true;
  if (c == Case::kExtensionsReduced) service.ReductExtensionOutput = {"tracing"};
  if (c != Case::kNullsFilled) return contracts::ServiceInfo{std::move(schema), cfg, nullptr, nullptr};
  // Callers without a token are members, whose rules leave out "email".
  service.AnonymousProfile = "member";
  service.AnonymousRoles = {"member"};
  cfg->Access.emplace();
  contracts::ProfileMap profiles;
  profiles["member"].Name = "member";
  contracts::AccessRoleMap roles;
  std::vector<gql::access::access_ast::Source> sources = {{"member", "query { items { id name tags } }"}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  if (!doc) std::abort();
  roles["member"].AccessDoc = std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
  return contracts::ServiceInfo{std::move(schema), cfg, std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

Instance MakeInstance(Case c) {
  auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
  if (!schema) std::abort();
  const contracts::ServiceInfo info = Settings(*schema, c);
  const auto& cfg = info.Info;
  auto manager = std::make_shared<testutil::doubles::FakeManager>(info);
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
}

const Instance& TheInstance(Case c) {
  static Instance instances[5];
  Instance& slot = instances[static_cast<int>(c)];
  if (slot.handle == 0) slot = MakeInstance(c);
  return slot;
}

// A response of at least `bytes` bytes: a list of items, and what the case
// asks for after it.
std::string Body(size_t bytes, Case c) {
  std::string body = R"({"data":{"items":[)";
  body.reserve(bytes + 128);
  char item[96];
  for (int i = 0; body.size() < bytes; ++i) {
    const int n = std::snprintf(item, sizeof item, R"(%s{"id":"%d","name":"item number %d","tags":["a","bc"]})",
                                i == 0 ? "" : ",", i, i);
    body.append(item, static_cast<size_t>(n));
  }
  body += "]}";
  if (c == Case::kExtensionsReduced) body += R"(,"extensions":{"tracing":{"version":1,"spans":[]},"cost":12})";
  if (c == Case::kGeneralSplice) body += R"(,"errors":[],"errors":[])";
  body += "}";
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

void Measure(benchmark::State& state, Case c) {
  const Instance& instance = TheInstance(c);
  const std::string body = Body(static_cast<size_t>(state.range(0)) << 20, c);
  const std::string headers = "{}";
  const std::string request = c == Case::kNullsFilled ? R"({"query":"{ items { id name email tags } }"})"
                                                      : R"({"query":"{ items { id name tags } }"})";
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
void BM_LargeResponse(benchmark::State& state) { Measure(state, Case::kPlain); }
void BM_LargeResponseOf(benchmark::State& state, Case c) { Measure(state, c); }

BENCHMARK(BM_LargeResponse)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponseOf, nulls_filled, Case::kNullsFilled)
    ->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponseOf, extensions_reduced, Case::kExtensionsReduced)
    ->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponseOf, general_splice, Case::kGeneralSplice)
    ->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponseOf, analytics_only, Case::kAnalyticsOnly)
    ->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
