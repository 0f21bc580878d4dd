// The schema model on a generated ~2 MB schema (2,000 object types of 20
// fields, with descriptions, arguments with defaults, applied directives,
// interfaces, unions, enums, inputs and extensions): lexer and parser
// throughput, canonical printing with the hash, the two builds, and the
// field lookup by path, with heap allocations per iteration after warm-up
// (a counting global allocator). After the benchmarks the program runs
// graphql-js on the same text (bench/schema_bench_graphqljs.js with Node.js
// from PATH and the npm packages of tests/) and prints how many times
// faster the C++ side was in this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "alloc_counter.h"
#include "gql/schema/schema.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "gql/schema/schema_hash/schema_hash.h"
#include "gql/schema/schema_lexer/schema_lexer.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_printer/schema_printer.h"

namespace {

using namespace quorb::gql::schema;  // NOLINT

// Type numbers run from 0 to kTypes - 1 and name the root fields too: `t7` on `Query` returns
// `Type7`.
constexpr int kTypes = 2000;
// Fields per type once its extension is merged: `id` and `name`, then `f2` to `f17` from the loop
// below, then `e1` and `e2`, 2 + 16 + 2 = 20. Changing the fixed fields means changing the loop
// bound with them.
constexpr int kFields = 20;

// Builds the text on the first call and returns the same string afterwards, so the C++ benchmarks
// and graphql-js work on identical input. Nothing in it is random, which keeps runs comparable.
const std::string& Sdl() {
  static const std::string sdl = [] {
    std::string s;
    s += "schema @meta(tag: \"root\") { query: Query mutation: Mutation }\n";
    s += "directive @meta(tag: String, weight: Int = 1) repeatable on SCHEMA | OBJECT | FIELD_DEFINITION | "
         "INTERFACE | UNION | ENUM | ENUM_VALUE | INPUT_OBJECT | INPUT_FIELD_DEFINITION | ARGUMENT_DEFINITION | "
         "SCALAR\n";
    s += "\"\"\"\nA point in time.\n\"\"\"\nscalar DateTime @specifiedBy(url: \"https://example.invalid/dt\")\n";
    s += "interface Node { id: ID! }\ninterface Named implements Node { id: ID! name: String }\n";
    s += "enum Order { ASC DESC @deprecated(reason: \"use ASC\") }\n";
    s += "input Page { first: Int = 10 after: String order: Order = ASC tags: [String!] = [\"a\", \"b\"] }\n";
    s += "type Query {\n";
    for (int i = 0; i < kTypes; ++i) s += "  t" + std::to_string(i) + "(id: ID!): Type" + std::to_string(i) + "\n";
    s += "}\ntype Mutation { touch(id: ID!): Boolean }\n";
    for (int i = 0; i < kTypes; ++i) {
      const std::string n = std::to_string(i);
      // The last type wraps round to `Type0`, so each reference to the next type names one that is
      // defined.
      const std::string next = std::to_string((i + 1) % kTypes);
      s += "\"\"\"\nType number " + n + " of the generated schema.\n\"\"\"\n";
      s += "type Type" + n + " implements Node & Named @meta(tag: \"t" + n + "\") {\n  id: ID!\n  name: String\n";
      for (int f = 2; f < kFields - 2; ++f) {
        const std::string fn = std::to_string(f);
        // The remainder picks the field's shape: `f4` has a description and a directive, `f5`
        // takes an input object and returns a list of the next type, `f2` is deprecated with a
        // negative default, `f3` is a plain enum field. The 16 values of `f` give four fields of
        // each shape.
        switch (f % 4) {
          case 0: s += "  \"Field " + fn + "\" f" + fn + ": String @meta(weight: " + fn + ")\n"; break;
          case 1: s += "  f" + fn + "(page: Page = {first: 5, order: DESC}): [Type" + next + "!]!\n"; break;
          case 2: s += "  f" + fn + "(at: DateTime, n: Int = -1): Float @deprecated\n"; break;
          default: s += "  f" + fn + ": Order\n"; break;
        }
      }
      s += "}\n";
      s += "extend type Type" + n + " {\n  e1: Int\n  e2: [[String]]\n}\n";
      // One type in ten brings a union, another an enum and another an input, 200 of each. Their
      // names, and the enum values, carry the type number so that they stay unique.
      if (i % 10 == 0) s += "union Union" + n + " @meta = Type" + n + " | Type" + next + "\n";
      if (i % 10 == 5) s += "enum Enum" + n + " { A" + n + " B" + n + " @meta(tag: \"b\") C" + n + " }\n";
      if (i % 10 == 7) s += "input Input" + n + " @meta { a: Int = 1 b: [Page] c: String @meta }\n";
    }
    return s;
  }();
  return sdl;
}

const schema_ast::Source& Src() {
  static const schema_ast::Source src{"schema", "", Sdl()};
  return src;
}

// Peak heap bytes per input byte and allocations per iteration.
void Counters(benchmark::State& state, uint64_t allocs_before, int64_t peak_base) {
  const auto iterations = static_cast<uint64_t>(state.iterations());
  state.counters["allocs/iter"] = quorb::bench::AllocationsPerIteration(allocs_before, iterations);
  // A ratio for the whole run, not divided by iterations: the peak above the caller's baseline
  // over the size of the text. Callers take both baselines just before their loop, which keeps
  // their setup out of the figures.
  state.counters["peakB/inB"] =
      static_cast<double>(quorb::bench::PeakSince(peak_base)) / static_cast<double>(Sdl().size());
  state.SetBytesProcessed(static_cast<int64_t>(iterations * Sdl().size()));
}

void BM_SchemaLexer(benchmark::State& state) {
  const uint64_t a = quorb::bench::AllocationCount();
  const int64_t b = quorb::bench::StartPeak();
  for (auto _ : state) {
    schema_lexer::Lexer lx(Src());
    size_t n = 0;
    // An error ends the loop as well as the end of the text, and the token read last is counted in
    // `n`.
    for (;;) {
      auto [tok, err] = lx.ReadToken();
      ++n;
      if (err || tok.Kind == schema_lexer::TokenType::kEOF) break;
    }
    benchmark::DoNotOptimize(n);
  }
  Counters(state, a, b);
}
BENCHMARK(BM_SchemaLexer)->Unit(benchmark::kMillisecond);

void BM_SchemaParse(benchmark::State& state) {
  const uint64_t a = quorb::bench::AllocationCount();
  const int64_t b = quorb::bench::StartPeak();
  for (auto _ : state) {
    auto doc = schema_parser::Parse(Src());
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  Counters(state, a, b);
}
BENCHMARK(BM_SchemaParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SchemaPrintAndHash(benchmark::State& state) {
  auto doc = Parse({Src()});
  // Parsing and normalizing happen once, before the baselines are taken, so the loop measures only
  // printing and hashing.
  Normalize(**doc);
  const uint64_t a = quorb::bench::AllocationCount();
  const int64_t b = quorb::bench::StartPeak();
  for (auto _ : state) {
    std::string text = schema_printer::PrintString(**doc);
    std::string hash = schema_hash::Md5Hex(text);
    benchmark::DoNotOptimize(hash);
  }
  Counters(state, a, b);
}
BENCHMARK(BM_SchemaPrintAndHash)->Unit(benchmark::kMillisecond);

void BM_BuildSchemaFromSources(benchmark::State& state) {
  const uint64_t a = quorb::bench::AllocationCount();
  const int64_t b = quorb::bench::StartPeak();
  for (auto _ : state) {
    auto s = schema_builder::BuildSchemaFromSources({Src()});
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  Counters(state, a, b);
}
// Asks for at least three seconds of measuring, because one build of this schema is long and a
// short run would average few iterations.
BENCHMARK(BM_BuildSchemaFromSources)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BuildSchemaFromSDL(benchmark::State& state) {
  const uint64_t a = quorb::bench::AllocationCount();
  const int64_t b = quorb::bench::StartPeak();
  for (auto _ : state) {
    auto s = schema_builder::BuildSchemaFromSDL(Sdl());
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  Counters(state, a, b);
}
BENCHMARK(BM_BuildSchemaFromSDL)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The path crosses two types: `t7` of the query root gives `Type7`, its `f5` gives a list of
// `Type8`, and the last `f5` is the field of `Type8`. The list and non-null wrappers do not appear
// in the path.
void BM_GetFieldDefinition(benchmark::State& state) {
  auto doc = Parse({Src()});
  Normalize(**doc);
  const uint64_t a = quorb::bench::AllocationCount();
  for (auto _ : state) {
    const auto* f = schema_parser::GetFieldDefinition(**doc, "query.t7.f5.f5");
    benchmark::DoNotOptimize(f);
  }
  // Set here and not through `Counters`, since a lookup does not process the whole text and a byte
  // rate would mean nothing.
  state.counters["allocs/iter"] =
      quorb::bench::AllocationsPerIteration(a, static_cast<uint64_t>(state.iterations()));
}
BENCHMARK(BM_GetFieldDefinition);

// graphql-js's times in ms on the same text: parse, and the build chain.
std::map<std::string, double> GraphqlJs() {
  const std::filesystem::path dir = QUORB_SOURCE_DIR;
  // The process id keeps two runs at the same time from overwriting each other's file.
  const std::string file = "/tmp/schema_bench_" + std::to_string(getpid()) + ".graphql";
  // The temporary stream is closed at the end of this statement, so the text is completely written
  // before node starts.
  std::ofstream(file, std::ios::binary) << Sdl();
  std::string command = "node '" + (dir / "bench/schema_bench_graphqljs.js").string() + "' '" + file + "' 2>&1";
  std::map<std::string, double> out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
      std::istringstream in(line);
      std::string name;
      double ms = 0;
      // Keeps only lines that start with a word and a number: "parse 41.5" sets `out["parse"]` to
      // 41.5. Error messages, which `2>&1` sends into the same pipe, normally fail the number and
      // are dropped, so a failed start leaves the map empty.
      if (in >> name >> ms) out[name] = ms;
    }
    // Waits for node to exit, so the file is removed only after the script has finished with it.
    pclose(pipe);
  }
  std::filesystem::remove(file);
  return out;
}

// Prints the usual console table and also keeps each benchmark's real time for the ratios in
// `main`. The times are in the unit each benchmark was registered with: milliseconds for those
// `main` looks up, but nanoseconds for `BM_GetFieldDefinition`, which sets no unit.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      // Cuts the suffix that settings such as `MinTime` add, so "BM_SchemaParse/min_time:2.000" is
      // stored as "BM_SchemaParse". Without a slash, `find` returns `npos` and the whole name is
      // kept.
      ms[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Also generates the text before any benchmark starts, which keeps that work out of the first
  // one's time and allocations.
  std::printf("schema text: %zu bytes\n", Sdl().size());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto js = GraphqlJs();
  if (js.empty()) {
    std::printf("graphql-js: not run (Node.js or tests/node_modules missing)\n");
    return 0;
  }
  auto ratio = [&](const char* ours, const char* theirs) {
    // A benchmark left out by a filter, or a figure the script did not print, gives no line.
    // Checking first also keeps `operator[]` below from inserting a zero and dividing by it.
    if (!reporter.ms.count(ours) || !js.count(theirs)) return;
    // The last column is their time over ours, so 40 ms against 10 ms prints 4.0x and a value
    // below 1 means graphql-js was faster.
    std::printf("%-28s %8.2f ms   graphql-js %-6s %8.2f ms   %.1fx\n", ours, reporter.ms[ours], theirs, js[theirs],
                js[theirs] / reporter.ms[ours]);
  };
  ratio("BM_SchemaParse", "parse");
  // Both C++ builds are compared with the same graphql-js figure, its one build chain.
  ratio("BM_BuildSchemaFromSources", "build");
  ratio("BM_BuildSchemaFromSDL", "build");
  benchmark::Shutdown();
  return 0;
}
