#include "sidecar/steps/query_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gql/query/query_sanitizer/stored_query.h"
#include "libs/base/json_value.h"
#include "libs/log/log_test_hooks.h"
#include "pkg/astparser/parser.h"
#include "pkg/operationreport/report.h"
#include "sidecar/engine_test_fixture.h"
#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

// Arguments of every kind: scalars, enums, lists of lists, input objects
// with defaults, an argument with a default that a field may leave out,
// and a directive whose arguments stay in the text.
constexpr std::string_view kInputSchema = R"(
directive @tag(name: String) on FIELD
enum Color { RED GREEN }
input Inner { n: Int = 5 tags: [String] color: Color }
input Outer { inner: Inner = {n: 1} list: [Inner] id: ID ids: [ID!] }
type Query {
  f(o: Outer, l: [[Int]], s: String = "x", c: Color, i: Int, m: [Outer]): Int
  g(i: Inner!, k: Int): Int
  me: User
}
type Mutation { set(o: Outer, s: String): Int }
type User { id: ID name(upper: Boolean): String }
)";

// An engine whose schema is kInputSchema.
struct InputEngine {
  TestEngine engine;
  explicit InputEngine(const Settings& settings = Guarded()) : engine(settings) {
    static const contracts::SchemaConstPtr schema = [] {
      auto built = gql::schema::schema_builder::BuildSchemaFromSDL(kInputSchema);
      EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
      return built ? contracts::SchemaConstPtr(*built) : nullptr;
    }();
    ServiceInfo info = settings.Build();
    info.Schema = schema;
    engine.manager->Publish(std::move(info));
  }
  Outcome Send(const std::string& name, const std::string& query, const std::string& variables) {
    gql::gqltypes::Request request{name, std::nullopt, query};
    if (!variables.empty()) {
      auto parsed = libs::base::ParseJson(variables);
      EXPECT_TRUE(parsed.has_value()) << variables;
      if (parsed) request.Variables = std::move(*parsed);
    }
    return engine.Run(std::move(request));
  }
};

// Texts that differ only in the literals the query input moves into
// variables share their query input from the second text of their input
// shape on, each sent as a text's first request; every query input and
// hash is the one a fresh instance works out for that request. Near
// misses (arguments in another order or under other names, a variable
// where a literal was, a literal left in the text, a directive's argument,
// an alias, the variables' shape, several operations) never share.
TEST(RememberedQueryInput, TextsThatDifferInTheirLiteralsShareTheirQueryInput) {
  struct Case {
    std::string operation_name;
    std::string query;
    std::string variables;  // empty: none
    bool shared;            // served the query input kept for an earlier text
  };
  const std::vector<Case> cases = {
      {"", "{ f(i: 1) }", "", false},
      {"", "{ f(i: 2) }", "", false},  // the input shape's second text: kept
      {"", "{ f(i: 3) }", "", true},
      {"", "{ f(i: null) }", "", true},
      {"", "{ f(i: -40) }", "", true},
      {"", "{ f(i: 6) }", R"({"x":1})", false},  // another shape of the variables
      {"", "{ f(i: 7) }", R"({"x":1})", false},
      {"", "{ f(i: 8) }", R"({"x":2})", true},
      {"", "{ f(i: 9) }", R"({"x":"2"})", false},
      // Whole lists and objects are literals too, of whatever kind.
      {"", "{ f(l: [[1]], s: \"a\") }", "", false},
      {"", "{ f(l: [[1, 2], [3]], s: \"} me { id\") }", "", false},
      {"", "{ f(l: 4, s: null) }", "", true},
      {"", "{ f(l: [], s: \"\\\"\") }", "", true},
      // The same arguments in another order, or an argument left out.
      {"", "{ f(s: \"a\", l: [[1]]) }", "", false},
      {"", "{ f(l: [[1]]) }", "", false},
      {"", "{ f(c: RED, o: {id: \"1\"}) }", "", false},
      {"", "{ f(c: GREEN, o: {id: \"2\", ids: [\"a\", \"b\"]}) }", "", false},
      {"", "{ f(c: null, o: {inner: {n: 3, color: RED}}) }", "", true},
      // A variable in a list or an object keeps its place; the literals
      // around it are moved out.
      {"", "query ($x: Int) { f(l: [[1, $x]]) }", "", false},
      {"", "query ($x: Int) { f(l: [[2, $x]]) }", "", false},
      {"", "query ($x: Int) { f(l: [[null, $x]]) }", "", true},
      {"", "query ($x: Int) { f(l: [[1], [$x]]) }", "", false},
      {"", "query ($x: Int) { f(l: [[$x, 1]]) }", "", false},
      {"", "query ($x: Int) { f(i: $x) }", "", false},
      {"", "query ($y: Int) { f(i: $y) }", "", false},
      {"", "query ($x: Int = 1) { f(i: $x) }", "", false},
      {"", "query ($x: Int = 2) { f(i: $x) }", "", false},
      {"", "query ($x: ID!) { f(o: {id: $x, inner: {n: 1}}) }", R"({"x":"a"})", false},
      {"", "query ($x: ID!) { f(o: {id: $x, inner: {n: 2}}) }", R"({"x":"b"})", false},
      {"", "query ($x: ID!) { f(o: {id: $x, inner: {n: 3}}) }", R"({"x":"c"})", true},
      {"", "query ($x: ID!) { f(o: {inner: {n: 3}, id: $x}) }", R"({"x":"c"})", false},
      // Non-null places: a moved default becomes non-null where one uses it.
      {"", "query ($n: Int = 3) { g(i: {n: $n}, k: 1) }", "", false},
      {"", "query ($n: Int = 3) { g(i: {n: $n}, k: 2) }", "", false},
      {"", "query ($n: Int = 3) { g(i: {n: $n}, k: 3) }", "", true},
      {"", "query ($n: Int = 3) { g(i: {n: $n}, k: 3) }", R"({"n":4})", false},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 1) }", "", false},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 2) }", "", false},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 3) }", "", true},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 4) }", R"({"v":{"n":2}})", false},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 5) }", R"({"v":{"n":3}})", false},
      {"", "query ($v: Inner = {n: 1}) { g(i: $v, k: 6) }", R"({"v":{"n":4}})", true},
      {"", "query ($v: Inner = {n: 1}) { f(i: 1) g(i: $v) }", "", false},
      {"", "query ($v: Inner = {n: 1}) { f(i: 2) g(i: $v) }", "", false},
      {"", "query ($v: Inner = {n: 1}) { f(i: 2) g(i: {n: 1}) }", "", false},
      // Names that are not the field's arguments stay in the text.
      {"", "{ g(i: {n: 1}, z: 1) }", "", false},
      {"", "{ g(i: {n: 2}, z: 2) }", "", false},
      {"", "{ g(i: {n: 2}, y: 2) }", "", false},
      {"", "{ g(i: {n: 3, zz: 1}) }", "", false},
      {"", "{ g(i: {n: 3, zz: 2}) }", "", false},
      // Directives' arguments and aliases are no literals moved out.
      {"", "{ f(i: 1) @tag(name: \"a\") }", "", false},
      {"", "{ f(i: 2) @tag(name: \"b\") }", "", false},
      {"", "{ f(i: 3) @tag(name: \"b\") }", "", false},
      {"", "{ f(i: 4) @tag(name: \"b\") }", "", true},
      {"", "{ a: f(i: 1) }", "", false},
      {"", "{ b: f(i: 1) }", "", false},
      // Aliased texts, whose measures are looked up by their shape without
      // the aliases' names: each alias keys a query input of its own, and
      // a text's later requests (measures from its plan) find its own.
      {"", "{ a: f(i: 11) me { id } }", "", false},
      {"", "{ a: f(i: 12) me { id } }", "", false},
      {"", "{ b: f(i: 13) me { id } }", "", false},
      {"", "{ b: f(i: 14) me { id } }", "", false},
      {"", "{ a: f(i: 15) me { id } }", "", true},
      {"", "{ b: f(i: 16) me { id } }", "", true},
      {"", "{ b: f(i: 16) me { id } }", "", true},
      {"", "{ b: f(i: 16) me { id } }", "", true},
      {"", "{ b: f(i: 16) me { id } }", "", true},
      {"", "{ me { name(upper: true) } f(i: 1) }", "", false},
      {"", "{ me { name(upper: false) } f(i: 2) }", "", false},
      {"", "{ me { name(upper: null) } f(i: null) }", "", true},
      {"S", "mutation S { set(s: \"a\") }", "", false},
      {"S", "mutation S { set(s: \"b\") }", "", false},
      {"S", "mutation S { set(s: \"c\") }", "", true},
      // With several operations a later head reads the values moved out
      // of an earlier one.
      {"B", "query A { f(i: 1) } query B { f(i: 5) }", "", false},
      {"B", "query A { f(i: 2) } query B { f(i: 5) }", "", false},
      {"B", "query A { f(i: 3) } query B { f(i: 5) }", "", false},
      {"", "{ f(i: 5) }", "", true},  // the first shape, still kept
  };
  InputEngine e;
  const cache::QueryCache& c = e.engine.sidecar->Cache();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.operation_name + " " + k.query + " " + k.variables);
    const uint64_t before = c.CountsOf(cache::Kind::kQueryInput).hits;
    const Outcome o = e.Send(k.operation_name, k.query, k.variables);
    EXPECT_EQ(c.CountsOf(cache::Kind::kQueryInput).hits - before, k.shared ? 1u : 0u);
    InputEngine fresh;
    const Outcome want = fresh.Send(k.operation_name, k.query, k.variables);
    EXPECT_EQ(o.qd().QueryInput, want.qd().QueryInput);
    EXPECT_EQ(o.qd().QueryHash, want.qd().QueryHash);
    EXPECT_NE(want.qd().QueryInput, "unknown");
  }
}

// The time of the limit of log lines a caller's request can cause: moved a
// second on before each request, so that every line is written.
std::atomic<int64_t> log_limit_ns{int64_t{1} << 62};  // past any time the steady clock gave
int64_t LogLimitNow() { return log_limit_ns.load(); }

// Warnings and errors as JSON lines, for the tests that read them.
libs::log::Config WarnJsonLines() {
  libs::log::Config config;
  config.LogLevel = "warn";
  config.LogType = "json";
  return config;
}

// Requests that end before their document is printed (an introspection
// query, a text that does not parse, one past the ceiling of selections)
// keep their pruned text as their query input. Where that text holds
// parentheses (pruning left their arguments or variables without values)
// it is not parsed again: nothing is logged as a failed parse. A pruned
// text without any is still parsed, and its print kept where it parses.
TEST(RememberedQueryInput, PrunedTextsThatCannotParseAreNotParsed) {
  std::string past_ceiling = "query Q(";
  std::string past_ceiling_body;
  for (uint64_t i = 0; i <= gql::query::query_sanitizer::kMaxSelections; ++i) {
    const std::string n = std::to_string(i);
    past_ceiling += "$v" + n + ": Int = 1 ";
    past_ceiling_body += " a" + n + ": f(i: $v" + n + ")";
  }
  past_ceiling += ") {" + past_ceiling_body + " }";
  struct Case {
    std::string name;
    std::string query;
    std::string input;  // the row's query input
  };
  const Case cases[] = {
      {"introspection with arguments", R"({ __type(name: "User") { name } })", "{ __type(name) { name } }"},
      {"introspection with variables", "query I($n: String!) { __type(name: $n) { name } }",
       "query I($n) { __type(name) { name } }"},
      {"a text that does not parse", "query Q($v: Int = 1) { f(i: $v) @ }", "query Q($v) { f(i) @ }"},
      {"past the ceiling of selections", past_ceiling,
       gql::query::query_sanitizer::PruneArgumentValues(past_ceiling).first},
      {"a text that parses once pruned, printed", "{me() \"x\"{id}}", "{ me { id } }"},
  };
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger logger(WarnJsonLines(), &sink);
  InputEngine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      log_limit_ns += 1'000'000'000;
      const size_t lines_before = sink.Lines().size();
      const Outcome o = e.Send("", c.query, "");
      EXPECT_EQ(o.qd().QueryInput, c.input);
      EXPECT_EQ(o.qd().QueryHash, queryHash(c.input));
      const auto lines = sink.Lines();
      for (size_t i = lines_before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].second.find("error parsing query"), std::string::npos) << lines[i].second.substr(0, 300);
      }
    }
  }
}

// Requests refused for their selections whose pruned text goes past the
// ceiling of the parse for the query input, in one set or across sets:
// their query input is the pruned text, and the line logged for it is the
// parse's own, with the place of the selection past the ceiling, whether
// the parse or the scan before it found that place.
TEST(RememberedQueryInput, PrunedTextsPastTheCeilingLogTheParsesOwnLine) {
  const uint64_t ceiling = gql::query::query_sanitizer::kMaxSelections;
  std::string repeated = "{ me { ";
  for (uint64_t i = 0; i <= ceiling; ++i) repeated += "id ";
  repeated += "} }";
  std::string aliases = "query Q {";
  for (uint64_t i = 0; i <= ceiling / 2; ++i) aliases += "\n  a" + std::to_string(i) + ": me { id name }";
  aliases += "\n}";
  // Directives: the parse reads up to the ceiling and refuses there (its
  // own reading, not the scan's).
  std::string directives = "{ me { ";
  for (uint64_t i = 0; i <= ceiling; ++i) directives += "id @tag ";
  directives += "} }";
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger logger(WarnJsonLines(), &sink);
  InputEngine e;
  for (const std::string* query : {&repeated, &aliases, &directives}) {
    const std::string pruned = gql::query::query_sanitizer::PruneArgumentValues(*query).first;
    pkg::ast::Document doc;
    pkg::operationreport::Report report;
    ASSERT_FALSE(doc.Input.ResetInputString(pruned));
    pkg::astparser::Parser parser;
    parser.maxSelections = ceiling;
    parser.Parse(doc, report);
    ASSERT_TRUE(report.HasErrors());
    const std::string error = report.Error();
    ASSERT_TRUE(error.starts_with("external: more than ")) << error;
    log_limit_ns += 1'000'000'000;
    const size_t lines_before = sink.Lines().size();
    const Outcome o = e.Send("", *query, "");
    EXPECT_EQ(o.qd().QueryInput, pruned);
    const auto lines = sink.Lines();
    size_t logged = 0;
    for (size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].second.find("error parsing query") == std::string::npos) continue;
      ++logged;
      EXPECT_NE(lines[i].second.find("\"error\":\"" + error + "\""), std::string::npos) << lines[i].second;
    }
    EXPECT_EQ(logged, 1u) << error;
  }
}

// Variables of a megabyte with a new text, whose query input may be served
// by its input shape: the variables' shape is written for a lookup only
// while it stays short, so the request holds nothing near the variables'
// size for it (a shape of them would be about their size, twice that while
// it grows).
TEST(RememberedQueryInput, LargeVariablesOfANewTextAreNotShapedForALookup) {
  std::string variables = "{";
  for (int i = 0; variables.size() < (size_t{1} << 20); ++i) {
    variables += (i ? ",\"v" : "\"v") + std::to_string(i) + "\":1";
  }
  variables += "}";
  InputEngine e;
  auto parsed = libs::base::ParseJson(variables);
  ASSERT_TRUE(parsed.has_value());
  gql::gqltypes::Request request{"", std::nullopt, "{ f(i: 1) }"};
  request.Variables = std::move(*parsed);
  const int64_t before = testutil::StartHeapPeak();
  const Outcome o = e.engine.Run(std::move(request));
  // Before: about three bytes held a byte of variables.
  const int64_t held = testutil::HeapPeak() - before;
  EXPECT_NE(o.qd().QueryInput, "unknown");
  if (testutil::HeapCounted()) {
    EXPECT_LT(held, static_cast<int64_t>(variables.size() / 2)) << "bytes held by a text's first request";
  }
}

// Every row's query hash is the SHA-1 of its query input, whichever way
// the input came: worked out for a new text, kept from a text's second
// request on, served by the input of the text's shape, an introspection
// query, a request refused by a limit or by its text, an input too long
// for the cache to keep, with the cache keeping products from their first
// request or from their second. The records go through the
// post-processing worker as the boundary hands them on. The host thread
// hashes an input only to keep it in a query-input product; otherwise the
// worker does, or finds the hash it kept by the input's text, and a
// request served a kept input has its hash from it (hashed again by no
// thread).
TEST(QueryHashOfTheRow, IsTheSha1OfItsInputWorkedOutByTheHostOnlyForAKeptInput) {
  struct Case {
    std::string query;
    std::string input;  // empty: any, the same for each request of the text
    bool left;          // whether the host left the hash to the worker
  };
  const std::string f = "query($a: String, $b: Int) { f(i: $b, s: $a) }";  // s's default moved out too
  const std::string deep = "{ me { name(upper: true) } }";
  const std::string deep_input = "query($a: Boolean) { me { name(upper: $a) } }";
  Settings settings = Guarded();
  settings.profiles["anon"].Security.emplace().MaxDepth = 1;
  // Longer than the heaviest product the cache admits (and its input
  // longer still).
  const size_t heaviest = InputEngine(settings).engine.sidecar->Cache().MaxEntryWeight();
  std::string long_text = "{";
  while (long_text.size() <= heaviest) {
    long_text += " a" + std::to_string(long_text.size()) + ": f";
  }
  long_text += " }";
  const Case from_second[] = {
      {"{ f(i: 1) }", f, true},    // a new text
      {"{ f(i: 1) }", f, false},   // kept now, hashed for the product
      {"{ f(i: 1) }", f, false},   // served by the text's product
      {"{ f(i: 22) }", f, false},  // a new text of that input shape
      {"{ f(s: \"a\") }", "query($a: String) { f(s: $a) }", true},
      {"{ __schema { queryType { name } } }", "{ __schema { queryType { name } } }", true},
      {R"({ __type(name: "User") { name } })", "{ __type(name) { name } }", true},
      {R"({ __type(name: "User") { name } })", "{ __type(name) { name } }", true},  // the worker keeps its hash
      {R"({ __type(name: "User") { name } })", "{ __type(name) { name } }", true},  // and finds it
      {"query Q($v: Int = 1) { f(i: $v) @ }", "query Q($v) { f(i) @ }", true},       // does not parse
      {deep, deep_input, true},                                                      // deeper than allowed
      {deep, deep_input, false},
      {deep, deep_input, false},
      {long_text, "", true},
      {long_text, "", true},
      {long_text, "", true},
  };
  const Case from_first[] = {
      {"{ f(i: 1) }", f, false},
      {"{ f(i: 1) }", f, false},
      {"{ f(i: 3) }", f, false},
      {"{ __schema { queryType { name } } }", "{ __schema { queryType { name } } }", true},
      {"{ __schema { queryType { name } } }", "{ __schema { queryType { name } } }", true},
      {deep, deep_input, false},
      {long_text, "", true},
      {long_text, "", true},
  };
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "kept from the first request" : "kept from the second request");
    InputEngine e(settings);
    if (first) e.engine.sidecar->Cache().KeepFromFirstRequest();
    const libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
    e.engine.sidecar->Run(ctx);
    const std::span<const Case> cases = first ? std::span<const Case>(from_first) : std::span<const Case>(from_second);
    std::vector<std::string> host_hashes;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query.substr(0, 40));
      std::shared_ptr<RequestData> rd = e.engine.sidecar->NewRequestData({});
      gql::gqltypes::Request request{"", std::nullopt, c.query};
      StringOutput out;
      Sidecar::TimerStart(*rd);
      e.engine.sidecar->ProcessRequest(*rd, request, out);
      Sidecar::TimerStop(*rd);
      EXPECT_EQ(rd->queryHashDue, c.left);
      host_hashes.push_back(rd->QueryData.QueryHash);
      e.engine.sidecar->FinishProcessing(std::move(rd));
    }
    ASSERT_TRUE(e.engine.pipeline->WaitForRecords(cases.size(), std::chrono::seconds(10)));
    const std::vector<querydata::QueryData> rows = e.engine.pipeline->TakeRecords();
    ctx->Cancel();
    // The one hash found by its input's text: the worker's for the
    // introspection query it kept the hash of.
    EXPECT_EQ(e.engine.sidecar->Cache().CountsOf(cache::Kind::kQueryHash).hits, 1u);
    ASSERT_EQ(rows.size(), cases.size());
    std::map<std::string_view, std::string_view> inputs;  // of each text, its first row's
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(cases[i].query.substr(0, 40));
      const std::string_view input = inputs.emplace(cases[i].query, rows[i].QueryInput).first->second;
      EXPECT_EQ(rows[i].QueryInput, cases[i].input.empty() ? input : cases[i].input);
      EXPECT_GT(rows[i].QueryInput.size(), cases[i].input.empty() ? heaviest : 0);
      EXPECT_EQ(rows[i].QueryHash, queryHash(rows[i].QueryInput));
      // A hash the host did not leave to the worker is the row's as the
      // host wrote it.
      if (!cases[i].left) {
        EXPECT_EQ(host_hashes[i], rows[i].QueryHash);
      }
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
