// Decoding settings documents: a usual document of about 10 KB and a
// generated one of about 1 MB (500 profiles per section, 500 roles), each
// beside the generic JSON reader on the same bytes. Reports throughput,
// heap allocations per decode and the peak heap bytes of one decode (the
// document kept until the next decode, the reader's per-thread buffers
// excluded once they have grown).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "settings_document.h"
#include "config_service/config.h"
#include "libs/base/json_value.h"

namespace {

using quorb::config_service::DecodeConfig;
using quorb::libs::base::ParseJson;

const std::string& Document(int64_t which) {
  static const std::string small = quorb::bench::MakeSettingsDocument(3, 6);
  static const std::string large = quorb::bench::MakeSettingsDocument(500, 500);
  return which == 0 ? small : large;
}

template <class Decode>
void Run(benchmark::State& state, int64_t which, Decode decode) {
  const std::string& doc = Document(which);
  {
    auto warm = decode(doc);
    if (!warm) state.SkipWithError("document does not decode");
  }
  int64_t peak = 0;
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    const int64_t base = quorb::bench::StartPeak();
    auto result = decode(doc);
    benchmark::DoNotOptimize(result);
    peak = std::max(peak, quorb::bench::PeakSince(base));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(std::to_string(doc.size()) + " bytes");
  state.counters["allocs_per_decode"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / static_cast<double>(doc.size());
}

void BM_DecodeConfig(benchmark::State& state, int64_t which) {
  Run(state, which, [](const std::string& doc) { return DecodeConfig(doc); });
}
BENCHMARK_CAPTURE(BM_DecodeConfig, usual_10KB, 0);
BENCHMARK_CAPTURE(BM_DecodeConfig, generated_1MB, 1);

void BM_ParseJson(benchmark::State& state, int64_t which) {
  Run(state, which, [](const std::string& doc) { return ParseJson(doc); });
}
BENCHMARK_CAPTURE(BM_ParseJson, usual_10KB, 0);
BENCHMARK_CAPTURE(BM_ParseJson, generated_1MB, 1);

}  // namespace

BENCHMARK_MAIN();
