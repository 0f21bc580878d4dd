// Printing cost: a ~1 KB client query printed single-line with the blank
// option (what the request path forwards), through a reused `Printer` into a
// reused buffer and through `PrintString`, in MB/s of printed text with heap
// allocations per print (a counting global allocator).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace {

using namespace quorb::pkg;  // NOLINT

// About 1 KB: variables, fragments, arguments of every value kind, aliases,
// directives and nested selections.
const char* const kQuery = R"(query RepositoryOverview($owner: String!, $name: String!, $first: Int = 20, $after: String, $withIssues: Boolean = true) {
  repository(owner: $owner, name: $name) {
    id nameWithOwner description stargazerCount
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

void BM_PrintReused(benchmark::State& state) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(kQuery);
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }
  astprinter::Printer printer;
  astprinter::WithSpace(printer);
  std::string text;
  ast::StringWriter out(text);
  (void)printer.Print(&doc, nullptr, out);  // warm-up
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    text.clear();
    benchmark::DoNotOptimize(printer.Print(&doc, nullptr, out));
  }
  state.counters["allocs/print"] =
      quorb::bench::AllocationsPerIteration(before, static_cast<uint64_t>(state.iterations()));
  state.counters["bytes_out"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PrintReused);

void BM_PrintString(benchmark::State& state) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(kQuery);
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }
  size_t size = 0;
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    auto [text, err] = astprinter::PrintString(&doc, nullptr, {astprinter::WithSpace});
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocs/print"] =
      quorb::bench::AllocationsPerIteration(before, static_cast<uint64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_PrintString);

// Wide lists, as a hostile client can send them: one operation with
// `n` variable definitions, a field with `n` arguments, and a selection set
// of `n` fragment spreads and `n` inline fragments.
std::string WideQuery(int64_t n) {
  std::string vars = "query Q(";
  std::string args = "{ f(";
  std::string selections;
  for (int64_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    vars += "$v" + k + ": Int ";
    args += "a" + k + ": 1 ";
    selections += "...F ... { b } ";
  }
  return vars + ") { a } " + args + ") { " + selections + "} }";
}

void BM_PrintWide(benchmark::State& state) {
  const std::string query = WideQuery(state.range(0));
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }
  astprinter::Printer printer;
  astprinter::WithSpace(printer);
  std::string text;
  ast::StringWriter out(text);
  for (auto _ : state) {
    text.clear();
    benchmark::DoNotOptimize(printer.Print(&doc, nullptr, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PrintWide)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
