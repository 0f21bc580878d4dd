#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gql/query/query_analyzer/response_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/finished_records.h"
#include "sidecar/request_errors.h"
#include "sidecar/testing_engine.h"
#include "testutil/malloc_threshold.h"

namespace quorb::sidecar {
namespace {

using std::chrono::seconds;
using testing::BuildSchema;
using testing::ResponseEngine;

constexpr std::string_view kPostprocessSchema = R"(
type Query { me: User users(first: Int): [User] }
type User { id: ID! name: String email: String }
)";

ServiceInfo PostprocessSettings() {
  contracts::Profile profile;
  profile.Name = "p";
  profile.RateLimit.emplace();
  profile.RateLimit->Name = "p";
  profile.RateLimit->Credits = {{ent::types::Duration(std::chrono::hours(1)), ent::types::CompactNumber(100)}};
  return testing::WithProfile(kPostprocessSchema, std::move(profile));
}

// Runs the records through the workers; returns what the writer got, in
// the order written.
std::vector<querydata::QueryData> Finish(ResponseEngine& e, std::vector<std::shared_ptr<RequestData>> records,
                                         size_t expect_written) {
  e.sidecar->Run(e.ctx);
  for (auto& rd : records) e.sidecar->FinishProcessing(std::move(rd));
  EXPECT_TRUE(e.pipeline->WaitForRecords(expect_written, std::chrono::seconds(10)));
  return e.pipeline->TakeRecords();
}

// A forwarded record of `query` whose response was kept.
std::shared_ptr<RequestData> Forwarded(ResponseEngine& e, std::string body,
                                       std::string_view query = "{ users { id } }") {
  auto rd = e.Record("p");
  e.Parse(*rd, query);
  rd->QueryData.QueryInput = std::string(query);
  rd->originalResponseBody = std::move(body);
  return rd;
}

TEST(PostProcessTest, AKeptResponseIsMeasuredChargedAndItsErrorsFiled) {
  ResponseEngine e(PostprocessSettings());
  const std::string body = R"({"data":{"users":[{"id":"1"},{"id":"2"}]},)"
                           R"("errors":[{"message":"upstream down","path":["users",1,"name"]},{"message":"second"}]})";
  auto rd = Forwarded(e, body);
  const ent::types::GQLMetric metric = gql::query::query_analyzer::AnalyzeResponse(*rd->analysis, body).Metric;
  rd->QueryData.ClientAddr = "10.0.0.1";
  rd->RecordGQLError(InvalidAccessError(gql::gqltypes::Path({gql::gqltypes::PathItem("users")})));
  std::vector<querydata::QueryData> written = Finish(e, {rd}, 1);
  ASSERT_EQ(written.size(), 1u);
  const querydata::QueryData& qd = written[0];
  EXPECT_EQ(qd.Status, "PASSED");  // server errors leave the status alone
  EXPECT_EQ(qd.CountTotal, metric.TypeCountTotal);
  EXPECT_EQ(qd.TypeCounts, querydata::Int32Map(metric.TypeCounts.begin(), metric.TypeCounts.end()));
  EXPECT_EQ(qd.PathCounts, querydata::Int32Map(metric.PathCounts.begin(), metric.PathCounts.end()));
  EXPECT_EQ(qd.FieldCounts, querydata::Int32Map(metric.FieldCounts.begin(), metric.FieldCounts.end()));
  const std::vector<querydata::ErrorMap> want_errors = {
      {{"invalid access", {"users"}}}, {{"upstream down", {"users", "1", "name"}}}, {{"second", {}}}};
  EXPECT_EQ(qd.Errors, want_errors);
  EXPECT_EQ(qd.ErrorReasonsMap.at("SERVER_ERROR"), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(qd.HasErrors);
  // Credits: typed values and errors of the response, charged to the
  // client address when there is no user id.
  auto ext = e.limiter->Extension(e.clock->now, {"p", "10.0.0.1"});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Credits[0].CreditsLeft, 100 - qd.CountTotal - 2);
  EXPECT_EQ(e.manager->Counts().Total, 1);
}

// The entries of a map in its iteration order: what the encoders write.
template <class Map>
std::vector<std::pair<std::string, int64_t>> InOrder(const Map& m) {
  return {m.begin(), m.end()};
}

// The record's maps are the response measures' maps entry for entry and in
// the same iteration order as hash maps made for the sorted maps' entries
// one by one, the record's maps as they once were (so uploaded bytes stay
// as they were).
TEST(PostProcessTest, RecordMapsMatchTheMeasuresInOrder) {
  struct Case {
    std::string_view query;
    std::string body;
  };
  std::string many_users = R"({"data":{"users":[)";
  for (int i = 0; i < 40; ++i) many_users += (i ? "," : "") + std::string(R"({"id":"u","name":"n","email":null})");
  many_users += "]}}";
  const Case cases[] = {
      {"{ users { id } }", R"({"data":{"users":[]}})"},
      {"{ me { id name email } users(first: 2) { id name email } }",
       R"({"data":{"me":{"id":"1","name":"a","email":"e"},"users":[{"id":"2","name":"b","email":null}]}})"},
      {"{ a: me { id } b: me { name } c: users { id email } }",
       R"({"data":{"a":{"id":"1"},"b":{"name":"x"},"c":[{"id":"3","email":"m"}]},)"
       R"("extensions":{"tracing":{"duration":90,"execution":{"resolvers":[)"
       R"({"path":["a"],"parentType":"Query","fieldName":"me","duration":10},)"
       R"({"path":["a","id"],"parentType":"User","fieldName":"id","duration":4},)"
       R"({"path":["c",0,"email"],"parentType":"User","fieldName":"email","duration":7}]}}}})"},
      {"{ users { id name email } }", many_users},
  };
  ResponseEngine e(PostprocessSettings());
  std::vector<std::shared_ptr<RequestData>> records;
  std::vector<ent::types::GQLMetric> want;
  for (const Case& c : cases) {
    records.push_back(Forwarded(e, c.body, c.query));
    want.push_back(gql::query::query_analyzer::AnalyzeResponse(*records.back()->analysis, c.body).Metric);
  }
  const std::vector<querydata::QueryData> written = Finish(e, records, std::size(cases));
  ASSERT_EQ(written.size(), std::size(cases));
  const auto moved = [](const auto& sorted, auto made) {
    made.reserve(sorted.size());
    for (const auto& [k, v] : sorted) made.emplace(k, v);
    return made;
  };
  // Two workers: records reach the writer in any order; each is found by
  // its query.
  const auto written_for = [&](std::string_view query) -> const querydata::QueryData& {
    const auto it = std::find_if(written.begin(), written.end(),
                                 [&](const querydata::QueryData& qd) { return qd.QueryInput == query; });
    EXPECT_NE(it, written.end()) << query;
    return it == written.end() ? written.front() : *it;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    const querydata::QueryData& qd = written_for(cases[i].query);
    const ent::types::GQLMetric& m = want[i];
    EXPECT_EQ(qd.CountTotal, m.TypeCountTotal);
    EXPECT_EQ(InOrder(qd.TypeCounts), InOrder(moved(m.TypeCounts, std::unordered_map<std::string, int32_t>())));
    EXPECT_EQ(InOrder(qd.FieldCounts), InOrder(moved(m.FieldCounts, std::unordered_map<std::string, int32_t>())));
    EXPECT_EQ(InOrder(qd.PathCounts), InOrder(moved(m.PathCounts, std::unordered_map<std::string, int32_t>())));
    EXPECT_EQ(InOrder(qd.FieldTime), InOrder(moved(m.FieldTime, std::unordered_map<std::string, int64_t>())));
    EXPECT_EQ(InOrder(qd.PathTime), InOrder(moved(m.PathTime, std::unordered_map<std::string, int64_t>())));
  }
  EXPECT_FALSE(written_for(cases[2].query).PathTime.empty());
  EXPECT_EQ(written_for(cases[3].query).PathCounts.at("query.users.email"), 40);
}

// A response whose one name is padded to `pad` bytes, with `errors`.
std::string PaddedBody(size_t pad, std::string_view errors) {
  return R"({"data":{"users":[{"id":"1","name":")" + std::string(pad, 'n') + R"("},{"id":"2","name":null}]},"errors":)" +
         std::string(errors) + "}";
}

// Whether two records read their responses alike: status, counts and errors.
void ExpectSameReading(const querydata::QueryData& a, const querydata::QueryData& b) {
  EXPECT_EQ(b.Status, a.Status);
  EXPECT_EQ(b.CountTotal, a.CountTotal);
  EXPECT_EQ(b.TypeCounts, a.TypeCounts);
  EXPECT_EQ(b.FieldCounts, a.FieldCounts);
  EXPECT_EQ(b.PathCounts, a.PathCounts);
  EXPECT_EQ(b.Errors, a.Errors);
  EXPECT_EQ(b.ErrorReasonsMap, a.ErrorReasonsMap);
  EXPECT_EQ(b.InternalReason, a.InternalReason);
  EXPECT_EQ(b.InternalError, a.InternalError);
}

// The response side of `rd` for a large body; checks that the answer is
// all that the call leaves on the heap.
std::string RespondLeavingOnlyTheAnswer(ResponseEngine& e, RequestData& rd, std::string_view body) {
#if QUORB_GLIBC_MALLOC
  const auto before = static_cast<int64_t>(testutil::MallocHeld());
#endif
  std::string answer = e.Respond(rd, body);
#if QUORB_GLIBC_MALLOC
  EXPECT_LT(static_cast<int64_t>(testutil::MallocHeld()) - before,
            static_cast<int64_t>(answer.size()) + (int64_t{1} << 20));
#endif
  return answer;
}

// A body above kMaxKeptBodyBytes is not copied for the worker: what the
// worker reads of it is read while the host thread has it, and the record
// written is the one a kept copy gives. Two bodies of one shape, one padded
// past the bound inside a string; with upstream errors, and with errors
// that cannot be filed (a fault of post-processing either way).
TEST(PostProcessTest, ALargeResponseIsReadAtOnceAndWrittenAsAKeptOneIs) {
  struct Case {
    std::string name;
    std::string errors;
  };
  const Case cases[] = {
      {"upstream errors", R"([{"message":"upstream down","path":["users",1,"name"]},{"message":"second"}])"},
      {"errors that cannot be filed", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseEngine e(PostprocessSettings());
    const auto body = [&c](size_t pad) { return PaddedBody(pad, c.errors); };
    const auto record = [&e](std::string_view input) {
      auto rd = e.Record("p");
      e.Parse(*rd, "{ users { id name } }");
      rd->QueryData.QueryInput = std::string(input);
      return rd;
    };
    auto kept = record("kept");
    auto read = record("read");
    e.Respond(*kept, body(8));
    EXPECT_TRUE(kept->originalResponseBody.has_value());
    const std::string large = body(kMaxKeptBodyBytes);
    const std::string answer = RespondLeavingOnlyTheAnswer(e, *read, large);
    EXPECT_FALSE(read->originalResponseBody.has_value());
    EXPECT_NE(read->responseReading, nullptr);

    const std::vector<querydata::QueryData> written = Finish(e, {kept, read}, 2);
    ASSERT_EQ(written.size(), 2u);
    const querydata::QueryData& a = written[0].QueryInput == "kept" ? written[0] : written[1];
    const querydata::QueryData& b = written[0].QueryInput == "kept" ? written[1] : written[0];
    EXPECT_EQ(b.QueryInput, "read");
    ExpectSameReading(a, b);
    EXPECT_EQ(a.PathCounts.at("query.users.name"), 2);
  }
}

// The same in analytics-only mode, where the worker analyses the request
// too: a body above the bound has its request analysed and its response
// read on the host thread, nothing is kept, and the record written is the
// one a kept copy gives (also for a query that does not parse and for
// errors that cannot be filed).
TEST(PostProcessTest, ALargeAnalyticsOnlyResponseIsReadAtOnceAndWrittenAsAKeptOneIs) {
  struct Case {
    std::string name;
    std::string query;
    std::string errors;
  };
  const Case cases[] = {
      {"upstream errors", "query Q { users(first: 2) { id name } }",
       R"([{"message":"upstream down","path":["users",1,"name"]}])"},
      {"errors that cannot be filed", "query Q { users { id name } }", "[1]"},
      {"a query that does not parse", "{ users { id ", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseEngine e(ServiceInfo{BuildSchema(kPostprocessSchema), nullptr, nullptr, nullptr});
    const auto body = [&c](size_t pad) { return PaddedBody(pad, c.errors); };
    const auto record = [&e, &c] {
      auto rd = e.sidecar->NewRequestData({});
      rd->analyticsRequest.emplace();
      rd->analyticsRequest->Query = c.query;
      return rd;
    };
    auto kept = record();
    auto read = record();
    const std::string small = body(8);
    EXPECT_EQ(e.Respond(*kept, small), small);
    EXPECT_TRUE(kept->originalResponseBody.has_value());
    const std::string large = body(kMaxKeptBodyBytes);
    const std::string answer = RespondLeavingOnlyTheAnswer(e, *read, large);
    EXPECT_EQ(answer, large);
    EXPECT_FALSE(read->HasResponse());

    const std::vector<querydata::QueryData> written = Finish(e, {kept, read}, 2);
    ASSERT_EQ(written.size(), 2u);
    const querydata::QueryData& a = written[0].ResponseSize == static_cast<int32_t>(small.size()) ? written[0] : written[1];
    const querydata::QueryData& b = &a == &written[0] ? written[1] : written[0];
    EXPECT_EQ(b.ResponseSize, static_cast<int32_t>(large.size()));
    EXPECT_EQ(b.QueryInput, a.QueryInput);
    EXPECT_EQ(b.QueryHash, a.QueryHash);
    EXPECT_EQ(b.OperationName, a.OperationName);
    EXPECT_EQ(b.Depth, a.Depth);
    ExpectSameReading(a, b);
    EXPECT_EQ(b.QueryOutput, a.QueryOutput);
  }
}

TEST(PostProcessTest, AFaultInPostProcessingIsRecordedAndTheRecordStillWritten) {
  ResponseEngine e(PostprocessSettings());
  // An error that is not an object cannot be filed.
  auto rd = Forwarded(e, R"({"data":{"users":[]},"errors":[1]})");
  std::vector<querydata::QueryData> written = Finish(e, {rd}, 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Status, "EXCEPTION");
  EXPECT_EQ(written[0].InternalReason, "POST_PROCESS_PANIC");
  EXPECT_EQ(written[0].InternalError,
            "panic during response post processing: error trying to unmarshal server errors: errors: an error is not a map");
  EXPECT_EQ(written[0].ErrorReasonsMap.at("POST_PROCESS_PANIC"), std::vector<int32_t>{-1});
  EXPECT_EQ(e.manager->Counts().Exception, 1);
}

TEST(PostProcessTest, QueryOutputFollowsTheOutcome) {
  ResponseEngine e(PostprocessSettings());
  auto blocked = e.Record("p");
  blocked->QueryData.QueryInput = "{ me { id } }";
  blocked->RecordGQLError(RateLimitExceedsError());
  auto introspection = e.Record("p");
  introspection->isIntrospection = true;
  introspection->QueryData.QueryInput = R"({ __type(name: "User") { name } })";
  auto passed = e.Record("p");
  passed->QueryData.QueryInput = "{ users(first: 5) { id } }";
  auto malformed = e.Record("p");
  malformed->isIntrospection = true;
  malformed->QueryData.QueryInput = "{ __schema { types { name }";
  std::vector<querydata::QueryData> written = Finish(e, {blocked, introspection, passed, malformed}, 4);
  ASSERT_EQ(written.size(), 4u);
  std::map<std::string, const querydata::QueryData*> by_input;
  for (const auto& qd : written) by_input[qd.QueryInput] = &qd;
  EXPECT_EQ(by_input.at("{ me { id } }")->QueryOutput, "");
  // An introspection query's text with its argument values pruned; any
  // other with its literals moved into variables.
  EXPECT_EQ(by_input.at(R"({ __type(name: "User") { name } })")->QueryOutput,
            gql::query::query_sanitizer::PruneArgumentValues(R"({ __type(name: "User") { name } })").first);
  EXPECT_EQ(by_input.at("{ users(first: 5) { id } }")->QueryOutput,
            gql::query::query_sanitizer::ParseAndExtractVariables("{ users(first: 5) { id } }", std::nullopt,
                                                                  *e.manager->ServiceInfo()->Schema->Def)
                .Text);
  const querydata::QueryData& bad = *by_input.at("{ __schema { types { name }");
  EXPECT_EQ(bad.Status, "EXCEPTION");
  EXPECT_EQ(bad.InternalReason, "REQUEST_PRUNE_ERROR");
  EXPECT_EQ(bad.InternalError, "processRequest : sanitizer.PruneArguments failed - request is malformed");
}

// Workers keep the outgoing texts they extracted by the printed text and
// the schema record: records of one text under two schemas, in turns, each
// get their own schema's text.
TEST(PostProcessTest, QueryOutputIsExtractedAgainstEachRecordsSchema) {
  constexpr std::string_view kFloatSchema = R"(
type Query { me: User users(first: Float): [User] }
type User { id: ID! name: String email: String }
)";
  ResponseEngine e(PostprocessSettings());
  const contracts::ServiceInfoPtr int_info = e.manager->ServiceInfo();
  const ServiceInfo float_info{BuildSchema(kFloatSchema), nullptr, nullptr, nullptr};
  const std::string query = "{ users(first: 5) { id } }";
  const std::string want_int =
      gql::query::query_sanitizer::ParseAndExtractVariables(query, std::nullopt, *int_info->Schema->Def).Text;
  const std::string want_float =
      gql::query::query_sanitizer::ParseAndExtractVariables(query, std::nullopt, *float_info.Schema->Def).Text;
  ASSERT_NE(want_int, want_float);
  std::vector<std::shared_ptr<RequestData>> records;
  for (int i = 0; i < 24; ++i) {
    e.manager->Publish(i % 2 == 0 ? *int_info : float_info);
    auto rd = e.Record();
    rd->QueryData.QueryInput = query;
    rd->QueryData.OperationName = i % 2 == 0 ? "int" : "float";
    records.push_back(std::move(rd));
  }
  // Queued before the workers start, so that each takes several at once.
  for (auto& rd : records) e.sidecar->FinishProcessing(std::move(rd));
  e.sidecar->Run(e.ctx);
  ASSERT_TRUE(e.pipeline->WaitForRecords(24, std::chrono::seconds(10)));
  for (const querydata::QueryData& qd : e.pipeline->TakeRecords()) {
    EXPECT_EQ(qd.QueryOutput, qd.OperationName == "int" ? want_int : want_float) << qd.OperationName;
  }
}

// Kept bodies are copied into pooled buffers, which the worker gives back;
// a buffer grown past 64 KiB is freed instead.
TEST(PostProcessTest, KeptBodyBuffersGoBackToThePool) {
  const size_t unpooled = std::string().capacity();  // the string's own room
  const auto drain = [unpooled] {
    for (int i = 0; i < 10000 && TakeBodyBuffer().capacity() > unpooled; ++i) {
    }
  };
  drain();
  std::string huge;
  huge.reserve(100 * 1024);
  GiveBackBodyBuffer(std::move(huge));
  EXPECT_EQ(TakeBodyBuffer().capacity(), unpooled);

  ResponseEngine e(PostprocessSettings());
  const std::string body = R"({"data":{"users":[{"id":")" + std::string(2000, '7') + R"("}]}})";
  auto rd = e.Record("p");
  e.Parse(*rd, "{ users { id } }");
  e.Respond(*rd, body);
  ASSERT_TRUE(rd->originalResponseBody);
  EXPECT_EQ(*rd->originalResponseBody, body);
  drain();
  std::vector<querydata::QueryData> written = Finish(e, {rd}, 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].CountTotal, 2);  // the body was read before its buffer went back
  EXPECT_GE(TakeBodyBuffer().capacity(), body.size());
}

TEST(PostProcessTest, AFullUploadLimiterSkipsTheRecord) {
  ResponseEngine e(PostprocessSettings(), 1);
  auto first = e.Record("p");
  auto second = e.Record("p");
  std::vector<querydata::QueryData> written = Finish(e, {first, second}, 1);
  // Give the second record time to be skipped, then check both counts.
  for (int i = 0; i < 10000 && e.manager->Counts().Skipped == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(written.size() + e.pipeline->TakeRecords().size(), 1u);
  EXPECT_EQ(e.manager->Counts().Skipped, 1);
  EXPECT_EQ(e.manager->Counts().Total, 2);
  EXPECT_EQ(e.upload->Counter(), 1);
}

// Records finished while others wait in the queue are left for host
// threads to free; once the queue is empty the workers free them
// themselves: no record stays alive after traffic stops, skipped or
// written.
TEST(PostProcessTest, RecordsFinishedDuringABacklogAreFreedOnceTheQueueEmpties) {
  ResponseEngine e(PostprocessSettings(), 1);
  std::vector<std::weak_ptr<RequestData>> watch;
  // Queued before the workers start: they find a backlog, long enough that
  // the first batches are parked.
  constexpr int kQueued = static_cast<int>(FinishedRecords::kParkFromWaiting) + 40;
  for (int i = 0; i < kQueued; ++i) {
    auto rd = Forwarded(e, R"({"data":{"users":[{"id":"1"}]}})");
    watch.push_back(rd);
    e.sidecar->FinishProcessing(std::move(rd));
  }
  e.sidecar->Run(e.ctx);
  const auto alive = [&watch] {
    return std::count_if(watch.begin(), watch.end(), [](const auto& w) { return !w.expired(); });
  };
  for (int i = 0; i < 10000 && alive() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(alive(), 0);
  EXPECT_EQ(e.manager->Counts().Total, kQueued);
  EXPECT_EQ(e.manager->Counts().Skipped, kQueued - 1);
}

// A record the upload limiter refuses is counted "SKIPPED" and never
// written, yet its response is charged to the rate limiter as a written
// one's is.
TEST(PostProcessTest, ARefusedRecordsResponseIsStillCharged) {
  ResponseEngine e(PostprocessSettings(), 1);
  const std::string body = R"({"data":{"users":[{"id":"1"},{"id":"2"}]},"errors":[{"message":"down"}]})";
  auto first = e.Record("p");
  first->QueryData.OperationName = "first";
  auto refused = Forwarded(e, body);
  refused->QueryData.ClientAddr = "10.0.0.9";
  const gql::query::query_analyzer::ResponseVisitorOutput measured =
      gql::query::query_analyzer::AnalyzeResponse(*refused->analysis, body);
  // Queued before the workers start: taken in order in one batch.
  e.sidecar->FinishProcessing(std::move(first));
  e.sidecar->FinishProcessing(std::move(refused));
  e.sidecar->Run(e.ctx);
  ASSERT_TRUE(e.pipeline->WaitForRecords(1, seconds(10)));
  for (int i = 0; i < 10000 && e.manager->Counts().Skipped == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::optional<contracts::ExtensionInfo> ext;
  for (int i = 0; i < 10000; ++i) {
    ext = e.limiter->Extension(e.clock->now, {"p", "10.0.0.9"});
    if (ext && ext->Credits[0].CreditsLeft < 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Credits[0].CreditsLeft, 100 - measured.Metric.TypeCountTotal - measured.ErrorCount);
  const std::vector<querydata::QueryData> written = e.pipeline->TakeRecords();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].OperationName, "first");
  EXPECT_EQ(e.manager->Counts().Skipped, 1);
  EXPECT_EQ(e.manager->Counts().Total, 2);
}

// Rows a worker admitted go to the writer together at the end of its batch;
// rows the writer did not take give their upload slots back.
TEST(PostProcessTest, RowsTheWriterRefusesGiveTheirUploadSlotsBack) {
  ResponseEngine e(PostprocessSettings(), 10);
  std::vector<std::shared_ptr<RequestData>> records;
  for (const char* name : {"a", "b", "c"}) {
    records.push_back(e.Record("p"));
    records.back()->QueryData.OperationName = name;
  }
  // Queued before the worker starts, so that it takes all three in one
  // batch: the first row is taken, the second refused, the third never
  // offered.
  e.pipeline->RefuseAfter(1);
  for (auto& rd : records) e.sidecar->FinishProcessing(std::move(rd));
  e.sidecar->Run(e.ctx);
  ASSERT_TRUE(e.pipeline->WaitForRecords(1, seconds(10)));
  const std::vector<querydata::QueryData> written = e.pipeline->TakeRecords();
  for (int i = 0; i < 10000 && e.upload->Counter() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(e.upload->Counter(), 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].OperationName, "a");
  EXPECT_EQ(e.manager->Counts().Total, 3);
}

// Workers whose context is never done (an instance's) still end on Stop,
// after the record in the queue before it; a second Stop and the
// destructor find nothing left to join.
TEST(PostProcessTest, StopJoinsWorkersWhoseContextNeverEnds) {
  ResponseEngine e(PostprocessSettings());
  e.sidecar->Run(libs::context::Background());
  e.sidecar->FinishProcessing(e.Record("p"));
  EXPECT_TRUE(e.pipeline->WaitForRecords(1, seconds(10)));
  e.sidecar->Stop();
  e.sidecar->Stop();
  EXPECT_EQ(e.pipeline->TakeRecords().size(), 1u);
}

// Keeps the calling thread on `cpu` (modulo the CPUs it may run on) while
// it lives, where it can: a host thread's records then go into one run.
class OnCpu {
 public:
  explicit OnCpu(int cpu) {
    cpu_set_t allowed;
    if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) return;
    const int count = CPU_COUNT(&allowed);
    if (count == 0) return;
    for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      if (seen++ == cpu % count) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        return;
      }
    }
  }
};

// Forwarded records whose responses take a worker a while to count, each
// named by its place.
std::vector<std::shared_ptr<RequestData>> SlowRecords(ResponseEngine& e, size_t n, std::string_view prefix) {
  std::string body = R"({"data":{"users":[)";
  for (int i = 0; i < 300; ++i) body += (i > 0 ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"("})";
  body += "]}}";
  std::vector<std::shared_ptr<RequestData>> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    records.push_back(Forwarded(e, body));
    records.back()->QueryData.OperationName = std::string(prefix) + std::to_string(i);
  }
  return records;
}

// While the workers have a backlog, host threads gather records into runs
// of their CPU. A thread that hands over one record and never calls again
// leaves it in its run: a worker still takes it within the runs' time
// bound while the queue stays busy, not once the queue has emptied.
TEST(PostProcessTest, ARecordLeftInARunIsFinishedWhileTheQueueStaysBusy) {
  ResponseEngine e(PostprocessSettings());
  constexpr size_t kBusy = 2000;
  std::vector<std::shared_ptr<RequestData>> busy = SlowRecords(e, kBusy, "busy");
  std::shared_ptr<RequestData> lone = std::move(SlowRecords(e, 1, "lone").front());
  e.sidecar->Run(e.ctx);
  std::thread feeder([&] {
    const OnCpu pin(0);
    for (auto& rd : busy) e.sidecar->FinishProcessing(std::move(rd));
  });
  // The workers are well into the backlog the feeder keeps up.
  for (int i = 0; i < 10000 && e.manager->Counts().Total < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread([&] {
    const OnCpu pin(1);
    e.sidecar->FinishProcessing(std::move(lone));
  }).join();
  feeder.join();
  ASSERT_TRUE(e.pipeline->WaitForRecords(kBusy + 1, seconds(120)));
  const std::vector<querydata::QueryData> written = e.pipeline->TakeRecords();
  ASSERT_EQ(written.size(), kBusy + 1);
  const auto at = std::find_if(written.begin(), written.end(), [](const auto& qd) { return qd.OperationName == "lone0"; });
  ASSERT_NE(at, written.end());
  // Written while most of the backlog still waited.
  EXPECT_LT(at - written.begin(), static_cast<std::ptrdiff_t>(kBusy * 3 / 4));
}

// Stop ends the workers while host threads' runs still hold records: the
// workers finish those before they end, so that every record handed over
// was finished exactly once or is still in the queue.
TEST(PostProcessTest, StopFinishesWhatTheRunsHold) {
  ResponseEngine e(PostprocessSettings());
  constexpr int kThreads = 4;
  constexpr size_t kEach = 301;  // not a whole number of runs
  std::vector<std::vector<std::shared_ptr<RequestData>>> records;
  for (int t = 0; t < kThreads; ++t) records.push_back(SlowRecords(e, kEach, "t" + std::to_string(t) + "-"));
  e.sidecar->Run(e.ctx);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      const OnCpu pin(t);
      for (auto& rd : records[t]) e.sidecar->FinishProcessing(std::move(rd));
    });
  }
  for (std::thread& h : hosts) h.join();
  e.sidecar->Stop();
  const int64_t finished = e.manager->Counts().Total;
  // What Stop left in the queue.
  std::vector<std::shared_ptr<RequestData>> left;
  auto drain = libs::context::WithTimeout(libs::context::Background(), std::chrono::seconds(2));
  while (e.sidecar->TakeQueued(*drain, 64, left) > 0) {
  }
  EXPECT_EQ(finished + static_cast<int64_t>(left.size()), static_cast<int64_t>(kThreads * kEach));
  const std::vector<querydata::QueryData> written = e.pipeline->TakeRecords();
  EXPECT_EQ(static_cast<int64_t>(written.size()), finished);
  std::set<std::string> names;
  for (const auto& qd : written) names.insert(qd.OperationName);
  for (const auto& rd : left) names.insert(rd->QueryData.OperationName);
  EXPECT_EQ(names.size(), kThreads * kEach);
}

TEST(PostProcessTest, AnalyticsOnlyAnalysesTheKeptRequestAfterwards) {
  ResponseEngine e(ServiceInfo{BuildSchema(kPostprocessSchema), nullptr, nullptr, nullptr});
  auto make = [&](std::string query) {
    auto rd = e.sidecar->NewRequestData({});
    rd->analyticsRequest.emplace();
    rd->analyticsRequest->Query = std::move(query);
    rd->originalResponseBody = R"({"data":{"users":[{"id":"1"}]}})";
    return rd;
  };
  std::vector<querydata::QueryData> written =
      Finish(e, {make("query Q { users(first: 2) { id } }"), make("{ users { id "), make("{ __schema { types { name } } }")}, 3);
  ASSERT_EQ(written.size(), 3u);
  std::map<std::string, const querydata::QueryData*> by_name;
  for (const auto& qd : written) by_name[qd.Status + ":" + qd.OperationName] = &qd;
  const querydata::QueryData& ok = *by_name.at("PASSED:Q");
  EXPECT_EQ(ok.OperationType, "QUERY");
  EXPECT_EQ(ok.QueryHash, queryHash(ok.QueryInput));
  EXPECT_EQ(ok.CountTotal, 2);
  EXPECT_EQ(ok.Depth, 2);
  EXPECT_EQ(ok.Duration, 0);
  // A query that does not parse is blocked although it was forwarded, and
  // its response is not analysed.
  const querydata::QueryData& bad = *by_name.at("BLOCKED:");
  EXPECT_EQ(bad.QueryInput, "{ users { id ");
  EXPECT_EQ(bad.CountTotal, 0);
  EXPECT_EQ(bad.ErrorReasonsMap.at("REQUEST_PARSE_ERROR"), std::vector<int32_t>{0});
  // An introspection query is only noted.
  const querydata::QueryData& schema = *by_name.at("PASSED:");
  EXPECT_EQ(schema.OperationType, "QUERY");
  EXPECT_EQ(schema.CountTotal, 0);
  EXPECT_EQ(schema.QueryInput, gql::query::query_sanitizer::PruneArgumentValues("{ __schema { types { name } } }").first);
}

TEST(PostProcessTest, AnalyticsOnlyRecordsOfOneTextShareTheirWorkersParse) {
  // A worker keeps the parse of the text it read last, as a host thread
  // does: each later record of that text on the worker holds the kept
  // document (its source), instead of a parse of its own (source 0, or
  // a new one per record). Both workers may take records of the text, so
  // at most two documents are kept for it, whatever the order.
  ResponseEngine e(ServiceInfo{BuildSchema(kPostprocessSchema), nullptr, nullptr, nullptr});
  e.sidecar->Cache().KeepFromFirstRequest();
  std::vector<std::shared_ptr<RequestData>> records;
  for (int i = 0; i < 12; ++i) {
    auto rd = e.sidecar->NewRequestData({});
    rd->analyticsRequest.emplace();
    rd->analyticsRequest->Query = "query Q { users(first: 2) { id } }";
    rd->originalResponseBody = R"({"data":{"users":[{"id":"1"}]}})";
    records.push_back(std::move(rd));
  }
  // The records outlive their rows; the worker set their source before
  // handing the rows over.
  const std::vector<std::shared_ptr<RequestData>> held = records;
  const std::vector<querydata::QueryData> written = Finish(e, std::move(records), held.size());
  ASSERT_EQ(written.size(), held.size());
  std::set<uint64_t> sources;
  for (const auto& rd : held) sources.insert(rd->queryDocSource);
  EXPECT_FALSE(sources.contains(0));
  EXPECT_LE(sources.size(), 2u);
  for (const querydata::QueryData& qd : written) {
    EXPECT_EQ(qd.Status, "PASSED");
    EXPECT_EQ(qd.CountTotal, 2);
  }
}

// Sends each query six times through a running engine, lets `touch` take
// parts of each request's products away (`i` counts the sends of a text)
// and hands every record to the worker; the query outputs written, by
// operation name. `touch` says whether the request came with the product
// it looks for; every one must have.
template <typename Touch>
std::map<std::string, std::set<std::string>> QueryOutputsSentSixTimes(testing::TestEngine& e,
                                                                       std::span<const std::string_view> queries,
                                                                       const Touch& touch) {
  std::vector<std::shared_ptr<RequestData>> records;
  size_t with = 0;
  for (const std::string_view query : queries) {
    for (int i = 0; i < 6; ++i) {
      testing::Outcome o = e.Query(std::string(query));
      EXPECT_FALSE(o.answered) << o.answer;
      if (o.answered) return {};
      with += touch(*o.rd, i);
      records.push_back(std::move(o.rd));
    }
  }
  EXPECT_EQ(with, records.size());
  for (std::shared_ptr<RequestData>& rd : records) e.sidecar->FinishProcessing(std::move(rd));
  EXPECT_TRUE(e.pipeline->WaitForRecords(queries.size() * 6, std::chrono::seconds(10)));
  std::map<std::string, std::set<std::string>> outputs;
  for (const querydata::QueryData& qd : e.pipeline->TakeRecords()) {
    outputs[qd.OperationName].insert(qd.QueryOutput);
  }
  return outputs;
}

// The query output of a forwarded query starts from the print of the
// forwarded document that the request side kept with the query cache's
// product, or, without one, from the worker's own print: both give the
// same row, also where the access filter took fields out. Each text is
// sent three times both ways.
TEST(PostProcessTest, QueryOutputIsTheSameFromTheKeptPrintAsFromANewOne) {
  testing::Settings settings = testing::Guarded();
  settings.config.Access.emplace();
  settings.roles["viewer"] = testing::Role(false, "query { user { id } search { name friends { id } } }\n"
                                                  "mutation { rename { id } }");
  settings.Service().AnonymousRoles = {"viewer"};
  testing::TestEngine e(settings);
  const libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
  e.sidecar->Run(ctx);
  const std::string_view queries[] = {
      "query Q { user(id: 1) { id name nickname } }",
      R"({ search(text: "a \"b\"") { ...F friends @include(if: true) { id } } } fragment F on User { name })",
      "query V($id: ID!, $n: String = \"x\") { user(id: $id) { id } search(text: $n) { email } }",
      "mutation { rename(name: \"n\") { id } }",
  };
  const auto outputs = QueryOutputsSentSixTimes(e, queries, [](RequestData& rd, int i) {
    const bool kept = rd.outgoingPrint != nullptr;
    if (i % 2 == 1) rd.outgoingPrint.reset();
    return kept;
  });
  const std::map<std::string, std::set<std::string>> want = {
      {"", {"mutation($a: String) { rename(name: $a) { id } }",
            "query($a: String) { search(text: $a) { friends { id } name } }"}},
      {"Q", {"query Q($a: ID!) { user(id: $a) { id } }"}},
      {"V", {"query V($id: ID!) { user(id: $id) { id } }"}},
  };
  EXPECT_EQ(outputs, want);
  ctx->Cancel();
}

// Without access rules the parse's print is forwarded, with the stored
// text's plan made in the same walk: the query output from the plan, from
// the kept print alone and from the worker's own print are the same row.
TEST(PostProcessTest, QueryOutputIsTheSameFromThePlanAsFromAParse) {
  testing::TestEngine e(testing::Guarded());
  const libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
  e.sidecar->Run(ctx);
  const std::string_view queries[] = {
      "query Q { user(id: 1) { id name } }",
      R"(query S { search(text: "a \"b\"") { ...F friends @include(if: true) { id } } } fragment F on User { name })",
      "query V($id: ID!, $n: String = \"x\") { user(id: $id) { id } search(text: $n) { email } }",
      "mutation M { rename(name: \"n\") { id } }",
  };
  const auto outputs = QueryOutputsSentSixTimes(e, queries, [](RequestData& rd, int i) {
    const bool planned = rd.outgoingPlan != nullptr;
    if (i % 3 == 1) rd.outgoingPlan.reset();
    if (i % 3 == 2) rd.outgoingPrint.reset();
    return planned;
  });
  const std::map<std::string, std::set<std::string>> want = {
      {"M", {"mutation M($a: String) { rename(name: $a) { id } }"}},
      {"Q", {"query Q($a: ID!) { user(id: $a) { id name } }"}},
      {"S", {"query S($a: String) { search(text: $a) { friends { id } name } }"}},
      {"V", {"query V($id: ID!, $n: String) { user(id: $id) { id } search(text: $n) { email } }"}},
  };
  EXPECT_EQ(outputs, want);
  ctx->Cancel();
}

// The kept print comes with its hash, made where the print was made: a
// query output worked out from a print of the worker's own is found from
// the kept print of the same text, and the other way round, with and
// without access rules (whose filtered document is printed by the filter).
TEST(PostProcessTest, QueryOutputIsFoundFromTheKeptPrintAndFromANewOne) {
  for (const bool access : {false, true}) {
    SCOPED_TRACE(access ? "access rules" : "no access rules");
    testing::Settings settings = testing::Guarded();
    if (access) {
      settings.config.Access.emplace();
      settings.roles["viewer"] = testing::Role(false, "query { user { id } search { name friends { id } } }");
      settings.Service().AnonymousRoles = {"viewer"};
    }
    testing::TestEngine e(settings);
    const libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
    e.sidecar->Run(ctx);
    e.sidecar->Cache().KeepFromFirstRequest();
    const std::string_view queries[] = {
        "query Q { user(id: 1) { id name } }",
        R"({ search(text: "a \"b\"") { ...F friends @include(if: true) { id } } } fragment F on User { name })",
    };
    // The first send of a text is worked out from the worker's own print
    // (every other send of it from the kept one), then, for the same texts
    // with a blank after them (new products, the same prints), the last
    // send is: one miss a print. One record at a time, so that the lookups
    // come in the sends' order.
    size_t records = 0;
    for (const bool own_first : {true, false}) {
      for (const std::string_view query : queries) {
        for (int i = 0; i < 4; ++i) {
          testing::Outcome o = e.Query(std::string(own_first ? query : std::string(query) + " "));
          ASSERT_FALSE(o.answered) << o.answer;
          RequestData& rd = *o.rd;
          ASSERT_NE(rd.outgoingPrint, nullptr);
          ASSERT_NE(rd.outgoingPrintKey, nullptr);
          EXPECT_EQ(*rd.outgoingPrintKey, cache::PrintKey(*rd.outgoingPrint));
          if (i == (own_first ? 0 : 3)) rd.outgoingPrint.reset();
          e.sidecar->FinishProcessing(std::move(o.rd));
          ASSERT_TRUE(e.pipeline->WaitForRecords(++records, seconds(10)));
        }
      }
    }
    const cache::Counts counts = e.sidecar->Cache().CountsOf(cache::Kind::kQueryOutput);
    EXPECT_EQ(counts.misses, 2u);
    EXPECT_EQ(counts.hits, records - 2);
    ctx->Cancel();
  }
}

// Whichever product holds the print a request forwards (the parse, or the
// access filter's document when the filter edits it or when the parse is
// not kept), the hash the record carries with it is the print's own, and
// the record holds the print's owner: the record outlives the request's
// products (a document the filter made for one request lives in its
// outcome's block, which the record then holds).
TEST(PostProcessTest, TheKeptPrintsHashIsThePrintsWhicheverProductHoldsIt) {
  const struct {
    std::string_view name;
    std::string_view rules;  // empty: no access rules
  } accesses[] = {
      {"no access rules", ""},
      {"rules that keep everything", "query { user { id name } search { name friends { id } } }"},
      {"rules that prune", "query { user { id } search { friends { id } } }"},
  };
  const struct {
    std::string_view query;
    std::string_view variables;  // empty: none
  } queries[] = {
      {"query Q { user(id: 1) { id name } }", ""},
      {R"({ search(text: "a") { ...F friends @include(if: true) { id } } } fragment F on User { name })", ""},
      // With variables the filter may edit, a parse no other request holds
      // is not filtered in place.
      {"query V($id: ID!) { user(id: $id) { id name } }", R"({"id":"1"})"},
  };
  for (const auto& access : accesses) {
    for (const bool from_first : {false, true}) {
      SCOPED_TRACE(std::string(access.name) + (from_first ? ", kept from the first request" : ""));
      testing::Settings settings = testing::Guarded();
      if (!access.rules.empty()) {
        settings.config.Access.emplace();
        settings.roles["viewer"] = testing::Role(false, access.rules);
        settings.Service().AnonymousRoles = {"viewer"};
      }
      testing::TestEngine e(settings);
      if (from_first) e.sidecar->Cache().KeepFromFirstRequest();
      for (const auto& [query, variables] : queries) {
        // A text's first, second and third request.
        for (int i = 0; i < 3; ++i) {
          gql::gqltypes::Request request{"", std::nullopt, std::string(query)};
          if (!variables.empty()) request.Variables = libs::base::ParseJson(variables).value();
          testing::Outcome o = e.Run(std::move(request));
          ASSERT_FALSE(o.answered) << o.answer;
          RequestData& rd = *o.rd;
          ASSERT_NE(rd.outgoingPrint, nullptr) << query << " #" << i;
          ASSERT_NE(rd.outgoingPrintKey, nullptr) << query << " #" << i;
          EXPECT_GT(rd.outgoingPrint.use_count(), 0) << query << " #" << i;
          EXPECT_EQ(*rd.outgoingPrintKey, cache::PrintKey(*rd.outgoingPrint)) << query << " #" << i;
          EXPECT_EQ(*rd.outgoingPrint, o.request.Query) << query << " #" << i;
        }
      }
    }
  }
}

TEST(PostProcessTest, AnalyticsOnlyRecordsOfOneTextAreWrittenAlike) {
  // A worker shares the parse of the text it read last with its next record
  // of that text, whose extraction (literals into variables) then rewrites
  // a copy of its own. Every record of a text is written as a fresh parse
  // gives it, whichever worker took it and whatever it took before.
  auto cfg = std::make_shared<config_service::Config>();
  cfg->Service.emplace().CollectVariableValues.emplace().Enabled = true;
  ResponseEngine e(ServiceInfo{BuildSchema(kPostprocessSchema), cfg, nullptr, nullptr});
  struct Text {
    std::string query, input, output, variables;
  };
  const Text texts[] = {
      {"query Q { users(first: 2) { id } }", "query Q($a: Int) { users(first: $a) { id } }",
       "query Q($a: Int) { users(first: $a) { id } }", R"({"a":2})"},
      {"{ me { id } }", "{ me { id } }", "{ me { id } }", ""},
  };
  // Runs of one text, so that each worker takes a text again.
  std::vector<std::shared_ptr<RequestData>> records;
  for (int i = 0; i < 15; ++i) {
    auto rd = e.sidecar->NewRequestData({});
    rd->analyticsRequest.emplace();
    rd->analyticsRequest->Query = texts[i / 6 == 1 ? 1 : 0].query;
    rd->originalResponseBody = R"({"data":{}})";
    records.push_back(std::move(rd));
  }
  const std::vector<querydata::QueryData> written = Finish(e, std::move(records), 15);
  ASSERT_EQ(written.size(), 15u);
  for (const querydata::QueryData& qd : written) {
    const Text& text = qd.OperationName == "Q" ? texts[0] : texts[1];
    SCOPED_TRACE(text.query);
    EXPECT_EQ(qd.Status, "PASSED");
    EXPECT_EQ(qd.QueryInput, text.input);
    EXPECT_EQ(qd.QueryHash, queryHash(text.input));
    EXPECT_EQ(qd.QueryOutput, text.output);
    EXPECT_EQ(qd.QueryVariables, text.variables);
    EXPECT_EQ(qd.Depth, 2);
  }
}

}  // namespace
}  // namespace quorb::sidecar
