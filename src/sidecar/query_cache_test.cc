// The request checks and the query cache: a request with the key of a
// request checked before (schema and settings generations, query text,
// variables as far as a check read them, the caller's roles, the naming
// rules) gets the outcomes of the access filter, the deprecated-field
// observer and the validation rules from the cache, and they must be
// exactly those a fresh walk of each check gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/log/log_test_hooks.h"
#include "sidecar/engine_internal.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/testing_engine.h"
#include "testutil/log_text.h"

namespace quorb::sidecar {
namespace {

constexpr std::string_view kChecksSchema = R"(input Filter { tag: String since: String secret: String }
type Query {
  posts(filter: Filter, first: Int, tag: String, text: String): [Post]
  legacy: String @deprecated(reason: "old")
  me: User
}
type Mutation { rename(name: String): User }
type User { id: ID! name: String email: String }
type Post { id: ID! title: String body: String old: String @deprecated })";

constexpr std::string_view kReaderRules =
    "query { posts(filter: Filter, first: Int, tag: String) { id title old } legacy me { id name } }\n"
    "input Filter { tag since }";

contracts::SchemaConstPtr ChecksSchema(std::string_view sdl) {
  auto built = gql::schema::schema_builder::BuildSchemaFromSDL(sdl);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
  return built ? contracts::SchemaConstPtr(*built) : nullptr;
}

// Roles from the "X-Roles" header: "reader" (access rules), "other" (rules
// too: with "reader" they are merged), "admin" (full access), "listed"
// (allow-list of one operation), "guest" (rules without input blocks);
// naming rules for aliases and String
// arguments; the observer on.
testing::Settings ChecksSettings(std::string_view reader_rules = kReaderRules) {
  testing::Settings s = testing::Guarded();
  s.Service().PathUserRole = "header.X-Roles";
  s.Service().AnonymousRoles = {"reader"};
  s.Service().PathTraceId = "header.X-Trace";
  s.config.Access.emplace();
  auto& validation = s.config.Security.emplace().Validation.emplace();
  validation.AliasName = "^[a-z]+$";
  validation.Arguments.emplace().String = "^[^<>]*$";
  s.profiles["anon"].Observe.emplace().DeprecatedExtension = true;
  s.roles["reader"] = testing::Role(false, reader_rules);
  s.roles["other"] = testing::Role(false, "query { me { email } }");
  s.roles["admin"] = testing::Role(true, "");
  s.roles["listed"] = testing::Role(false, "query { me { id } }", {"{ posts { id } }"});
  // No input block: the filter never reads a variable's value.
  s.roles["guest"] = testing::Role(false, "query { posts(first: Int, tag: String) { id } legacy }");
  return s;
}

// An engine with the checks' settings under its own schema record.
struct ChecksEngine {
  // Most tests count what the cache serves from a text's second request
  // on: products are kept from the first (the store's own tests, and
  // OutcomesOfValuesAreKeptFromTheSecondRequestWithThem, show when a
  // product is kept).
  explicit ChecksEngine(const testing::Settings& settings = ChecksSettings(), bool keep_from_first_request = true)
      : engine(settings) {
    if (keep_from_first_request) engine.sidecar->Cache().KeepFromFirstRequest();
    Publish(settings);
  }
  void Publish(const testing::Settings& settings) {
    ServiceInfo info = settings.Build();
    info.Schema = schema;
    engine.manager->Publish(info);
  }

  contracts::SchemaConstPtr schema = ChecksSchema(kChecksSchema);
  testing::TestEngine engine;
};

// Everything a request's checks leave behind, as text.
struct Seen {
  std::string query, variables, answer, errors, extensions, status;
  std::string lines;  // logged, without their times
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "query=" << s.query << " variables=" << s.variables << " answer=" << s.answer
              << " errors=" << s.errors << " extensions=" << s.extensions << " status=" << s.status
              << " lines=" << s.lines;
  }
};

struct Ran {
  Seen seen;
  uint64_t replayed = 0;  // outcomes the thread replayed
};

// The time of the limit of log lines that a caller's request can cause: a
// second later for each request sent, so that every request writes its
// lines and runs compare whole.
std::atomic<int64_t> send_clock_ns{int64_t{1} << 62};  // past any time the steady clock gave
int64_t SendClock() { return send_clock_ns.load(); }

Ran Send(testing::TestEngine& e, std::string_view query, std::string_view variables, std::string_view roles,
         std::string level = "info") {
  libs::log::test_hooks::ScopedLimitClock clock(SendClock);
  send_clock_ns += 1'000'000'000;
  gql::gqltypes::Request request{"", std::nullopt, std::string(query)};
  if (!variables.empty()) {
    auto parsed = libs::base::ParseJson(variables);
    EXPECT_TRUE(parsed.has_value()) << variables;
    if (parsed) request.Variables = std::move(*parsed);
  }
  libs::base::Header headers;
  headers["X-Trace"] = {"t-1"};
  if (!roles.empty()) headers["X-Roles"] = {std::string(roles)};
  libs::log::test_hooks::CaptureSink sink;
  // Outcomes of the access filter, the observer and the validation that the
  // engine's cache served.
  const auto replayed = [&] {
    const cache::QueryCache& c = e.sidecar->Cache();
    return c.CountsOf(cache::Kind::kAccess).hits + c.CountsOf(cache::Kind::kObserved).hits +
           c.CountsOf(cache::Kind::kValidated).hits;
  };
  const uint64_t before = replayed();
  testing::Outcome o;
  {
    libs::log::test_hooks::ScopedLogger logger(libs::log::Config{std::move(level), "json", true}, &sink);
    o = e.Run(std::move(request), std::move(headers));
  }
  Ran r;
  // A place that logs twice in one request writes its second line only a
  // second later, counting it on the line after: counts are left out of
  // the comparison.
  static const std::regex kSuppressed(R"("suppressed":[0-9]+,)");
  for (const auto& [stream, line] : sink.Lines()) {
    r.seen.lines += std::regex_replace(testutil::ReplaceTimeMembers(line, ""), kSuppressed, "");
  }
  r.replayed = replayed() - before;
  r.seen.query = o.request.Query;
  if (o.request.Variables) {
    libs::base::JsonWriter w(r.seen.variables);
    w.Value(*o.request.Variables);
  }
  r.seen.answer = o.answer;
  for (const std::string& err : o.Errors()) r.seen.errors += err + "\n";
  r.seen.extensions = o.rd->appendExtensions.Serialize();
  r.seen.status = o.qd().Status;
  return r;
}

TEST(SameJson, ComparesKindsTextsMembersItemsAndNumberBits) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"true", "false", false},
      {"1", "1", true},
      {"1", "1.0", false},  // an integer literal and a fraction of the same value
      {"0.0", "-0.0", false},
      {"1.5", "1.5", true},
      {"1e2", "100", false},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("b")", false},
      {R"("")", "null", false},
      {R"("1")", "1", false},
      {"[]", "[]", true},
      {"[]", "{}", false},
      {"[1]", "[]", false},
      {"[1,2]", "[2,1]", false},
      {"[1,[2,{}]]", "[1,[2,{}]]", true},
      {"[1,[2]]", "[1,[3]]", false},
      {"[1,[2]]", "[1,2]", false},
      {"[[1],2]", "[[1],3]", false},
      {"{}", "{}", true},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":null})", R"({"b":null,"a":1})", true},
      {R"({"a":{"b":[1,{"c":"d"}]},"e":true})", R"({"a":{"b":[1,{"c":"d"}]},"e":true})", true},
      {R"({"a":{"b":[1,{"c":"d"}]},"e":true})", R"({"a":{"b":[1,{"c":"x"}]},"e":true})", false},
      {R"({"a":{"b":[1,{"c":"d"}]},"e":true})", R"({"a":{"b":[1,{"c":"d"}]},"e":false})", false},
      {R"({"a":[],"b":{}})", R"({"a":{},"b":[]})", false},
      {R"({"first":10,"after":null,"tag":"api"})", R"({"first":10,"after":null,"tag":"api"})", true},
      {R"({"first":10,"after":null,"tag":"api"})", R"({"first":10,"after":null,"tag":"apj"})", false},
  };
  for (const Case& c : cases) {
    auto a = libs::base::ParseJson(c.a);
    auto b = libs::base::ParseJson(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(SameJson(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameJson(*b, *a), c.same) << c.b << " " << c.a;
    EXPECT_TRUE(SameJson(*a, *a)) << c.a;
  }

  // Nesting far deeper than any request's: compared without recursion.
  const auto nested = [](int depth, int leaf) {
    libs::base::JsonValue v(leaf);
    for (int i = 0; i < depth; ++i) {
      libs::base::JsonValue::Array items;
      items.push_back(std::move(v));
      v = libs::base::JsonValue(std::move(items));
    }
    return v;
  };
  const libs::base::JsonValue deep = nested(100000, 1);
  EXPECT_TRUE(SameJson(deep, nested(100000, 1)));
  EXPECT_FALSE(SameJson(deep, nested(100000, 2)));
  EXPECT_FALSE(SameJson(deep, nested(99999, 1)));
}

TEST(RememberedChecks, ReplayTheOutcomesOfAFreshWalk) {
  struct Case {
    std::string_view name, query, variables, roles;
    // Outcomes replayed by the second of two requests in a row: access
    // filter, observer and validation, each when it runs and may be kept.
    uint64_t replayed;
    std::string_view errors;  // of both requests, one per line
  };
  const Case cases[] = {
      {"fields, arguments and input fields removed",
       R"({ posts(filter: {tag: "a", secret: "s"}, text: "x") { id body } legacy })", "", "", 3,
       "{\"message\":\"invalid access posts (filter.secret)\"} INVALID_ACCESS\n"
       "{\"message\":\"invalid access posts (text)\"} INVALID_ACCESS\n"
       "{\"message\":\"invalid access\",\"path\":[\"posts\",\"body\"]} INVALID_ACCESS\n"},
      {"variable values edited", "query Q($f: Filter) { posts(filter: $f) { id } }",
       R"({"f":{"tag":"a","secret":"s"},"unused":[1,1.0,-0.0,true,null,{"x":"y"}]})", "", 3,
       "{\"message\":\"invalid access posts ($f.secret)\"} INVALID_ACCESS\n"},
      {"operation dropped with its variables", "mutation M($n: String) { rename(name: $n) { id } }",
       R"({"n":"x"})", "", 1, "{\"message\":\"empty operation\"} EMPTY_OPERATION\n"},
      {"deprecated fields in use", "{ legacy posts { id old } }", "", "", 3, ""},
      {"alias against the naming rule", "{ Who: me { id } }", "", "", 3,
       "{\"message\":\"alias name 'Who' does not comply with rule '^[a-z]+$'\",\"path\":[\"me\"]} "
       "REQUEST_VALIDATION_ERROR\n"},
      {"variable against the naming rule", "query Q($t: String) { posts(tag: $t) { id } }", R"({"t":"<b>"})", "", 3,
       "{\"message\":\"argument name '<b>' does not comply with rule '^[^<>]*$'\",\"path\":[\"posts\"]} "
       "REQUEST_VALIDATION_ERROR\n"},
      {"full access: nothing filtered", "{ me { email } legacy }", "", "admin", 2, ""},
      {"allow-listed: nothing filtered", "{ posts { id } }", "", "listed", 2, ""},
      {"allow-list miss: filtered", "{ me { id name } }", "", "listed", 3,
       "{\"message\":\"invalid access\",\"path\":[\"me\",\"name\"]} INVALID_ACCESS\n"},
      {"merged rules: kept by the role names", "{ me { id email name } }", "", "reader,other", 3, ""},
  };
  // At debug level the walks write lines of their own: the outcomes kept
  // write them again, and are used as at any other level.
  for (const char* level : {"info", "debug"}) {
    ChecksEngine e;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level) + " " + std::string(c.name));
      // Another text first, so that the first request of the case is worked
      // out afresh.
      Send(e.engine, "{ me { id } }", "", "", level);
      const Ran fresh = Send(e.engine, c.query, c.variables, c.roles, level);
      const Ran again = Send(e.engine, c.query, c.variables, c.roles, level);
      EXPECT_EQ(fresh.replayed, 0u);
      EXPECT_EQ(again.replayed, c.replayed);
      EXPECT_EQ(again.seen, fresh.seen);
      EXPECT_EQ(fresh.seen.errors, c.errors);
    }
  }
}

TEST(RememberedChecks, OutcomesOfValuesAreKeptFromTheSecondRequestWithThem) {
  // Outcomes that hold the values of the variables a walk read (the filter
  // reads $f) are kept from the second request of the text that brings the
  // same values: values that change with every request are worked out and
  // leave nothing behind. The naming rules' plan, which checks $t with each
  // request's value, is kept with the text's products and serves them all.
  ChecksEngine e(ChecksSettings(), false);
  const std::string query = "query Q($t: String, $f: Filter) { posts(tag: $t, filter: $f) { id body } }";
  const cache::QueryCache& c = e.engine.sidecar->Cache();
  struct Step {
    std::string_view variables;
    uint64_t validated_kept, validated_served, access_kept, access_served;  // counts after the request
  };
  const Step steps[] = {
      {R"({"t":"a","f":{"tag":"x"}})", 0, 0, 0, 0},  // the text's first request: nothing kept
      {R"({"t":"a","f":{"tag":"x"}})", 1, 0, 0, 0},  // the text's products kept; the values seen first
      {R"({"t":"a","f":{"tag":"x"}})", 1, 1, 1, 0},  // the values' outcomes kept
      {R"({"t":"a","f":{"tag":"x"}})", 1, 2, 1, 1},  // and served
      {R"({"t":"b","f":{"tag":"y"}})", 1, 3, 1, 1},  // new values: worked out, not kept
      {R"({"t":"c","f":{"tag":"z"}})", 1, 4, 1, 1},
      {R"({"t":"b","f":{"tag":"y"}})", 1, 5, 2, 1},  // kept on their second request
      {R"({"t":"b","f":{"tag":"y"}})", 1, 6, 2, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    Send(e.engine, query, step.variables, "");
    EXPECT_EQ(c.CountsOf(cache::Kind::kValidated).inserted, step.validated_kept);
    EXPECT_EQ(c.CountsOf(cache::Kind::kValidated).hits, step.validated_served);
    EXPECT_EQ(c.CountsOf(cache::Kind::kAccess).inserted, step.access_kept);
    EXPECT_EQ(c.CountsOf(cache::Kind::kAccess).hits, step.access_served);
  }
}

TEST(RememberedChecks, FollowEveryPartOfTheKey) {
  ChecksEngine e;
  const std::string query = "query Q($t: String, $f: Filter) { posts(tag: $t, filter: $f) { id old } }";
  const std::string bad_tag = R"({"t":"<b>","f":{"secret":"s"}})";
  const std::string good_tag = R"({"t":"b","f":{"secret":"s"}})";
  const std::string violation =
      "{\"message\":\"argument name '<b>' does not comply with rule '^[^<>]*$'\",\"path\":[\"posts\"]} "
      "REQUEST_VALIDATION_ERROR\n";
  const std::string secret = "{\"message\":\"invalid access posts ($f.secret)\"} INVALID_ACCESS\n";
  const std::string observed =
      R"("quorb":{"observe":[{"field":"old","message":"field is deprecated","type":"Post"}]})";

  Ran r = Send(e.engine, query, bad_tag, "");
  EXPECT_EQ(r.seen.errors, secret + violation);
  EXPECT_EQ(r.seen.variables, R"({"f":{},"t":"\u003cb\u003e"})");
  EXPECT_EQ(r.seen.extensions, observed);
  // The rule's scalar argument type has no input block: the filter's
  // warning is logged by the request that replays its outcome, too.
  const Ran replayed = Send(e.engine, query, bad_tag, "");
  EXPECT_EQ(replayed.replayed, 3u);
  EXPECT_EQ(replayed.seen, r.seen);
  EXPECT_NE(replayed.seen.lines.find(R"("argument":"tag","Input type":"String")"),
            std::string::npos)
      << replayed.seen.lines;

  // Other variables: filtered afresh; the observer's outcome (the filter's
  // edits of the document never depend on the variables) and the
  // validation's plan, run with the new values, are replayed.
  r = Send(e.engine, query, good_tag, "");
  EXPECT_EQ(r.replayed, 2u);
  EXPECT_EQ(r.seen.extensions, observed);
  EXPECT_EQ(r.seen.errors, secret);
  EXPECT_EQ(r.seen.variables, R"({"f":{},"t":"b"})");
  // The same values with a number written as a fraction are other values
  // for the filter, which reads the variables here: filtered afresh (the
  // validation looks for $t only, the same).
  r = Send(e.engine, query, R"({"t":"b","f":{"secret":"s"},"n":1})", "");
  EXPECT_EQ(Send(e.engine, query, R"({"t":"b","f":{"secret":"s"},"n":1.0})", "").replayed, 2u);

  // Other access rules for the role (new settings): filtered afresh, the
  // observer and the validation follow the new document.
  Send(e.engine, query, bad_tag, "");
  e.Publish(ChecksSettings("query { posts(tag: String, filter: Filter) { id } }\ninput Filter { secret }"));
  r = Send(e.engine, query, bad_tag, "");
  EXPECT_EQ(r.replayed, 0u);
  EXPECT_EQ(r.seen.errors, "{\"message\":\"invalid access\",\"path\":[\"posts\",\"old\"]} INVALID_ACCESS\n" + violation);
  EXPECT_EQ(r.seen.variables, R"({"f":{"secret":"s"},"t":"\u003cb\u003e"})");
  EXPECT_EQ(r.seen.extensions, "\"quorb\":{}");
  EXPECT_EQ(Send(e.engine, query, bad_tag, "").replayed, 3u);

  // Other naming rules: validated afresh, the filter's outcome still kept.
  config_service::ValidationConfig relaxed;
  relaxed.Arguments.emplace().String = "^[^x]*$";
  e.engine.validator->Update(&relaxed);
  r = Send(e.engine, query, bad_tag, "");
  EXPECT_EQ(r.replayed, 2u);  // the filter's and the observer's
  EXPECT_EQ(r.seen.errors, "{\"message\":\"invalid access\",\"path\":[\"posts\",\"old\"]} INVALID_ACCESS\n");
  EXPECT_EQ(Send(e.engine, query, bad_tag, "").replayed, 3u);

  // A new schema record in which nothing is deprecated: parsed, filtered,
  // observed and validated afresh.
  std::string sdl(kChecksSchema);
  sdl.erase(sdl.find(" @deprecated", sdl.find("old: String")), std::string_view(" @deprecated").size());
  e.schema = ChecksSchema(sdl);
  e.Publish(ChecksSettings());
  r = Send(e.engine, query, bad_tag, "");
  EXPECT_EQ(r.replayed, 0u);
  EXPECT_EQ(r.seen.extensions, "\"quorb\":{}");
  EXPECT_EQ(r.seen.errors, secret);

  // The filter and the validation write debug lines as they walk: while
  // those are on, their outcomes kept while they were off (which hold no
  // lines to write again) are worked out afresh and replaced by ones that
  // hold them, which then serve requests at either level.
  const Ran debug = Send(e.engine, query, bad_tag, "", "debug");
  EXPECT_NE(debug.seen.lines.find(R"("level":"debug")"), std::string::npos);
  EXPECT_EQ(debug.replayed, 1u);  // the observer's, which writes no debug lines
  EXPECT_EQ(debug.seen.errors, secret);
  const Ran debug_again = Send(e.engine, query, bad_tag, "", "debug");
  EXPECT_EQ(debug_again.replayed, 3u);
  EXPECT_EQ(debug_again.seen, debug.seen);
  EXPECT_EQ(Send(e.engine, query, bad_tag, "").replayed, 3u);
}

TEST(RememberedChecks, TextsThatDifferInOneByteGetTheirOwnOutcomes) {
  // Texts of one length that differ in one byte, in turn: a request gets
  // its own text's outcomes (the naming rule's violation, the outgoing
  // query), replayed only after a request with the very same text.
  ChecksEngine e;
  const std::string violating = R"({ posts(tag: "<") { id body } legacy })";
  const std::string complying = R"({ posts(tag: "a") { id body } legacy })";
  ASSERT_EQ(violating.size(), complying.size());
  const Seen want_violating = Send(e.engine, violating, "", "").seen;
  const Seen want_complying = Send(e.engine, complying, "", "").seen;
  EXPECT_NE(want_violating.errors, want_complying.errors);
  EXPECT_NE(want_violating.query, want_complying.query);
  const std::string* sequence[] = {&violating, &violating, &complying, &violating, &complying, &complying};
  for (const std::string* text : sequence) {
    SCOPED_TRACE(*text);
    const Ran r = Send(e.engine, *text, "", "");
    EXPECT_EQ(r.seen, text == &violating ? want_violating : want_complying);
    EXPECT_EQ(r.replayed, 3u);  // both texts' outcomes are kept, each under its own text
  }
}

// Texts that differ only in the values of their literals give one query
// input: its hash is worked out for the first of them and kept by the
// input's text and with the query input of their input shape, and the
// others are served it by one or the other. Each row's hash is the SHA-1
// of its own input.
TEST(RememberedChecks, TextsThatDifferInTheirLiteralsShareTheirQueryHash) {
  ChecksEngine e;
  const cache::QueryCache& c = e.engine.sidecar->Cache();
  struct Step {
    std::string_view query;
    uint64_t served;  // hashes served so far
  };
  const Step steps[] = {
      {R"({ posts(tag: "a", first: 1) { id body } })", 0},
      {R"({ posts(tag: "b", first: 2) { id body } })", 1},
      {R"({ posts(tag: "c", first: 30) { id body } })", 2},
      {R"({ posts(tag: "c", first: 30) { id } })", 2},  // another input
      {R"({ posts(tag: "d", first: 4) { id } })", 3},
  };
  std::set<std::string> inputs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.query);
    libs::base::Header headers;
    headers["X-Roles"] = {"reader"};
    const testing::Outcome o = e.engine.Run(gql::gqltypes::Request{"", std::nullopt, std::string(step.query)},
                                            std::move(headers));
    EXPECT_EQ(o.qd().QueryHash, queryHash(o.qd().QueryInput));
    EXPECT_EQ(c.CountsOf(cache::Kind::kQueryHash).hits + c.CountsOf(cache::Kind::kQueryInput).hits, step.served);
    inputs.insert(o.qd().QueryInput);
  }
  EXPECT_EQ(inputs.size(), 2u);
}

TEST(RememberedChecks, OtherValuesRedoOnlyTheWalksThatReadThem) {
  // The filter never looks at $t (its argument's type has no input block)
  // nor at $n: its outcome and the observer's are replayed for any values;
  // the validation's plan serves any values too, checking $t, which the
  // walk looks for, with each request's own, and its outcome follows.
  ChecksEngine e;
  const std::string query = "query Q($t: String, $n: Int) { posts(tag: $t, first: $n) { id body old } }";
  const std::string removed = "{\"message\":\"invalid access\",\"path\":[\"posts\",\"body\"]} INVALID_ACCESS\n";
  const Ran first = Send(e.engine, query, R"({"t":"a","n":1})", "");
  EXPECT_EQ(first.replayed, 0u);
  EXPECT_EQ(first.seen.errors, removed);
  struct Step {
    std::string_view variables;
    uint64_t replayed;
    std::string_view violation;
  };
  const Step steps[] = {
      {R"({"t":"a","n":2})", 3, ""},  // the validation looks for $t only ($n is an Int)
      {R"({"t":"<a>","n":2})", 3,
       "{\"message\":\"argument name '<a>' does not comply with rule '^[^<>]*$'\",\"path\":[\"posts\"]} "
       "REQUEST_VALIDATION_ERROR\n"},
      {R"({"t":"b"})", 3, ""},
      {"", 3, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.variables);
    const Ran r = Send(e.engine, query, step.variables, "");
    EXPECT_EQ(r.replayed, step.replayed);
    EXPECT_EQ(r.seen.errors, removed + std::string(step.violation));
    EXPECT_EQ(r.seen.query, first.seen.query);
    EXPECT_EQ(r.seen.extensions, first.seen.extensions);
    EXPECT_EQ(r.seen.lines, first.seen.lines);
  }
}

TEST(RememberedChecks, AGuestsOutcomeServesAnyValuesOfTheVariablesItDeletes) {
  // The guests' rules read no variable's value: the filter deletes $f (its
  // argument goes) and $m (operation R goes) by name. One outcome serves
  // every request of the text, and each gets what a fresh walk with its own
  // variables gives: given, null, left out, of another kind, no variables.
  ChecksEngine e;
  const std::string query =
      "query Q($t: String, $f: Filter, $n: Int) { posts(tag: $t, filter: $f, first: $n) { id body } } "
      "query R($m: Int) { me { id } }";
  const cache::QueryCache& c = e.engine.sidecar->Cache();
  const std::string_view variables[] = {
      R"({"t":"a","f":{"tag":"x","secret":"s"},"n":1,"m":2})",
      R"({"t":"b","f":{"tag":"y"},"n":2,"m":3})",
      R"({"t":"a","f":null,"n":null})",
      R"({"t":"a"})",
      R"({"f":[{"tag":"x"}],"m":{"x":1},"u":3})",
      R"({"m":4})",
      "{}",
      "[1]",
      "",
  };
  for (size_t i = 0; i < std::size(variables); ++i) {
    SCOPED_TRACE(variables[i]);
    // A fresh engine, then the one that kept the outcome, from one call
    // site: lines with stacks name it.
    ChecksEngine fresh;
    ChecksEngine* const engines[] = {&fresh, &e};
    Ran ran[2];
    uint64_t served = 0;
    for (size_t k = 0; k < 2; ++k) {
      served = c.CountsOf(cache::Kind::kAccess).hits;
      ran[k] = Send(engines[k]->engine, query, variables[i], "guest");
    }
    const Ran& r = ran[1];
    EXPECT_EQ(r.seen, ran[0].seen);
    EXPECT_EQ(c.CountsOf(cache::Kind::kAccess).hits - served, i == 0 ? 0u : 1u);
    EXPECT_EQ(r.seen.variables.find("\"f\""), std::string::npos) << r.seen.variables;
    EXPECT_EQ(r.seen.variables.find("\"m\""), std::string::npos) << r.seen.variables;
  }
  EXPECT_EQ(c.CountsOf(cache::Kind::kAccess).inserted, 1u);
}

TEST(RememberedChecks, TheNamingRulesPlanServesAnyValues) {
  // One plan of the naming rules' walk serves every request of the text,
  // and each gets what a walk with its own variables gives (the error, the
  // records, the lines at either level): a value refused, then none (the
  // alias after the variables is refused), then an earlier check's value
  // refused, values missing, null, of another kind, in lists.
  const std::string query =
      "query Q($t: String, $u: String, $l: String) { posts(tag: $t, text: $u) { id } "
      "me { name(x: $l) } Who: me { id } }";
  const std::string_view variables[] = {
      R"({"t":"<a>","u":"b"})", R"({"t":"a","u":"b"})", R"({"t":"a","u":["b","<c>"]})",
      R"({"t":"<a>","u":"<b>"})", R"({"u":null})",     R"({"t":5,"u":{"x":"<b>"}})",
      R"({"t":[["<deep>"]]})",    "[1]",              "",
  };
  for (const char* level : {"info", "debug"}) {
    ChecksEngine e;
    for (const std::string_view vars : variables) {
      SCOPED_TRACE(std::string(level) + " " + std::string(vars));
      // The walk itself (nothing kept yet), then the plan, from one call
      // site: lines with stacks name it.
      ChecksEngine fresh(ChecksSettings(), false);
      ChecksEngine* const engines[] = {&fresh, &e};
      Ran ran[2];
      for (size_t k = 0; k < 2; ++k) ran[k] = Send(engines[k]->engine, query, vars, "admin", level);
      EXPECT_EQ(ran[1].seen, ran[0].seen);
      EXPECT_NE(ran[1].seen.errors.find("REQUEST_VALIDATION_ERROR"), std::string::npos);
    }
    EXPECT_EQ(e.engine.sidecar->Cache().CountsOf(cache::Kind::kValidated).inserted, 1u);
  }
}

TEST(RememberedChecks, KeepNothingOfARequestTooLargeToRemember) {
  // A filtered request too large to remember leaves none of its outcomes
  // (an error for each field removed) on its host thread.
  ChecksEngine e;
  std::string big = "{";
  for (int i = 0; i < 6000; ++i) {
    std::string alias;
    for (int n = i; n > 0 || alias.empty(); n /= 26) alias += static_cast<char>('a' + n % 26);
    big += " " + alias + ": me { email }";
  }
  big += " }";
  EXPECT_EQ(Send(e.engine, big, "", "").seen.status, "BLOCKED");  // pools take their size
  Send(e.engine, "{ me { email } }", "", "");
  const int64_t before = testing::HeapInUse();
  EXPECT_EQ(Send(e.engine, big, "", "").seen.status, "BLOCKED");
  EXPECT_LT(testing::HeapInUse() - before, int64_t{1} << 20);
}

// The outgoing query is the print a cached document carries only for a
// request whose document is that very document: the same text parsed under
// the same schema and, when the filter ran, filtered by the same roles'
// rules. Each request of the sequence must get exactly the text a fresh
// print gives, whatever ran before it.
TEST(RememberedChecks, OutgoingQueryFollowsTheDocumentItWasPrintedFrom) {
  ChecksEngine e;
  const std::string query = "{ me { id email name } posts { id body } legacy }";
  const std::string filtered = "{ me { id name } posts { id } legacy }";
  const std::string other = "{ me { id } }";
  struct Step {
    std::string_view name;
    const std::string* query;
    std::string_view roles;
    std::string_view want;
    uint64_t reused;  // documents (parsed or filtered) the cache served
  };
  const Step steps[] = {
      {"filtered", &query, "", filtered, 0},
      {"filtered again", &query, "", filtered, 2},
      {"full access: the parse, unfiltered", &query, "admin", query, 1},
      {"full access again", &query, "admin", query, 1},
      {"filtered after the unfiltered", &query, "", filtered, 2},
      {"merged rules: filtered and kept", &query, "reader,other", "{ me { id email name } posts { id } legacy }", 1},
      {"merged rules again", &query, "reader,other", "{ me { id email name } posts { id } legacy }", 2},
      {"filtered after merged rules", &query, "", filtered, 2},
      {"another text", &other, "", other, 0},
      {"allow-list miss: filtered by the role's rules", &other, "listed", other, 1},
      {"first text after the second", &query, "", filtered, 2},
      {"and once more", &query, "", filtered, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const cache::QueryCache& c = e.engine.sidecar->Cache();
    const auto served = [&] { return c.CountsOf(cache::Kind::kParse).hits + c.CountsOf(cache::Kind::kAccess).hits; };
    const uint64_t before = served();
    const Ran r = Send(e.engine, *step.query, "", step.roles);
    EXPECT_EQ(r.seen.query, step.want);
    EXPECT_EQ(served() - before, step.reused);
  }
}

TEST(RememberedChecks, EnginesOnOneThreadKeepTheirOwnOutcomes) {
  // Two engines share the schema record; one filters, the other lets the
  // caller see everything. Requests alternate: neither gets the other's
  // document, errors or extensions.
  ChecksEngine filtering;
  testing::Settings open = ChecksSettings();
  open.Service().AnonymousRoles = {"admin"};
  ChecksEngine seeing_all(open);
  seeing_all.schema = filtering.schema;
  seeing_all.Publish(open);
  const std::string query = "{ me { id email } posts { id old } }";
  for (int i = 0; i < 2; ++i) {
    const Ran a = Send(filtering.engine, query, "", "");
    EXPECT_EQ(a.seen.query, "{ me { id } posts { id old } }");
    EXPECT_EQ(a.seen.errors, "{\"message\":\"invalid access\",\"path\":[\"me\",\"email\"]} INVALID_ACCESS\n");
    const Ran b = Send(seeing_all.engine, query, "", "");
    EXPECT_EQ(b.seen.query, query);
    EXPECT_EQ(b.seen.errors, "");
    EXPECT_EQ(b.seen.extensions, a.seen.extensions);
  }
}

// The key table: each row changes one part of what a request's products
// are keyed by, after the same request ran once, and lists the products the
// changed request is served from the cache (every other one is worked out
// afresh). Products keyed by what did not change are reused, and none is
// reused across a part it depends on. The access outcome brings its
// filtered document along (served on its own only when the outcome is not
// reused); where the filter read a variable's value (the readers' input
// block), the outcome is keyed by all of them, and where it read none (the
// guests' rules delete $f with the argument that used it) by none: each
// use deletes $f again. The query input is keyed by the variables' shape;
// where it is worked out anew, its hash is found by the input's text (the
// same text under a new schema, other shapes or other roles' filters).
// The text's plan serves the text's facts, the parse, the measures and the
// allow-list hash, each counted as reused when it does, whatever the
// caller's roles and variables. The role plan (the access outcome where it
// read no value, the observer's and the naming rules' products) is found
// again for the same parse, role names, settings and rules, whatever the
// operation name and the variables; what it holds serves only where its
// own key parts match.
TEST(QueryCacheKeys, EachKeyPartDecidesWhichProductsAreReused) {
  using cache::Kind;
  const std::vector<Kind> kinds = {Kind::kText,       Kind::kParse,     Kind::kAnalysis, Kind::kAllowHash,
                                   Kind::kAccess,     Kind::kFiltered,  Kind::kObserved, Kind::kValidated,
                                   Kind::kQueryInput, Kind::kQueryHash, Kind::kPlan,     Kind::kRolePlan};
  const std::string query =
      "query Q($t: String, $f: Filter, $n: Int) { posts(tag: $t, filter: $f, first: $n) { id body old } "
      "legacy } query R { me { id } }";
  const std::string variables = R"({"t":"a","f":{"tag":"x"},"n":1,"u":1})";
  struct Row {
    std::string_view part;
    std::function<void(ChecksEngine&, std::string&, std::string&, std::string&, std::string&)> change;
    std::vector<Kind> reused;
    std::string_view roles = "reader";  // of the request before the change
  };
  using Text = std::string;
  const std::vector<Row> rows = {
      {"nothing", [](ChecksEngine&, Text&, Text&, Text&, Text&) {},
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan}},
      {"one byte of the text", [](ChecksEngine&, Text& q, Text&, Text&, Text&) { q[q.find("body")] = 'B'; }, {}},
      {"the operation name",
       [](ChecksEngine&, Text&, Text& name, Text&, Text&) { name = "R"; },
       {Kind::kText, Kind::kParse, Kind::kAccess, Kind::kObserved, Kind::kValidated, Kind::kQueryInput,
        Kind::kRolePlan}},
      {"the schema record",
       [](ChecksEngine& e, Text&, Text&, Text&, Text&) {
         e.schema = ChecksSchema(kChecksSchema);
         e.Publish(ChecksSettings());
       },
       {Kind::kText, Kind::kQueryHash}},
      {"the settings (a new snapshot)",
       [](ChecksEngine& e, Text&, Text&, Text&, Text&) { e.Publish(ChecksSettings()); },
       {Kind::kText, Kind::kParse, Kind::kQueryInput}},
      {"the roles", [](ChecksEngine&, Text&, Text&, Text&, Text& roles) { roles = "reader,other"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kQueryInput, Kind::kPlan}},
      {"a variable no step reads",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":{"tag":"x"},"n":1,"u":2})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan}},
      // The naming rules' plan serves any values of the variables it checks
      // (the verdict follows them: OtherValuesRedoOnlyTheWalksThatReadThem).
      {"a variable the naming rules read",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"b","f":{"tag":"x"},"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan}},
      {"a variable the naming rules read, refused",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"<b>","f":{"tag":"x"},"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan}},
      {"a variable the naming rules read, null",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":null,"f":{"tag":"x"},"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryHash, Kind::kPlan, Kind::kRolePlan}},
      {"a variable the access filter reads",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":{"tag":"y"},"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan}},
      // The query input is kept by the variables' shape: a kind or a list
      // where an object was is another shape. Where the input worked out
      // anew is the text it was, its hash is served by that text.
      {"the kind of a variable no step reads",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":{"tag":"x"},"n":1,"u":"1"})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryHash, Kind::kPlan, Kind::kRolePlan}},
      {"an input object given as a list",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":[{"tag":"x"}],"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kFiltered, Kind::kObserved, Kind::kValidated,
        Kind::kQueryHash, Kind::kPlan, Kind::kRolePlan}},
      {"the naming rules",
       [](ChecksEngine& e, Text&, Text&, Text&, Text&) {
         config_service::ValidationConfig relaxed;
         relaxed.Arguments.emplace().String = "^[^x]*$";
         e.engine.validator->Update(&relaxed);
       },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kQueryInput, Kind::kPlan}},
      {"nothing, for a guest", [](ChecksEngine&, Text&, Text&, Text&, Text&) {},
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "guest"},
      {"the value of a variable a guest's filter deletes",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":{"tag":"y"},"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "guest"},
      {"a variable a guest's filter deletes, null",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","f":null,"n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "guest"},
      {"a variable a guest's filter deletes, left out",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"a","n":1,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "guest"},
      {"a variable a guest's filter keeps",
       [](ChecksEngine&, Text&, Text&, Text& vars, Text&) { vars = R"({"t":"b","f":{"tag":"x"},"n":2,"u":1})"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "guest"},
      // The readers' filter keeps $f: the variables it leaves have another shape.
      {"the roles, from a guest's", [](ChecksEngine&, Text&, Text&, Text&, Text& roles) { roles = "reader"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kQueryHash, Kind::kPlan}, "guest"},
      // The text's plan holds the allow-list hash once a caller with an
      // allow-list asked for it; until then a caller that needs the hash
      // looks it up on its own.
      {"nothing, for a listed caller", [](ChecksEngine&, Text&, Text&, Text&, Text&) {},
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAllowHash, Kind::kAccess, Kind::kObserved, Kind::kValidated,
        Kind::kQueryInput, Kind::kPlan, Kind::kRolePlan},
       "listed"},
      {"the roles, from a listed caller's", [](ChecksEngine&, Text&, Text&, Text&, Text& roles) { roles = "reader"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kQueryHash, Kind::kPlan}, "listed"},
      {"the roles, to a listed caller's", [](ChecksEngine&, Text&, Text&, Text&, Text& roles) { roles = "listed"; },
       {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kQueryHash, Kind::kPlan}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    ChecksEngine e;
    const auto send = [&](const std::string& q, const std::string& name, const std::string& vars,
                          const std::string& roles) {
      gql::gqltypes::Request request{name, std::nullopt, q};
      auto parsed = libs::base::ParseJson(vars);
      EXPECT_TRUE(parsed.has_value());
      if (parsed) request.Variables = std::move(*parsed);
      libs::base::Header headers;
      headers["X-Roles"] = {roles};
      return e.engine.Run(std::move(request), std::move(headers));
    };
    std::string q = query, name = "Q", vars = variables, roles(row.roles);
    const testing::Outcome first = send(q, name, vars, roles);
    ASSERT_NE(first.request.Query, q);  // the filter took something out
    row.change(e, q, name, vars, roles);
    std::vector<uint64_t> before;
    for (Kind kind : kinds) before.push_back(e.engine.sidecar->Cache().CountsOf(kind).hits);
    send(q, name, vars, roles);
    std::vector<Kind> reused;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (e.engine.sidecar->Cache().CountsOf(kinds[i]).hits > before[i]) reused.push_back(kinds[i]);
    }
    EXPECT_EQ(reused, row.reused);
  }
}

// The checks every new text of one input shape shares (ShapeChecks): after
// two new texts of a shape, a third is served them unless one of their key
// parts changed, and what it gets is exactly what an engine that meets the
// text afresh gives: the filter's document and variables, the observer's
// extension, the naming rules' verdict on its own literals and variables,
// and the lines written. Texts sent once keep nothing by their number.
TEST(QueryCacheKeys, EachKeyPartDecidesWhetherAShapesChecksServe) {
  testing::Settings settings = ChecksSettings();
  // Rules without input blocks that keep every field and argument the
  // texts below ask for.
  constexpr std::string_view kShaperRules =
      "query { posts(first: Int, tag: String, text: String) { id title old } legacy me { id name } }";
  settings.roles["shaper"] = testing::Role(false, kShaperRules);
  const auto text = [](std::string_view literal) {
    return "query Q($t: String) { posts(tag: $t, text: " + std::string(literal) +
           ", first: 2) { id title old } legacy me { id name } }";
  };
  using Text = std::string;
  struct Row {
    std::string_view part;
    std::function<void(ChecksEngine&, Text& query, Text& vars, Text& roles, Text& level)> change;
    bool served;
  };
  const std::vector<Row> rows = {
      {"another literal", [&](ChecksEngine&, Text& q, Text&, Text&, Text&) { q = text(R"("a3")"); }, true},
      {"a literal the naming rules refuse",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text&) { q = text(R"("<a3>")"); }, true},
      {"a block string the naming rules refuse",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text&) { q = text(R"("""<a3>""")"); }, true},
      {"a number literal",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text&) {
         q = text(R"("a3")");
         q.replace(q.find("first: 2"), 8, "first: 7");
       },
       true},
      {"a variable's value the naming rules refuse",
       [&](ChecksEngine&, Text& q, Text& vars, Text&, Text&) {
         q = text(R"("a3")");
         vars = R"({"t":"<x>"})";
       },
       true},
      {"an alias",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text&) {
         q = text(R"("a3")");
         q.replace(q.find("posts"), 5, "p: posts");
       },
       false},
      {"a variable where the literal was",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text&) { q = text("$t"); }, false},
      {"the schema record",
       [&](ChecksEngine& e, Text& q, Text&, Text&, Text&) {
         q = text(R"("a3")");
         e.schema = ChecksSchema(kChecksSchema);
         testing::Settings again = ChecksSettings();
         again.roles["shaper"] = testing::Role(false, kShaperRules);
         e.Publish(again);
       },
       false},
      {"the roles",
       [&](ChecksEngine&, Text& q, Text&, Text& roles, Text&) {
         q = text(R"("a3")");
         roles = "shaper,admin";
       },
       false},
      {"the naming rules",
       [&](ChecksEngine& e, Text& q, Text&, Text&, Text&) {
         q = text(R"("<a3>")");
         config_service::ValidationConfig relaxed;
         relaxed.Arguments.emplace().String = "^[^x]*$";
         e.engine.validator->Update(&relaxed);
       },
       false},
      {"debug lines written",
       [&](ChecksEngine&, Text& q, Text&, Text&, Text& level) {
         q = text(R"("<a3>")");
         level = "debug";
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    // New texts are not kept by their number: only the shape's checks serve.
    ChecksEngine e(settings, /*keep_from_first_request=*/false);
    const std::string vars = R"({"t":"x"})";
    for (const char* literal : {R"("a1")", R"("a2")"}) {
      const Ran r = Send(e.engine, text(literal), vars, "shaper");
      ASSERT_EQ(r.seen.query, text(literal));  // passed whole
      ASSERT_NE(r.seen.extensions.find("observe"), std::string::npos);
    }
    std::string q = text(R"("a3")"), v = vars, roles = "shaper", level = "info";
    row.change(e, q, v, roles, level);
    const cache::QueryCache& c = e.engine.sidecar->Cache();
    const uint64_t before = c.CountsOf(cache::Kind::kShapeChecks).hits;
    const Ran served = Send(e.engine, q, v, roles, level);
    EXPECT_EQ(c.CountsOf(cache::Kind::kShapeChecks).hits - before, row.served ? 1u : 0u);
    EXPECT_EQ(c.CountsOf(cache::Kind::kParse).hits + c.CountsOf(cache::Kind::kRolePlan).hits, 0u);
    // The same text met afresh.
    ChecksEngine fresh(settings, /*keep_from_first_request=*/false);
    std::string fq = text(R"("a3")"), fv = vars, froles = "shaper", flevel = "info";
    row.change(fresh, fq, fv, froles, flevel);
    EXPECT_EQ(served.seen, Send(fresh.engine, fq, fv, froles, flevel).seen);
  }
}

}  // namespace
}  // namespace quorb::sidecar
