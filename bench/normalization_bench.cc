// Operation normalization, variable extraction and introspection data:
// time per operation, throughput and heap allocations per iteration after
// warm-up (a counting global allocator).
//
//   - a ~1 KB client query: parse alone, parse + normalize, parse +
//     normalize + print, parse + extract variables; normalization's own
//     cost is the difference of the first two;
//   - ~1 MB hostile shapes (distinct or identical leaves, skipped siblings
//     after a large subtree, mergeable fields, nested inline fragments):
//     parse alone and parse + normalize;
//   - 500 literal arguments with 50 KB of variables: extraction;
//   - a schema of 2,000 types with 20 fields each: generate + write the
//     introspection JSON, and read + convert + print it.
// After the benchmarks the program runs the same work with graphql-js
// (bench/normalization_bench_graphqljs.js, Node.js from PATH with the npm
// packages of tests/) and prints the times side by side.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "alloc_counter.h"
#include "node_peer.h"
#include "pkg/ast/document.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/converter.h"
#include "pkg/introspection/generator.h"

namespace {

using namespace quorb::pkg;  // NOLINT

// Operations are normalized or extracted against this text alone, so it declares even the built-in
// scalars. The generated queries rely on `viewer`, `friend`, `login`, `name`, `url` and
// `repository(owner, name)`: renaming one of them here means changing HostileShapes, ManyLiterals
// and the client query too.
const char* const kSchema = R"(schema { query: Query }
scalar String
scalar Int
scalar ID
scalar Boolean
type Query { repository(owner: String!, name: String!): Repository viewer: User node(id: ID!): Node }
interface Node { id: ID! }
interface Actor { login: String avatarUrl(size: Int = 32): String url: String }
type User implements Node & Actor { id: ID! login: String avatarUrl(size: Int = 32): String url: String name: String friend: User }
type Repository implements Node {
  id: ID! nameWithOwner: String description: String stargazerCount: Int primaryLanguage: Language owner: Actor
  issues(first: Int = 10, after: String, states: [IssueState!], orderBy: IssueOrder): IssueConnection
  pullRequests(first: Int, states: [PRState!], labels: [String!]): PRConnection
}
type Language { name: String color: String }
enum IssueState { OPEN CLOSED }
enum PRState { OPEN MERGED CLOSED }
input IssueOrder { field: OrderField! direction: Direction! = ASC }
enum OrderField { CREATED_AT UPDATED_AT }
enum Direction { ASC DESC }
type IssueConnection { totalCount: Int pageInfo: PageInfo edges: [IssueEdge] }
type PageInfo { hasNextPage: Boolean endCursor: String }
type IssueEdge { cursor: String node: Issue }
type Issue implements Node { id: ID! number: Int title: String state: IssueState createdAt: String author: User labels(first: Int): LabelConnection comments(last: Int): CommentConnection }
type LabelConnection { nodes: [Label] }
type Label { name: String color: String }
type CommentConnection { nodes: [Comment] }
type Comment { author: User bodyText: String createdAt: String }
type PRConnection { nodes: [PullRequest] }
type PullRequest { number: Int title: String mergeable: Boolean additions: Int deletions: Int }
)";

// Gives normalization several kinds of work: a fragment on an interface spread at an interface
// field and at object fields, inline fragments on concrete types, and an `@include` on a variable.
// Its literal arguments are what extraction finds. RunGraphqlJs hands the same text to the Node
// script, so an edit changes both sides of the comparison.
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

constexpr size_t kMB = 1024 * 1024;

// Appends whole items between `head` and `tail` until the text reaches `size` bytes, overshooting
// by less than one item. With "a#: login " the items are "a0: login ", "a1: login " and so on. If
// head and tail already fill `size`, no item is added. The item must not be empty, or the loop
// would not end.
std::string Repeat(const std::string& head, const std::string& item, const std::string& tail, size_t size) {
  // `item` holds at most one '#', which stands for the item's number.
  const size_t hash = item.find('#');
  // Without a '#', `hash` is npos and this takes the whole item, which is why `after` must then
  // stay empty.
  const std::string before = item.substr(0, hash);
  const std::string after = hash == std::string::npos ? std::string() : item.substr(hash + 1);
  std::string s = head;
  for (int i = 0; s.size() + tail.size() < size; ++i) {
    s += before;
    if (hash != std::string::npos) s += std::to_string(i);
    s += after;
  }
  s += tail;
  return s;
}

// The keys become the last part of the benchmark names, and BM_Hostile looks the texts up by them
// again.
std::map<std::string, std::string> HostileShapes() {
  std::map<std::string, std::string> m;
  m["distinct_leaves"] = Repeat("{ viewer { ", "a#: login ", "} }", kMB);
  m["identical_leaves"] = Repeat("{ viewer { ", "login ", "} }", kMB);
  // Half the size goes to one large subtree. Its `viewer` is left open here and closed by the "} "
  // added to the head below, so the skipped fields become siblings of `viewer` and the tail closes
  // only the operation.
  std::string big = "{ viewer { ";
  while (big.size() < kMB / 2) big += "friend { login name url } ";
  m["skipped_siblings"] = Repeat(big + "} ", "v#: viewer @skip(if: true) { login } ", "}", kMB);
  m["mergeable_fields"] = Repeat("{ ", "viewer { login friend { name } } ", "}", kMB);
  // Each item opens five inline fragments, alternately without and with a type condition, around
  // one leaf. The numbered alias keeps the leaves distinct once the fragments are flattened.
  m["nested_inline_fragments"] =
      Repeat("{ viewer { ", "... { ... on User { ... { ... on Actor { ... { a#: login } } } } } ", "} }", kMB);
  return m;
}

// 500 literal arguments; their variables (50 KB of them) come with the
// request.
std::pair<std::string, std::string> ManyLiterals() {
  // The first variable is written apart so that the loop can put a comma before each of the other
  // 39.
  std::string q = "query($v0: String";
  for (int i = 1; i < 40; ++i) q += fmt::format(", $v{}: String", i);
  q += ") { ";
  for (int i = 0; i < 500; ++i) q += fmt::format("r{}: repository(owner: \"o{}\", name: $v{}) {{ id }} ", i, i, i % 40);
  // Each owner is a different literal, while the names share the 40 variables: i = 41 gives `r41:
  // repository(owner: "o41", name: $v1) { id }`. Doubled braces are fmt's escape for single ones.
  q += "}";
  std::string v = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) v += ",";
    // 40 values of 1250 characters make the 50,000 bytes. Letters repeat after 26, so v26 holds
    // the same value as v0.
    v += fmt::format("\"v{}\":\"{}\"", i, std::string(1250, static_cast<char>('a' + i % 26)));
  }
  v += "}";
  return {q, v};
}

// Builds a schema whose types refer to each other in a ring.
std::string LargeSchema() {
  std::string s = "schema { query: T0 }\nscalar String\nscalar Int\n";
  for (int t = 0; t < 2000; ++t) {
    s += fmt::format("\"Type {}\"\ntype T{} {{\n", t, t);
    for (int f = 0; f < 20; ++f) {
      s += fmt::format("  f{}(a: Int = {}): ", f, f);
      // Every third field is a list of another type, and the modulo keeps the last types within
      // the declared range: field f3 of T1999 is `[T2!]`. Field f0 refers to its own type.
      s += (f % 3 == 0) ? fmt::format("[T{}!]", (t + f) % 2000) : (f % 3 == 1 ? "String" : "Int!");
      s += "\n";
    }
    s += "}\n";
  }
  return s;
}

// Parsed on first use and kept until the process ends; all runs share the one document. In Run
// that first use falls into the warm-up, so its time and allocations are not measured.
ast::Document& Schema() {
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    (void)d->Input.ResetInputBytes(kSchema);  // a constant text: never refused
    astparser::Parser p;
    operationreport::Report r;
    p.Parse(*d, r);
    if (r.HasErrors()) std::fprintf(stderr, "schema: %s\n", r.Error().c_str());
    return d;
  }();
  return *doc;
}

// Reuses the caller's parser, document and report. Both resets come before the new text is loaded,
// so nothing of the previous round, errors included, carries over.
void Parse(astparser::Parser& parser, ast::Document& doc, operationreport::Report& report, std::string_view text) {
  doc.Reset();
  report.Reset();
  (void)doc.Input.ResetInputBytes(text);
  parser.Parse(doc, report);
}

// Each mode includes the parse, so the cost of a step is the difference between two modes.
// kExtract goes straight from the parse to extraction, without normalizing.
enum class Mode { kParse, kNormalize, kNormalizePrint, kExtract };

// The objects declared here outlive the iterations, so the figures describe a warmed-up, reused
// parser and normalizer. `text` and `variables` are views and must stay valid for the whole call.
void Run(benchmark::State& state, std::string_view text, Mode mode, std::string_view variables = {}) {
  astparser::Parser parser;
  ast::Document doc;
  operationreport::Report report;
  astnormalization::OperationNormalizer normalizer;
  std::string printed;
  auto once = [&] {
    Parse(parser, doc, report, text);
    if (mode == Mode::kExtract) {
      // Set after Parse, which resets the document, so every round extracts from the same JSON and
      // not from what the last one left.
      doc.Input.Variables.assign(variables);
      astnormalization::ExtractVariables(&doc, &Schema(), &report);
    } else if (mode != Mode::kParse) {
      normalizer.NormalizeOperation(&doc, &Schema(), &report);
      if (mode == Mode::kNormalizePrint) {
        // Clearing keeps the string's capacity, so after the warm-up the output buffer need not
        // grow again.
        printed.clear();
        ast::StringWriter w(printed);
        (void)astprinter::Print(&doc, nullptr, w);
      }
    }
    // An error in a warm-up round already marks the run as failed, and the timed loop is then not
    // entered.
    if (report.HasErrors()) state.SkipWithError(report.Error().c_str());
  };
  // Lets buffers grow and the shared schema load before the allocation count is taken.
  for (int i = 0; i < 3; ++i) once();
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) once();
  state.counters["allocs/op"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  // Counts the operation text only; the variables' bytes are not part of the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ClientQuery_Parse(benchmark::State& s) { Run(s, kClientQuery, Mode::kParse); }
void BM_ClientQuery_ParseNormalize(benchmark::State& s) { Run(s, kClientQuery, Mode::kNormalize); }
void BM_ClientQuery_ParseNormalizePrint(benchmark::State& s) { Run(s, kClientQuery, Mode::kNormalizePrint); }
void BM_ClientQuery_ParseExtract(benchmark::State& s) {
  // Only the two required variables are sent; the others have a default or are nullable.
  Run(s, kClientQuery, Mode::kExtract, R"({"owner":"o","name":"n"})");
}
BENCHMARK(BM_ClientQuery_Parse);
BENCHMARK(BM_ClientQuery_ParseNormalize);
BENCHMARK(BM_ClientQuery_ParseNormalizePrint);
BENCHMARK(BM_ClientQuery_ParseExtract);

// The temporary map lives until Run returns, which keeps the view valid. All the shapes are
// rebuilt on each call, outside the timed loop.
void BM_Hostile(benchmark::State& s, const std::string& name, Mode mode) { Run(s, HostileShapes()[name], mode); }

void BM_ManyLiterals_ParseExtract(benchmark::State& s) {
  static const auto lit = ManyLiterals();
  Run(s, lit.first, Mode::kExtract, lit.second);
}
void BM_ManyLiterals_Parse(benchmark::State& s) {
  static const auto lit = ManyLiterals();
  Run(s, lit.first, Mode::kParse);
}
BENCHMARK(BM_ManyLiterals_Parse);
BENCHMARK(BM_ManyLiterals_ParseExtract);

void BM_Introspection_GenerateWrite(benchmark::State& state) {
  static const std::string sdl = LargeSchema();
  // The schema is parsed once, outside the timing; each iteration then starts with a new generator
  // and empty data.
  auto [doc, report] = astparser::ParseGraphqlDocumentString(sdl);
  size_t bytes = 0;
  for (auto _ : state) {
    introspection::Generator gen;
    introspection::Data data;
    report.Reset();
    gen.Generate(&doc, &report, &data);
    const std::string json = introspection::MarshalData(data);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Introspection_GenerateWrite)->Unit(benchmark::kMillisecond);

// Built on first use and shared by the benchmarks below, which fetch it before their timed loops.
const std::string& LargeJson() {
  static const std::string json = [] {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(LargeSchema());
    introspection::Generator gen;
    introspection::Data data;
    gen.Generate(&doc, &report, &data);
    return introspection::MarshalData(data);
  }();
  return json;
}

// The three steps of the one below, one at a time.
void BM_Introspection_Read(benchmark::State& state) {
  const std::string& json = LargeJson();
  for (auto _ : state) benchmark::DoNotOptimize(introspection::UnmarshalData(json));
}
BENCHMARK(BM_Introspection_Read)->Unit(benchmark::kMillisecond);

void BM_Introspection_Convert(benchmark::State& state) {
  // Read once beforehand, so the loop times conversion alone, including the release of each
  // converted document.
  const auto data = introspection::UnmarshalData(LargeJson());
  for (auto _ : state) {
    introspection::JsonConverter c;
    benchmark::DoNotOptimize(c.ParseSchema(*data));
  }
}
BENCHMARK(BM_Introspection_Convert)->Unit(benchmark::kMillisecond);

void BM_Introspection_Print(benchmark::State& state) {
  const auto data = introspection::UnmarshalData(LargeJson());
  introspection::JsonConverter c;
  const auto doc = c.ParseSchema(*data);
  // Each iteration prints into a new string, unlike the print mode of Run, so its allocation is
  // part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(astprinter::PrintString(&*doc, nullptr));
}
BENCHMARK(BM_Introspection_Print)->Unit(benchmark::kMillisecond);

void BM_Introspection_ReadConvertPrint(benchmark::State& state) {
  const std::string& json = LargeJson();
  // Nothing survives an iteration, so the time also covers freeing the data, the document and the
  // text.
  for (auto _ : state) {
    auto data = introspection::UnmarshalData(json);
    introspection::JsonConverter c;
    auto doc = c.ParseSchema(*data);
    auto [text, err] = astprinter::PrintString(&*doc, nullptr);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Introspection_ReadConvertPrint)->Unit(benchmark::kMillisecond);

void RegisterHostile() {
  // The shapes' names exist only at run time, so the static registration macros cannot serve. The
  // map is gone once this loop ends: each lambda therefore owns a copy of the name, and BM_Hostile
  // builds the text anew.
  for (const auto& [name, text] : HostileShapes()) {
    (void)text;
    benchmark::RegisterBenchmark(fmt::format("BM_Hostile_Parse/{}", name).c_str(),
                                 [name = name](benchmark::State& s) { BM_Hostile(s, name, Mode::kParse); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Hostile_ParseNormalize/{}", name).c_str(),
                                 [name = name](benchmark::State& s) { BM_Hostile(s, name, Mode::kNormalize); })
        ->Unit(benchmark::kMillisecond);
  }
}

void RunGraphqlJs() {
  // The script receives the paths in this order, query first. The temporary schema string lives
  // until the call returns, so the view of it holds.
  if (!quorb::bench::RunNodePeer("normalization_bench_graphqljs.js", "\ngraphql-js, same run:\n",
                                 {{"query.graphql", kClientQuery}, {"schema.graphql", LargeSchema()}})) {
    std::printf("(graphql-js comparison failed to run)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  RegisterHostile();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks so that Node does not compete with them for the CPU. It ignores any
  // benchmark filter, writes to standard output after the report, and its failure does not change
  // the exit code.
  RunGraphqlJs();
  return 0;
}
