// Cost of a walk with the visitor walker: a ~1 KB client query walked
// against its schema with 1, 4 and 8 registered visitors (each a small
// counting visitor on the node kinds that request analyses use), reported
// per node walked, with heap allocations per walk after warm-up (a counting
// global allocator; a pooled walker should allocate nothing).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "pkg/astparser/parser.h"
#include "pkg/astvisitor/walker.h"

namespace {

using namespace quorb::pkg;  // NOLINT

// Parses the schema and query below once per benchmark run, then times walks over the same two
// parsed documents, so parsing stays out of the figures. A separate walker first finds the number
// of nodes that one walk enters, which later scales the time to a per-node cost. The timed walker
// is then filled with counting visitors, each of which needs a pointer back to that walker before
// the first walk. An untimed walk comes before the allocation baseline is read, and the reported
// counters are worked out after the loop.
const char* const kSchema = R"(
schema { query: Query }
scalar String scalar Int scalar Boolean scalar ID
enum State { OPEN CLOSED MERGED }
enum Direction { ASC DESC }
input Order { field: String direction: Direction }
interface Actor { login: String avatarUrl(size: Int): String url: String }
type User implements Actor { login: String avatarUrl(size: Int): String url: String name: String }
type Language { name: String color: String }
type PageInfo { hasNextPage: Boolean endCursor: String }
type Label { name: String color: String }
type LabelConnection { nodes: [Label] }
type Comment { author: Actor bodyText: String createdAt: String }
type CommentConnection { nodes: [Comment] }
type Issue { id: ID number: Int title: String state: State createdAt: String author: Actor
  labels(first: Int): LabelConnection comments(last: Int): CommentConnection }
type IssueEdge { cursor: String node: Issue }
type IssueConnection { totalCount: Int pageInfo: PageInfo edges: [IssueEdge] }
type PullRequest { number: Int title: String mergeable: Boolean additions: Int deletions: Int }
type PullRequestConnection { nodes: [PullRequest] }
type Repository { id: ID nameWithOwner: String description: String stargazerCount: Int
  primaryLanguage: Language owner: Actor
  issues(first: Int, after: String, states: [State], orderBy: Order): IssueConnection
  pullRequests(first: Int, states: [State], labels: [String]): PullRequestConnection }
type Query { repository(owner: String, name: String): Repository viewer: User }
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
)";

// About 1 KB: variables, fragments, arguments, aliases, a directive and
// nested selections.
const char* const kQuery = R"(query RepositoryOverview($owner: String!, $name: String!, $first: Int = 20, $after: String, $withIssues: Boolean = true) {
  repository(owner: $owner, name: $name) {
    id nameWithOwner description stargazerCount
    primaryLanguage { name color }
    owner { ...ActorFields }
    openIssues: issues(first: $first, after: $after, states: [OPEN], orderBy: {field: "CREATED_AT", direction: DESC}) @include(if: $withIssues) {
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

// Counts the nodes of the kinds it is registered for; reads the walker's
// state as analyses do.
struct Counter : astvisitor::OperationDefinitionVisitor,
                 astvisitor::SelectionSetVisitor,
                 astvisitor::FieldVisitor,
                 astvisitor::ArgumentVisitor,
                 astvisitor::FragmentSpreadVisitor,
                 astvisitor::InlineFragmentVisitor {
  // Not owned. It must be set before the first walk, because the field and argument callbacks
  // below dereference it without a check.
  astvisitor::Walker* walker = nullptr;
  uint64_t count = 0;
  void EnterOperationDefinition(int) override { ++count; }
  void LeaveOperationDefinition(int) override { ++count; }
  void EnterSelectionSet(int) override { ++count; }
  void LeaveSelectionSet(int) override { ++count; }
  // Adds the current path depth rather than 1, so each field visit really reads the walker's path
  // and the sum depends on it.
  void EnterField(int) override { count += static_cast<uint64_t>(walker->Path.Items.size()); }
  // The cast means a negative Ref would wrap modulo 2^64; the total is only a sink for the reads,
  // not a number that is reported.
  void LeaveField(int) override { count += static_cast<uint64_t>(walker->EnclosingTypeDefinition.Ref); }
  // Makes the walker resolve the argument's definition on each visit, so the cost of that lookup
  // is part of the measured walk.
  void EnterArgument(int ref) override { count += static_cast<uint64_t>(walker->ArgumentInputValueDefinition(ref).second); }
  void LeaveArgument(int) override { ++count; }
  void EnterFragmentSpread(int) override { ++count; }
  void LeaveFragmentSpread(int) override { ++count; }
  void EnterInlineFragment(int) override { ++count; }
  void LeaveInlineFragment(int) override { ++count; }
};

// Registers visitor i of n: each visitor takes a different mix of lists,
// the way the request path's walkers do.
void Register(astvisitor::Walker& walker, Counter& v, int i) {
  // Visitors 0 to 3 get four different mixes and the pattern then repeats: with 8 visitors each
  // mix is registered twice, while with 1 only the field callbacks run.
  switch (i % 4) {
    case 0:
      walker.RegisterEnterFieldVisitor(&v);
      walker.RegisterLeaveFieldVisitor(&v);
      break;
    case 1:
      walker.RegisterEnterSelectionSetVisitor(&v);
      walker.RegisterEnterFieldVisitor(&v);
      break;
    case 2:
      walker.RegisterEnterArgumentVisitor(&v);
      walker.RegisterEnterOperationVisitor(&v);
      walker.RegisterLeaveOperationVisitor(&v);
      break;
    default:
      walker.RegisterEnterFragmentSpreadVisitor(&v);
      walker.RegisterInlineFragmentVisitor(&v);
      walker.RegisterLeaveSelectionSetVisitor(&v);
      break;
  }
}

// Counts every node the walk enters.
struct NodeCount : astvisitor::AllNodesVisitor {
  // Raised on enter and not on leave, so a node counts once although both callbacks run for it.
  uint64_t nodes = 0;
  template <class... T>
  static void Touch(const T&...) {}
// PARAMS and ARGS arrive with their own parentheses, which is why they follow the method name and
// Touch directly. Touch consumes the arguments, whatever their number and types, so no parameter
// is left unused.
#define QUORB_COUNT(Stem, List, PARAMS, ARGS) \
  void Enter##Stem PARAMS override {         \
    Touch ARGS;                                \
    ++nodes;                                   \
  }                                            \
  void Leave##Stem PARAMS override { Touch ARGS; }
  QUORB_ASTVISITOR_KINDS(QUORB_COUNT)
#undef QUORB_COUNT
};

void BM_Walk(benchmark::State& state) {
  const int visitors = static_cast<int>(state.range(0));
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  auto [doc, report] = astparser::ParseGraphqlDocumentString(kQuery);
  // SkipWithError only marks the run as failed and does not leave the function, so the return is
  // needed to keep the walks off a document that did not parse.
  if (schema_report.HasErrors() || report.HasErrors()) {
    state.SkipWithError((schema_report.Error() + report.Error()).c_str());
    return;
  }

  uint64_t nodes = 0;
  {
    // Counting uses its own walker in its own scope, so this visitor never adds to the timed work.
    NodeCount count;
    astvisitor::Walker counter(48);
    counter.RegisterAllNodesVisitor(&count);
    counter.Walk(&doc, &schema, &report);
    nodes = count.nodes - 1;  // the document itself
  }

  astvisitor::Walker walker(48);
  // The walker is handed the address of each Counter, so each lives in its own heap allocation;
  // storing them by value would move them when the vector grows and leave those addresses
  // dangling.
  std::vector<std::unique_ptr<Counter>> registered;
  for (int i = 0; i < visitors; ++i) {
    registered.push_back(std::make_unique<Counter>());
    registered.back()->walker = &walker;
    Register(walker, *registered.back(), i);
  }
  walker.Walk(&doc, &schema, &report);  // warm-up
  if (report.HasErrors()) {
    state.SkipWithError(report.Error().c_str());
    return;
  }

  // Read after registration and the warm-up walk, so what they allocated is not charged to the
  // timed walks.
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    walker.Walk(&doc, &schema, &report);
    // Makes the first visitor's total observable, so the compiler cannot discard the work behind
    // it. Totals run on across iterations and are not reset.
    benchmark::DoNotOptimize(registered.front()->count);
  }
  const double iterations = static_cast<double>(state.iterations());
  // The right side is evaluated before the counter entry is created, so the allocation for that
  // entry is not in the figure.
  state.counters["allocs/walk"] =
      quorb::bench::AllocationsPerIteration(before, static_cast<uint64_t>(state.iterations()));
  state.counters["nodes"] = static_cast<double>(nodes);
  // A rate divides by elapsed seconds and the invert flag flips it, giving seconds per node: 100
  // nodes over 1000 iterations in 0.002 s is 0.002 / 100000, or 20 ns.
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(nodes) * iterations,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Throughput is based on the query text alone; the schema's size is not included.
  state.SetBytesProcessed(static_cast<int64_t>(iterations) * static_cast<int64_t>(std::string(kQuery).size()));
}
// Each Arg becomes state.range(0), the visitor count. It must be at least 1, since the timed loop
// reads registered.front().
BENCHMARK(BM_Walk)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
