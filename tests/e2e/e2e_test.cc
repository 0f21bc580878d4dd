// The library end to end: loaded with dlopen, driven as a gateway drives
// it, against the devplane's stand-ins on loopback.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/json_writer.h"
#include "testutil/small_stack.h"
#include "system.h"

namespace quorb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string Text(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string();
}

// What the gateway did with a request, as the demo's table says it:
// "answered", "blocked", "forwarded" or "forwarded, rewritten", the
// latter with the status document of a bare query in brackets.
std::string OutcomeOf(const host::Exchange& ex) {
  if (!ex.forwarded) {
    auto v = libs::base::ParseJson(ex.client);
    const bool answered = v && v->Find("data") && !v->Find("data")->IsNull() &&
                          (!v->Find("errors") || v->Find("errors")->AsArray().empty());
    return answered ? "answered" : "blocked";
  }
  std::string outcome = ex.out1 || ex.out2 ? "forwarded, rewritten" : "forwarded";
  if (ex.out2) {
    if (auto doc = libs::base::ParseJson(*ex.out2); doc && !Text(*doc, "status").empty()) {
      outcome += " (" + Text(*doc, "status") + ")";
    }
  }
  return outcome;
}

// The headers each client sends: the agent-service and storage-service
// clients "Authorization: Bearer <service token>" and the client version;
// the upload client the client version only, and the settings read
// through a signed URL no token at all: the service token never goes to
// cloud storage.
void ExpectClientHeaders(const testutil::Devplane& plane) {
  const std::string bearer = "Bearer " + Text(Scenario(), "serviceToken");
  auto values = [](const JsonValue& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const JsonValue& h : headers.AsArray()) {
      if (libs::base::EqualFoldAscii(h.AsArray()[0].AsString(), name)) out.push_back(h.AsArray()[1].AsString());
    }
    return out;
  };
  int checked = 0;
  for (const char* route : {"agent", "storage"}) {
    const JsonValue requests = plane.Requests(route);
    for (const JsonValue& r : requests.AsArray()) {
      EXPECT_EQ(values(*r.Find("headers"), "Authorization"), std::vector<std::string>{bearer}) << route;
      EXPECT_EQ(values(*r.Find("headers"), "Quorb-Client-Version").size(), 1u) << route;
      ++checked;
    }
  }
  const JsonValue cloud = plane.State("cloudstorage");
  for (const JsonValue& r : cloud.Find("reads")->AsArray()) {
    EXPECT_TRUE(values(*r.Find("headers"), "Authorization").empty());
    ++checked;
  }
  for (const JsonValue& u : cloud.Find("uploads")->AsArray()) {
    EXPECT_TRUE(values(*u.Find("headers"), "Authorization").empty());
    EXPECT_EQ(values(*u.Find("headers"), "Quorb-Client-Version").size(), 1u);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The "stat" of each signed-URL request the storage service received
// (record count, type, compression, schema hash), in order.
std::vector<JsonValue> QueryDataStats(const testutil::Devplane& plane) {
  std::vector<JsonValue> stats;
  const JsonValue requests = plane.AdminJson("GET", "/_admin/requests?route=storage&operation=QueryDataURL");
  for (const JsonValue& r : requests.AsArray()) {
    auto body = libs::base::ParseJson(Text(r, "body"));
    if (!body || !body->Find("variables")) continue;
    stats.push_back(*body->Find("variables")->Find("stat"));
  }
  return stats;
}

// The record counts the storage service was asked to sign URLs for.
std::vector<int64_t> SignedCounts(const testutil::Devplane& plane) {
  std::vector<int64_t> counts;
  for (const JsonValue& stat : QueryDataStats(plane))
    counts.push_back(static_cast<int64_t>(stat.Find("count")->AsNumber()));
  return counts;
}

class E2eTest : public SystemTest {
 protected:
  // The demo's requests, each checked against the outcome the scenario
  // expects; then the accounting, every row's status and the clients'
  // headers.
  void RunDemoMix();
};

void E2eTest::RunDemoMix() {
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  std::vector<std::string> traces;
  std::vector<const JsonValue*> expects;
  // The query the gateway forwarded in place of a rewritten request.
  std::map<std::string, std::string> rewritten;
  for (const JsonValue& r : Scenario().Find("requests")->AsArray()) {
    const std::string trace = "e2e-" + std::to_string(traces.size() + 1);
    SCOPED_TRACE(trace + " " + Text(r, "what"));
    const host::Exchange ex = Send(instance, Text(r, "caller"), Text(r, "request"), trace);
    traces.push_back(trace);
    const JsonValue* expect = r.Find("expect");
    expects.push_back(expect);
    ASSERT_NE(expect, nullptr);
    EXPECT_EQ(OutcomeOf(ex), Text(*expect, "outcome")) << ex.client;
    if (auto has = Text(*expect, "clientHas"); !has.empty()) {
      EXPECT_THAT(ex.client, HasSubstr(has));
    }
    if (auto lacks = Text(*expect, "clientLacks"); !lacks.empty()) {
      EXPECT_THAT(ex.client, Not(HasSubstr(lacks)));
    }
    if (auto lacks = Text(*expect, "sentLacks"); !lacks.empty()) {
      EXPECT_TRUE(ex.forwarded);
      EXPECT_THAT(ex.sent, Not(HasSubstr(lacks)));
    }
    if (OutcomeOf(ex).starts_with("forwarded, rewritten")) {
      auto sent = libs::base::ParseJson(ex.sent);
      ASSERT_TRUE(sent && sent->Find("query")) << ex.sent;
      rewritten[trace] = sent->Find("query")->AsString();
    }
  }
  // The upstream validated everything it was sent.
  EXPECT_TRUE(plane_->State("subgraph").Find("invalid")->AsArray().empty())
      << libs::base::MarshalJson(*plane_->State("subgraph").Find("invalid")).value_or("");
  ExpectAccounting(static_cast<int64_t>(traces.size()), traces);
  // Each request's row carries the status the scenario expects, and a
  // rewritten request's row the query the gateway forwarded.
  std::map<std::string, JsonValue> rows;
  for (JsonValue& row : UploadedRows()) rows.emplace(Text(row, "trace_id"), std::move(row));
  for (size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(Text(rows[traces[i]], "status"), Text(*expects[i], "status")) << traces[i];
  }
  ASSERT_FALSE(rewritten.empty());
  for (const auto& [trace, query] : rewritten) EXPECT_EQ(Text(rows[trace], "query_output"), query) << trace;
  ExpectClientHeaders(*plane_);
}

// The names of the process's threads, as /proc lists them.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Also: the library's background threads carry names by which profilers
// and tools tell them from the host's.
TEST_F(E2eTest, DemoMixDecidesEachRequestAndAccountsForAll) {
  RunDemoMix();
  EXPECT_THAT(ThreadNames(), ::testing::IsSupersetOf({"quorb-postproc", "quorb-upload", "quorb-pipeline",
                                                       "quorb-manager", "quorb-log"}));
}

// With the native format off, the rows go up as gzip-compressed Parquet
// files, which DuckDB reads back; the Native reader would refuse them.
TEST_F(E2eTest, DemoMixUploadedAsParquet) {
  testutil::ScopedEnv parquet("QUORB_ENABLE_NATIVE_FORMAT", "false");
  parquet_ = true;
  RunDemoMix();
  const JsonValue objects = *plane_->State("cloudstorage").Find("objects");
  ASSERT_FALSE(objects.AsArray().empty());
  for (const JsonValue& o : objects.AsArray()) {
    EXPECT_EQ(Text(*o.Find("meta"), "type"), "parquet");
    EXPECT_EQ(Text(*o.Find("meta"), "compression"), "gzip");
  }
  for (const JsonValue& stat : QueryDataStats(*plane_)) {
    EXPECT_EQ(Text(stat, "type"), "parquet");
    EXPECT_EQ(Text(stat, "compression"), "gzip");
  }
}

TEST_F(E2eTest, CreateFailuresLeaveTheirTextAndStartNothing) {
  const host::QuorbApi& api = Api();
  EXPECT_EQ(api.create(nullptr), 0u);
  EXPECT_EQ(api.TakeText(api.check_lasterror()), "error, config cannot be nil");
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"QUORB_UPLOAD_MAX_TRIES", "x", "error, QUORB_UPLOAD_MAX_TRIES=\"x\" is refused: not a whole number"},
      {"QUORB_UPLOAD_CHUNK_SIZE", "4294967296",
       "error, QUORB_UPLOAD_CHUNK_SIZE=\"4294967296\" is refused: out of range"},
      {"QUORB_POSTPROCESS_WORKER_COUNT", "0",
       "error, post-processing worker count must be at least 1, got 0 (QUORB_POSTPROCESS_WORKER_COUNT)"},
      {"QUORB_WORKERS_NUMBER", "0",
       "error, upload workers number must be at least 1, got 0 (QUORB_WORKERS_NUMBER)"},
  };
  host::CreateOptions options;
  options.service_token = Text(Scenario(), "serviceToken");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv env(c.name, c.value);
    const host::Created created = host::Create(api, options);
    EXPECT_EQ(created.handle, 0u);
    EXPECT_THAT(created.last_error, ::testing::StartsWith(c.want));
  }
  // Nothing dialed out: no request, no websocket.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(plane_->AdminJson("GET", "/_admin/requests").AsArray().empty());
  EXPECT_TRUE(plane_->State("subscriptions").Find("connections")->AsArray().empty());

  EXPECT_NE(Create(options), 0u);
  EXPECT_EQ(api.TakeText(api.check_lasterror()), "");
}

int Connections(const testutil::Devplane& plane) {
  return static_cast<int>(plane.State("subscriptions").Find("connections")->AsArray().size());
}

TEST_F(E2eTest, DerivedInstancesShareTheParentsSubscriptionAndPipeline) {
  const uint64_t parent = CreateWithSchema();
  ASSERT_TRUE(Eventually([&] { return Connections(*plane_) == 1; }, 10s));
  host::CreateOptions child_options;
  child_options.schema = Text(Scenario(), "schema");
  child_options.parent = parent;
  const uint64_t child = Create(child_options);
  ASSERT_TRUE(WaitForSettings(20s, 2));

  // The child sends through the parent's pipeline: one instance id in the
  // signed-URL requests, the child's rows among the uploads.
  const std::string request = R"({"operationName":"Products","query":"query Products { products { id name } }"})";
  EXPECT_TRUE(Send(parent, "partner", request, "from-parent").forwarded);
  EXPECT_TRUE(Send(child, "partner", request, "from-child").forwarded);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Connections(*plane_), 1);

  // A parent handle that names no instance: own parts, own connection.
  host::CreateOptions orphan_options;
  orphan_options.schema = Text(Scenario(), "schema");
  orphan_options.parent = 987654321;
  EXPECT_NE(Create(orphan_options), 0u);
  EXPECT_TRUE(Eventually([&] { return Connections(*plane_) == 2; }, 10s));
  // Both rows arrive, in one batch or two.
  std::set<std::string> traces;
  EXPECT_TRUE(Eventually(
      [&] {
        traces.clear();
        for (const JsonValue& row : UploadedRows()) traces.insert(Text(row, "trace_id"));
        return traces.count("from-parent") && traces.count("from-child");
      },
      20s));
}

TEST_F(E2eTest, SchemaFromTheSubgraphsServiceDefinition) {
  host::CreateOptions options;
  options.egress_url = plane_->URL("/subgraph");
  const uint64_t instance = Create(options);
  const std::string sdl = Text(plane_->State("subgraph"), "sdl");
  ASSERT_FALSE(sdl.empty());
  // The manager fetched `_service { sdl }` and uploaded the schema it built.
  ASSERT_TRUE(Eventually([&] { return !plane_->State("agent").Find("schemas")->AsArray().empty(); }, 20s));
  ASSERT_TRUE(WaitForSettings());
  const host::Exchange ex =
      Send(instance, "partner", R"({"operationName":"Products","query":"query Products { products { id } }"})", "sdl-1");
  EXPECT_TRUE(ex.forwarded);
  EXPECT_EQ(ex.upstream_status, 200);
  EXPECT_TRUE(plane_->State("subgraph").Find("invalid")->AsArray().empty());
}

TEST_F(E2eTest, EightThreadsCreateAtOnce) {
  constexpr int kThreads = 8;
  std::vector<uint64_t> handles(kThreads);
  std::vector<std::thread> threads;
  host::CreateOptions options;
  options.service_token = Text(Scenario(), "serviceToken");
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { handles[i] = host::Create(Api(), options).handle; });
  }
  for (auto& t : threads) t.join();
  std::sort(handles.begin(), handles.end());
  EXPECT_NE(handles.front(), 0u);
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
  EXPECT_TRUE(Eventually([&] { return Connections(*plane_) == kThreads; }, 20s)) << Connections(*plane_);
}

TEST_F(E2eTest, GatewayInfoAndUpdateSchemaReachTheAgentService) {
  const uint64_t instance = CreateWithSchema();
  void* out = nullptr;
  int64_t len = 0;
  Api().gateway_info(instance, &out, &len);
  std::string info;
  ASSERT_TRUE(Api().TakeBytes(out, len, info));
  EXPECT_EQ(info,
            R"([{"name":"shop","label":"demo","url":"http://127.0.0.1/subgraph","token":"shop-subgraph-token"}])");

  const std::string schema = "type Query { hello: String }";
  EXPECT_EQ(Api().update_schema(instance, schema.data(), static_cast<int64_t>(schema.size())), 1);
  const auto schemas = plane_->State("agent").Find("schemas")->AsArray();
  ASSERT_FALSE(schemas.empty());
  EXPECT_THAT(schemas.back().AsString(), HasSubstr("hello: String"));
}

// Runs `body` in a child process and returns its wait status.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Host threads that keep sending requests (canned upstream answers) until
// the process ends.
void StartTraffic(uint64_t instance, int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([instance] {
      host::Upstream upstream;
      upstream.canned = R"({"data":{"products":[{"id":"p1"}]}})";
      const std::string request = R"({"operationName":"Products","query":"query Products { products { id } }"})";
      const std::string headers = R"({"X-Trace-Id":"load"})";
      for (;;) host::Serve(Api(), instance, headers, request, upstream);
    }).detach();
  }
}

TEST_F(E2eTest, HostMayExitOrUnloadUnderTraffic) {
  struct Case {
    const char* name;
    bool unload;
  };
  for (const Case c : {Case{"exit", false}, Case{"dlclose then exit", true}}) {
    SCOPED_TRACE(c.name);
    const int status = InChild([&] {
      const uint64_t instance = CreateWithSchema();
      if (instance == 0) return 2;
      if (!WaitForSettings()) return 3;
      StartTraffic(instance, 8);
      std::this_thread::sleep_for(300ms);
      if (c.unload) {
        ::dlclose(Api().library);
        std::this_thread::sleep_for(200ms);
      }
      std::exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

const char kProducts[] = R"({"operationName":"Products","query":"query Products { products { id name } }"})";
const char kCatalogue[] = R"({"operationName":"Catalogue","query":"query Catalogue { products { name } }"})";

TEST_F(E2eTest, AgentServiceDownAtStartThenBackWithAPush) {
  // Heartbeats and schema uploads get no answer; the websocket upgrade is
  // refused. (A connection taken and then refused at its init could fail
  // the manager's one subscribe, and with it every later push.)
  plane_->SetState("subscriptions", R"({"refuseUpgrade":true})");
  plane_->Fault(R"({"route":"agent","kind":"drop","count":100000})");
  // Settings come through the storage service, which the agent service's
  // outage does not touch: the manager's settings fetch at start would take
  // them over while the requests below run, and once the agent service is
  // back, their one-second heartbeat would bring version 1 before any push.
  // So that fetch finds no settings document.
  plane_->SetState("storage", R"({"configLabel":"missing"})");
  const uint64_t instance = CreateWithSchema();
  ASSERT_NE(instance, 0u);
  // The heartbeat after that fetch carries version 0 (its answer is
  // dropped, its request recorded): the fetch is over.
  auto at_version_zero = [](const JsonValue& h) { return h.Find("version")->AsNumber() == 0; };
  ASSERT_TRUE(Eventually([&] { return std::ranges::any_of(Heartbeats(), at_version_zero); }, 20s));
  // Requests flow without settings: forwarded, nothing rate-limited.
  for (int i = 0; i < 2; ++i) {
    const host::Exchange ex = Send(instance, "metered", kCatalogue, "down-" + std::to_string(i));
    EXPECT_TRUE(ex.forwarded) << ex.client;
    EXPECT_EQ(ex.upstream_status, 200);
  }

  // The agent service comes back; a pushed update brings the settings.
  plane_->Reset();
  LoadScenario();
  // The client's next try comes within its 60 s of trying; a loaded machine
  // stretches the back-off between tries.
  ASSERT_TRUE(Eventually([&] { return plane_->State("subscriptions").Find("subscribers")->AsNumber() >= 1; }, 60s));
  plane_->SetState("subscriptions", R"({"publish":{"version":1,"serviceID":42,"instanceId":7}})");
  ASSERT_TRUE(WaitForSettings(30s));
  EXPECT_TRUE(Send(instance, "metered", kCatalogue, "up-1").forwarded);
  const host::Exchange limited = Send(instance, "metered", kCatalogue, "up-2");
  EXPECT_FALSE(limited.forwarded);
  EXPECT_THAT(limited.client, HasSubstr("rate limit exceeded"));
}

TEST_F(E2eTest, CloudStorageFailuresWithinTheTryBudgetLoseNothing) {
  // A 500, a 308 without a range and a 503 on the chunks of the first
  // upload; the uploader tries again and nothing is lost.
  plane_->SetState("cloudstorage",
                   R"({"script":[{"kind":"status","status":500,"on":"chunk"},{"kind":"noRange","on":"chunk"},)"
                   R"({"kind":"status","status":503,"on":"chunk"}]})");
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  std::vector<std::string> traces;
  for (int i = 0; i < 10; ++i) {
    traces.push_back("storage-" + std::to_string(i));
    EXPECT_TRUE(Send(instance, "partner", kProducts, traces.back()).forwarded);
  }
  ExpectAccounting(10, traces);
  EXPECT_TRUE(plane_->State("cloudstorage").Find("violations")->AsArray().empty());
}

// The records a failed flush dropped, by its error lines.
int64_t DroppedRecords(const LogLines& log) {
  int64_t n = 0;
  for (const JsonValue& line : log.With("flushing to storage failed")) {
    const JsonValue* count = line.Find("inputs_len");
    n += count != nullptr && count->IsNumber() ? *count->AsInt64() : 0;
  }
  return n;
}

TEST_F(E2eTest, RefusedUploadURLDropsTheBatchThenUploadsResumeAndTheLimiterRecovers) {
  // Room for six records waiting for upload: a batch that never gives its
  // records back would leave the later ones skipped.
  testutil::ScopedEnv limit("QUORB_UPLOAD_QUEUE_LIMIT", "6");
  const LogLines log;
  plane_->Fault(R"({"route":"storage","operation":"QueryDataURL","kind":"status","status":500,)"
                R"("body":"{\"errors\":[{\"message\":\"storage unavailable\"}]}"})");
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Send(instance, "partner", kProducts, "first-" + std::to_string(i)).forwarded);
  // The first batch's URL request is refused: that batch is dropped.
  ASSERT_TRUE(Eventually([&] { return !SignedCounts(*plane_).empty(); }, 20s));
  std::vector<std::string> later;
  for (int i = 0; i < 5; ++i) {
    later.push_back("later-" + std::to_string(i));
    EXPECT_TRUE(Send(instance, "partner", kProducts, later.back()).forwarded);
  }
  ASSERT_TRUE(WaitForHeartbeatTotal(10));
  EXPECT_EQ(Heartbeats().back().Find("stats")->Find("skipped")->AsNumber(), 0);
  // Only the refused batch is missing (the first five, unless the batch
  // period split them); everything after it is uploaded.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto counts = SignedCounts(*plane_);
        return std::accumulate(counts.begin(), counts.end(), int64_t{0}) == 10 &&
               UploadedRowCount() == 10 - counts.front();
      },
      20s))
      << UploadedRowCount();
  std::set<std::string> uploaded;
  for (const JsonValue& row : UploadedRows()) uploaded.insert(Text(row, "trace_id"));
  for (const std::string& trace : later) EXPECT_TRUE(uploaded.count(trace)) << trace;
  const auto counts = SignedCounts(*plane_);
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), int64_t{0}), 10);
  // The error line of the refused flush says how many records it dropped:
  // the rows in storage, the skipped and the dropped records make the
  // heartbeat's total.
  ASSERT_TRUE(Eventually([&] { return DroppedRecords(log) > 0; }, 20s)) << "no failed-flush line with its count";
  EXPECT_EQ(DroppedRecords(log), counts.front());
  const JsonValue stats = *Heartbeats().back().Find("stats");
  EXPECT_EQ(UploadedRowCount() + static_cast<int64_t>(stats.Find("skipped")->AsNumber()) + DroppedRecords(log),
            static_cast<int64_t>(stats.Find("total")->AsNumber()));
}

// The texts of the error reports the agent service received.
std::vector<std::string> Reports(const testutil::Devplane& plane) {
  std::vector<std::string> texts;
  const JsonValue agent = plane.State("agent");
  for (const JsonValue& r : agent.Find("reports")->AsArray()) texts.push_back(Text(r, "error"));
  return texts;
}

class BadSettingsTest : public E2eTest {
 protected:
  // Serves `settings` as the next version and pushes that version.
  void Push(const std::string& settings) {
    plane_->SetState("cloudstorage", R"({"settings":)" + settings + "}");
    plane_->SetState("agent", R"({"version":)" + std::to_string(++version_) + "}");
    plane_->SetState("subscriptions", R"({"publish":{"version":)" + std::to_string(version_) +
                                          R"(,"serviceID":42,"instanceId":7}})");
  }
  // Waits for a heartbeat that the agent service receives after this call:
  // the manager's loop has finished whatever it was doing before it.
  bool NextHeartbeat() const {
    const size_t seen = Heartbeats().size();
    return Eventually([&] { return Heartbeats().size() > seen; }, 10s);
  }
  size_t SettingsReads() const { return plane_->State("cloudstorage").Find("reads")->AsArray().size(); }
  // The scenario's settings with `edit` applied to a copy.
  static std::string Settings(const std::function<void(JsonValue::Object&)>& edit) {
    JsonValue settings = *Scenario().Find("settings");
    edit(settings.MutableObject());
    return libs::base::MarshalJson(settings).value();
  }
  // The settings in force before the push still decide: the viewer's access
  // rules rewrite, the token secret holds.
  void ExpectScenarioAccessAndToken(uint64_t instance, const std::string& trace) {
    const host::Exchange ex =
        Send(instance, "anonymous", R"({"operationName":"Me","query":"query Me { me { id name email } }"})",
             trace);
    EXPECT_TRUE(ex.forwarded);
    EXPECT_THAT(ex.sent, Not(HasSubstr("email")));
    EXPECT_FALSE(Send(instance, "forged", kProducts, trace + "-forged").forwarded);
  }

  int version_ = 1;
};

// A settings document that does not decode is never taken over: every
// read of it fails and is reported once, and the heartbeats that still
// name the new version read it again, until the control plane serves
// settings that decode.
TEST_F(BadSettingsTest, UndecodableSettingsAreReportedOncePerRead) {
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  const size_t reports = Reports(*plane_).size();
  const size_t reads = SettingsReads();
  Push(R"({"service":{"failureMode":"sometimes"}})");
  ASSERT_TRUE(Eventually([&] { return Reports(*plane_).size() > reports; }, 20s));
  ExpectScenarioAccessAndToken(instance, "undecodable");
  // The control plane names the version in force again: no more reads once
  // the push and the heartbeats before this are handled.
  plane_->SetState("agent", R"({"version":1})");
  ASSERT_TRUE(NextHeartbeat());
  ASSERT_TRUE(NextHeartbeat());
  const std::vector<std::string> texts = Reports(*plane_);
  ASSERT_GT(texts.size(), reports);
  EXPECT_EQ(texts.size() - reports, SettingsReads() - reads);
  for (size_t i = reports; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], "service.failureMode: FailureMode: invalid value 'sometimes'") << i;
  EXPECT_EQ(Heartbeats().back().Find("version")->AsNumber(), 1);
  ExpectAccounting(2, {"undecodable", "undecodable-forged"});
}

// A role whose rules do not parse: the settings are taken over with one
// report, and the role map of the settings before stays in force.
TEST_F(BadSettingsTest, RoleThatDoesNotParseIsReportedOnce) {
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  const size_t reports = Reports(*plane_).size();
  Push(Settings([](JsonValue::Object& s) {
    JsonValue::Object& viewer = s["access"].MutableObject()["roles"].MutableArray()[0].MutableObject();
    viewer["access"] = JsonValue("query { me: User { {");
  }));
  ASSERT_TRUE(WaitForSettings());
  ASSERT_TRUE(NextHeartbeat());
  const std::vector<std::string> texts = Reports(*plane_);
  ASSERT_EQ(texts.size(), reports + 1);
  EXPECT_EQ(texts.back(), "viewer:1: Expected Name, found {");
  ExpectScenarioAccessAndToken(instance, "bad-role");
  ExpectAccounting(2, {"bad-role", "bad-role-forged"});
}

// A validation pattern that RE2 does not compile: the settings are taken
// over without a report, that one rule is dropped (logged by the
// validator) and the section's other rules decide.
TEST_F(BadSettingsTest, ValidationPatternThatDoesNotCompileIsDropped) {
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());
  const std::string aliased =
      R"({"operationName":"Products","query":"query Products { Listed: products { id } }"})";
  const host::Exchange before = Send(instance, "partner", aliased, "alias-before");
  EXPECT_FALSE(before.forwarded);
  EXPECT_THAT(before.client,
              HasSubstr(R"(alias name 'Listed' does not comply with rule '^[a-z][A-Za-z0-9]*$')"));
  const size_t reports = Reports(*plane_).size();
  Push(Settings([](JsonValue::Object& s) {
    JsonValue::Object validation;
    validation.emplace("aliasName", JsonValue("^[a-z"));
    validation.emplace("operationName", JsonValue("^[A-Z]"));
    s["security"].MutableObject()["validation"] = JsonValue(std::move(validation));
  }));
  ASSERT_TRUE(WaitForSettings());
  ASSERT_TRUE(NextHeartbeat());
  EXPECT_EQ(Reports(*plane_).size(), reports);
  // The alias rule is gone; the new operation-name rule holds.
  EXPECT_TRUE(Send(instance, "partner", aliased, "alias-after").forwarded);
  const host::Exchange lower = Send(
      instance, "partner", R"({"operationName":"lower","query":"query lower { products { id } }"})", "lower");
  EXPECT_FALSE(lower.forwarded);
  EXPECT_EQ(lower.client,
            R"({"data":null,"extensions":{"quorb":{"status":"BLOCKED","trace_id":"lower"}},)"
            R"("errors":[{"message":"operation name 'lower' does not comply with rule '^[A-Z]'"}]})");
  ExpectAccounting(3, {"alias-before", "alias-after", "lower"});
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Host threads (every fourth on a host-sized stack) serve the demo's
// requests and callers against one instance, upstream answers canned, while
// the pipeline uploads. Every answer is the one the scenario expects (the
// metered caller's depend on timing) and every request is accounted for
// once. QUORB_LOAD_THREADS and QUORB_LOAD_REQUESTS (per thread) scale it
// up; above kDecodedRows requests the uploads are counted, not decoded.
TEST_F(E2eTest, ManyHostThreadsAccountForEveryRequest) {
  const int threads = EnvInt("QUORB_LOAD_THREADS", 8);
  const int per_thread = EnvInt("QUORB_LOAD_REQUESTS", 100);
  const int64_t total = int64_t{threads} * per_thread;
  constexpr int64_t kDecodedRows = 20000;
  if (total > kDecodedRows) plane_->SetState("cloudstorage", R"({"discard":true})");
  const uint64_t instance = CreateWithSchema();
  ASSERT_TRUE(WaitForSettings());

  struct Canned {
    std::string caller, request, outcome;
  };
  std::vector<Canned> mix;
  for (const JsonValue& r : Scenario().Find("requests")->AsArray()) {
    const std::string caller = Text(r, "caller");
    mix.push_back(
        {caller, Text(r, "request"), caller == "metered" ? "" : Text(*r.Find("expect"), "outcome")});
  }
  host::Upstream upstream;
  upstream.canned =
      R"({"data":{"products":[{"id":"p1","name":"Lamp","price":25.5}],"me":{"id":"1","name":"A"}}})";
  std::atomic<int64_t> unexpected{0};
  auto host = [&](int id) {
    for (int n = 0; n < per_thread; ++n) {
      const Canned& c = mix[static_cast<size_t>(id + n) % mix.size()];
      const std::string trace = "load-" + std::to_string(id) + "-" + std::to_string(n);
      const host::Exchange ex =
          host::Serve(Api(), instance, CallerHeaders(c.caller, trace), c.request, upstream);
      if (ex.client.empty() || (!c.outcome.empty() && OutcomeOf(ex) != c.outcome)) {
        if (unexpected.fetch_add(1) < 5) ADD_FAILURE() << trace << " " << c.request << ": " << ex.client;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> hosts;
  for (int t = 0; t < threads; ++t) {
    hosts.emplace_back([&, t] {
      if (t % 4 != 0) return host(t);
      EXPECT_TRUE(testutil::RunOnStack(testutil::HostStackSize(), [&] { host(t); }));
    });
  }
  for (auto& t : hosts) t.join();
  const auto served = std::chrono::steady_clock::now() - start;
  std::printf("%d threads x %d requests served in %.1f s\n", threads, per_thread,
              std::chrono::duration<double>(served).count());
  EXPECT_EQ(unexpected.load(), 0);

  if (total <= kDecodedRows) return ExpectAccounting(total, {});
  const auto limit = std::chrono::seconds(20 + total / 2000);
  ASSERT_TRUE(WaitForHeartbeatTotal(total, limit))
      << "last heartbeat: "
      << (Heartbeats().empty() ? "none" : libs::base::MarshalJson(Heartbeats().back()).value_or(""));
  const auto skipped = static_cast<int64_t>(Heartbeats().back().Find("stats")->Find("skipped")->AsNumber());
  EXPECT_TRUE(Eventually([&] { return UploadedRowCount() + skipped == total; }, limit))
      << UploadedRowCount() << " rows uploaded, " << skipped << " skipped, " << total << " requests";
}

}  // namespace
}  // namespace quorb::e2e
