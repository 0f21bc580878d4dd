// A corpus of requests through `process_request` and `process_response` of
// one instance made by the engine's factory over the manager and pipeline
// doubles: a schema, settings with profiles (limits, introspection modes,
// the deprecated-field observer), roles with access rules and allow-lists,
// and naming rules. Each case states what the engine must do; graphql-js
// then judges what came out: every forwarded query parses, validates
// against the schema (when the incoming query was valid but for undefined
// fields) and prints as the expected text; every body handed back is JSON;
// the partial introspection answer builds a client schema without the
// fields the caller's roles hide; both introspection answers, full and
// partial, build client schemas that take a query using @include and
// @skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/log/log_test_hooks.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "testutil/doubles/doubles.h"
#include "testutil/log_text.h"
#include "testutil/node_peer.h"

namespace quorb::main {
namespace {

namespace doubles = testutil::doubles;

constexpr std::string_view kSchema = R"(interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String secret: String friends(first: Int): [User] }
type Post implements Node { id: ID! title: String author: User }
union Item = User | Post
type Query {
  me: User
  user(id: ID!): User
  users(limit: Int): [User]
  items: [Item]
  legacy: String @deprecated(reason: "use me")
  search(text: String): [User]
}
type Mutation { rename(name: String!): User }
)";

std::shared_ptr<const gql::access::access_ast::AccessDocument> Rules(std::string_view text) {
  std::vector<gql::access::access_ast::Source> sources = {{"role", text}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc)) : nullptr;
}

contracts::ServiceInfo CorpusSettings(contracts::SchemaConstPtr schema) {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  service.PathUserProfile = "header.X-Profile";
  service.PathUserRole = "header.X-Roles";
  service.AnonymousProfile = "anon";
  service.AnonymousRoles = {"viewer"};
  service.EnableExtensionsOutput = true;
  service.PathTraceId = "header.X-Trace";
  cfg->Access.emplace();
  cfg->Security.emplace().Validation.emplace().AliasName = "^[a-z][a-zA-Z]*$";

  contracts::ProfileMap profiles;
  auto& anon = profiles["anon"];
  anon.Name = "anon";
  auto& sec = anon.Security.emplace();
  sec.MaxDepth = 4;
  sec.MaxAliases = 3;
  anon.Observe.emplace().DeprecatedExtension = true;
  auto& gold = profiles["gold"];
  gold.Name = "gold";
  gold.Access.emplace().IntrospectionMode = config_service::types::IntrospectionMode::kPartial;
  auto& sealed = profiles["sealed"];
  sealed.Name = "sealed";
  sealed.Access.emplace().IntrospectionMode = config_service::types::IntrospectionMode::kBlock;

  contracts::AccessRoleMap roles;
  roles["viewer"].AccessDoc = Rules(
      "query { me { id name friends { id name } } user { id name } users { id name } items { id name title } legacy search { id } }\n"
      "type User { id name }\ntype Post { id title }");
  roles["admin"].FullAccess = true;
  auto& listed = roles["listed"];
  for (std::string op : {"{ users { id } }"}) listed.AllowedOperations.emplace(*gql::access::query_hash::HashQueryString(op), op);
  return contracts::ServiceInfo{std::move(schema), cfg, std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

// One request of the corpus.
struct Case {
  std::string name;
  std::string headers;  // header JSON
  std::string body;     // the request as the host passes it
  // Forwarded: the outgoing query as graphql-js prints it; empty when the
  // request is answered by the engine.
  std::string forwarded;
  // The answer's exact bytes when answered ("" when forwarded; "*" for an
  // answer that is only judged by the peer).
  std::string answer;
  bool valid = true;  // the incoming query is valid GraphQL but for undefined fields
  std::string response{};  // the upstream body for a forwarded request
  // What process_response must hand back: "" for the body with the
  // extensions block, "*" for a body only judged by the peer.
  std::string completed{};
};

const std::vector<Case>& Corpus() {
  static const std::vector<Case> corpus = {
      {"admin sees everything", R"({"X-Roles":"admin"})", R"({"query":"{ me { id email secret } }"})",
       "{ me { id email secret } }", "", true, R"({"data":{"me":{"id":"1","email":"a@b","secret":"s"}}})", ""},
      {"viewer is filtered", "{}", R"({"query":"{ me { id email friends { name secret } } }"})",
       "{ me { id friends { name } } }", "", true, R"({"data":{"me":{"id":"1","friends":[{"name":"x"}]}}})", "*"},
      {"undefined fields are pruned", R"({"X-Roles":"admin"})", R"({"query":"{ me { id nickname } }"})",
       "{ me { id } }", "", false, R"({"data":{"me":{"id":"1"}}})", "*"},
      {"fragments are inlined, variables kept", R"({"X-Roles":"admin"})",
       R"({"operationName":"Q","variables":{"id":"7"},"query":"query Q($id: ID!) { user(id: $id) { ...F } } fragment F on User { id name }"})",
       "query Q($id: ID!) { user(id: $id) { id name } }", "", true, R"({"data":{"user":null}})", ""},
      {"inline fragments on a union", "{}", R"({"query":"{ items { ... on User { id email } ... on Post { title } } }"})",
       "{ items { ... on User { id } ... on Post { title } } }", "", true, R"({"data":{"items":[]}})", "*"},
      {"allow-listed query passes", R"({"X-Roles":"listed"})", R"({"query":"{ users { id } }"})", "{ users { id } }",
       "", true, R"({"data":{"users":[]}})", ""},
      {"allow-list miss is blocked", R"({"X-Roles":"listed"})", R"({"query":"{ users { id name } }"})", "",
       R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"t-7"}},"errors":[{"message":"invalid access"}]})"},
      {"too deep is blocked", R"({"X-Roles":"admin"})", R"({"query":"{ me { friends { friends { friends { id } } } } }"})",
       "", R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"t-7"}},"errors":[{"message":"query has depth 5 which is greater than configured max depth 4"}]})"},
      {"alias against the naming rule", R"({"X-Roles":"admin"})", R"({"query":"{ Who: me { id } }"})", "",
       R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"t-7"}},"errors":[{"message":"alias name 'Who' does not comply with rule '^[a-z][a-zA-Z]*$'","path":["me"]}]})"},
      {"a mutation the roles hide is an empty operation", "{}", R"({"query":"mutation { rename(name: \"x\") { id } }"})",
       "", "*"},
      {"malformed query", "{}", R"({"query":"{ me { id "})", "",
       R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"t-7"}},"errors":[{"message":"request parse error"}]})"},
      {"deprecated field reported", "{}", R"({"query":"{ legacy }"})", "{ legacy }", "", true, R"({"data":{"legacy":"x"}})",
       R"({"data":{"legacy":"x"},"extensions":{"quorb":{"observe":[{"field":"legacy","message":"field is deprecated","type":"Query"}],"status":"PASSED","trace_id":"t-7"}}})"},
      {"introspection in full", "{}", R"({"query":"{ __schema { queryType { name } } }"})", "", "<introspection>"},
      {"partial introspection", R"({"X-Profile":"gold"})", R"({"query":"query IntrospectionQuery { __schema { types { name } } }"})",
       "", "<partial>"},
      {"blocked introspection", R"({"X-Profile":"sealed"})", R"({"query":"{ __schema { queryType { name } } }"})", "",
       R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"t-7"}},"errors":[{"message":"introspection is blocked"}]})"},
      {"string escapes survive", R"({"X-Roles":"admin"})", R"({"query":"{ search(text: \"a\\\"b\\n\\u00e9<&>\") { id } }"})",
       "{ search(text: \"a\\\"b\\n\u00e9<&>\") { id } }", "", true, R"({"data":{"search":[]}})", ""},
  };
  return corpus;
}

struct Slot {
  void* ptr = nullptr;
  int64_t len = 0;
  ~Slot() { std::free(ptr); }
  std::string Text() const { return ptr ? std::string(static_cast<char*>(ptr), static_cast<size_t>(len)) : ""; }
};

// An instance with the corpus settings over the doubles, one
// post-processing worker, its records collected.
class EngineCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    schema = *built;
    auto manager = std::make_shared<doubles::FakeManager>();
    contracts::ServiceInfo info = CorpusSettings(schema);
    checks = NewEngineChecks();
    ASSERT_FALSE(checks.on_settings(1, info.Info));
    manager->Publish(info);
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = 100;
    config->PostProcess.WorkerCount = 1;
    auto made = NewInstance(config, checks, {.manager = manager, .pipeline = pipeline}, ctx);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    instance = *made;
  }
  void TearDown() override { Stop(); }
  // The parses the instance's cache served so far.
  uint64_t ParsesReused() const {
    return (*LookupInstance(instance))->sidecar->Cache().CountsOf(sidecar::cache::Kind::kParse).hits;
  }
  // Ends the instance's worker and disposes of it (once).
  void Stop() {
    ctx->Cancel();
    if (instance != 0) DisposeHandle(instance);
    instance = 0;
  }

  contracts::SchemaConstPtr schema;
  EngineChecks checks;
  std::shared_ptr<doubles::CollectingPipeline> pipeline = std::make_shared<doubles::CollectingPipeline>();
  libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
  uint64_t instance = 0;
};

TEST_F(EngineCorpus, ThroughTheBoundaryJudgedByGraphqlJs) {

  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("schema").String(kSchema).Key("cases").BeginArray();
  for (const Case& c : Corpus()) {
    SCOPED_TRACE(c.name);
    std::string headers = c.headers;
    headers.insert(1, headers.size() > 2 ? R"("X-Trace":"t-7",)" : R"("X-Trace":"t-7")");
    Slot first, second;
    const uint64_t handle = ProcessRequest(instance, headers.data(), static_cast<int64_t>(headers.size()),
                                           c.body.data(), static_cast<int64_t>(c.body.size()), &first.ptr, &first.len,
                                           &second.ptr, &second.len);
    w.BeginObject().Key("name").String(c.name).Key("valid").Bool(c.valid);
    auto request = libs::base::ParseJson(c.body);
    ASSERT_TRUE(request.has_value());
    w.Key("incoming").String(request->Find("query")->AsString());
    if (!c.forwarded.empty()) {
      ASSERT_NE(handle, 0u) << first.Text();
      // The rewritten request comes back beside a JSON body when errors were
      // recorded; otherwise the query went out as the engine printed it,
      // which the record keeps as its output.
      std::string outgoing = c.forwarded;
      if (!second.Text().empty()) {
        auto rewritten = libs::base::ParseJson(second.Text());
        ASSERT_TRUE(rewritten.has_value()) << second.Text();
        outgoing = rewritten->Find("query")->AsString();
        EXPECT_EQ(outgoing, c.forwarded);
      }
      w.Key("forwarded").String(outgoing).Key("expected").String(c.forwarded);
      Slot out;
      ProcessResponse(instance, handle, c.response.data(), static_cast<int64_t>(c.response.size()), &out.ptr,
                      &out.len);
      if (c.completed.empty()) {
        // Extensions output is on: the block goes into a new "extensions".
        EXPECT_EQ(out.Text(), c.response.substr(0, c.response.size() - 1) +
                                  R"(,"extensions":{"quorb":{"status":"PASSED","trace_id":"t-7"}}})");
      } else if (c.completed != "*") {
        EXPECT_EQ(out.Text(), c.completed);
      }
      w.Key("bodies").BeginArray().String(out.Text()).EndArray();
      DisposeHandle(handle);
    } else {
      EXPECT_EQ(handle, 0u);
      const std::string answer = first.Text();
      if (c.answer == "<introspection>") {
        EXPECT_EQ(answer, schema->IntrospectionStr);
        w.Key("introspection").String(answer);
      } else if (c.answer == "<partial>") {
        w.Key("partial").String(answer).Key("hidden").BeginArray().String("User.email").String("User.secret").String(
            "Query.rename").EndArray();
      } else if (c.answer != "*") {
        EXPECT_EQ(answer, c.answer);
      }
      w.Key("bodies").BeginArray().String(answer).EndArray();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  ASSERT_TRUE(pipeline->WaitForRecords(Corpus().size(), std::chrono::seconds(20)));
  EXPECT_EQ(pipeline->TakeRecords().size(), Corpus().size());
  Stop();

  const testutil::TempDir temp_dir;
  const std::string& dir = temp_dir.Path();
  ASSERT_TRUE(testutil::WriteTextFile(dir + "/cases.json", json));
  const testutil::NodeRun run = testutil::RunNodeScript("engine_peer.js", {dir + "/cases.json"});
  ASSERT_EQ(run.status, 0) << run.output;
  size_t seen = 0;
  for (const std::vector<std::string>& parts : testutil::TabSeparatedLines(run.output)) {
    ASSERT_EQ(parts.size(), 2u) << parts[0];
    EXPECT_EQ(parts[1], "ok") << parts[0];
    ++seen;
  }
  EXPECT_EQ(seen, Corpus().size());
}

// Keeps the log lines written on the thread that made it, without their
// time.
class HostThreadSink final : public libs::log::Sink {
 public:
  void Write(libs::log::Stream, std::string_view line) override {
    if (std::this_thread::get_id() != owner_) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A count of lines left out is carried by the next line of the place,
    // whatever came before: counts are not compared.
    static const std::regex suppressed(R"("suppressed":[0-9]+,)");
    lines_.push_back(std::regex_replace(testutil::ReplaceTimeMembers(line, R"("time":"")"), suppressed, ""));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A record without what depends on the clock: times and timer steps (see
// StepLabels).
querydata::QueryData Timeless(querydata::QueryData record) {
  record.ObservedAt = 0;
  record.Duration = 0;
  record.SidecarProcessTime = 0;
  record.ServerProcessTime = 0;
  record.Tikmer.clear();
  return record;
}

// The labels of a record's timer steps, in order.
std::vector<querydata::StepMap::key_type> StepLabels(const querydata::QueryData& record) {
  std::vector<querydata::StepMap::key_type> labels;
  for (const auto& step : record.Tikmer) {
    for (const auto& entry : step) labels.push_back(entry.first);
  }
  return labels;
}

TEST_F(EngineCorpus, EachRequestAgainLeavesTheSameAnswersRecordsAndLogs) {
  // Every case three times in a row on one thread: the first request of a
  // text keeps nothing, the second keeps its products in the instance's
  // cache, and the third, with a text that parsed, shares the document the
  // cache keeps. Outputs, log lines, records and timer steps are those of
  // the first.

  HostThreadSink sink;
  libs::log::Config log_config;
  log_config.LogLevel = "debug";
  log_config.LogType = "json";
  libs::log::test_hooks::ScopedLogger logger(log_config, &sink);
  // Lines a caller's request can cause are written once a second per
  // place: each request runs a second after the one before.
  static std::atomic<int64_t> clock_ns{int64_t{1} << 62};  // past any time the steady clock gave
  libs::log::test_hooks::ScopedLimitClock clock([] { return clock_ns.load(); });

  struct Seen {
    uint64_t handle = 0;
    std::string first, second, completed;
    std::vector<std::string> lines;
    uint64_t remembered = 0;
  };
  const auto run = [&](const Case& c) {
    clock_ns += 1'000'000'000;
    Seen seen;
    std::string headers = c.headers;
    headers.insert(1, headers.size() > 2 ? R"("X-Trace":"t-7",)" : R"("X-Trace":"t-7")");
    const uint64_t remembered = ParsesReused();
    Slot first, second;
    seen.handle = ProcessRequest(instance, headers.data(), static_cast<int64_t>(headers.size()), c.body.data(),
                                 static_cast<int64_t>(c.body.size()), &first.ptr, &first.len, &second.ptr, &second.len);
    seen.first = first.Text();
    seen.second = second.Text();
    if (seen.handle != 0) {
      Slot out;
      ProcessResponse(instance, seen.handle, c.response.data(), static_cast<int64_t>(c.response.size()), &out.ptr,
                      &out.len);
      seen.completed = out.Text();
      DisposeHandle(seen.handle);
      seen.handle = 1;
    }
    seen.remembered = ParsesReused() - remembered;
    seen.lines = sink.Take();
    return seen;
  };

  size_t parsed = 0;
  std::set<std::string> bodies;  // a text sent before may be parsed already
  for (const Case& c : Corpus()) {
    SCOPED_TRACE(c.name);
    const Seen miss = run(c);
    const Seen kept = run(c);
    const Seen hit = run(c);
    const bool parses = c.name.find("introspection") == std::string::npos && c.name != "malformed query";
    parsed += parses ? 1 : 0;
    if (bodies.insert(c.body).second) {
      EXPECT_EQ(miss.remembered, 0u);
      EXPECT_EQ(kept.remembered, 0u);
    }
    EXPECT_EQ(hit.remembered, parses ? 1u : 0u);
    for (const Seen* again : {&kept, &hit}) {
      EXPECT_EQ(again->handle, miss.handle);
      EXPECT_EQ(again->first, miss.first);
      EXPECT_EQ(again->second, miss.second);
      EXPECT_EQ(again->completed, miss.completed);
      EXPECT_EQ(again->lines, miss.lines);
    }
    EXPECT_FALSE(miss.lines.empty());
  }
  EXPECT_EQ(parsed, Corpus().size() - 4);

  ASSERT_TRUE(pipeline->WaitForRecords(3 * Corpus().size(), std::chrono::seconds(20)));
  const std::vector<querydata::QueryData> records = pipeline->TakeRecords();
  ASSERT_EQ(records.size(), 3 * Corpus().size());
  for (size_t i = 0; i < Corpus().size(); ++i) {
    SCOPED_TRACE(Corpus()[i].name);
    EXPECT_FALSE(StepLabels(records[3 * i]).empty());
    const querydata::QueryData miss = Timeless(records[3 * i]);
    for (size_t again = 1; again < 3; ++again) {
      SCOPED_TRACE(again);
      EXPECT_EQ(StepLabels(records[3 * i + again]), StepLabels(records[3 * i]));  // the same steps, in order
      const querydata::QueryData hit = Timeless(records[3 * i + again]);
      EXPECT_EQ(hit.QueryInput, miss.QueryInput);
      EXPECT_EQ(hit.QueryOutput, miss.QueryOutput);
      EXPECT_EQ(hit.Errors, miss.Errors);
      EXPECT_TRUE(hit == miss);
    }
  }
  Stop();
}

}  // namespace
}  // namespace quorb::main
