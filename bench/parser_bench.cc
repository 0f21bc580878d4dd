// GraphQL lexer and parser throughput on a ~1 KB client query, a 100 KB
// query and a 100 KB schema, with heap allocations per parse after warm-up
// (a counting global allocator), and the cost of a 1 MB text refused at its
// second byte. After the benchmarks the program runs
// graphql-js's `parse` on the same documents (bench/parser_bench_graphqljs.js
// with Node.js from PATH and the npm packages of tests/) and prints how many
// times faster the C++ parser was in this run. The processor's throughput
// at the start and at the end is printed too (CoreThroughputMs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "alloc_counter.h"
#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/lexer/lexer.h"

namespace {

using namespace quorb::pkg;  // NOLINT

// A query of the kind clients send: variables, fragments, arguments of
// every value kind, aliases, directives and nested selections.
const char* const kClientQuery = R"(query RepositoryOverview($owner: String!, $name: String!, $first: Int = 20, $after: String, $withIssues: Boolean = true) {
  repository(owner: $owner, name: $name) {
    id
    nameWithOwner
    description
    stargazerCount
    primaryLanguage { name color }
    owner { ...ActorFields }
    openIssues: issues(first: $first, after: $after, states: [OPEN], orderBy: {field: CREATED_AT, direction: DESC}) @include(if: $withIssues) {
      totalCount
      pageInfo { hasNextPage endCursor }
      edges {
        cursor
        node {
          ...IssueFields
          labels(first: 5) { nodes { name color } }
          comments(last: 3) { nodes { author { ...ActorFields } bodyText createdAt } }
        }
      }
    }
    pullRequests(first: 5, states: [OPEN, MERGED], labels: ["bug", "help wanted"]) {
      nodes { number title mergeable ... on PullRequest { additions deletions } }
    }
  }
  viewer { login ... on User { name avatarUrl(size: 64) } }
}

fragment ActorFields on Actor { login avatarUrl url }

fragment IssueFields on Issue { id number title state createdAt author { login } }
)";

std::string LargeQuery() {
  std::string q = "query Large($id: ID!, $first: Int = 10) {\n";
  for (int i = 0; q.size() < 100 * 1024 - 400; ++i) {
    q += "  f" + std::to_string(i) + ": node(id: $id, first: $first, filter: {kind: USER, tags: [\"a\", \"b\"], min: -1.5}) "
         "@include(if: true) {\n    id\n    ... on User { name email friends(first: 3) { edges { node { id name } } } }\n"
         "    ...Common\n  }\n";
  }
  q += "}\nfragment Common on Node { id __typename }\n";
  return q;
}

std::string LargeSchema() {
  std::string s = "schema { query: Query mutation: Mutation }\n";
  s += "directive @cost(weight: Int = 1) on FIELD_DEFINITION | OBJECT\n";
  for (int i = 0; s.size() < 100 * 1024 - 600; ++i) {
    const std::string n = std::to_string(i);
    s += "\"\"\"\nType number " + n + " of the generated schema.\n\"\"\"\n";
    s += "type Type" + n + " implements Node & Entity @cost(weight: 2) {\n"
         "  id: ID!\n  \"The name\" name: String\n"
         "  items(first: Int = 10, after: String, filter: Filter" + n + "): [Item!]! @cost\n"
         "  parent: Type" + n + " @deprecated(reason: \"use owner\")\n}\n";
    s += "input Filter" + n + " { kind: Kind = USER, tags: [String!] = [\"x\"], min: Float }\n";
    s += "enum Kind" + n + " { USER ADMIN \"guest\" GUEST }\n";
    s += "union Result" + n + " = Type" + n + " | Item\n";
  }
  s += "scalar Date\ntype Query { node(id: ID!): Node }\ntype Mutation { touch(id: ID!): Node }\n";
  return s;
}

struct Doc {
  const char* name;
  std::string text;
};

const std::vector<Doc>& Docs() {
  static const auto* const docs = new std::vector<Doc>{
      {"client_query_1kb", kClientQuery},
      {"query_100kb", LargeQuery()},
      {"schema_100kb", LargeSchema()},
  };
  return *docs;
}

void BM_Lex(benchmark::State& state) {
  const Doc& doc = Docs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  ast::Input input;
  if (input.ResetInputBytes(doc.text)) {
    state.SkipWithError("input refused");
    return;
  }
  lexer::Lexer lexer;
  lexer.SetInput(&input);
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    input.InputPosition = 0;
    input.TextPosition.Reset();
    while (lexer.Read().Keyword != lexer::keyword::EOF_) {
    }
    ++iterations;
  }
  state.counters["allocs_per_lex"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * doc.text.size()));
}
BENCHMARK(BM_Lex)->DenseRange(0, 2);

// Lexing as the parser does it: a chunk of tokens at a time into storage
// that is reused.
void BM_LexTokens(benchmark::State& state) {
  const Doc& doc = Docs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  ast::Input input;
  if (input.ResetInputBytes(doc.text)) {
    state.SkipWithError("input refused");
    return;
  }
  lexer::Lexer lexer;
  lexer.SetInput(&input);
  std::vector<lexer::token::Token> chunk(astparser::Tokenizer::kChunkTokens);
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    input.InputPosition = 0;
    input.TextPosition.Reset();
    for (;;) {
      const lexer::Lexer::TokenCount n = lexer.ReadTokens(chunk.data(), chunk.size());
      if (chunk[n.tokens - 1].Keyword == lexer::keyword::EOF_) break;
    }
    benchmark::DoNotOptimize(chunk.data());
    ++iterations;
  }
  state.counters["allocs_per_lex"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * doc.text.size()));
}
BENCHMARK(BM_LexTokens)->DenseRange(0, 2);

// The request path's pattern: one reused parser, document and report; the
// text copied into the document's input, parsed, and everything reset.
void BM_Parse(benchmark::State& state) {
  const Doc& d = Docs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(d.name);
  astparser::Parser parser;
  ast::Document doc;
  operationreport::Report report;
  auto parse_once = [&] {
    doc.Reset();
    report.Reset();
    (void)doc.Input.ResetInputBytes(d.text);
    parser.Parse(doc, report);
  };
  for (int i = 0; i < 3; ++i) parse_once();  // warm-up: storage grows to its working size
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    parse_once();
    benchmark::DoNotOptimize(doc.RootNodes.data());
    ++iterations;
  }
  state.counters["allocs_per_parse"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * d.text.size()));
}
BENCHMARK(BM_Parse)->DenseRange(0, 2);

// A 1 MB text of `{` only, which is refused at line 1, column 2: what such
// a request costs a new parser and document (the input copy included), in
// time and in peak heap above what was in use before.
void BM_ParseOpenBraces(benchmark::State& state) {
  const std::string text(1 << 20, '{');
  std::string error;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = quorb::bench::StartPeak();
    {
      astparser::Parser parser;
      ast::Document doc;
      operationreport::Report report;
      (void)doc.Input.ResetInputBytes(text);
      parser.Parse(doc, report);
      error = report.Error();
    }
    peak = std::max(peak, quorb::bench::PeakSince(base));
  }
  state.SetLabel(error);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ParseOpenBraces);

// A new document for every parse, as when every pooled document is taken
// (a backlog of requests holding theirs): the cost of making the document
// is part of each parse. Reports the heap bytes a new document holds before
// and after the parse.
void BM_ParseNewDocument(benchmark::State& state) {
  const Doc& d = Docs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(d.name);
  astparser::Parser parser;
  operationreport::Report report;
  for (int i = 0; i < 3; ++i) {  // warm-up of the parser and the report
    ast::Document doc;
    report.Reset();
    (void)doc.Input.ResetInputBytes(d.text);
    parser.Parse(doc, report);
  }
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }
  int64_t empty_bytes = 0;
  int64_t parsed_bytes = 0;
  const uint64_t before = quorb::bench::AllocationCount();
  uint64_t iterations = 0;
  for (auto _ : state) {
    const int64_t base = quorb::bench::LiveBytes();
    auto doc = std::make_unique<ast::Document>();
    empty_bytes = quorb::bench::LiveBytes() - base;
    report.Reset();
    (void)doc->Input.ResetInputBytes(d.text);
    parser.Parse(*doc, report);
    parsed_bytes = quorb::bench::LiveBytes() - base;
    benchmark::DoNotOptimize(doc->RootNodes.data());
    ++iterations;
  }
  state.counters["allocs_per_parse"] = quorb::bench::AllocationsPerIteration(before, iterations);
  state.counters["sizeof_doc"] = static_cast<double>(sizeof(ast::Document));
  state.counters["new_doc_bytes"] = static_cast<double>(empty_bytes);
  state.counters["parsed_doc_bytes"] = static_cast<double>(parsed_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(iterations * d.text.size()));
}
BENCHMARK(BM_ParseNewDocument)->DenseRange(0, 2);

// How fast the processor runs work like the parser's at the moment: the
// CPU time, in milliseconds, of a fixed loop of independent multiplications,
// shifts and additions (best of three). On a virtual processor that shares
// its physical core with another hardware thread, a busy sibling takes
// execution resources: this loop then takes some 1.1 to 1.25 times as long
// and a client query's parse about 1.4 times (a chain of dependent
// additions, the clock, only some 5% longer). That state changes between runs and
// within one, and is the cause of parse figures that fall into two groups;
// the program prints this figure beside its results so that the two can be
// told apart.
double CoreThroughputMs() {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    uint64_t lanes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    timespec start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int i = 0; i < 4'000'000; ++i) {
      for (int k = 0; k < 8; ++k) {
        lanes[k] ^= lanes[k] >> 13;
        lanes[k] *= 0x9E3779B97F4A7C15ull;
        lanes[k] += static_cast<uint64_t>(k);
      }
      benchmark::DoNotOptimize(lanes);
    }
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double ms = static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
    if (round == 0 || ms < best) best = ms;
  }
  return best;
}

// Keeps the parse throughput per document while reporting as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> parse_mb_per_s;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.run_name.function_name == "BM_Parse" && it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        parse_mb_per_s[run.report_label] = it->second.value / 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void CompareWithGraphqlJs(const std::map<std::string, double>& ours) {
  namespace fs = std::filesystem;
  const fs::path script = fs::path(QUORB_SOURCE_DIR) / "bench/parser_bench_graphqljs.js";
  const fs::path dir = fs::temp_directory_path() / ("quorb_parser_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string command = "node '" + script.string() + "'";
  for (const Doc& d : Docs()) {
    const fs::path file = dir / (std::string(d.name) + ".graphql");
    std::ofstream(file, std::ios::binary) << d.text;
    command += std::string(" ") + d.name + "='" + file.string() + "'";
  }
  std::printf("\ngraphql-js parse on the same documents (%s):\n", command.c_str());
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    if (pclose(pipe) != 0) output = "failed: " + output;
  }
  fs::remove_all(dir);
  std::istringstream lines(output);
  std::string line;
  std::printf("%-18s %12s %14s %8s\n", "document", "C++ MB/s", "graphql-js MB/s", "ratio");
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::printf("%s\n", line.c_str());
      continue;
    }
    const std::string name = line.substr(0, tab);
    const double js = std::atof(line.c_str() + tab + 1);
    const auto it = ours.find(name);
    if (it == ours.end() || js <= 0) continue;
    std::printf("%-18s %12.1f %14.1f %7.1fx\n", name.c_str(), it->second, js, it->second / js);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("core throughput before: %.1f ms (lower is faster; see CoreThroughputMs)\n", CoreThroughputMs());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!reporter.parse_mb_per_s.empty()) CompareWithGraphqlJs(reporter.parse_mb_per_s);
  std::printf("core throughput after: %.1f ms\n", CoreThroughputMs());
  return 0;
}
