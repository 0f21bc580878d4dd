// Reading a query-data batch (5,000 records of the shared deterministic
// generator) back from Parquet: the default reader on the pipeline's file
// and on the dictionary writer's file, and the column decoding alone, with
// MB/s of file bytes and heap allocations per record.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "libs/parquet/reader.h"
#include "querydata/parquet_writer.h"
#include "querydata/querydatatest/records.h"
#include "querydata/reader.h"
#include "querydata/schema_hash.h"

namespace {

constexpr size_t kRecords = 5000;

const std::string& File(bool dictionary) {
  static const std::array<std::string, 2> files = [] {
    const auto batch = quorb::querydata::querydatatest::BenchBatch(kRecords);
    std::string plain, dict;
    (void)(*quorb::querydata::NewQueryDataWriter())->Write(plain, batch);
    (void)(*quorb::querydata::NewWriter())->Write(dict, batch);
    return std::array<std::string, 2>{plain, dict};
  }();
  return files[dictionary ? 1 : 0];
}

template <class F>
void Measure(benchmark::State& state, size_t bytes, F body) {
  body();
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    body();
    ++iterations;
  }
  state.counters["allocs_per_record"] = quorb::bench::AllocationsPerIteration(before, iterations) / kRecords;
  state.SetBytesProcessed(static_cast<int64_t>(iterations * bytes));
}

void BM_DefaultReader(benchmark::State& state) {
  const std::string& file = File(state.range(0) != 0);
  const auto reader = quorb::querydata::NewReader();
  Measure(state, file.size(), [&] {
    auto records = reader.Read(file);
    if (!records) state.SkipWithError(records.error().Text().c_str());
    benchmark::DoNotOptimize(records);
  });
}
BENCHMARK(BM_DefaultReader)->ArgName("dictionary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Footer, pages, levels and values of every column, no records.
void BM_DecodeColumns(benchmark::State& state) {
  const std::string& file = File(state.range(0) != 0);
  Measure(state, file.size(), [&] {
    auto reader = quorb::libs::parquet::FileReader::Open(file);
    quorb::libs::parquet::ReadBudget budget(file.size());
    for (size_t c = 0; c < (*reader)->FileSchema().Columns().size(); ++c) {
      auto chunk = (*reader)->ReadColumn(0, c, budget);
      benchmark::DoNotOptimize(chunk);
    }
  });
}
BENCHMARK(BM_DecodeColumns)->ArgName("dictionary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
