// `process_request` and `process_response` on an instance made by the
// engine's factory over the doubles: which output slots are written, which
// handles come back, and that every record is finished exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log.h"
#include "libs/log/log_test_hooks.h"
#include "main/boundary.h"
#include "main/codec.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/contracts/profile.h"
#include "testutil/doubles/doubles.h"
#include "testutil/jwt_token.h"

namespace quorb::main {
namespace {

using ::testing::ElementsAre;
namespace doubles = testutil::doubles;

// `User` has only `id` and `name`, so the `nickname` asked for in the tests below is the unknown
// field that makes a request come back changed.
constexpr std::string_view kSchema = R"(type Query { user(id: ID!): User me: User }
type User { id: ID! name: String })";

// The parts of an instance in these tests: the manager and pipeline
// doubles, and none of the optional ones.
InstanceParts Parts(std::shared_ptr<contracts::Manager> manager, std::shared_ptr<contracts::UploadPipeline> pipeline) {
  InstanceParts parts;
  parts.manager = std::move(manager);
  parts.pipeline = std::move(pipeline);
  return parts;
}

// One output pair as the host passes it: null and 0 until a call writes to it. The slot owns what
// was written and releases it with `std::free`, so it must not be copied, or the buffer would be
// freed twice. `Text` turns a null pointer into a marker, so a test can compare written and
// unwritten slots against plain strings.
struct Slot {
  void* ptr = nullptr;
  int64_t len = 0;
  ~Slot() { std::free(ptr); }
  bool Untouched() const { return ptr == nullptr && len == 0; }
  std::string Text() const { return ptr ? std::string(static_cast<char*>(ptr), static_cast<size_t>(len)) : "<untouched>"; }
};

// Builds a fresh instance for each test and keeps the doubles it was given, so that a test can
// drive the instance through its handle and then look at the counts and records on the other side.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    ASSERT_TRUE(schema.has_value());
    auto settings = std::make_shared<config_service::Config>();
    // `Request` passes no headers, so no caller here names a profile; the anonymous name set here
    // has to match an entry in the published map.
    settings->Service.emplace().AnonymousProfile = "anon";
    contracts::ProfileMap profiles;
    profiles["anon"].Name = "anon";
    manager_->Publish(contracts::ServiceInfo{*schema, settings,
                                             std::make_shared<const contracts::ProfileMap>(std::move(profiles)), nullptr});
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = 100;
    // With two workers, records of different requests may arrive in either order, so tests that
    // collect several at once only count them.
    config->PostProcess.WorkerCount = 2;
    auto handle = NewInstance(config, NewEngineChecks(), Parts(manager_, pipeline_), ctx_);
    ASSERT_TRUE(handle.has_value()) << handle.error().Text();
    instance_ = *handle;
  }
  void TearDown() override {
    // The instance is stopped while its handle still names it; disposing first would leave nothing
    // to stop by that number.
    StopInstance(instance_);
    DisposeHandle(instance_);
  }

  // Sends a body without headers. A non-zero result is a request handle: the caller answers it
  // with `ProcessResponse`, which lets the record be finished, and then disposes of it. Zero means
  // the request ended here and there is nothing to dispose of.
  uint64_t Request(std::string_view body, Slot& first, Slot& second) {
    return ProcessRequest(instance_, nullptr, 0, body.data(), static_cast<int64_t>(body.size()), &first.ptr,
                          &first.len, &second.ptr, &second.len);
  }

  std::shared_ptr<doubles::FakeManager> manager_ = std::make_shared<doubles::FakeManager>();
  // Shared with the instance, so the records its workers hand over can be read from the test.
  std::shared_ptr<doubles::CollectingPipeline> pipeline_ = std::make_shared<doubles::CollectingPipeline>();
  libs::context::ContextPtr ctx_ = libs::context::WithCancel(libs::context::Background());
  uint64_t instance_ = 0;
};

// The shape of the body decides where the texts go. For a JSON body the rewritten request lands in
// the second slot and the errors are not reported. For a bare query the rewritten request takes
// the first slot and a status document the second. A request that is not forwarded has its answer
// in the first slot and returns no handle.
TEST_F(RequestsTest, OutcomesChooseTheirSlots) {
  struct Case {
    std::string name;
    std::string body;
    bool handle;
    std::string first, second;
  };
  // The path names the field that was dropped: `nickname` under `user`.
  const std::string mutated_errors = R"("errors":[{"message":"invalid field","path":["user","nickname"]}])";
  // The JSON bodies start with a brace and the bare queries with a blank. In both mutated cases `{
  // user(id: 1) { id nickname } }` becomes `{ user(id: 1) { id } }`, wrapped in a JSON object that
  // ends in a line break.
  const Case cases[] = {
      {"forwarded, no errors", R"({"query":"{ me { id } }"})", true, "<untouched>", "<untouched>"},
      {"forwarded with errors, JSON body", R"({"query":"{ user(id: 1) { id nickname } }"})", true, "<untouched>",
       "{\"operationName\":\"\",\"variables\":null,\"query\":\"{ user(id: 1) { id } }\"}\n"},
      {"forwarded with errors, bare query", " { user(id: 1) { id nickname } }", true,
       "{\"operationName\":\"\",\"variables\":null,\"query\":\"{ user(id: 1) { id } }\"}\n",
       R"({"status":"MUTATED",)" + mutated_errors + "}"},
      {"blocked, JSON body", R"({"query":"{ me { id "})", false,
       R"({"data":null,"extensions":{},"errors":[{"message":"request parse error"}]})", "<untouched>"},
      {"blocked, bare query", " { me { id ", false,
       R"({"data":null,"extensions":{},"errors":[{"message":"request parse error"}]})",
       R"({"status":"BLOCKED","errors":[{"message":"request parse error"}]})"},
      {"answered without errors", " { __schema { queryType { name } } }", false, "<introspection>", "<untouched>"},
  };
  for (const Case& c : cases) {
    Slot first, second;
    const uint64_t handle = Request(c.body, first, second);
    EXPECT_EQ(handle != 0, c.handle) << c.name;
    // A marker rather than literal text: the answer must equal the introspection text held by the
    // published schema.
    if (c.first == "<introspection>") {
      EXPECT_EQ(first.Text(), manager_->ServiceInfo()->Schema->IntrospectionStr) << c.name;
    } else {
      EXPECT_EQ(first.Text(), c.first) << c.name;
    }
    EXPECT_EQ(second.Text(), c.second) << c.name;
    // Only forwarded requests wait for a response before their record is done. The length 11 is
    // the byte count of `{"data":{}}`.
    if (handle != 0) {
      Slot out;
      ProcessResponse(instance_, handle, "{\"data\":{}}", 11, &out.ptr, &out.len);
      DisposeHandle(handle);
    }
  }
  // Workers deliver records after the calls return, hence the wait. Three cases are forwarded and
  // three end at once, and each leaves one record, which makes six.
  ASSERT_TRUE(pipeline_->WaitForRecords(6, std::chrono::seconds(10)));
  auto records = pipeline_->TakeRecords();
  EXPECT_EQ(records.size(), 6u);
  EXPECT_EQ(manager_->Counts().Total, 6);
}

// The host's body is its own once the call returns: the request side may
// read the query in the body while it decides, but the record, the
// forwarded texts and the later steps (the response side, the workers, the
// analytics-only reading) hold copies. Each body is sent twice, kept as it
// was the first time and overwritten as soon as the call returns the
// second time; both give the same outputs and records.
TEST_F(RequestsTest, RecordsKeepTheQueryOnceTheBodyIsGone) {
  // The padding makes a query of 10 + 100000 + 8 = 100018 bytes that still asks for just `id` and
  // `name`.
  const std::string long_query = "{ me { id " + std::string(100000, ' ') + "name } }";
  // Between them the bodies are passed on, changed, blocked and answered directly. In the third,
  // the raw string keeps `\n` as a JSON escape of two characters, so the decoded query is not a
  // plain slice of the body.
  const std::string bodies[] = {
      R"({"query":"{ me { id } }","operationName":""})",
      R"({"query":"{ user(id: 1) { id nickname } }"})",
      R"({"query":"query Q { me { id } }\n","operationName":"Q"})",
      " { user(id: 1) { id nickname } }",
      R"({"query":"{ me { id "})",
      " { me { id ",
      " { __schema { queryType { name } } }",
      R"({"query":")" + long_query + R"("})",
  };
  // What one send produced, copied into strings because the slots free their buffers when the send
  // ends.
  struct Seen {
    uint64_t handle = 0;
    std::string first, second, answer;
    querydata::QueryData record;
  };
  // Runs one request through to its record. Taking the records at the end of each send empties the
  // pipeline, so exactly one is expected every time.
  const auto send = [&](const std::string& body, bool overwrite) {
    Seen seen;
    // A private copy stands in for the host's buffer, so `body` stays intact for the second send
    // and for the failure messages.
    std::string host = body;
    Slot first, second;
    seen.handle = Request(host, first, second);
    // This happens between the request and the response. The fill overwrites the very bytes the
    // call was given, the assign writes them again, and the swap lets go of any heap buffer.
    // Anything still pointing into the body would then show up as wrong text in the outputs or the
    // record.
    if (overwrite) {
      std::fill(host.begin(), host.end(), '#');
      host.assign(body.size(), '~');
      std::string().swap(host);
    }
    seen.first = first.Text();
    seen.second = second.Text();
    if (seen.handle != 0) {
      Slot out;
      ProcessResponse(instance_, seen.handle, "{\"data\":{}}", 11, &out.ptr, &out.len);
      DisposeHandle(seen.handle);
      // The answer is read after the handle is gone: its buffer belongs to the slot, not to the
      // request.
      seen.answer = out.Text();
    }
    // These are `EXPECT` checks because a fatal assertion cannot be used in a lambda that returns
    // a value. If no record comes, `seen.record` stays default and the check for an empty
    // `QueryInput` in `same` fails too.
    EXPECT_TRUE(pipeline_->WaitForRecords(1, std::chrono::seconds(10))) << body;
    auto records = pipeline_->TakeRecords();
    EXPECT_EQ(records.size(), 1u) << body;
    if (!records.empty()) seen.record = std::move(records[0]);
    return seen;
  };
  // Handles are compared only as zero or not, since the numbers differ between requests, and the
  // record's times are left out for the same reason. The check that `QueryInput` is not empty
  // keeps two equally blank records from passing as a match.
  const auto same = [](const Seen& kept, const Seen& gone, const std::string& body) {
    EXPECT_EQ(gone.handle != 0, kept.handle != 0) << body;
    EXPECT_EQ(gone.first, kept.first) << body;
    EXPECT_EQ(gone.second, kept.second) << body;
    EXPECT_EQ(gone.answer, kept.answer) << body;
    EXPECT_FALSE(kept.record.QueryInput.empty()) << body;
    EXPECT_EQ(gone.record.QueryInput, kept.record.QueryInput) << body;
    EXPECT_EQ(gone.record.QueryHash, kept.record.QueryHash) << body;
    EXPECT_EQ(gone.record.QueryOutput, kept.record.QueryOutput) << body;
    EXPECT_EQ(gone.record.OperationName, kept.record.OperationName) << body;
    EXPECT_EQ(gone.record.Status, kept.record.Status) << body;
    EXPECT_EQ(gone.record.Errors, kept.record.Errors) << body;
    EXPECT_EQ(gone.record.RequestSize, kept.record.RequestSize) << body;
    EXPECT_EQ(gone.record.Depth, kept.record.Depth) << body;
    EXPECT_EQ(gone.record.CountTotal, kept.record.CountTotal) << body;
  };
  for (const std::string& body : bodies) {
    const Seen kept = send(body, false);
    const Seen gone = send(body, true);
    same(kept, gone, body);
  }
  // Analytics only (no settings, profiles or roles): the workers read the
  // request after the call.
  manager_->Publish(contracts::ServiceInfo{manager_->ServiceInfo()->Schema, nullptr, nullptr, nullptr});
  for (const std::string& body : bodies) {
    const Seen kept = send(body, false);
    const Seen gone = send(body, true);
    // With nothing to judge by, every body is forwarded, even the ones that do not parse and the
    // introspection query, which gave no handle in the first round.
    EXPECT_NE(kept.handle, 0u) << body;
    same(kept, gone, body);
  }
}

// A body that gives a member twice is refused before the engine sees it:
// the server behind the host might read the member that was not judged.
// Names repeated deeper down are the variables' or extensions' own affair.
TEST_F(RequestsTest, ABodyThatRepeatsAMemberIsRefusedAndNeverForwarded) {
  struct Case {
    std::string body;
    std::string refused;  // the member named, or empty when forwarded
  };
  // Equal copies are refused just like differing ones, and `Query` counts as a repeat of `query`.
  // The last two cases are forwarded: one repeats a name inside `variables`, the other inside
  // `extensions` and also repeats `x`, a top-level name that is not one of the request's members.
  const Case cases[] = {
      {R"({"query":"query P { me { id } }","query":"query S { user(id: 1) { name } }"})", "query"},
      {R"({"query":"{ me { id } }","query":"{ me { id } }"})", "query"},
      {R"({"query":"{ me { id } }","Query":"{ me { name } }"})", "query"},
      {R"({"query":"query P { me { id } } query S { me { name } }","operationName":"P","operationName":"S"})",
       "operationName"},
      {R"({"query":"query P { me { id } }","operationName":"P","operationName":"P"})", "operationName"},
      {R"({"query":"query($a: ID!) { user(id: $a) { id } }","variables":{"a":"1"},"variables":{"a":"2"}})",
       "variables"},
      {R"({"query":"query($a: ID!) { user(id: $a) { id } }","variables":{"a":"1"},"variables":{"a":"1"}})",
       "variables"},
      {R"({"query":"{ me { id } }","extensions":{"persistedQuery":{"version":1}},"extensions":{}})", "extensions"},
      {R"({"query":"{ me { id } }","extensions":{},"extensions":{}})", "extensions"},
      {R"({"query":"query($a: ID!) { user(id: $a) { id } }","variables":{"a":"1","a":"2"}})", ""},
      {R"({"query":"{ me { id } }","extensions":{"p":1,"p":{"q":2,"q":3}},"x":1,"x":2})", ""},
  };
  // Ends at 2 of the 11 cases, and is what the record and request counts are checked against.
  int forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Slot first, second;
    const uint64_t handle = Request(c.body, first, second);
    if (c.refused.empty()) {
      ASSERT_NE(handle, 0u) << first.Text();
      EXPECT_TRUE(first.Untouched() && second.Untouched());
      Slot out;
      ProcessResponse(instance_, handle, "{\"data\":{}}", 11, &out.ptr, &out.len);
      DisposeHandle(handle);
      ++forwarded;
      continue;
    }
    EXPECT_EQ(handle, 0u);
    // The quotes around the member's name are escaped inside the JSON text, so the first case
    // reads `repeats member \"query\"`. The refusal goes to the first slot alone, although these
    // are JSON bodies.
    EXPECT_EQ(first.Text(), R"({"errors":[{"message":"request body repeats member \")" + c.refused +
                                R"(\""}],"status":"BLOCKED"})");
    EXPECT_TRUE(second.Untouched());
  }
  // Refused bodies never reach the engine: only the forwarded ones are
  // recorded.
  ASSERT_TRUE(pipeline_->WaitForRecords(forwarded, std::chrono::seconds(10)));
  EXPECT_EQ(manager_->Counts().Total, forwarded);
}

// Eight threads race to answer the same handle. One must win and get its body back; the others
// must get the refusal, without a second record being made.
TEST_F(RequestsTest, ASecondResponseForOneHandleIsRefusedAndTheRecordFinishedOnce) {
  Slot first, second;
  const uint64_t handle = Request(" { me { id } }", first, second);
  ASSERT_NE(handle, 0u);
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Slot out;
      ProcessResponse(instance_, handle, "{\"data\":{\"me\":null}}", 20, &out.ptr, &out.len);
      answers[i] = out.Text();
    });
  }
  // Joining first makes the answers safe to read, and keeps the handle alive until the last call
  // has returned.
  for (auto& t : threads) t.join();
  int answered = 0, refused = 0;
  for (const std::string& a : answers) {
    if (a == R"({"data":{"me":null}})") ++answered;
    if (a == R"({"errors":[{"message":"request handle already answered"}],"status":"BLOCKED"})") ++refused;
  }
  // One and seven add up to all eight, so no thread got any other text.
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(refused, 7);
  ASSERT_TRUE(pipeline_->WaitForRecords(1, std::chrono::seconds(10)));
  // The wait above returns at the first record; the pause gives a wrongly made second one time to
  // arrive before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pipeline_->TakeRecords().size(), 1u);
  DisposeHandle(handle);
}

TEST_F(RequestsTest, ABadBodyForALiveHandleGetsTheErrorDocumentAndTheRecordIsFinished) {
  Slot first, second;
  const uint64_t handle = Request(" { me { id } }", first, second);
  ASSERT_NE(handle, 0u);
  Slot out;
  // A negative length is refused, but it still uses up the handle: the record is finished at this
  // point, and the valid `{}` sent afterwards is turned away as already answered.
  ProcessResponse(instance_, handle, nullptr, -1, &out.ptr, &out.len);
  EXPECT_EQ(out.Text(), R"({"errors":[{"message":"invalid response length -1"}],"status":"BLOCKED"})");
  ASSERT_TRUE(pipeline_->WaitForRecords(1, std::chrono::seconds(10)));
  Slot again;
  ProcessResponse(instance_, handle, "{}", 2, &again.ptr, &again.len);
  EXPECT_EQ(again.Text(), R"({"errors":[{"message":"request handle already answered"}],"status":"BLOCKED"})");
  EXPECT_EQ(pipeline_->TakeRecords().size(), 1u);
  DisposeHandle(handle);
}

// The record's times: when it was observed (wall clock, ms), the time
// upstream (here a 30 ms wait between the two calls) and the whole pair's.
TEST_F(RequestsTest, ForwardedRecordCarriesTheServerTimeAndTheLastAnswerSize) {
  const auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Both clock readings are cut to whole milliseconds and enclose the two calls, so `ObservedAt`
  // must fall between them, ends included.
  const int64_t before = wall_ms();
  Slot first, second;
  const uint64_t handle = Request(" { me { id } }", first, second);
  ASSERT_NE(handle, 0u);
  // `sleep_for` never waits less than asked, so the time upstream can be checked against a firm
  // lower bound of 30 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Slot out;
  const std::string body = R"({"data":{"me":{"id":"1"}}})";
  ProcessResponse(instance_, handle, body.data(), static_cast<int64_t>(body.size()), &out.ptr, &out.len);
  const int64_t after = wall_ms();
  EXPECT_EQ(out.Text(), body);
  ASSERT_TRUE(pipeline_->WaitForRecords(1, std::chrono::seconds(10)));
  auto records = pipeline_->TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  // The size is that of the upstream body, here 26 bytes.
  EXPECT_EQ(records[0].ResponseSize, static_cast<int32_t>(body.size()));
  EXPECT_EQ(records[0].Status, "PASSED");
  EXPECT_GE(records[0].ObservedAt, before);
  EXPECT_LE(records[0].ObservedAt, after);
  EXPECT_GE(records[0].ServerProcessTime, 30.0);
  EXPECT_GE(records[0].Duration, records[0].ServerProcessTime);
  // The extra 1 makes up for the cut-off fractions: a pair running from 100.0 to 131.9 ms gives
  // `after - before` = 31, while its duration may be close to 31.9.
  EXPECT_LE(records[0].Duration, static_cast<double>(after - before) + 1);
  // The sidecar's own share is whatever the time upstream leaves of the whole.
  EXPECT_DOUBLE_EQ(records[0].SidecarProcessTime, records[0].Duration - records[0].ServerProcessTime);
  EXPECT_FALSE(records[0].Tikmer.empty());
  DisposeHandle(handle);
}

// Callers taking turns on one host thread, with the info level in force:
// each record carries its own caller's user, profile, client address and
// version, and a token that fails verification is refused even right after
// the same claims came with a good signature. The query cache keeps what
// was worked out from each token (the decoded token and its signature
// check, the profile and user found from its claims); none of it may reach
// another caller's record.
TEST(CallersTakingTurns, EachRecordCarriesItsOwnCallersIdentity) {
  constexpr std::string_view kSecret = "turns-secret";
  auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
  ASSERT_TRUE(schema.has_value());
  auto settings = std::make_shared<config_service::Config>();
  config_service::ConfigService& service = settings->Service.emplace();
  service.AnonymousProfile = "anon";
  // Each path names where a value is read: `jwt.` a claim of the token, `header.` a request
  // header. The profile claim must match a name in the map filled below.
  service.PathUserProfile = "jwt.profile";
  service.PathUserId = "jwt.sub";
  service.PathClientAddress = "header.X-Client";
  service.PathClientInfo = "header.X-App";
  contracts::ProfileMap profiles;
  for (const char* name : {"anon", "gold", "silver"}) profiles[name].Name = name;
  auto manager = std::make_shared<doubles::FakeManager>();
  manager->Publish(contracts::ServiceInfo{*schema, settings,
                                          std::make_shared<const contracts::ProfileMap>(std::move(profiles)), nullptr});
  auto pipeline = std::make_shared<doubles::CollectingPipeline>();
  auto config = std::make_shared<sidecar::config::SidecarConfig>();
  config->PostProcess.QueueBuffer = 100;
  config->PostProcess.WorkerCount = 1;  // records arrive in the order of their requests
  config->SidecarJWTSecret = std::string(kSecret);
  auto ctx = libs::context::WithCancel(libs::context::Background());
  auto made = NewInstance(config, NewEngineChecks(), Parts(manager, pipeline), ctx);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const uint64_t instance = *made;
  libs::log::Config log_config;
  log_config.LogLevel = "info";
  libs::log::test_hooks::ScopedLogger logger(log_config, nullptr);

  // Used for both the good and the forged token, so those two differ only in their signature.
  const std::string alice_claims = R"({"sub":"alice","profile":"gold"})";
  const std::string alice = testutil::MakeToken("HS256", alice_claims, kSecret);
  const std::string bob = testutil::MakeToken("HS256", R"({"sub":"bob","profile":"silver"})", kSecret);
  const std::string forged = testutil::MakeToken("HS256", alice_claims, "not-the-secret");
  const auto headers = [](const std::string& token, std::string_view addr, std::string_view app) {
    return R"({"Authorization":"Bearer )" + token + R"(","X-Client":")" + std::string(addr) + R"(","X-App":")" +
           std::string(app) + R"("})";
  };
  // What a caller sends, followed by what its record must show.
  struct Caller {
    std::string name;
    std::string headers;  // empty: none passed
    std::string status, user, profile, addr, version;
  };
  const Caller a{"alice", headers(alice, "1.1.1.1", "ios"), "PASSED", "alice", "gold", "1.1.1.1", "ios"};
  // The same token as `a` with other headers: what is kept for a token must not bring the earlier
  // address or version along.
  const Caller a2{"alice elsewhere", headers(alice, "3.3.3.3", "web"), "PASSED", "alice", "gold", "3.3.3.3", "web"};
  const Caller b{"bob", headers(bob, "2.2.2.2", "android"), "PASSED", "bob", "silver", "2.2.2.2", "android"};
  // A refused token yields no user or profile, yet the address and version still come from the
  // headers.
  const Caller f{"forged", headers(forged, "1.1.1.1", "ios"), "BLOCKED", "", "", "1.1.1.1", "ios"};
  const Caller n{"no headers", "", "BLOCKED", "", "", "", "unknown"};  // no token to verify
  // The order puts the forged token right after the good one and the other way round, repeats
  // callers back to back, and places a caller without headers after one with them. That is 14
  // turns, nine passed and five blocked.
  const Caller* const turns[] = {&a, &a, &b, &a, &f, &a, &f, &f, &n, &a2, &a, &b, &n, &b};

  const std::string body = R"({"query":"{ me { id } }"})";
  // Every turn sends the same query, so only the headers tell the callers apart. Each turn is
  // finished, response included, before the next begins; with the single worker this is what lets
  // `records[i]` be matched to `turns[i]`.
  for (const Caller* c : turns) {
    Slot first, second;
    const uint64_t handle =
        ProcessRequest(instance, c->headers.empty() ? nullptr : c->headers.data(),
                       static_cast<int64_t>(c->headers.size()), body.data(), static_cast<int64_t>(body.size()),
                       &first.ptr, &first.len, &second.ptr, &second.len);
    EXPECT_EQ(handle != 0, c->status == "PASSED") << c->name << ": " << first.Text();
    if (handle != 0) {
      Slot out;
      ProcessResponse(instance, handle, "{\"data\":{}}", 11, &out.ptr, &out.len);
      DisposeHandle(handle);
    }
  }
  constexpr size_t kTurns = std::size(turns);
  // Blocked turns leave a record as well, so all 14 are expected.
  ASSERT_TRUE(pipeline->WaitForRecords(kTurns, std::chrono::seconds(10)));
  const auto records = pipeline->TakeRecords();
  ASSERT_EQ(records.size(), kTurns);
  for (size_t i = 0; i < kTurns; ++i) {
    const Caller& c = *turns[i];
    const auto& r = records[i];
    EXPECT_EQ(r.Status, c.status) << "turn " << i << ", " << c.name;
    EXPECT_EQ(r.UserID, c.user) << "turn " << i << ", " << c.name;
    EXPECT_EQ(r.Profile, c.profile) << "turn " << i << ", " << c.name;
    EXPECT_EQ(r.ClientAddr, c.addr) << "turn " << i << ", " << c.name;
    EXPECT_EQ(r.ClientVersion, c.version) << "turn " << i << ", " << c.name;
  }
  StopInstance(instance);
  DisposeHandle(instance);
  ctx->Cancel();
}

TEST(NewInstanceTest, RefusesWorkerCountsBelowOneAndNegativeQueues) {
  auto manager = std::make_shared<doubles::FakeManager>();
  auto pipeline = std::make_shared<doubles::CollectingPipeline>();
  auto config = std::make_shared<sidecar::config::SidecarConfig>();
  config->PostProcess.QueueBuffer = 10;
  // The queue size is valid here, so the worker count alone can cause the refusal.
  config->PostProcess.WorkerCount = 0;
  auto ctx = libs::context::WithCancel(libs::context::Background());
  auto none = NewInstance(config, NewEngineChecks(), Parts(manager, pipeline), ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "post-processing worker count must be at least 1, got 0");
  // The same config is changed in place: the worker count is made valid so that the queue check is
  // the one that fails. Neither attempt yields an instance, so there is nothing to stop or dispose
  // of.
  config->PostProcess.WorkerCount = 1;
  config->PostProcess.QueueBuffer = -1;
  auto negative = NewInstance(config, NewEngineChecks(), Parts(manager, pipeline), ctx);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Text(), "post-processing queue buffer must not be negative, got -1");
  ctx->Cancel();
}

}  // namespace
}  // namespace quorb::main
