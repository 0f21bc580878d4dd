// Access rules on the request path: access-text parsing, the merge of three
// roles, the access filter and the allow-list hash of a ~1 KB client query
// under a 50-rule role, and the introspection access filter on a ~300-type
// schema and on 30 mutually referencing types under `query { * }`. Heap
// allocations per call after warm-up come from a counting global allocator.
// After the benchmarks the program runs bench/access_bench_graphqljs.js
// (Node.js from PATH, the npm packages of tests/) for graphql-js's parse +
// canonical text + MD5 and introspectionFromSchema on the same inputs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "gql/access/access_filter/access_filter.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/introspect_access/introspect_access.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "node_peer.h"
#include "pkg/astparser/parser.h"
#include "shop_corpus.h"

namespace {

using namespace quorb::gql::access;  // NOLINT
using access_ast::AccessDocument;
using access_ast::AccessDocumentPtr;
namespace ast = quorb::pkg::ast;
namespace intro = quorb::pkg::introspection;

// A fragment-free client query of about 1 KB.
const char* const kQuery = R"(query Overview($owner: String!, $first: Int = 20) {
  repository(owner: $owner, name: "quorb") {
    id nameWithOwner description stargazerCount
    primaryLanguage { name color }
    owner { login avatarUrl url }
    issues(first: $first, states: [OPEN], orderBy: {field: CREATED_AT, direction: DESC}) {
      totalCount
      pageInfo { hasNextPage endCursor }
      edges { cursor node { id number title state createdAt author { login }
        labels(first: 5) { nodes { name color } }
        comments(last: 3) { nodes { author { login avatarUrl } bodyText createdAt } } } }
    }
    pullRequests(first: 5, states: [OPEN, MERGED]) { nodes { number title mergeable additions deletions } }
  }
  viewer { login name avatarUrl(size: 64) company location bio websiteUrl createdAt }
}
)";

// 50 rules that allow all of kQuery; the "some" variant leaves out a few.
std::string RoleText(bool complete) {
  // With `complete` false, five fields of the query have no rule: additions and deletions of the
  // pull requests, and bio, websiteUrl and createdAt of the viewer. An issue's createdAt stays
  // allowed, through the Issue type below.
  std::string s = "query { repository(owner: String, name: String) { id nameWithOwner description stargazerCount ";
  s += "primaryLanguage { name color } owner { login avatarUrl url } ";
  s += "issues(first: Int, states: States, orderBy: Order) { totalCount pageInfo { hasNextPage endCursor } ";
  // The fields under `node` are not listed in place: the rule names Issue, and the type block
  // further down holds them.
  s += "edges { cursor node: Issue } } pullRequests(first: Int, states: States) { nodes { number title mergeable ";
  // Both endings close the same three braces (nodes, pullRequests, repository), so viewer lands at
  // the query's top level either way. Keep the counts equal when changing one of them.
  s += complete ? "additions deletions } } } " : "} } } ";
  s += "viewer { login name avatarUrl(size: Size) company location ";
  s += complete ? "bio websiteUrl createdAt } }\n" : "} }\n";
  s += "type Issue { id number title state createdAt author { login } labels(first: Int) { nodes { name color } } ";
  s += "comments(last: Int) { nodes { author { login avatarUrl } bodyText createdAt } } }\n";
  // Each argument type named in the rules above has an input entry here. Order lists the two keys
  // the query sends in orderBy, field and direction.
  s += "input Order { field direction }\ninput States { x }\ninput Size { x }\ninput String { x }\ninput Int { x }\n";
  return s;
}

// Aborts on text that does not parse, so a mistake in a rule stops the program instead of timing a
// filter without rules. The caller owns the document and must keep it alive while it passes the
// raw pointer on.
AccessDocumentPtr ParseRole(const std::string& text) {
  std::vector<access_ast::Source> src = {access_ast::Source{"role", text}};
  auto d = access_parser::Parse(src);
  if (!d) std::abort();
  return std::move(*d);
}

// `before` is the count read right before the timed loop, which keeps setup and warm-up out of the
// figure. Call this after the loop, when the iteration count is final.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/call"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
}

void BM_AccessTextParse(benchmark::State& state) {
  // Grows by whole copies of the role, so the text never ends inside a rule: it stops at 64 KiB or
  // at most one copy beyond.
  std::string text;
  while (text.size() < 64 * 1024) text += RoleText(true);
  std::vector<access_ast::Source> src = {access_ast::Source{"role", text}};
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(access_parser::Parse(src));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(access_parser::Parse(src));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  ReportAllocations(state, before);
}
BENCHMARK(BM_AccessTextParse);

void BM_MergeThreeRoles(benchmark::State& state) {
  auto a = ParseRole(RoleText(true));
  // The second role overlaps the first and adds to it: email on viewer, body on Issue, x on Order
  // and a new root field. The third puts a wildcard on repository, which the first lists field by
  // field, and brings the only mutation.
  auto b = ParseRole("query { viewer { email } extra { a b } } type Issue { body } input Order { x }");
  auto c = ParseRole("query { repository { * } } mutation { addStar(id: ID) }");
  // Borrowed pointers: a, b and c own the documents and must outlive the loop.
  std::vector<const AccessDocument*> docs = {a.get(), b.get(), c.get()};
  for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(access_parser::MergeAccessDocuments(docs));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(access_parser::MergeAccessDocuments(docs));
  ReportAllocations(state, before);
}
BENCHMARK(BM_MergeThreeRoles);

// The baseline for BM_ParseAndFilterSomeRemoved. Its loop body has to stay the same as the parsing
// steps there, including the reuse of parser and document across iterations, or the subtraction no
// longer isolates the filter.
void BM_ParseQuery(benchmark::State& state) {
  quorb::pkg::astparser::Parser parser;
  ast::Document doc;
  quorb::pkg::operationreport::Report report;
  for (auto _ : state) {
    doc.Reset();
    report = {};
    (void)doc.Input.ResetInputString(kQuery);  // a constant text: never refused
    parser.Parse(doc, report);
  }
}
BENCHMARK(BM_ParseQuery);

// Nothing removed: the document is left as it was, so one parse serves.
void BM_FilterNothingRemoved(benchmark::State& state) {
  auto rules = ParseRole(RoleText(true));
  auto [doc, report] = quorb::pkg::astparser::ParseGraphqlDocumentString(kQuery);
  // Only `owner` is given: the query declares it as String!, while `first` has the default 20 and
  // can be left out.
  quorb::libs::base::JsonValue vars(quorb::libs::base::JsonValue::Object{{"owner", quorb::libs::base::JsonValue("o")}});
  for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(access_filter::Filter(rules.get(), doc, &vars));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(access_filter::Filter(rules.get(), doc, &vars));
  ReportAllocations(state, before);
}
BENCHMARK(BM_FilterNothingRemoved);

// Some removed: each call filters a freshly parsed document (parse included;
// subtract BM_ParseQuery).
void BM_ParseAndFilterSomeRemoved(benchmark::State& state) {
  auto rules = ParseRole(RoleText(false));
  quorb::pkg::astparser::Parser parser;
  ast::Document doc;
  quorb::pkg::operationreport::Report report;
  quorb::libs::base::JsonValue vars(quorb::libs::base::JsonValue::Object{{"owner", quorb::libs::base::JsonValue("o")}});
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    doc.Reset();
    report = {};
    (void)doc.Input.ResetInputString(kQuery);  // a constant text: never refused
    parser.Parse(doc, report);
    // The filter takes fields out of `doc` itself, so a second call on the same document would
    // find nothing left to remove. That is why the parse sits inside the loop.
    benchmark::DoNotOptimize(access_filter::Filter(rules.get(), doc, &vars));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_ParseAndFilterSomeRemoved);

void BM_HashQueryString(benchmark::State& state) {
  for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(query_hash::HashQueryString(kQuery));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(query_hash::HashQueryString(kQuery));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(kQuery)));
  ReportAllocations(state, before);
}
BENCHMARK(BM_HashQueryString);

// The same on the traffic benchmark's growth queries (no fragments, repeated
// aliased lists): the reader and the merge of repeated fields at size.
void BM_HashGrowthQuery(benchmark::State& state) {
  const std::string query = quorb::bench::GrowthQuery(static_cast<size_t>(state.range(0)));
  benchmark::DoNotOptimize(query_hash::HashQueryString(query));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(query_hash::HashQueryString(query));
  // Uses the length of the generated query rather than the requested size, so the rate holds even
  // where the two differ.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
  ReportAllocations(state, before);
}
// From 1 KiB to 1 MiB: a cost linear in the query's size shows as a steady byte rate, anything
// steeper as a falling one.
BENCHMARK(BM_HashGrowthQuery)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// 100 object types, 100 enums and 100 inputs, plus Query. Every object is a root field's type, and
// each refers to its own enum and input.
std::string WideSchema() {
  std::string s = "type Query {";
  for (int i = 0; i < 100; ++i) s += " o" + std::to_string(i) + ": O" + std::to_string(i);
  s += " }\n";
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    // The modulo closes the `next` links into a ring: O0 points to O1, and O99 back to O0.
    s += "type O" + n + " { id: ID! name: String count: Int next: O" + std::to_string((i + 1) % 100) + " kind: K" + n +
         " find(filter: F" + n + "): [O" + n + "] }\n";
    s += "enum K" + n + " { A B C }\ninput F" + n + " { name: String limit: Int }\n";
  }
  return s;
}

// Each of the 30 types has a field to every one of them, itself included: 900 references. Query
// reaches only T0 directly, so the rest are found through its fields, and a walk must remember
// visited types to end.
std::string DenseSchema() {
  std::string s = "type Query { t0: T0 }\n";
  for (int i = 0; i < 30; ++i) {
    s += "type T" + std::to_string(i) + " { x: Int";
    for (int j = 0; j < 30; ++j) s += " f" + std::to_string(j) + ": T" + std::to_string(j);
    s += " }\n";
  }
  return s;
}

intro::Data Introspect(const std::string& sdl) {
  auto schema = quorb::gql::schema::schema_builder::BuildSchemaFromSDL(sdl);
  if (!schema) std::abort();
  return (*schema)->IntrospectionDoc;
}

// The schema is built and the rules parsed once, outside the timing. The loop measures the filter
// alone, on the same introspection data each time.
void FilterSchema(benchmark::State& state, const std::string& sdl, const char* rules_text) {
  const intro::Data data = Introspect(sdl);
  auto rules = ParseRole(rules_text);
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(introspect_access::FilterSchemaAccessDoc(&data, rules.get()));
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(introspect_access::FilterSchemaAccessDoc(&data, rules.get()));
  ReportAllocations(state, before);
}

void BM_FilterSchema300Types(benchmark::State& state) { FilterSchema(state, WideSchema(), "query { * }"); }
BENCHMARK(BM_FilterSchema300Types)->Unit(benchmark::kMicrosecond);

void BM_FilterSchema30Dense(benchmark::State& state) { FilterSchema(state, DenseSchema(), "query { * }"); }
BENCHMARK(BM_FilterSchema30Dense)->Unit(benchmark::kMicrosecond);

// graphql-js on the same inputs, in the same run.
void RunGraphqlJs() {
  // The schemas come from the same functions the benchmarks call, so a change to them reaches both
  // sides.
  if (!quorb::bench::RunNodePeer("access_bench_graphqljs.js", "\ngraphql-js (same inputs):\n",
                                 {{"query.graphql", kQuery}, {"wide.graphql", WideSchema()}, {"dense.graphql", DenseSchema()}})) {
    // A missing comparison is only reported: the program still exits with 0, as the benchmarks
    // above have already run.
    std::printf("graphql-js comparison did not run (node or tests/node_modules missing)\n");
  }
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the Node.js run can follow the benchmarks. It runs
// whatever benchmark filter is given.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunGraphqlJs();
  return 0;
}
