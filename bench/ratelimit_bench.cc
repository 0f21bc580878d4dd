// The per-profile rate limiter on the host's request path: `IsExceed` of a
// profile with one call limit and one credit limit, from 1 and 8 threads,
// for one hot caller that every thread shares and for many callers (each
// check another caller, as behind a gateway with many users). Then the
// memory the windows take: entries and resident memory after 10^6 callers,
// and after another 10^6 callers arrived two periods later (the first
// million's windows have expired and are swept by the newcomers' writes).
#include <benchmark/benchmark.h>


#include <string>
#include <vector>

#include "alloc_counter.h"
#include "config_service/config.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "resident.h"
#include "sidecar/ratelimit/ratelimit.h"

namespace {

namespace rl = quorb::sidecar::ratelimit;
using quorb::config_service::ConfigRateLimit;
using quorb::config_service::RateLimitProfile;
using quorb::ent::types::CompactNumber;
using quorb::ent::types::Duration;

const rl::TimePoint kT0 = rl::TimePoint(std::chrono::seconds(1'700'000'000));
constexpr auto kPeriod = std::chrono::minutes(1);

ConfigRateLimit Section() {
  RateLimitProfile p;
  p.Name = "standard";
  p.Calls = {{"Query.products", CompactNumber(1'000'000'000), Duration(kPeriod)}};
  p.Credits = {{Duration(kPeriod), CompactNumber(1'000'000'000'000)}};
  ConfigRateLimit section;
  section.Profiles = {p};
  return section;
}

rl::RateLimiter& Limiter() {
  static rl::RateLimiter* limiter = [] {
    auto* l = rl::NewRateLimiter().release();
    const ConfigRateLimit section = Section();
    l->UpdateConfig(&section);
    return l;
  }();
  return *limiter;
}

const quorb::gql::query::query_analyzer::RequestVisitorOutput& Request() {
  static const auto* request = [] {
    auto* r = new quorb::gql::query::query_analyzer::RequestVisitorOutput();
    r->PathCounts["Query.products"] = 1;
    r->PathCounts["Query.products.name"] = 1;
    r->DirectiveCount = 1;
    r->Height = 4;
    return r;
  }();
  return *request;
}

const std::vector<rl::RateLimitKey>& Callers(std::size_t count, const std::string& prefix) {
  static std::vector<rl::RateLimitKey>* keys = nullptr;
  static std::string made_for;
  if (!keys || made_for != prefix || keys->size() != count) {
    delete keys;
    keys = new std::vector<rl::RateLimitKey>();
    keys->reserve(count);
    for (std::size_t i = 0; i < count; ++i) keys->push_back({"standard", prefix + std::to_string(i)});
    made_for = prefix;
  }
  return *keys;
}

using quorb::bench::ResidentMiB;

// Every thread checks the same caller: one window per limit, contended.
void BM_IsExceedHotCaller(benchmark::State& state) {
  rl::RateLimiter& limiter = Limiter();
  const rl::RateLimitKey key{"standard", "hot-user"};
  limiter.IsExceed(kT0, key, Request());
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(limiter.IsExceed(kT0, key, Request()));
  if (state.thread_index() == 0) {
    state.counters["allocs/check"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  }
}
BENCHMARK(BM_IsExceedHotCaller)->Threads(1)->Threads(8)->UseRealTime();

// Each check is another of 100,000 established callers.
void BM_IsExceedManyCallers(benchmark::State& state) {
  rl::RateLimiter& limiter = Limiter();
  static const std::vector<rl::RateLimitKey>& keys = [&]() -> const std::vector<rl::RateLimitKey>& {
    const auto& k = Callers(100'000, "user-");
    for (const auto& key : k) limiter.IsExceed(kT0, key, Request());
    return k;
  }();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.IsExceed(kT0, keys[i % keys.size()], Request()));
    i += 13;
  }
}
BENCHMARK(BM_IsExceedManyCallers)->Threads(1)->Threads(8)->UseRealTime();

// The "rate_limiter" extension of an established caller, as JSON text.
void BM_ExtensionJson(benchmark::State& state) {
  rl::RateLimiter& limiter = Limiter();
  const rl::RateLimitKey key{"standard", "ext-user"};
  for (auto _ : state) benchmark::DoNotOptimize(quorb::sidecar::contracts::MarshalJSON(*limiter.Extension(kT0, key)));
}
BENCHMARK(BM_ExtensionJson);

// 10^6 callers once each, then another 10^6 two periods later; entries and
// memory after each burst. Run alone (--benchmark_filter=Memory) for
// meaningful resident figures.
void BM_WindowsMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto limiter = rl::NewRateLimiter();
    const ConfigRateLimit section = Section();
    limiter->UpdateConfig(&section);
    const double rss0 = ResidentMiB();
    const int64_t heap0 = quorb::bench::LiveBytes();
    constexpr std::size_t kCallers = 1'000'000;
    {
      const auto& first = Callers(kCallers, "a-");
      for (const auto& key : first) limiter->IsExceed(kT0, key, Request());
    }
    rl::WindowCounts after_first = rl::CountWindows(*limiter);
    const double rss1 = ResidentMiB();
    const int64_t heap1 = quorb::bench::LiveBytes();
    {
      const auto& second = Callers(kCallers, "b-");
      for (const auto& key : second) limiter->IsExceed(kT0 + 2 * kPeriod + std::chrono::seconds(1), key, Request());
    }
    rl::WindowCounts after_second = rl::CountWindows(*limiter);
    const double rss2 = ResidentMiB();
    const int64_t heap2 = quorb::bench::LiveBytes();
    state.counters["entries_1e6"] = static_cast<double>(after_first.calls + after_first.credits);
    state.counters["entries_after_expiry"] = static_cast<double>(after_second.calls + after_second.credits);
    state.counters["heapMiB_1e6"] = static_cast<double>(heap1 - heap0) / (1 << 20);
    state.counters["heapMiB_after_expiry"] = static_cast<double>(heap2 - heap0) / (1 << 20);
    state.counters["rssMiB_1e6"] = rss1 - rss0;
    state.counters["rssMiB_after_expiry"] = rss2 - rss0;
  }
}
BENCHMARK(BM_WindowsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
