// The service manager on the request path and on a settings update.
//
// Reads: `ServiceInfo`, `ServiceInfoSchema` and `TokenClaims`, as a request
// makes them, on 1 to 8 threads while a writer publishes a new snapshot
// every millisecond; `IncrStat` beside them. Reports nanoseconds per read
// and allocations per read.
//
// Maps: the profile and role maps built from the generated 1 MB settings
// document (500 profiles per section, 500 roles with access texts and allow
// lists), beside the document's decode; reports the peak heap of one build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "alloc_counter.h"
#include "config_service/config.h"
#include "settings_document.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/service/fakes/fakes.h"
#include "sidecar/service/manager.h"

namespace {

using quorb::sidecar::contracts::ServiceInfo;
using quorb::sidecar::service::Manager;
using quorb::sidecar::service::ManagerOptions;

struct Shared {
  Shared() {
    ManagerOptions o;
    o.agent_client = plane.AgentClient();
    manager = std::make_shared<Manager>(o);
    quorb::libs::jwtlib::CustomClaims claims;
    claims.UserID = 42;
    manager->SetToken("token", claims);
    (void)manager->ApplySchemaFromString(*quorb::libs::context::Background(), "type Query { a: String }");
  }
  quorb::sidecar::service::fakes::Plane plane;
  std::shared_ptr<Manager> manager;
};

Shared& Get() {
  static Shared* shared = new Shared();
  return *shared;
}

// Publishes a new snapshot (same schema, new maps) every millisecond while
// it lives.
class Writer {
 public:
  explicit Writer(Manager& m) : thread_([this, &m] {
      while (!stop_.load()) {
        auto next = std::make_shared<ServiceInfo>(*m.ServiceInfo());
        next->Profiles = std::make_shared<const quorb::sidecar::contracts::ProfileMap>();
        m.SetServiceInfo(std::move(next));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Writer> writer;

void BM_SnapshotReads(benchmark::State& state) {
  Manager& m = *Get().manager;
  if (state.thread_index() == 0) writer = std::make_unique<Writer>(m);
  (void)m.ServiceInfo();  // the thread's slot
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    const auto& info = m.ServiceInfo();
    benchmark::DoNotOptimize(info.get());
    benchmark::DoNotOptimize(m.ServiceInfoSchema().get());
    benchmark::DoNotOptimize(m.TokenClaims());
  }
  if (state.thread_index() == 0) {
    state.counters["allocs_per_read"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
    writer.reset();
  }
}
BENCHMARK(BM_SnapshotReads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_IncrStat(benchmark::State& state) {
  Manager& m = *Get().manager;
  for (auto _ : state) benchmark::DoNotOptimize(m.IncrStat("BLOCKED"));
}
BENCHMARK(BM_IncrStat)->Threads(1)->Threads(8)->UseRealTime();

const std::string& Document() {
  static const std::string doc = quorb::bench::MakeSettingsDocument(500, 500);
  return doc;
}

template <class Step>
void Measure(benchmark::State& state, Step step) {
  int64_t peak = 0;
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    const int64_t base = quorb::bench::StartPeak();
    step();
    peak = std::max(peak, quorb::bench::PeakSince(base));
  }
  state.SetLabel(std::to_string(Document().size()) + " bytes");
  state.counters["allocs"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_document_byte"] = static_cast<double>(peak) / static_cast<double>(Document().size());
}

void BM_DecodeDocument(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(quorb::config_service::DecodeConfig(Document())); });
}
BENCHMARK(BM_DecodeDocument)->Unit(benchmark::kMillisecond);

void BM_BuildMaps(benchmark::State& state) {
  auto config = quorb::config_service::DecodeConfig(Document());
  if (!config) {
    state.SkipWithError("document does not decode");
    return;
  }
  Measure(state, [&] {
    auto profiles = quorb::sidecar::service::BuildProfilesMap(**config);
    auto roles = quorb::sidecar::service::BuildAccessMap(**config);
    if (!roles) state.SkipWithError("roles do not build");
    benchmark::DoNotOptimize(profiles);
    benchmark::DoNotOptimize(roles);
  });
}
BENCHMARK(BM_BuildMaps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
