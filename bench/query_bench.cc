// The request side's query pipeline: parse + prune + inline + normalize, a
// pooled copy of its output (what a remembered text costs instead), and
// the request analysis after it, on a client query of about 1 KB (fragments
// on interfaces, aliases, variables) against a schema written here; also a
// fragment bomb, which the pipeline refuses. The checks on the parsed
// operation (naming rules, required fields), the stored query text
// (variable extraction on the 1 KB query, argument pruning on 1 KB and
// 100 KB texts). The response analysis of an answer to that query (about
// 10 KB and 1 MB, with and without resolver tracing), and the variable
// collector on it. Time per request and heap allocations per request after
// warm-up (a counting global allocator).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/query/query_validator/query_validator.h"
#include "gql/query/query_variables/query_variables.h"
#include "gql/query/query_validator/required_fields.h"
#include "libs/base/json_value.h"
#include "gql/schema/schema_builder/schema_builder.h"

namespace {

using namespace quorb::gql;  // NOLINT

// Both client queries and the generated fragment chains select only from these types. Renaming or
// dropping a field here can make a parse fail, and several setups below dereference the parse
// result directly.
const char* const kSchema = R"(
interface Node { id: ID! }
interface Actor { login: String avatarUrl(size: Int = 32): String url: String }
type User implements Node & Actor { id: ID! login: String avatarUrl(size: Int = 32): String url: String name: String friends(first: Int): [User] repositories(first: Int): [Repository] }
type Organization implements Node & Actor { id: ID! login: String avatarUrl(size: Int = 32): String url: String members(first: Int): [User] }
type Repository implements Node { id: ID! name: String nameWithOwner: String description: String stargazerCount: Int owner: Actor issues(first: Int, states: [IssueState!]): [Issue] language: Language }
type Issue implements Node { id: ID! title: String number: Int author: Actor labels(first: Int): [Label] }
type Label { name: String color: String }
type Language { name: String color: String }
enum IssueState { OPEN CLOSED }
union SearchResult = User | Organization | Repository | Issue
type Query { viewer: User repository(owner: String!, name: String!): Repository node(id: ID!): Node search(query: String!, first: Int): [SearchResult] }
)";

// The text is tied to checks further down: the operation name `Dashboard` and the alias `repo`
// have to fit the validator's rules, `$q` has to feed `search(query:)` for the variable collector,
// and literals such as `size: 64` give the variable extraction something to extract.
const char* const kClientQuery = R"(query Dashboard($owner: String!, $name: String!, $first: Int = 10, $q: String!) {
  viewer { ...UserParts friends(first: $first) { ...UserParts } }
  repo: repository(owner: $owner, name: $name) {
    ...RepoParts
    issues(first: $first, states: [OPEN]) { id title number author { ...ActorParts } labels(first: 5) { name color } }
  }
  search(query: $q, first: $first) {
    __typename
    ... on User { ...UserParts }
    ... on Organization { ...ActorParts members(first: 3) { id login } }
    ... on Repository { ...RepoParts }
    ... on Issue { id title }
  }
  node(id: "MDQ6VXNlcjE=") { id ... on User { ...ActorParts } ... on Repository { stargazerCount } }
}
fragment UserParts on User { id login name avatarUrl(size: 64) url }
fragment ActorParts on Actor { login avatarUrl url }
fragment RepoParts on Repository { id name nameWithOwner description stargazerCount language { name color } owner { ...ActorParts } }
)";

// Built on first use and shared by all benchmarks, so no timing includes schema building once a
// warm-up call has run. The build result is dereferenced unchecked, so `kSchema` must be valid.
// Parsing and validation take `Def`, the analyzers and the variable collector take `Doc`.
const schema::schema_builder::Schema& Schema() {
  static const schema::schema_builder::SchemaPtr s = *schema::schema_builder::BuildSchemaFromSDL(kSchema);
  return *s;
}

// Each fragment spreads the next one twice, once under `friends` and once under `friends(first:
// 1)`, so the places double per level: F1 is reached 2 times, F2 4 times, and F40 2^40 times,
// about 1.1 trillion, from a text of a few kilobytes.
std::string Bomb() {
  std::string q = "{ viewer { ...F0 } }";
  for (int i = 0; i < 40; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { friends { ...F" + std::to_string(i + 1) + " } repositories { owner { login } } friends(first: 1) { ...F" +
         std::to_string(i + 1) + " } }";
  }
  // The loop's last round, i = 39, spreads F40, so the chain needs this definition to end on a
  // fragment that exists.
  q += " fragment F40 on User { id }";
  return q;
}

// `kAnalyze` is a template argument, so the parse-only form contains no analysis code at all. The
// static parser is one per instantiation: the plain client query and the bomb share the
// `Pipeline<false>` parser, along with whatever state it keeps between calls, while
// `Pipeline<true>` has its own.
template <bool kAnalyze>
void Pipeline(benchmark::State& state, const std::string& text, bool expect_ok) {
  static query::query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = text;
  auto once = [&] {
    auto result = parser.Parse(*Schema().Def, req);
    // Compares the outcome with the expected one, so for the bomb a successful parse is the error.
    // A mismatch in the warm-up already skips the run, since the timed loop does no iterations
    // after `SkipWithError`.
    if (result.has_value() != expect_ok) state.SkipWithError("unexpected outcome");
    if constexpr (kAnalyze) {
      // A refused query has no `Operation` to analyze.
      if (result) {
        // As the engine does: into an output from the pool, given back at
        // the end of the request.
        quorb::pkg::operationreport::Report report;
        // Declared after `result`, so it is destroyed first: the output is given back while the
        // document it was measured from still exists. Being local to `once`, it is taken and given
        // back on every call, and that cost is part of the timing.
        query::query_analyzer::PooledOutput out;
        query::query_analyzer::AnalyzeRequest("", *result->Operation, *Schema().Doc, nullptr, &report, out.emplace());
        benchmark::DoNotOptimize(out->Height);
      }
    }
  };
  // Calls before the allocation count is read, so that one-time work such as growing buffers,
  // filling pools and building the static schema is not charged to the measured requests.
  for (int i = 0; i < 3; ++i) once();
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) once();
  state.counters["allocs/op"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A parser and its output for the client query, made once; `parsed` is
// null (and the benchmark skipped) when the query did not parse.
struct ClientQueryParse {
  // Kept beside the result because `BM_ClientQuery_PipelineCopy` calls `Copy` on this same parser.
  query::query_parser::QueryParser parser;
  quorb::Expected<query::query_parser::ParseResult> result;
};
// The object is allocated once and never deleted, so references to it stay valid until the process
// ends. Callers must test `result` before they dereference it, because this returns normally even
// when the parse failed.
const ClientQueryParse& ParsedClientQuery(benchmark::State& state) {
  static const ClientQueryParse* made = [] {
    auto* p = new ClientQueryParse();
    gqltypes::Request req;
    req.Query = std::string(kClientQuery);
    p->result = p->parser.Parse(*Schema().Def, req);
    return p;
  }();
  // Outside the static initializer on purpose: the parse happens once, but each benchmark that
  // asks for it has to be skipped through its own `state`.
  if (!made->result) state.SkipWithError("the client query did not parse");
  return *made;
}

// The request analysis alone, on the pipeline's output, into one output
// measured into again and again; with the positions' types left for later
// (as for a text measured once), and then never made.
void Analysis(benchmark::State& state, bool defer_path_types) {
  const ClientQueryParse& client = ParsedClientQuery(state);
  if (!client.result) return;
  const query::query_parser::ParseResult* parsed = &*client.result;
  // Lives outside `once`, unlike the pooled output in `Pipeline`, so every call writes into the
  // same object and the pool's cost stays out of this number.
  query::query_analyzer::RequestVisitorOutput out;
  quorb::pkg::operationreport::Report report;
  auto once = [&] {
    query::query_analyzer::AnalyzeRequest("", *parsed->Operation, *Schema().Doc, nullptr, &report, out,
                                          defer_path_types);
    benchmark::DoNotOptimize(out.Height);
  };
  for (int i = 0; i < 3; ++i) once();
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) once();
  state.counters["allocs/op"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  state.counters["paths"] = static_cast<double>(out.PathCounts.size());
}
void BM_ClientQuery_Analysis(benchmark::State& s) { Analysis(s, false); }
// The same work as `BM_ClientQuery_Analysis` without the positions' types, so the difference
// between the two is what making those types costs.
void BM_ClientQuery_AnalysisDeferred(benchmark::State& s) { Analysis(s, true); }

// What a request whose text its host thread parsed last pays instead of
// the pipeline: a copy of the pipeline's output into a pooled document
// (QueryParser::Copy), given back at the end of the request.
void BM_ClientQuery_PipelineCopy(benchmark::State& state) {
  const ClientQueryParse& client = ParsedClientQuery(state);
  if (!client.result) return;
  const query::query_parser::ParseResult* parsed = &*client.result;
  size_t retained = 0;
  auto once = [&] {
    // The handle is local to `once`, so the copied document is released at the end of each call
    // and a later call can reuse it.
    auto copy = client.parser.Copy(*parsed->Operation);
    // Read while the copy is still held; the counter reports the value of the last call.
    retained = copy->RetainedBytes();
    benchmark::DoNotOptimize(copy->Fields.data());
  };
  for (int i = 0; i < 3; ++i) once();
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) once();
  state.counters["allocs/op"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  state.counters["retained_bytes"] = static_cast<double>(retained);
}

void BM_ClientQuery_Pipeline(benchmark::State& s) { Pipeline<false>(s, kClientQuery, true); }
void BM_ClientQuery_PipelineAndAnalysis(benchmark::State& s) { Pipeline<true>(s, kClientQuery, true); }
// The bomb's text is built as the argument, before any timing starts, and `false` makes refusal
// the expected outcome.
void BM_FragmentBomb_Refused(benchmark::State& s) { Pipeline<false>(s, Bomb(), false); }

BENCHMARK(BM_ClientQuery_Pipeline);
BENCHMARK(BM_ClientQuery_PipelineCopy);
BENCHMARK(BM_ClientQuery_PipelineAndAnalysis);
BENCHMARK(BM_ClientQuery_Analysis);
BENCHMARK(BM_ClientQuery_AnalysisDeferred);
BENCHMARK(BM_FragmentBomb_Refused);

// Runs `once` three times, then times it; reports allocations per call.
template <class Once>
void Measure(benchmark::State& state, size_t bytes, Once&& once) {
  for (int i = 0; i < 3; ++i) once();
  const uint64_t before = quorb::bench::AllocationCount();
  for (auto _ : state) once();
  state.counters["allocs/op"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
  // `bytes` is a fixed size per call, so `once` must handle the same input each time.
  // `BM_VariableCollector` passes 0, which leaves its throughput without meaning; read its time
  // instead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Parses afresh on each call and hands the document to the caller, unlike the overload that takes
// `state` and shares one parse. The query must parse, as the result is dereferenced at once. The
// parser is static so that it outlives the handles its callers hold.
query::query_parser::DocumentHandle ParsedClientQuery() {
  static query::query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = kClientQuery;
  return std::move(parser.Parse(*Schema().Def, req)->Operation);
}

// Every rule kind on, nothing violated: the common case.
void BM_ClientQuery_Validator(benchmark::State& state) {
  const auto doc = ParsedClientQuery();
  query::query_validator::ValidatorRules rules;
  // `Dashboard` fits this rule, and `repo`, the only alias in the query, fits the next one.
  rules.OperationName = *query::query_validator::NewRule("^[A-Z][A-Za-z0-9]*$");
  rules.AliasName = *query::query_validator::NewRule("^[a-z][A-Za-z0-9]*$");
  // The String values supplied below stay within this pattern: `octo`, `hello-world` with its
  // hyphen and `graph ql` with its space, all far shorter than 64 characters. `first` is an Int,
  // for which there is no rule.
  rules.ScalarTypesRules.emplace("String", *query::query_validator::NewRule("^[A-Za-z0-9 _=-]{0,64}$"));
  const auto vars = *quorb::libs::base::ParseJson(R"({"owner":"octo","name":"hello-world","q":"graph ql","first":5})");
  Measure(state, std::string_view(kClientQuery).size(), [&] {
    auto r = query::query_validator::ValidateRequest(*Schema().Def, *doc, &vars, rules);
    // Two different failures: an empty `r` means that the validation itself failed, a non-null
    // value means that a rule was violated. Only a present but null value is a pass.
    if (!r || *r != nullptr) state.SkipWithError("unexpected violation");
  });
}

void BM_ClientQuery_RequiredFields(benchmark::State& state) {
  const auto doc = ParsedClientQuery();
  quorb::ent::types::RequireFieldsConfig required;
  // The client query meets both requirements everywhere: its User selections get `login` from
  // `UserParts`, `ActorParts` or directly, and its one `labels` selection asks for `name`. The
  // error list therefore stays empty and needs no clearing between calls.
  required["User"] = {"login"};
  required["Label"] = {"name"};
  std::vector<gqltypes::ErrorRef> errors;
  Measure(state, std::string_view(kClientQuery).size(), [&] {
    query::query_validator::CheckRequiredFields("", *Schema().Def, *doc, required, "MISSING_REQUIRED_FIELD", errors);
    if (!errors.empty()) state.SkipWithError(errors.front()->Message.c_str());
  });
}

// Fragments that each use the next twice share their sets between 2^n
// places (below the pipeline's expansion ceiling): every place of a set
// that lacks a required field is its own error, up to the checker's
// ceiling.
void BM_SharedFragments_RequiredFields(benchmark::State& state) {
  std::string q = "{ viewer { ...F0 } }";
  // With 12 levels, fragment Fi stands in 2^i places. F0 to F11 each hold one `repositories` set
  // without `id`, which makes 1 + 2 + ... + 2048 = 4095 sets lacking the field, before any ceiling
  // applies.
  const int levels = 12;
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { login friends { ...F" + std::to_string(i + 1) +
         " } repositories { owner { ...A" + std::to_string(i + 1) + " } } }";
    // Leads from `owner`, which is an Actor, back to User and the next F fragment. This is the
    // second use of each level; without it the chain would not double.
    q += " fragment A" + std::to_string(i + 1) + " on Actor { ... on User { ...F" + std::to_string(i + 1) + " } }";
  }
  // Ends both branches of the last level. It selects no repositories, so it adds no errors.
  q += " fragment F" + std::to_string(levels) + " on User { id login }";
  static query::query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = q;
  auto parsed = parser.Parse(*Schema().Def, req);
  if (!parsed) {
    state.SkipWithError(parsed.error().Text().c_str());
    return;
  }
  quorb::ent::types::RequireFieldsConfig required;
  required["Repository"] = {"id"};
  std::vector<gqltypes::ErrorRef> errors;
  size_t found = 0;
  // Taken before `Measure`, so the peak covers the warm-up calls as well as the timed ones.
  const int64_t base = quorb::bench::StartPeak();
  Measure(state, q.size(), [&] {
    // The list outlives the call, so it is emptied first to let `found` count the errors of a
    // single call.
    errors.clear();
    query::query_validator::CheckRequiredFields("", *Schema().Def, *parsed->Operation, required,
                                                "MISSING_REQUIRED_FIELD", errors);
    found = errors.size();
  });
  state.counters["errors"] = static_cast<double>(found);
  state.counters["peakMB"] = static_cast<double>(quorb::bench::PeakSince(base)) / (1 << 20);
}

void BM_ClientQuery_ParseAndExtractVariables(benchmark::State& state) {
  // `first` is left out, which the query allows because it declares a default of 10; the three
  // required variables are given.
  const auto vars = *quorb::libs::base::ParseJson(R"({"owner":"octo","name":"hello-world","q":"graph ql"})");
  const std::optional<quorb::libs::base::JsonValue> given(vars);
  Measure(state, std::string_view(kClientQuery).size(), [&] {
    auto out = query::query_sanitizer::ParseAndExtractVariables(kClientQuery, given, *Schema().Def);
    // The query holds inline literals, so an unchanged text means that the extraction did nothing
    // and the timing would be worthless.
    if (out.Text == kClientQuery) state.SkipWithError("nothing extracted");
    benchmark::DoNotOptimize(out);
  });
}

// Appends whole entries until the text reaches `size`, so the result overshoots by up to one entry
// plus the closing brace. The aliases f0, f1, ... keep the response names distinct.
std::string PruneText(size_t size) {
  std::string q = "query Big($owner: String!, $first: Int = 10) {";
  for (int i = 0; q.size() < size; ++i) {
    // Each entry carries the awkward cases for a text scanner: for i = 0 the name is written
    // `"repo-\"0"`, with an escaped quote inside the string, followed by a list value and a
    // comment. The line break after `# note` is needed, or the comment would swallow the closing
    // brace.
    q += "\n  f" + std::to_string(i) +
         ": repository(owner: $owner, name: \"repo-\\\"" + std::to_string(i) +
         "\") { issues(first: $first, states: [OPEN, CLOSED]) { id title } # note\n  }";
  }
  q += "\n}\n";
  return q;
}

void Prune(benchmark::State& state, const std::string& text) {
  Measure(state, text.size(), [&] {
    auto [out, ok] = query::query_sanitizer::PruneArgumentValues(text);
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out);
  });
}

void BM_PruneArgumentValues_ClientQuery(benchmark::State& s) { Prune(s, kClientQuery); }
void BM_PruneArgumentValues_100KB(benchmark::State& s) {
  // Static because the library may call a benchmark function several times while it settles the
  // iteration count; the text is then built only once.
  static const std::string text = PruneText(100 * 1024);
  Prune(s, text);
}

BENCHMARK(BM_ClientQuery_Validator);
BENCHMARK(BM_ClientQuery_RequiredFields);
BENCHMARK(BM_SharedFragments_RequiredFields);
BENCHMARK(BM_ClientQuery_ParseAndExtractVariables);
BENCHMARK(BM_PruneArgumentValues_ClientQuery);
BENCHMARK(BM_PruneArgumentValues_100KB);

// An answer to the client query whose lists hold `n` entries each; with
// `tracing`, one resolver entry per value of the answer's objects.
std::string Answer(int n, bool tracing) {
  std::string resolvers;
  // `path` is ready-made JSON, the inside of an array, so callers quote the names themselves and
  // leave list indexes bare, as in `"viewer","friends",0,"login"`. Entries collect in `resolvers`
  // while the body is built and are attached at the end.
  auto resolver = [&](const std::string& path, const char* parent, const char* field) {
    if (!tracing) return;
    resolvers += resolvers.empty() ? "" : ",";
    resolvers += "{\"path\":[" + path + "],\"parentType\":\"" + parent + "\",\"fieldName\":\"" + field +
                 "\",\"returnType\":\"String\",\"startOffset\":1200,\"duration\":3400}";
  };
  auto user = [&](const std::string& path, int i) {
    // Only the `login` of each generated user gets an entry here, and the issue loop adds one per
    // `title`. An answer with tracing thus has 3n + 1 entries: the viewer, n friends, n issues and
    // n search hits, so 28 for n = 9.
    resolver(path + ",\"login\"", "User", "login");
    return "{\"id\":\"MDQ6VXNlcj" + std::to_string(i) + "\",\"login\":\"user" + std::to_string(i) +
           "\",\"name\":\"User Number " + std::to_string(i) +
           "\",\"avatarUrl\":\"https://avatars.example.invalid/u/" + std::to_string(i) +
           "?s=64\",\"url\":\"https://example.invalid/user" + std::to_string(i) + "\"}";
  };
  std::string b = "{\"data\":{\"viewer\":" + user("\"viewer\"", 0);
  // Removes the viewer object's closing brace so that `friends` can be added inside it; the `]}`
  // after the loop closes the list and the object.
  b.pop_back();
  b += ",\"friends\":[";
  // Numbered from 1 because the viewer itself is user 0.
  for (int i = 0; i < n; ++i) b += (i ? "," : "") + user("\"viewer\",\"friends\"," + std::to_string(i), i + 1);
  b += "]},\"repo\":{\"id\":\"R1\",\"name\":\"quorb\",\"nameWithOwner\":\"acme/quorb\",\"description\":\"A "
       "library\",\"stargazerCount\":1234,\"language\":{\"name\":\"C++\",\"color\":\"#f34b7d\"},\"owner\":{"
       "\"login\":\"acme\",\"avatarUrl\":null,\"url\":\"https://example.invalid/acme\"},\"issues\":[";
  for (int i = 0; i < n; ++i) {
    resolver("\"repo\",\"issues\"," + std::to_string(i) + ",\"title\"", "Issue", "title");
    // The `std::string` is needed: the conditional yields a plain `const char*`, and two of those
    // cannot be joined with `+`.
    b += (i ? "," : "") + std::string("{\"id\":\"I") + std::to_string(i) + "\",\"title\":\"Issue title " +
         std::to_string(i) + "\",\"number\":" + std::to_string(i) +
         ",\"author\":{\"login\":\"user1\",\"avatarUrl\":\"https://avatars.example.invalid/u/1\",\"url\":null},"
         "\"labels\":[{\"name\":\"bug\",\"color\":\"d73a4a\"},{\"name\":\"help wanted\",\"color\":\"008672\"}]}";
  }
  b += "]},\"search\":[";
  for (int i = 0; i < n; ++i) {
    std::string u = user("\"search\"," + std::to_string(i), i);
    // `substr(1)` drops the user's opening brace, so `__typename` becomes the first key of the
    // same object.
    b += (i ? "," : "") + std::string("{\"__typename\":\"User\",") + u.substr(1);
  }
  // The last two braces close `node` and `data`. The outer object stays open, so `extensions` can
  // follow as a sibling of `data`; the return statement closes it.
  b += "],\"node\":{\"id\":\"MDQ6VXNlcjE=\",\"login\":\"user1\",\"avatarUrl\":null,\"url\":null}}";
  if (tracing) {
    b += ",\"extensions\":{\"tracing\":{\"version\":1,\"startTime\":\"2026-01-01T00:00:00Z\",\"endTime\":"
         "\"2026-01-01T00:00:01Z\",\"duration\":1000000,\"parsing\":{\"startOffset\":1,\"duration\":2},"
         "\"validation\":{\"startOffset\":3,\"duration\":4},\"execution\":{\"resolvers\":[" +
         resolvers + "]}}}";
  }
  return b + "}";
}

// Analyzed once and shared by all response benchmarks. The document is released when the
// initializer ends while the output lives on, so nothing read from the output later may depend on
// that document.
const query::query_analyzer::RequestVisitorOutput& ClientRequest() {
  static const query::query_analyzer::RequestVisitorOutput out = [] {
    const auto doc = ParsedClientQuery();
    quorb::pkg::operationreport::Report report;
    return query::query_analyzer::AnalyzeRequest("", *doc, *Schema().Doc, nullptr, &report);
  }();
  return out;
}

void Response(benchmark::State& state, int n, bool tracing) {
  const std::string body = Answer(n, tracing);
  const auto& request = ClientRequest();
  Measure(state, body.size(), [&] {
    auto out = query::query_analyzer::AnalyzeResponse(request, body);
    // Guards against timing an answer that no longer matches the request: at least one type must
    // have been counted.
    if (out.Metric.TypeCountTotal == 0) state.SkipWithError("nothing counted");
    benchmark::DoNotOptimize(out);
  });
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_AnalyzeResponse_10KB(benchmark::State& s) { Response(s, 17, false); }
// The entry counts are lower with tracing, 9 against 17 here and 1000 against 1800 below, because
// the resolver entries take up part of the same target size.
void BM_AnalyzeResponse_10KB_Tracing(benchmark::State& s) { Response(s, 9, true); }
void BM_AnalyzeResponse_1MB(benchmark::State& s) { Response(s, 1800, false); }
void BM_AnalyzeResponse_1MB_Tracing(benchmark::State& s) { Response(s, 1000, true); }

// Collect the client query's variables and keep what the settings allow.
void BM_VariableCollector(benchmark::State& state) {
  const auto doc = ParsedClientQuery();
  const auto variables = *quorb::libs::base::ParseJson(
      R"({"owner":"acme","name":"quorb","first":10,"q":"language:c++ stars:>100"})");
  quorb::config_service::CollectVariableValues settings;
  settings.Enabled = true;
  // Type, field and argument name. `$q` is what the client query passes to `search(query:)`, so
  // this setting is what has to remove `q`.
  settings.OmitArgs = {{"Query", "search", "query"}};
  // `kSchema` has no `Filter` type, so this entry matches nothing in the query.
  settings.OmitInputFields = {{"Filter", "secret"}};
  Measure(state, 0, [&] {
    // Built inside the measured call, so the time covers collecting the variables' uses from the
    // document as well as the filtering.
    const query::query_variables::VariableCollector collector(*Schema().Doc, *doc);
    auto kept = collector.OmitVariables(variables, &settings);
    if (kept.Find("q") != nullptr) state.SkipWithError("q kept");
    benchmark::DoNotOptimize(kept);
  });
}

BENCHMARK(BM_AnalyzeResponse_10KB);
BENCHMARK(BM_AnalyzeResponse_10KB_Tracing);
BENCHMARK(BM_AnalyzeResponse_1MB);
BENCHMARK(BM_AnalyzeResponse_1MB_Tracing);
BENCHMARK(BM_VariableCollector);

}  // namespace
BENCHMARK_MAIN();
