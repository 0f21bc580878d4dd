// Encoding and compression of a query-data batch (5,000 records of the
// shared deterministic generator): Native block + S2 and Parquet file +
// gzip, each step alone and both together, with heap allocations per batch
// after warm-up.
//
// QUORB_QUERYDATA_BENCH_FILE=<path> also writes the batch's Parquet file
// there (bench/querydata_bench_duckdb.js loads it into DuckDB).
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "libs/compress/crc32c.h"
#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"
#include "querydata/native/native.h"
#include "querydata/parquet_writer.h"
#include "querydata/querydatatest/records.h"

namespace {

using quorb::querydata::QueryData;

const std::vector<QueryData>& Batch(size_t n) {
  static const std::vector<QueryData> batch = quorb::querydata::querydatatest::BenchBatch(5000);
  static const std::vector<QueryData> small(batch.begin(), batch.begin() + 500);
  return n == 5000 ? batch : small;
}

const quorb::querydata::QueryDataWriter& Writer() {
  static const auto writer = *quorb::querydata::NewQueryDataWriter();
  return *writer;
}

// Runs `body` a few times to grow its buffers, then measures it.
template <class F>
void Measure(benchmark::State& state, size_t bytes, F body) {
  for (int i = 0; i < 3; ++i) body();
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    body();
    ++iterations;
  }
  state.counters["allocs_per_batch"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * bytes));
}

void BM_NativeEncode(benchmark::State& state) {
  quorb::querydata::native::Encoder enc;
  std::string block;
  (void)enc.Encode(Batch(5000), block);
  Measure(state, block.size(), [&] { benchmark::DoNotOptimize(enc.Encode(Batch(5000), block)); });
}
BENCHMARK(BM_NativeEncode)->Unit(benchmark::kMillisecond);

void BM_S2Compress(benchmark::State& state) {
  auto block = *quorb::querydata::native::GetBytesFromRows(Batch(5000));
  std::string out;
  Measure(state, block.size(), [&] { quorb::libs::compress::S2Encode(block, out); });
  state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_S2Compress)->Unit(benchmark::kMillisecond);

// What S2 costs beside the compressor: libsnappy's compressor alone on the
// same bytes, in the same 1 MiB blocks, into one reused buffer (for
// comparison with the stream's own), the stream's own block compressor
// alike, and the blocks' CRC-32C. "ratio" is input bytes per compressed
// byte.
void BM_SnappyBlocks(benchmark::State& state) {
  auto block = *quorb::querydata::native::GetBytesFromRows(Batch(5000));
  std::string out(snappy::MaxCompressedLength(quorb::libs::compress::kS2BlockSize), '\0');
  size_t compressed = 0;
  Measure(state, block.size(), [&] {
    compressed = 0;
    for (size_t at = 0; at < block.size(); at += quorb::libs::compress::kS2BlockSize) {
      size_t n = 0;
      snappy::RawCompress(block.data() + at, std::min(quorb::libs::compress::kS2BlockSize, block.size() - at),
                          out.data(), &n);
      compressed += n;
    }
  });
  state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_SnappyBlocks)->Unit(benchmark::kMillisecond);

void BM_S2Blocks(benchmark::State& state) {
  auto block = *quorb::querydata::native::GetBytesFromRows(Batch(5000));
  std::string out(quorb::libs::compress::S2MaxBlockLength(quorb::libs::compress::kS2BlockSize), '\0');
  quorb::libs::compress::S2BlockCompressor compressor;
  size_t compressed = 0;
  Measure(state, block.size(), [&] {
    compressed = 0;
    for (size_t at = 0; at < block.size(); at += quorb::libs::compress::kS2BlockSize) {
      compressed += compressor.Compress(
          std::string_view(block).substr(at, quorb::libs::compress::kS2BlockSize), out.data());
    }
  });
  state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_S2Blocks)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state) {
  auto block = *quorb::querydata::native::GetBytesFromRows(Batch(5000));
  Measure(state, block.size(), [&] { benchmark::DoNotOptimize(quorb::libs::compress::Crc32c(block)); });
}
BENCHMARK(BM_Crc32c)->Unit(benchmark::kMillisecond);

// The flush's path: each 1 MiB stream block compressed as soon as the
// encoder has written it.
void BM_NativeS2(benchmark::State& state) {
  const auto& batch = Batch(static_cast<size_t>(state.range(0)));
  quorb::querydata::native::Encoder enc;
  std::string out;
  const size_t bytes = quorb::querydata::native::GetBytesFromRows(batch)->size();
  Measure(state, bytes, [&] { benchmark::DoNotOptimize(enc.EncodeS2(batch, out)); });
}
BENCHMARK(BM_NativeS2)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same stream made from the whole block, written first and compressed
// after (what the stream's block-by-block form saves).
void BM_NativeThenS2(benchmark::State& state) {
  const auto& batch = Batch(static_cast<size_t>(state.range(0)));
  quorb::querydata::native::Encoder enc;
  std::string block, out;
  (void)enc.Encode(batch, block);
  Measure(state, block.size(), [&] {
    benchmark::DoNotOptimize(enc.Encode(batch, block));
    quorb::libs::compress::S2Encode(block, out);
  });
}
BENCHMARK(BM_NativeThenS2)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ParquetWrite(benchmark::State& state) {
  std::string file;
  (void)Writer().Write(file, Batch(5000));
  const size_t size = file.size();
  Measure(state, size, [&] {
    file.clear();
    benchmark::DoNotOptimize(Writer().Write(file, Batch(5000)));
  });
}
BENCHMARK(BM_ParquetWrite)->Unit(benchmark::kMillisecond);

void BM_Gzip(benchmark::State& state) {
  std::string file;
  (void)Writer().Write(file, Batch(5000));
  quorb::libs::compress::GzipEncoder gz;
  std::string out;
  Measure(state, file.size(), [&] { benchmark::DoNotOptimize(gz.Compress(file, out)); });
  state.counters["ratio"] = static_cast<double>(file.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond);

void BM_ParquetGzip(benchmark::State& state) {
  const auto& batch = Batch(static_cast<size_t>(state.range(0)));
  std::string file, out;
  (void)Writer().Write(file, batch);
  if (const char* path = std::getenv("QUORB_QUERYDATA_BENCH_FILE"); path != nullptr && state.range(0) == 5000) {
    if (std::FILE* f = std::fopen(path, "wb")) {
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
    }
  }
  quorb::libs::compress::GzipEncoder gz;
  Measure(state, file.size(), [&] {
    file.clear();
    benchmark::DoNotOptimize(Writer().Write(file, batch));
    benchmark::DoNotOptimize(gz.Compress(file, out));
  });
}
BENCHMARK(BM_ParquetGzip)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
