// Reading a query-data batch (5,000 records of the shared deterministic
// generator) back from Parquet, with MB/s of file bytes and heap
// allocations per record:
//   - the default reader on 1 and 4 threads, on the pipeline's file, the
//     dictionary writer's file and DuckDB's file of the same rows (snappy,
//     dictionaries);
//   - the archived reader of the 44-field version on the writer's 44-field
//     file and on DuckDB's;
//   - the column decoding alone.
// DuckDB (bench/querydata_read_bench_duckdb.js, run by this program) writes
// its files first and, after the benchmarks, times loading each file into a
// table on one thread; the ratios to this library's readers close the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "libs/parquet/reader.h"
#include "querydata/parquet_writer.h"
#include "querydata/querydatatest/records.h"
#include "querydata/reader.h"
#include "querydata/schema_hash.h"

namespace {

namespace fs = std::filesystem;
namespace qd = quorb::querydata;

constexpr size_t kRecords = 5000;

// The files read, by index: the pipeline's, the dictionary writer's,
// DuckDB's, the writer's 44-field file, DuckDB's 44-field file.
enum FileIndex { kPipeline, kDictionary, kDuckDB, kFields44, kDuckDB44, kFileCount };
constexpr std::array<const char*, kFileCount> kFileNames = {"pipeline.parquet", "dictionary.parquet", "duckdb.parquet",
                                                            "v44.parquet", "duckdb44.parquet"};

std::array<std::string, kFileCount>& Files() {
  static std::array<std::string, kFileCount> files;
  return files;
}

fs::path& Dir() {
  static fs::path dir;
  return dir;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DuckDBCommand(const char* mode) {
  const fs::path script = fs::path(QUORB_SOURCE_DIR) / "bench/querydata_read_bench_duckdb.js";
  return "node '" + script.string() + "' " + mode + " '" + Dir().string() + "'";
}

// Writes this library's files, has DuckDB write its own from the same rows
// and loads all of them.
void PrepareFiles() {
  Dir() = fs::temp_directory_path() / ("quorb-querydata-read-bench-" + std::to_string(getpid()));
  fs::create_directories(Dir());
  auto& files = Files();
  const auto batch = qd::querydatatest::BenchBatch(kRecords);
  (void)(*qd::NewQueryDataWriter())->Write(files[kPipeline], batch);
  (void)(*qd::NewWriter())->Write(files[kDictionary], batch);
  files[kFields44] = *qd::querydatatest::WriteFirstFields(batch, 44);
  for (int i : {kPipeline, kDictionary, kFields44}) std::ofstream(Dir() / kFileNames[i], std::ios::binary) << files[i];
  if (std::system(DuckDBCommand("write").c_str()) != 0) {
    std::printf("DuckDB did not write its files (node or tests/node_modules missing)\n");
    return;
  }
  for (int i : {kDuckDB, kDuckDB44}) files[i] = ReadFile(Dir() / kFileNames[i]);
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

template <class Records>
void Check(benchmark::State& state, const Records& records) {
  if (!records) {
    state.SkipWithError(records.error().Text().c_str());
  } else if (records->size() != kRecords) {
    state.SkipWithError("wrong number of records");
  }
}

void BM_DefaultReader(benchmark::State& state) {
  const std::string& file = Files()[static_cast<size_t>(state.range(0))];
  const int threads = static_cast<int>(state.range(1));
  if (file.empty()) return state.SkipWithError("no file");
  Measure(state, file.size(), [&] {
    auto records = qd::internal::ReadDefault(file, threads);
    Check(state, records);
    benchmark::DoNotOptimize(records);
  });
}
BENCHMARK(BM_DefaultReader)
    ->ArgNames({"file", "threads"})
    ->ArgsProduct({{kPipeline, kDictionary, kDuckDB}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ArchivedReader(benchmark::State& state) {
  const std::string& file = Files()[static_cast<size_t>(state.range(0))];
  if (file.empty()) return state.SkipWithError("no file");
  Measure(state, file.size(), [&] {
    auto records = qd::archive::v9271134204116522373::QueryDataReader().Read(file);
    Check(state, records);
    benchmark::DoNotOptimize(records);
  });
}
BENCHMARK(BM_ArchivedReader)->ArgName("file")->Arg(kFields44)->Arg(kDuckDB44)->Unit(benchmark::kMillisecond)->UseRealTime();

// Footer, pages, levels and values of every column, no records.
void BM_DecodeColumns(benchmark::State& state) {
  const std::string& file = Files()[static_cast<size_t>(state.range(0))];
  if (file.empty()) return state.SkipWithError("no file");
  Measure(state, file.size(), [&] {
    auto reader = quorb::libs::parquet::FileReader::Open(file);
    quorb::libs::parquet::ReadBudget budget(file.size());
    for (size_t g = 0; g < (*reader)->NumRowGroups(); ++g) {
      for (size_t c = 0; c < (*reader)->FileSchema().Columns().size(); ++c) {
        auto chunk = (*reader)->ReadColumn(g, c, budget);
        benchmark::DoNotOptimize(chunk);
      }
    }
  });
}
BENCHMARK(BM_DecodeColumns)->ArgName("file")->Arg(kPipeline)->Arg(kDictionary)->Arg(kDuckDB)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time (ms) for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

// DuckDB's load time of each file (ms), from the script's "<file>\t<ms>"
// lines.
std::map<std::string, double> DuckDBLoadTimes() {
  std::map<std::string, double> out;
  std::FILE* p = popen(DuckDBCommand("time").c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    const size_t tab = s.find('\t');
    if (tab != std::string::npos) out[s.substr(0, tab)] = std::atof(s.c_str() + tab + 1);
  }
  pclose(p);
  return out;
}

void PrintRatios(const std::map<std::string, double>& ours) {
  const auto duck = DuckDBLoadTimes();
  std::printf("\nDuckDB loading each file into a table, 1 thread (median of 5), and the ratios:\n");
  struct Row {
    const char* reader;
    std::string bench;
    int file;
  };
  const Row rows[] = {
      {"default reader, 4 threads", "BM_DefaultReader/file:0/threads:4/real_time", kPipeline},
      {"default reader, 1 thread", "BM_DefaultReader/file:0/threads:1/real_time", kPipeline},
      {"default reader, 4 threads", "BM_DefaultReader/file:2/threads:4/real_time", kDuckDB},
      {"default reader, 1 thread", "BM_DefaultReader/file:2/threads:1/real_time", kDuckDB},
      {"archived reader (44 fields)", "BM_ArchivedReader/file:3/real_time", kFields44},
      {"archived reader (44 fields)", "BM_ArchivedReader/file:4/real_time", kDuckDB44},
  };
  for (const Row& r : rows) {
    auto o = ours.find(r.bench);
    auto d = duck.find(kFileNames[static_cast<size_t>(r.file)]);
    if (o == ours.end() || d == duck.end() || d->second <= 0) {
      std::printf("  %-28s %-20s not measured\n", r.reader, kFileNames[static_cast<size_t>(r.file)]);
      continue;
    }
    std::printf("  %-28s %-20s %8.1f ms   DuckDB %8.1f ms   ratio %.2f\n", r.reader,
                kFileNames[static_cast<size_t>(r.file)], o->second, d->second, o->second / d->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrepareFiles();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  PrintRatios(recorder.ms);
  fs::remove_all(Dir());
  return 0;
}
