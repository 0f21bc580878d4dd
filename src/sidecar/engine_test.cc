#include "sidecar/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gql/access/query_hash/query_hash.h"
#include "gql/query/query_analyzer/query_analyzer.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "libs/base/json_text.h"
#include "libs/context/context.h"
#include "libs/log/log_test_hooks.h"
#include "sidecar/engine_internal.h"
#include "sidecar/engine_test_fixture.h"
#include "sidecar/testing_engine.h"
#include "sidecar/request_errors.h"
#include "testutil/heap_bytes/heap_bytes.h"
#include "testutil/jwt_token.h"

namespace quorb::sidecar {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------
// The request record.

TEST(RequestRecord, StartsWithTheAnalyticsDefaultsAndTheCallersData) {
  Settings s;
  s.no_settings = true;
  TestEngine e(s);
  auto rd = e.sidecar->NewRequestData(Headers({{"x-forwarded-for", "10.0.0.1, 10.0.0.2"},
                                              {"Quorb-Client-Version", "web 1.2"},
                                              {"Authorization", "Bearer abc"}}));
  const auto& qd = rd->QueryData;
  EXPECT_THAT(qd.TraceID, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(qd.ClientAddr, "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(qd.ClientVersion, "web 1.2");
  EXPECT_EQ(rd->token, "abc");
  EXPECT_EQ(qd.Status, "PASSED");
  EXPECT_EQ(qd.InternalReason, "NONE");
  EXPECT_EQ(qd.QueryHash, "unknown");
  EXPECT_EQ(qd.QueryInput, "unknown");
  EXPECT_EQ(qd.QueryOutput, "unknown");
  EXPECT_EQ(qd.OperationType, "UNKNOWN");
  EXPECT_GT(qd.ObservedAt, 1600000000000);
  EXPECT_EQ(Sidecar::getServiceFailureMode(*rd->info), kFailureModeNone);
}

TEST(RequestRecord, ExtensionsSerializeByNameNotInsertion) {
  Extensions ext;
  EXPECT_EQ(ext.Serialize(), R"("quorb":{})");
  ext.Set("trace_id", R"("t")");
  ext.Set("observe", "[1]");
  ext.Set("rate_limiter", R"({"calls":null})");
  EXPECT_EQ(ext.Serialize(), R"("quorb":{"observe":[1],"rate_limiter":{"calls":null},"trace_id":"t"})");
}

// Values share one buffer: replacing one (shorter or longer) keeps the
// others' bytes; a failed write keeps the old value; members given at
// serialization merge in by name, replacing stored ones.
TEST(RequestRecord, ExtensionsReplaceAndMergeByName) {
  using Member = Extensions::Member;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<Member> extra;
    std::string want;
  };
  const Case cases[] = {
      {"replaced shorter, then longer",
       {{"b", "[1,2,3]"}, {"a", "1"}, {"c", R"("c")"}, {"b", "2"}, {"a", R"({"x":[10,20]})"}},
       {},
       R"("quorb":{"a":{"x":[10,20]},"b":2,"c":"c"})"},
      {"extra members sorted among stored ones",
       {{"observe", "[]"}, {"rate_limiter", "{}"}},
       {{"trace_id", R"("t")"}, {"status", R"("PASSED")"}},
       R"("quorb":{"observe":[],"rate_limiter":{},"status":"PASSED","trace_id":"t"})"},
      {"an extra member replaces a stored one, the later of two extra ones wins",
       {{"status", R"("OLD")"}, {"z", "0"}},
       {{"status", R"("A")"}, {"a", "1"}, {"status", R"("B")"}},
       R"("quorb":{"a":1,"status":"B","z":0})"},
      {"only extra members", {}, {{"b", "2"}, {"a", "1"}}, R"("quorb":{"a":1,"b":2})"},
      {"more than the record holds in place",
       {{"e", "5"}, {"b", "2"}, {"f", "6"}, {"a", "1"}, {"d", "4"}, {"c", "3"}, {"b", "[2]"}, {"a", "[1]"}},
       {{"cc", "0"}},
       R"("quorb":{"a":[1],"b":[2],"c":3,"cc":0,"d":4,"e":5,"f":6})"},
      {"names are escaped", {{"a\"<", "1"}}, {}, R"("quorb":{"a\"\u003c":1})"},
  };
  for (const Case& c : cases) {
    Extensions ext;
    for (const auto& [name, json] : c.sets) ext.Set(name, json);
    std::string out = "x";
    ext.SerializeTo(out, c.extra);
    EXPECT_EQ(out, "x" + c.want) << c.name;
  }
  Extensions ext;
  ext.Set("observe", "[1]");
  ext.Set("rate_limiter", "{}");
  EXPECT_FALSE(ext.SetWritten("observe", [](std::string& out) {
    out += "[broken";
    return false;
  }));
  EXPECT_TRUE(ext.SetWritten("z", [](std::string& out) {
    out += "true";
    return true;
  }));
  EXPECT_EQ(ext.Get("observe"), "[1]");
  EXPECT_EQ(ext.Get("missing"), std::nullopt);
  EXPECT_EQ(ext.Serialize(), R"("quorb":{"observe":[1],"rate_limiter":{},"z":true})");
  ext.Clear();
  EXPECT_TRUE(ext.Empty());
  EXPECT_EQ(ext.Serialize(), R"("quorb":{})");
}

// The block equals the one a plain map gives, filled with the stored
// members and then the extra ones in order (a later one replacing an
// earlier one of the same name), written in its order with escaped names:
// for stored and extra members drawn from names that sort next to each
// other, repeat, or need escaping, few extra members and many.
TEST(RequestRecord, ExtensionsBlockAgreesWithAMapOfMembers) {
  using Member = Extensions::Member;
  const std::vector<std::string> names = {"",         "a",      "ab",     "b",       "observe", "rate_limiter",
                                          "status",   "trace_id", "a\"<", "A",       "a-b",     "z_9",
                                          "caf\xc3\xa9"};
  uint64_t state = 0x2545f4914f6cdd1dULL;
  auto next = [&state](size_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % below);
  };
  for (int round = 0; round < 400; ++round) {
    std::map<std::string, std::string> want_members;
    Extensions ext;
    const size_t stored = next(7);
    for (size_t i = 0; i < stored; ++i) {
      const std::string& name = names[next(names.size())];
      const std::string json = "[" + std::to_string(round) + "," + std::to_string(i) + "]";
      ext.Set(name, json);
      want_members[name] = json;
    }
    std::vector<std::string> values;
    const size_t extras = next(12);
    for (size_t i = 0; i < extras; ++i) values.push_back("\"x" + std::to_string(i) + "\"");
    std::vector<Member> extra;
    for (size_t i = 0; i < extras; ++i) {
      const std::string& name = names[next(names.size())];
      extra.push_back({name, values[i]});
      want_members[name] = values[i];
    }
    std::string want = R"("quorb":{)";
    for (const auto& [name, json] : want_members) {
      if (want.back() != '{') want += ',';
      libs::base::AppendJsonString(want, name);
      want += ':' + json;
    }
    want += '}';
    std::string out = "x";
    ext.SerializeTo(out, extra);
    EXPECT_EQ(out, "x" + want) << "round " << round << ", " << extras << " extra members";
  }
}

// A thread keeps the value buffer of a cleared record for its next one:
// nothing of the earlier values shows there, whatever their sizes.
TEST(RequestRecord, ExtensionsOfOneRecordAfterAnotherStartEmpty) {
  for (const size_t size : {size_t{10}, size_t{600}, size_t{5000}, size_t{3}}) {
    Extensions first;
    first.Set("observe", "[" + std::string(size, '1') + "]");
    first.Set("rate_limiter", "{}");
    first.Clear();
    Extensions next;
    EXPECT_EQ(next.Serialize(), R"("quorb":{})") << size;
    next.Set("z", "true");
    EXPECT_EQ(next.Get("observe"), std::nullopt) << size;
    EXPECT_EQ(next.Serialize(), R"("quorb":{"z":true})") << size;
    next.Clear();
  }
}

TEST(RequestRecord, ExceptionIsBlockedComparesMutationExactly) {
  struct Case {
    config_service::types::FailureMode mode;
    std::string type;
    bool blocked;
  };
  using M = config_service::types::FailureMode;
  for (const Case& c : {Case{M::kQueryOnly, "QUERY", false}, Case{M::kQueryOnly, "mutation", false},
                        Case{M::kQueryOnly, "MUTATION", true}, Case{M::kBlock, "QUERY", true},
                        Case{M::kOpen, "MUTATION", false}}) {
    Settings s;
    s.Service().FailureMode = c.mode;
    TestEngine e(s);
    EXPECT_EQ(e.sidecar->ExceptionIsBlocked(c.type), c.blocked) << c.type;
  }
}

TEST(RequestRecord, CopyIsIndependent) {
  TestEngine e(Guarded());
  auto rd = e.sidecar->NewRequestData(Headers({{"a", "1"}}));
  rd->appendExtensions.Set("observe", "[]");
  rd->QueryData.Tags = {"x"};
  auto copy = Copy(rd.get());
  copy->headers.Add("A", "2");
  copy->QueryData.Tags.push_back("y");
  copy->appendExtensions.Set("observe", "[1]");
  EXPECT_THAT(rd->headers.ToMap()["A"], ElementsAre("1"));
  EXPECT_THAT(rd->QueryData.Tags, ElementsAre("x"));
  EXPECT_EQ(rd->appendExtensions.Get("observe"), "[]");
  EXPECT_EQ(Copy(nullptr), nullptr);
}

// A record's headers go back to the thread that ends its request side, for
// the next request's headers to be decoded into; one small list a thread,
// emptied.
TEST(RequestRecord, ReleasedHeadersGoBackToTheThreadWhenSmall) {
  TestEngine e(Guarded());
  (void)TakeHeaderList();
  const size_t none = libs::base::HeaderList().RetainedBytes();
  auto rd = e.sidecar->NewRequestData(Headers({{"a", "1"}}));
  const size_t held = rd->headers.RetainedBytes();
  ASSERT_GT(held, none);
  rd->ReleaseRequestSide();
  EXPECT_TRUE(rd->headers.empty());
  EXPECT_EQ(rd->headers.RetainedBytes(), none);
  auto other = e.sidecar->NewRequestData(Headers({{"b", "2"}}));
  other->ReleaseRequestSide();  // one list is kept already
  const libs::base::HeaderList kept = TakeHeaderList();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(kept.Get("a"), "");
  EXPECT_EQ(kept.RetainedBytes(), held);
  EXPECT_EQ(TakeHeaderList().RetainedBytes(), none);

  libs::base::Header many;
  for (int i = 0; i < 65; ++i) many["H" + std::to_string(i)] = {"v"};
  const libs::base::Header big = Headers({{"cookie", std::string(20 * 1024, 'c')}});
  for (const libs::base::Header& h : {many, big}) {
    GiveBackHeaderList(h);
    EXPECT_EQ(TakeHeaderList().RetainedBytes(), none) << h.size();
  }

  // Analytics-only records keep theirs for post-processing.
  auto analytics = e.sidecar->NewRequestData(Headers({{"a", "1"}}));
  analytics->analyticsRequest.emplace();
  analytics->ReleaseRequestSide();
  EXPECT_EQ(analytics->headers, Headers({{"a", "1"}}));
  EXPECT_EQ(TakeHeaderList().RetainedBytes(), none);
}

// The request timer goes back to the thread with the headers, reset, and
// the next record made on the thread starts with it.
TEST(RequestRecord, ReleasedTimerGoesBackToTheThreadReset) {
  TestEngine e(Guarded());
  (void)TakeTimer();
  auto rd = e.sidecar->NewRequestData(Headers({{"a", "1"}}));
  Sidecar::TimerStart(*rd);
  rd->Step("parse request");
  Sidecar::TimerStop(*rd);
  const tikmer::Timer* timer = rd->Timer.get();
  rd->ReleaseRequestSide();
  EXPECT_EQ(rd->Timer, nullptr);
  EXPECT_EQ(rd->QueryData.Tikmer.size(), 1u);  // the steps stay in the record
  auto next = e.sidecar->NewRequestData(Headers({{"a", "1"}}));
  EXPECT_EQ(next->Timer.get(), timer);
  EXPECT_TRUE(next->Timer->GetResultMap().empty());
  Sidecar::TimerStart(*next);
  Sidecar::TimerStop(*next);
  EXPECT_TRUE(next->QueryData.Tikmer.empty());
  // A timer still running is not the record's to give back.
  Sidecar::TimerStart(*next);
  next->ReleaseRequestSide();
  EXPECT_EQ(next->Timer.get(), timer);
}

// The storage of the token and the role lists goes back to the thread, and
// the next record holds its own token and no roles in it.
TEST(RequestRecord, ReleasedTokenAndRoleStorageGoBackToTheThread) {
  TestEngine e(Guarded());
  auto warm = e.sidecar->NewRequestData(Headers({}));
  warm->ReleaseRequestSide();  // whatever the thread kept is taken, then given back
  const std::string first(100, 'a');
  auto rd = e.sidecar->NewRequestData(Headers({{"Authorization", "Bearer " + first}}));
  rd->accessRoleNames = {"admin", "viewer"};
  rd->accessRoles = {nullptr, nullptr};
  const char* token_storage = rd->token.data();
  const auto* roles_storage = rd->accessRoles.data();
  rd->ReleaseRequestSide();
  EXPECT_TRUE(rd->token.empty());
  EXPECT_TRUE(rd->accessRoleNames.empty());
  EXPECT_TRUE(rd->accessRoles.empty());
  const std::string second(90, 'b');
  auto next = e.sidecar->NewRequestData(Headers({{"Authorization", "Bearer " + second}}));
  EXPECT_EQ(next->token, second);
  EXPECT_EQ(next->token.data(), token_storage);
  EXPECT_TRUE(next->accessRoleNames.empty());
  EXPECT_TRUE(next->accessRoles.empty());
  EXPECT_EQ(next->accessRoles.capacity(), 2u);
  next->accessRoles.push_back(nullptr);
  EXPECT_EQ(next->accessRoles.data(), roles_storage);
  // A record made while the thread keeps none starts with empty storage.
  auto other = e.sidecar->NewRequestData(Headers({}));
  EXPECT_TRUE(other->token.empty());
  EXPECT_EQ(other->accessRoles.capacity(), 0u);
}

// ---------------------------------------------------------------------------
// Request processing.

TEST(RequestProcessing, AnalyticsOnlyModeOnlyMeasures) {
  Settings s;  // no secret, no profiles, no roles, extensions output off
  TestEngine e(s);
  libs::base::JsonValue::Object vars;
  vars.emplace("x", libs::base::JsonValue(1));
  vars.emplace("y", libs::base::JsonValue(2));
  Outcome o = e.Run({"A", libs::base::JsonValue(vars), "{a}"});
  EXPECT_FALSE(o.answered);
  EXPECT_EQ(o.request.Query, "{a}");
  EXPECT_EQ(o.qd().RequestSize, 6);  // "A" + "{a}" + two variables
  EXPECT_EQ(o.qd().OperationName, "A");
  ASSERT_TRUE(o.rd->analyticsRequest);
  EXPECT_EQ(o.rd->analyticsRequest->Query, "{a}");
  EXPECT_FALSE(o.rd->queryDoc);
  ASSERT_EQ(o.qd().Tikmer.size(), 1u);
  EXPECT_TRUE(o.qd().Tikmer[0].contains("process analytics request"));
}

TEST(RequestProcessing, ForwardsThePrunedNormalizedQueryWithItsSteps) {
  TestEngine e(Guarded());
  Outcome o = e.Query("query Q { user(id: 1) { id name nickname } }");
  EXPECT_FALSE(o.answered);
  EXPECT_EQ(o.request.Query, "query Q { user(id: 1) { id name } }");
  EXPECT_EQ(o.qd().Status, "PASSED");
  EXPECT_EQ(o.qd().OperationType, "QUERY");
  EXPECT_EQ(o.qd().OperationName, "Q");
  EXPECT_EQ(o.qd().Profile, "anon");
  EXPECT_EQ(o.qd().Depth, 2);
  EXPECT_THAT(o.Errors(), ElementsAre(R"({"message":"invalid field","path":["user","nickname"]} INVALID_ACCESS)"));
  EXPECT_EQ(o.qd().QueryHash.size(), 40u);
  std::vector<std::string> labels;
  for (const auto& step : o.qd().Tikmer) labels.emplace_back(step.begin()->first);
  EXPECT_THAT(labels, ElementsAre("get profile and user id", "check if introspection", "parse request",
                                  "analyze request", "check access", "check rate limit credits", "validation",
                                  "update request body"));
}

// A rate limiter that fails when asked: a fault raised after the access
// filter ran.
class FaultyLimiter : public ratelimit::RateLimiter {
 public:
  void Consume(ratelimit::TimePoint, const ratelimit::RateLimitKey&, const contracts::ResponseVisitorOutput&) override {}
  std::optional<ratelimit::ExtensionInfo> Extension(ratelimit::TimePoint, const ratelimit::RateLimitKey&) override {
    return std::nullopt;
  }
  bool IsExceed(ratelimit::TimePoint, const ratelimit::RateLimitKey&,
                const gql::query::query_analyzer::RequestVisitorOutput&) override {
    throw std::runtime_error("limiter broke");
  }
  void UpdateConfig(const config_service::ConfigRateLimit*) override {}
};

Settings LimitedWithRoles(bool access, config_service::types::FailureMode mode) {
  Settings s = Guarded();
  s.profiles["anon"].RateLimit.emplace();
  s.Service().FailureMode = mode;
  if (access) {
    s.config.Access.emplace();
    s.roles["viewer"] = Role(false, "query { me { id } user { id } }\nmutation { rename { id } }");
    s.Service().AnonymousRoles = {"viewer"};
  }
  return s;
}

TEST(RequestProcessing, AFaultAfterAccessFilteringNeverForwardsTheUnfilteredQuery) {
  using M = config_service::types::FailureMode;
  struct Case {
    std::string name;
    bool access;
    M mode;
    std::string query;
    std::string status;
  };
  const Case cases[] = {
      {"open, no access rules: forwarded", false, M::kOpen, "{ me { id email } }", "EXCEPTION"},
      {"open, access rules in force: blocked", true, M::kOpen, "{ me { id email } }", "BLOCKED"},
      {"query_only, query: forwarded", false, M::kQueryOnly, "{ me { id } }", "EXCEPTION"},
      {"query_only, mutation: blocked", false, M::kQueryOnly, "mutation { rename(name: \"x\") { id } }", "BLOCKED"},
  };
  for (const Case& c : cases) {
    TestEngine e(LimitedWithRoles(c.access, c.mode), "", std::make_shared<FaultyLimiter>());
    Outcome o = e.Query(c.query);
    EXPECT_EQ(o.qd().Status, c.status) << c.name;
    EXPECT_EQ(o.qd().InternalReason, "REQUEST_PANIC") << c.name;
    EXPECT_EQ(o.qd().InternalError, "panic during request processing: limiter broke") << c.name;
    EXPECT_EQ(o.answered, c.status == "BLOCKED") << c.name;
    if (!o.answered) {
      EXPECT_EQ(o.request.Query, c.query) << c.name;
    }
  }
}

TEST(RequestProcessing, AMalformedClaimIsAFaultRecordedAsAnException) {
  Settings s = Guarded();
  s.Service().PathUserProfile = "jwt.profile";
  TestEngine e(s);
  Outcome o = e.Query("{ me { id } }", Headers({{"Authorization", testutil::MakeToken("HS256", R"({"profile":7})", "k")}}));
  EXPECT_EQ(o.qd().Status, "EXCEPTION");
  EXPECT_EQ(o.qd().InternalReason, "REQUEST_PANIC");
  EXPECT_EQ(o.qd().InternalError, "panic during request processing: unsupported data type float64");
  EXPECT_FALSE(o.answered);  // failure mode "open"
  EXPECT_EQ(o.qd().QueryInput, "{ me { id } }");  // the query-input step still ran
}

// ---------------------------------------------------------------------------
// Caller identity.

TEST(CallerIdentity, TraceIdVersionAndAddress) {
  Settings s = Guarded();
  s.Service().PathTraceId = "header.X-Request-Id";
  s.Service().PathClientInfo = "header.X-App";
  s.Service().PathClientAddress = "header.X-Client";
  TestEngine e(s);
  auto short_id = e.sidecar->NewRequestData(Headers({{"X-Request-Id", "abc"}, {"X-Real-Ip", "1.1.1.1"}}));
  EXPECT_EQ(short_id->QueryData.TraceID, "abc");
  EXPECT_EQ(short_id->ShortTraceID(), "abc");
  EXPECT_EQ(short_id->QueryData.ClientAddr, "1.1.1.1");
  EXPECT_EQ(short_id->QueryData.ClientVersion, "unknown");
  auto blank = e.sidecar->NewRequestData(
      Headers({{"X-Request-Id", "  "}, {"X-App", "ios"}, {"X-Client", "2.2.2.2"}, {"Quorb-Client-Version", "v"}}));
  EXPECT_EQ(blank->QueryData.TraceID.size(), 36u);
  EXPECT_EQ(blank->QueryData.ClientVersion, "ios");
  EXPECT_EQ(blank->QueryData.ClientAddr, "2.2.2.2");
  auto remote = e.sidecar->NewRequestData(Headers({{"remote-address", "3.3.3.3"}, {"Quorb-Client-Version", "v"}}));
  EXPECT_EQ(remote->QueryData.ClientAddr, "3.3.3.3");
  EXPECT_EQ(remote->QueryData.ClientVersion, "v");
  EXPECT_EQ(e.sidecar->NewRequestData({})->QueryData.ClientAddr, "");
}

// A record reads the token, client address and client version from its
// own headers under the snapshot's paths, whatever the record before it on
// the thread read: the same headers again, others, a new snapshot whose
// paths name other headers.
TEST(CallerIdentity, HeaderReadsFollowTheHeadersAndTheSnapshot) {
  Settings s = Guarded();
  s.Service().PathClientInfo = "header.X-App";
  s.Service().PathClientAddress = "header.X-Client";
  TestEngine e(s);
  const libs::base::Header first = Headers({{"Authorization", "Bearer one"}, {"X-App", "ios"}, {"X-Client", "1.1.1.1"},
                                            {"X-Other-App", "web"}, {"X-Real-Ip", "9.9.9.9"}});
  const libs::base::Header second =
      Headers({{"Authorization", "Bearer two"}, {"X-App", "android"}, {"X-Client", "2.2.2.2"}});
  struct Step {
    const libs::base::Header* headers;
    bool new_paths;  // publish a snapshot whose paths name other headers first
    std::string token, addr, version;
  };
  const Step steps[] = {
      {&first, false, "one", "1.1.1.1", "ios"},     {&first, false, "one", "1.1.1.1", "ios"},
      {&second, false, "two", "2.2.2.2", "android"}, {&first, false, "one", "1.1.1.1", "ios"},
      {&second, false, "two", "2.2.2.2", "android"}, {&second, false, "two", "2.2.2.2", "android"},
      {&first, true, "one", "9.9.9.9", "web"},       {&first, false, "one", "9.9.9.9", "web"},
  };
  int i = 0;
  for (const Step& step : steps) {
    if (step.new_paths) {
      s.Service().PathClientInfo = "header.X-Other-App";
      s.Service().PathClientAddress = "";
      e.manager->Publish(s.Build());
    }
    auto rd = e.sidecar->NewRequestData(*step.headers);
    EXPECT_EQ(rd->token, step.token) << "step " << i;
    EXPECT_EQ(rd->QueryData.ClientAddr, step.addr) << "step " << i;
    EXPECT_EQ(rd->QueryData.ClientVersion, step.version) << "step " << i;
    ++i;
  }
}

// The header paths split once per snapshot read as the settings' texts
// split at every "." did: the same two parts, or none when there are not
// exactly two. Every path of up to six characters from ".", "h" and "x".
TEST(CallerIdentity, HeaderPathsSplitOncePerSnapshotReadAsEverySplitPath) {
  std::vector<std::string> paths{""};
  for (size_t from = 0; paths[from].size() < 6; ++from) {
    for (char c : {'.', 'h', 'x'}) paths.push_back(paths[from] + c);
  }
  ASSERT_EQ(paths.size(), 1093u);
  for (const std::string& path : paths) {
    auto config = std::make_shared<config_service::Config>();
    config->Service.emplace();
    config->Service->PathTraceId = path;
    config->Service->PathClientInfo = path;
    config->Service->PathClientAddress = path;
    contracts::ServiceInfo info;
    info.Info = config;
    contracts::SplitHeaderPaths(info);
    const Parts parts = SplitPath(path);
    for (const contracts::HeaderPath* split :
         {&info.headerPaths.trace_id, &info.headerPaths.client_version, &info.headerPaths.client_address}) {
      ASSERT_EQ(split->two_parts, parts.size() == 2) << path;
      if (split->two_parts) {
        EXPECT_EQ(split->source, parts[0]) << path;
        EXPECT_EQ(split->name, parts[1]) << path;
      }
    }
  }
}

// A snapshot changed after its paths were split (its settings replaced, or
// never split) is read with its own settings' paths.
TEST(CallerIdentity, HeaderPathsOfAChangedSnapshotAreItsOwnSettings) {
  const auto settings = [](std::string trace) {
    auto config = std::make_shared<config_service::Config>();
    config->Service.emplace();
    config->Service->PathTraceId = std::move(trace);
    return std::shared_ptr<const config_service::Config>(std::move(config));
  };
  contracts::ServiceInfo info;
  contracts::HeaderPaths scratch;
  EXPECT_FALSE(contracts::HeaderPathsOf(info, scratch).trace_id.two_parts);  // no settings
  info.Info = settings("header.A");
  EXPECT_EQ(contracts::HeaderPathsOf(info, scratch).trace_id.name, "A");  // never split
  contracts::SplitHeaderPaths(info);
  EXPECT_EQ(&contracts::HeaderPathsOf(info, scratch), &info.headerPaths);
  info.Info = settings("header.B");
  EXPECT_EQ(contracts::HeaderPathsOf(info, scratch).trace_id.name, "B");
  info.Info = nullptr;
  EXPECT_FALSE(contracts::HeaderPathsOf(info, scratch).trace_id.two_parts);
}

TEST(CallerIdentity, HeaderPathWithMorePartsIsAConfigurationException) {
  Settings s = Guarded();
  s.Service().PathUserProfile = "header.X.Profile";
  TestEngine e(s);
  Outcome o = e.Query("{ me { id } }");
  EXPECT_EQ(o.qd().Status, "EXCEPTION");
  EXPECT_EQ(o.qd().InternalReason, "MISSING_PROFILE");
  EXPECT_EQ(o.qd().InternalError, "invalid header configuration:header.X.Profile");
}

// ---------------------------------------------------------------------------
// Outcome recording.

TEST(Outcome, StatusOnlyRises) {
  TestEngine e(Guarded());
  auto rd = e.sidecar->NewRequestData({});
  rd->RecordGQLError(InvalidAccessError(gql::gqltypes::MakePath("a")));
  EXPECT_EQ(rd->QueryData.Status, "PASSED");
  rd->RecordGQLError(RequestParseError());
  EXPECT_EQ(rd->QueryData.Status, "BLOCKED");
  rd->RecordGQLError(UnknownFieldError(gql::gqltypes::Path(), true));
  EXPECT_EQ(rd->QueryData.Status, "BLOCKED");
  rd->RecordException("REQUEST_PANIC", libs::pkgerrors::New("x"), false);
  rd->RecordGQLError(RequestParseError());
  EXPECT_EQ(rd->QueryData.Status, "EXCEPTION");

  auto other = e.sidecar->NewRequestData({});
  other->RecordGQLError(InvalidAccessError(gql::gqltypes::Path()));
  EXPECT_EQ(other->QueryData.Status, "BLOCKED");

  auto none = gql::gqltypes::NewError("m");
  none->SetReason("NONE");
  EXPECT_THROW(other->RecordGQLError(none), std::runtime_error);
  auto unknown = gql::gqltypes::NewError("m");
  unknown->SetReason("NOPE");
  try {
    other->RecordGQLError(unknown);
    FAIL();
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "unknown reason: 'NOPE'");
  }
}

TEST(Outcome, ErrorReasonsMapHoldsPositionsAndTheInternalReason) {
  TestEngine e(Guarded());
  auto make = [](std::string reason) {
    auto err = gql::gqltypes::NewError("m");
    err->SetReason(reason);
    return err;
  };
  auto rd = e.sidecar->NewRequestData({});
  rd->RecordGQLErrors(make("MAX_DEPTH"), make("RATE_LIMIT"), make("MAX_DEPTH"));
  rd->RecordException("MISSING_SCHEMA", {}, false);
  rd->processErrors();
  EXPECT_TRUE(rd->QueryData.HasErrors);
  EXPECT_EQ(rd->QueryData.ErrorReasonsMap,
            (querydata::ReasonMap{{"MAX_DEPTH", {0, 2}}, {"RATE_LIMIT", {1}}, {"MISSING_SCHEMA", {-1}}}));
  auto same = e.sidecar->NewRequestData({});
  same->RecordGQLErrors(make("MAX_DEPTH"), make("RATE_LIMIT"));
  same->RecordException("MAX_DEPTH", {}, false);
  same->processErrors();
  EXPECT_EQ(same->QueryData.ErrorReasonsMap, (querydata::ReasonMap{{"MAX_DEPTH", {-1}}, {"RATE_LIMIT", {1}}}));
  auto clean = e.sidecar->NewRequestData({});
  clean->processErrors();
  EXPECT_FALSE(clean->QueryData.HasErrors);
  EXPECT_TRUE(clean->QueryData.ErrorReasonsMap.empty());
}

TEST(Outcome, TimerDoubleStartAndStopOnlyLog) {
  TestEngine e(Guarded());
  auto rd = e.sidecar->NewRequestData({});
  Sidecar::TimerStart(*rd);
  rd->Step("one");
  Sidecar::TimerStart(*rd);
  Sidecar::TimerStop(*rd);
  Sidecar::TimerStop(*rd);
  ASSERT_EQ(rd->QueryData.Tikmer.size(), 1u);
  EXPECT_TRUE(rd->QueryData.Tikmer[0].contains("one"));
}

// ---------------------------------------------------------------------------
// Checks.

TEST(Checks, AllowListAccessRulesAndFullAccess) {
  struct Case {
    std::string name;
    std::vector<contracts::AccessRoleInfo> roles;
    std::string query;
    std::string outgoing;  // empty: blocked
    std::vector<std::string> errors;
  };
  const std::string q = "{ me { id email } }";
  const Case cases[] = {
      {"allow-listed query passes unfiltered", {Role(false, "query { me { id } }", {"{ me { email id } }"})}, q, q, {}},
      {"allow-list miss without access rules blocks",
       {Role(false, "", {"{ users { id } }"})},
       q,
       "",
       {R"({"message":"invalid access"} INVALID_ACCESS)"}},
      {"full access passes", {Role(false, "", {"{ users { id } }"}), Role(true, "")}, q, q, {}},
      {"allow-list miss with rules on another role filters",
       {Role(false, "", {"{ users { id } }"}), Role(false, "query { me { id } }")},
       q,
       "{ me { id } }",
       {R"({"message":"invalid access","path":["me","email"]} INVALID_ACCESS)"}},
      {"everything removed is an empty operation",
       {Role(false, "query { users { id } }")},
       q,
       "",
       {R"({"message":"invalid access","path":["me"]} INVALID_ACCESS)", R"({"message":"empty operation"} EMPTY_OPERATION)"}},
  };
  for (const Case& c : cases) {
    Settings s = Guarded();
    s.config.Access.emplace();
    std::vector<std::string> names;
    for (size_t i = 0; i < c.roles.size(); ++i) {
      names.push_back("r" + std::to_string(i));
      s.roles[names.back()] = c.roles[i];
    }
    s.Service().AnonymousRoles = names;
    TestEngine e(s);
    Outcome o = e.Query(c.query);
    EXPECT_EQ(o.Errors(), c.errors) << c.name;
    if (c.outgoing.empty()) {
      EXPECT_EQ(o.qd().Status, "BLOCKED") << c.name;
      EXPECT_TRUE(o.answered) << c.name;
    } else {
      EXPECT_FALSE(o.answered) << c.name;
      EXPECT_EQ(o.request.Query, c.outgoing) << c.name;
    }
  }
}

// A print longer than the request's own text keeps (64 KiB) is forwarded
// as printed: on a text's first request, whose product it alone holds, on
// the next one, whose product the cache keeps, and after the access filter,
// whose document's print it then is. The text sent is written without
// blanks, so that neither it nor an unfiltered print passes for the answer.
TEST(Checks, LongPrintsAreForwardedAsPrinted) {
  std::string sent = "{";
  std::string printed = "{";
  std::string filtered = "{";
  for (int i = 0; i < 5000; ++i) {
    const std::string alias = "a" + std::to_string(i);
    sent += alias + ":me{id email}";
    printed += " " + alias + ": me { id email }";
    filtered += " " + alias + ": me { id }";
  }
  sent += "}";
  printed += " }";
  filtered += " }";
  ASSERT_GT(filtered.size(), size_t{64 * 1024});
  Settings rules = Guarded();
  rules.config.Access.emplace();
  rules.roles["r0"] = Role(false, "query { me { id } }");
  rules.Service().AnonymousRoles = {"r0"};
  const struct {
    std::string name;
    Settings settings;
    const std::string& outgoing;
  } cases[] = {{"unfiltered", Guarded(), printed}, {"filtered", rules, filtered}};
  for (const auto& c : cases) {
    TestEngine e(c.settings);
    for (int round = 0; round < 3; ++round) {
      Outcome o = e.Query(sent);
      EXPECT_FALSE(o.answered) << c.name << " #" << round;
      EXPECT_EQ(o.request.Query.view(), c.outgoing) << c.name << " #" << round;
      EXPECT_EQ(o.qd().QueryInput, printed) << c.name << " #" << round;
    }
  }
}

// The time of the limit of log lines that a caller's request can cause:
// fixed unless a test moves it.
std::atomic<int64_t> log_limit_ns{int64_t{1} << 62};  // past any time the steady clock gave
int64_t LogLimitNow() { return log_limit_ns.load(); }
constexpr int64_t kLogLimitSecond = 1'000'000'000;

// Anonymous callers hold one role, r0: it reads `me { id }` and may send
// `{ me { email id } }` unfiltered, by that text's allow-list hash.
Settings AllowListed() {
  Settings s = Guarded();
  s.config.Access.emplace();
  s.roles["r0"] = Role(false, "query { me { id } }", {"{ me { email id } }"});
  s.Service().AnonymousRoles = {"r0"};
  return s;
}

// Log lines as JSON, from `level` up.
libs::log::Config JsonLines(const std::string& level) {
  libs::log::Config config;
  config.LogLevel = level;
  config.LogType = "json";
  return config;
}

TEST(Checks, AllowListHashesOfRepeatedAndAlternatingTexts) {
  // One thread sends texts again and in turn: each gets its own hash, or the
  // error that it has none, every time (a second apart: the line is one a
  // caller can cause, written at most once a second).
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  TestEngine e(AllowListed());
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger logger(JsonLines("error"), &sink);

  const std::string spread = "{ me { ...F } } fragment F on User { id email }";
  const std::string listed = "{ me { email id } }";
  const std::string same_shape = "{ me { id email } }";
  const std::string filtered_errors = R"({"message":"invalid access","path":["me","email"]} INVALID_ACCESS)";
  const std::string sequence[] = {spread, spread, listed, same_shape, spread, listed};
  size_t hash_errors = 0;
  for (const std::string& query : sequence) {
    log_limit_ns += kLogLimitSecond;
    const size_t lines_before = sink.Lines().size();
    Outcome o = e.Query(query);
    EXPECT_FALSE(o.answered) << query;
    std::vector<std::string> hash_lines;
    const auto lines = sink.Lines();
    for (size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].second.find(R"("_msg":"HashQueryString")") != std::string::npos) hash_lines.push_back(lines[i].second);
    }
    if (query == spread) {
      ++hash_errors;
      EXPECT_EQ(o.request.Query, "{ me { id } }") << query;
      EXPECT_THAT(o.Errors(), ElementsAre(filtered_errors)) << query;
      ASSERT_EQ(hash_lines.size(), 1u) << query;
      EXPECT_THAT(hash_lines[0], HasSubstr(R"("error":"unknown type: {Kind:FragmentSpread Name:F Line:1 Column:)"));
    } else {
      EXPECT_EQ(o.request.Query, query) << query;  // listed: passes unfiltered
      EXPECT_THAT(o.Errors(), IsEmpty()) << query;
      EXPECT_THAT(hash_lines, IsEmpty()) << query;
    }
  }
  EXPECT_EQ(hash_errors, 3u);
}

TEST(Checks, TextsTheAllowListReaderRefusesAreLoggedWithItsErrorEveryTime) {
  // The query parser takes these texts, the allow-list's stricter reader
  // does not: the line says why, with the text, whether the hash was just
  // worked out or kept from an earlier request, and texts the reader takes
  // log nothing between them.
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  TestEngine e(AllowListed());
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger logger(JsonLines("error"), &sink);

  const std::string refused[] = {
      std::string("{ me { id } } #\x01 a control byte ends the reader's comment"),
      std::string("{ me {\n  # \x1f a unit separator too\n  id } }"),
  };
  for (const std::string& query : refused) {
    const Expected<std::string> strict = gql::access::query_hash::HashQueryString(query);
    ASSERT_FALSE(strict) << query;
    std::string error_member = R"("error":)";
    libs::base::AppendJsonString(error_member, strict.error().Text());
    std::string query_member = R"("query":)";
    libs::base::AppendJsonString(query_member, query);
    for (const std::string& sent : {query, std::string("{ me { email id } }"), query, query}) {
      log_limit_ns += kLogLimitSecond;
      const size_t lines_before = sink.Lines().size();
      Outcome o = e.Query(sent);
      EXPECT_FALSE(o.answered) << sent;
      std::vector<std::string> hash_lines;
      const auto lines = sink.Lines();
      for (size_t i = lines_before; i < lines.size(); ++i) {
        if (lines[i].second.find(R"("_msg":"HashQueryString")") != std::string::npos) {
          hash_lines.push_back(lines[i].second);
        }
      }
      if (sent != query) {
        EXPECT_THAT(hash_lines, IsEmpty()) << sent;
        continue;
      }
      EXPECT_EQ(o.request.Query, "{ me { id } }") << query;
      ASSERT_EQ(hash_lines.size(), 1u) << query;
      EXPECT_THAT(hash_lines[0], HasSubstr(error_member)) << query;
      EXPECT_THAT(hash_lines[0], HasSubstr(query_member)) << query;
    }
  }
}

TEST(Checks, AllowListVerdictsAreTheStrictReadersWhicheverWayTheHashIsWorkedOut) {
  // The hash of a text the parse reads is worked out from the parse's
  // tokens, or read again by the strict reader where they cannot give it,
  // or served by the cache: each text is listed or not, and logged with
  // the strict reader's error or not, as HashQueryString says, on its
  // first, second and later requests.
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  TestEngine e(AllowListed());
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger logger(JsonLines("error"), &sink);
  const Expected<std::string> listed_hash = gql::access::query_hash::HashQueryString("{ me { email id } }");
  ASSERT_TRUE(listed_hash);
  const std::string texts[] = {
      "{ me { email id } }",
      "query Q { m: me { e: email, id } } # a comment",
      "query Q($n: Int = -12, $s: String = \"a\\tb\") { me { id email id } }",
      "{ me { id } }",
      "query Q() { me { email id } }",
      "query Q($n: Int = 007) { me { email id } }",
      "query Q($n: Float = 1.) { me { email id } }",
      "query Q($s: String = \"\\q\") { me { email id } }",
      "query Q($n: Int = $m) { me { email id } }",
      "query Q($s: String = \"\x01\") { me { email id } }",
      std::string("{ me { email id } } # nul \0 in a comment", 40),
      "{ me { email id } } #\x1f control byte",
      "{ me { email ...F } } fragment F on User { id }",
  };
  for (const std::string& text : texts) {
    const Expected<std::string> strict = gql::access::query_hash::HashQueryString(text);
    const bool listed = strict && *strict == *listed_hash;
    std::string error_member = R"("error":)";
    if (!strict) libs::base::AppendJsonString(error_member, strict.error().Text());
    for (int round = 0; round < 3; ++round) {
      log_limit_ns += kLogLimitSecond;
      const size_t lines_before = sink.Lines().size();
      Outcome o = e.Query(text);
      const std::string where = ::testing::PrintToString(text) + " request " + std::to_string(round + 1);
      ASSERT_FALSE(o.answered) << where;
      std::vector<std::string> hash_lines;
      const auto lines = sink.Lines();
      for (size_t i = lines_before; i < lines.size(); ++i) {
        if (lines[i].second.find(R"("_msg":"HashQueryString")") != std::string::npos) {
          hash_lines.push_back(lines[i].second);
        }
      }
      if (listed) {
        // Forwarded unfiltered (as the parse prints it).
        EXPECT_NE(std::string_view(o.request.Query).find("email"), std::string_view::npos) << where;
        EXPECT_THAT(o.Errors(), IsEmpty()) << where;
      } else if (text.find("email") != std::string::npos) {
        EXPECT_FALSE(o.Errors().empty()) << where;  // the filter took email out
      }
      if (strict) {
        EXPECT_THAT(hash_lines, IsEmpty()) << where;
      } else {
        ASSERT_EQ(hash_lines.size(), 1u) << where;
        EXPECT_THAT(hash_lines[0], HasSubstr(error_member)) << where;
      }
    }
  }
}

TEST(Checks, LinesACallerCanCauseAreWrittenOnceASecondWithTheCountLeftOut) {
  // A caller who sends the same faulty request again and again gets one
  // line a second of each kind; the next line says how many were left out.
  libs::log::test_hooks::ScopedLimitClock clock(LogLimitNow);
  const std::string secret = "s3cret";
  struct Case {
    std::string name;
    Settings settings;
    std::string secret;
    libs::base::Header headers;
    std::string query;
    std::string message;
  };
  const Settings allow_list = AllowListed();
  Settings trace_header = Guarded();
  trace_header.Service().PathTraceId = "header.X-Trace";
  const Case cases[] = {
      {"fragment with an allow-list", allow_list, "", {}, "{ me { ...F } } fragment F on User { id }", "HashQueryString"},
      {"no trace id header", trace_header, "", {}, "{ me { id } }",
       "The value of the header 'X-Trace' is empty. Creating new trace_id."},
      {"token of another secret", Guarded(), secret,
       Headers({{"Authorization", "Bearer " + testutil::MakeToken("HS256", "{}", "other")}}), "{ me { id } }",
       "processRequest:invalid jwt secret"},
  };
  for (const Case& c : cases) {
    TestEngine e(c.settings, c.secret);
    libs::log::test_hooks::CaptureSink sink;
    libs::log::test_hooks::ScopedLogger logger(JsonLines("info"), &sink);
    std::string message_member = R"("_msg":)";
    libs::base::AppendJsonString(message_member, c.message);
    auto lines_of_message = [&] {
      std::vector<std::string> found;
      for (const auto& [stream, line] : sink.Lines()) {
        if (line.find(message_member) != std::string::npos) found.push_back(line);
      }
      return found;
    };
    log_limit_ns += 10 * kLogLimitSecond;
    for (int i = 0; i < 40; ++i) e.Query(c.query, c.headers);
    ASSERT_EQ(lines_of_message().size(), 1u) << c.name;
    log_limit_ns += kLogLimitSecond - 1;
    e.Query(c.query, c.headers);
    EXPECT_EQ(lines_of_message().size(), 1u) << c.name;
    log_limit_ns += 1;
    e.Query(c.query, c.headers);
    const std::vector<std::string> lines = lines_of_message();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_THAT(lines[1], HasSubstr(R"("suppressed":40,)")) << c.name;
  }
}

TEST(Checks, NoRolesWithAnAccessSectionPassesUnfiltered) {
  Settings s = Guarded();
  s.config.Access.emplace();
  TestEngine e(s);
  Outcome o = e.Query("{ me { id email } }");
  EXPECT_EQ(o.request.Query, "{ me { id email } }");
  EXPECT_THAT(o.Errors(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Introspection.

TEST(Introspection, RecognisedByTheToolkitOrWhenItCannotDecide) {
  EXPECT_FALSE(isIntrospectionQuery("{ me { id } }"));
  EXPECT_FALSE(isIntrospectionQuery(R"({ search(text: "__schema") { id } })"));
  EXPECT_TRUE(isIntrospectionQuery("{ __schema { types { name } "));
  EXPECT_TRUE(isIntrospectionQuery("{ __type(name: \"User\") { name } __schema { queryType { name } } }"));
  EXPECT_FALSE(isIntrospectionQuery("{ __type(name: \"User\") { name } }"));  // no "__schema" in the text
}

TEST(Introspection, QueryHashIsSha1Hex) {
  EXPECT_EQ(queryHash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(queryHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Written over what the string held: a record's "unknown", an earlier
  // hash, a longer text.
  const std::string million(1000000, 'a');
  for (const std::string& before :
       std::vector<std::string>{"unknown", "a9993e364706816aba3e25717850c26c9cd0d89d", std::string(100, 'x')}) {
    std::string out = before;
    queryHashInto("abc", out);
    EXPECT_EQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d") << before;
    queryHashInto(million, out);
    EXPECT_EQ(out, "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << before;
  }
}

}  // namespace
}  // namespace quorb::sidecar

namespace quorb::sidecar {
namespace {

using namespace testing;  // NOLINT

TEST(StoredQuery, InputHasLiteralsMovedOutAndVariablesAreCollected) {
  Settings s = Guarded();
  s.Service().CollectVariableValues.emplace().Enabled = true;
  TestEngine e(s);
  libs::base::JsonValue::Object vars;
  vars.emplace("n", libs::base::JsonValue("Ann"));
  Outcome o = e.Run({"R", libs::base::JsonValue(vars), R"(query R($n: String) { search(text: $n) { id } user(id: 7) { name } })"});
  EXPECT_FALSE(o.answered);
  EXPECT_EQ(o.qd().QueryInput, "query R($n: String, $a: ID!) { search(text: $n) { id } user(id: $a) { name } }");
  EXPECT_EQ(o.qd().QueryHash, queryHash(o.qd().QueryInput));
  EXPECT_EQ(o.qd().QueryVariables, R"({"a":7,"n":"Ann"})");
}

}  // namespace
}  // namespace quorb::sidecar

namespace quorb::sidecar {
namespace {

using namespace testing;  // NOLINT

TEST(StoredQuery, RepeatedTextsVariablesAndSchemasEachGetTheirOwnInput) {
  // One thread sends texts again, in turn, with other variables and under
  // another schema: each request gets the input of its own text, variables
  // and schema.
  Settings s = Guarded();
  TestEngine e(s);
  const std::string user = "{ user(id: 7) { name } }";
  const std::string search = R"({ search(text: "x") { id } })";
  const std::string user_input = "query($a: ID!) { user(id: $a) { name } }";
  const std::string search_input = "query($a: String) { search(text: $a) { id } }";
  libs::base::JsonValue::Object vars;
  vars.emplace("v", libs::base::JsonValue(1));
  struct Step {
    const std::string& query;
    std::optional<libs::base::JsonValue> variables;
    const std::string& want;
  };
  const Step steps[] = {
      {user, std::nullopt, user_input},   {user, std::nullopt, user_input},
      {search, std::nullopt, search_input}, {user, libs::base::JsonValue(vars), user_input},
      {user, libs::base::JsonValue(vars), user_input}, {user, std::nullopt, user_input},
  };
  for (const Step& step : steps) {
    Outcome o = e.Run({"", step.variables, step.query});
    EXPECT_EQ(o.qd().QueryInput, step.want) << step.query;
    EXPECT_EQ(o.qd().QueryHash, queryHash(step.want)) << step.query;
  }

  // The same text under a schema whose argument has another type.
  std::string sdl(kSchema);
  const size_t at = sdl.find("user(id: ID!)");
  ASSERT_NE(at, std::string::npos);
  sdl.replace(at, 13, "user(id: Int!)");
  ServiceInfo info = s.Build();
  auto built = gql::schema::schema_builder::BuildSchemaFromSDL(sdl);
  ASSERT_TRUE(built.has_value());
  info.Schema = *built;
  e.manager->Publish(info);
  for (int i = 0; i < 2; ++i) {
    Outcome o = e.Query(user);
    EXPECT_EQ(o.qd().QueryInput, "query($a: Int!) { user(id: $a) { name } }");
    EXPECT_EQ(o.qd().QueryHash, queryHash(o.qd().QueryInput));
  }
  info.Schema = TestSchema();
  e.manager->Publish(info);
  EXPECT_EQ(e.Query(user).qd().QueryInput, user_input);

  // Unbalanced and balanced texts in turn: each is judged on its own.
  for (const std::string& query : {std::string("{a"), user, std::string("{a")}) {
    Outcome o = e.Query(query);
    EXPECT_EQ(o.qd().QueryInput, query == user ? user_input : query) << query;
    EXPECT_EQ(o.qd().Status, query == user ? "PASSED" : "BLOCKED") << query;
  }

  // Processing that ends before the print keeps the pruned text.
  info.Schema = nullptr;
  e.manager->Publish(info);
  Outcome early = e.Query(user);
  EXPECT_EQ(early.qd().InternalReason, "MISSING_SCHEMA");
  EXPECT_EQ(early.qd().QueryInput, "{ user(id) { name } }");
  EXPECT_EQ(early.qd().QueryHash, queryHash("{ user(id) { name } }"));

  // Texts the thread keeps and one too long to keep, in turn: each gets
  // its own pruned text.
  std::string long_text = "{";
  for (int i = 0; long_text.size() <= 9000; ++i) {
    long_text += " a" + std::to_string(i) + ": user(id: " + std::to_string(i) + ") { name }";
  }
  long_text += " }";
  const std::string* const texts[] = {&user, &long_text, &user, &long_text, &search, &search, &long_text};
  for (const std::string* query : texts) {
    const std::string want = gql::query::query_sanitizer::PruneArgumentValues(*query).first;
    Outcome o = e.Query(*query);
    EXPECT_EQ(o.qd().QueryInput, want) << query->substr(0, 40);
    EXPECT_EQ(o.qd().QueryHash, queryHash(want)) << query->substr(0, 40);
  }
}

TEST(StoredQuery, InputFollowsTheVariablesTheAccessFilterLeaves) {
  // The input is extracted from the parsed text with the variables as the
  // access filter left them: rules that drop the only field using $v drop
  // its value too, and the default then moved out of the text makes $v
  // non-null. Callers with and without such rules sending the same request
  // in turn on one thread each get the input of their own variables.
  Settings s = Guarded();
  s.Service().PathUserRole = "header.X-Roles";
  s.config.Access.emplace();
  s.roles["reader"] = Role(false, "query { me { id } }");
  s.roles["admin"] = Role(true, "");
  TestEngine e(s);
  const std::string query = R"(query ($v: ID = "1") { user(id: $v) { name } me { id } })";
  const std::string filtered = "query($v: ID!) { user(id: $v) { name } me { id } }";
  const std::string kept = "query($v: ID) { user(id: $v) { name } me { id } }";
  libs::base::JsonValue::Object vars;
  vars.emplace("v", libs::base::JsonValue("2"));
  struct Step {
    std::string_view role;
    const std::string& want;
  };
  const Step steps[] = {{"reader", filtered}, {"admin", kept},     {"admin", kept},
                        {"reader", filtered}, {"reader", filtered}, {"admin", kept}};
  for (const Step& step : steps) {
    Outcome o = e.Run({"", libs::base::JsonValue(vars), query}, libs::base::Header{{"X-Roles", {std::string(step.role)}}});
    EXPECT_EQ(o.qd().QueryInput, step.want) << step.role;
    EXPECT_EQ(o.qd().QueryHash, queryHash(step.want)) << step.role;
  }
}

TEST(StoredQuery, InputIsOfTheTextAsParsedWhateverTheFilterRemoves) {
  // The filter edits the parse itself when no later request shares it (a
  // text seen for the first time) and a copy otherwise: either way the
  // input is that of the text as parsed, and the query forwarded is the
  // filtered one. The texts come in turn, each three times.
  Settings s = Guarded();
  s.Service().PathUserRole = "header.X-Roles";
  s.config.Access.emplace();
  s.roles["user"] = Role(false, "query { me { id } user { name } }");
  TestEngine e(s);
  struct Text {
    std::string query;
    std::optional<libs::base::JsonValue> variables;
    std::string input, forwarded;
  };
  libs::base::JsonValue::Object vars;
  vars.emplace("v", libs::base::JsonValue("2"));
  const Text texts[] = {
      {"{ user(id: 7) { name id } me { id name } }", std::nullopt,
       "query($a: ID!) { user(id: $a) { name id } me { id name } }", "{ user(id: 7) { name } me { id } }"},
      {"{ me { id } user(id: 7) { name } }", std::nullopt, "query($a: ID!) { me { id } user(id: $a) { name } }",
       "{ me { id } user(id: 7) { name } }"},
      {"{ me { id } secret: user(id: 7) { id } }", libs::base::JsonValue(vars), "query($a: ID!) { me { id } secret: user(id: $a) { id } }",
       "{ me { id } }"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Text& t : texts) {
      Outcome o = e.Run({"", t.variables, t.query}, libs::base::Header{{"X-Roles", {"user"}}});
      EXPECT_FALSE(o.answered) << t.query;
      EXPECT_EQ(o.qd().QueryInput, t.input) << t.query << " round " << round;
      EXPECT_EQ(o.request.Query, t.forwarded) << t.query << " round " << round;
    }
  }
}

TEST(StoredQuery, LargeVariablesLeaveNoBufferOnTheHostThread) {
  // Variables too large to remember are written once to learn their size;
  // the thread keeps nothing of that text once the request is done.
  TestEngine e(Guarded());
  const std::string user = "{ user(id: 7) { name } }";
  for (int i = 0; i < 3; ++i) e.Query(user);
  libs::base::JsonValue::Object vars;
  vars.emplace("v", libs::base::JsonValue(std::string(size_t{8} << 20, 'x')));
  std::optional<libs::base::JsonValue> variables(libs::base::JsonValue(std::move(vars)));
  const int64_t before = HeapInUse();
  {
    Outcome o = e.Run({"", variables, user});
    EXPECT_EQ(o.qd().QueryInput, "query($a: ID!) { user(id: $a) { name } }");
  }
  EXPECT_LT(HeapInUse() - before, int64_t{1} << 20);
}

// ---------------------------------------------------------------------------
// Requests served from the query cache.

// An output in a buffer of the C allocator, as the host's output slots are.
class HostOutput final : public Output {
 public:
  ~HostOutput() override { std::free(data_); }
  char* Reserve(size_t size) override {
    written_ = true;
    return Resize(size);
  }
  char* Resize(size_t size) override {
    char* grown = static_cast<char*>(std::realloc(data_, size == 0 ? 1 : size));
    if (grown == nullptr) return nullptr;
    data_ = grown;
    size_ = size;
    return data_;
  }
  bool Written() const override { return written_; }
  std::string_view Text() const { return {data_, size_}; }
  void Clear() { written_ = false; size_ = 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  bool written_ = false;
};

// Once a thread has served a text a few times, a request of that text with
// new variable values allocates nothing on the host thread, from its bytes
// to the record queued for post-processing: whether it is forwarded as
// sent, forwarded with the access filter's error (the request encoded
// again), or answered with errors (the record keeps its error list). The
// response side of a forwarded request allocates nothing either, also where
// errors make it fill nulls into the body (`fills_nulls`). The same holds
// for a caller with a token of its own and for an anonymous caller, who
// sends none.
TEST(CacheHits, ARequestWithNewVariablesAllocatesNothing) {
  struct Case {
    std::string name;
    contracts::AccessRoleInfo role;
    std::string query;
    bool forwarded;
    bool fills_nulls;
    std::vector<std::string> errors;
  };
  const std::string user = "query($n: ID!) { user(id: $n) { id } }";
  const Case cases[] = {
      {"forwarded as sent", Role(false, "query { user { id } }"), user, true, false, {}},
      {"forwarded without a field the rules deny",
       Role(false, "query { user { id } }"),
       "query($n: ID!) { user(id: $n) { id email } }",
       true,
       true,
       {R"({"message":"invalid access","path":["user","email"]} INVALID_ACCESS)"}},
      {"answered with an error",
       Role(false, "", {"{ users { id } }"}),
       user,
       false,
       false,
       {R"({"message":"invalid access"} INVALID_ACCESS)"}},
      {"answered with two errors",
       Role(false, "query { users { id } }"),
       user,
       false,
       false,
       {R"({"message":"invalid access","path":["user"]} INVALID_ACCESS)", R"({"message":"empty operation"} EMPTY_OPERATION)"}},
      {"answered with three errors",
       Role(false, "query { users { id } }"),
       "query($n: ID!) { user(id: $n) { id } me { id } }",
       false,
       false,
       {R"({"message":"invalid access","path":["user"]} INVALID_ACCESS)",
        R"({"message":"invalid access","path":["me"]} INVALID_ACCESS)", R"({"message":"empty operation"} EMPTY_OPERATION)"}},
  };
  const std::string secret = "k";
  const std::string with_token =
      R"({"Authorization":"Bearer )" +
      testutil::MakeToken("HS256", R"({"sub":"user-1","profile":"member","roles":["r0"],"exp":4102444800})", secret) +
      R"(","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})";
  const std::string anonymous = R"({"Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})";
  const std::string response = R"({"data":{"user":{"id":"7","name":"A caller of the mix","friends":[]}}})";
  const libs::context::ContextPtr ctx = libs::context::Background();
  for (const std::string* headers : {&with_token, &anonymous}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(headers == &anonymous ? "anonymous" : "with a token");
      Settings s = Guarded();
      s.Service().AnonymousProfile = "member";
      s.Service().AnonymousRoles = {"r0"};
      s.Service().PathUserProfile = "jwt.profile";
      s.Service().PathUserRole = "jwt.roles";
      s.Service().PathUserId = "jwt.sub";
      auto& security = s.AddProfile("member").Security.emplace();
      security.MaxDepth = 20;
      security.MaxRequestSizeBytes = 100000;
      security.MaxResponseSizeBytes = 1000000;
      s.config.Access.emplace();
      s.roles["r0"] = c.role;
      // A gateway that admits anonymous callers checks no tokens.
      TestEngine e(s, headers == &anonymous ? "" : secret);
      std::string text;
      libs::base::AppendJsonString(text, c.query);
      std::string body;
      HostOutput out1, out2, answer;
      int64_t request_side = 0, response_side = 0;
      // One request with the id `n`, its allocations added up; its errors
      // when `errors` is given.
      auto request = [&](int n, std::vector<std::string>* errors) {
        body.clear();
        body.append(R"({"query":)").append(text).append(R"(,"variables":{"n":")");
        body.append(1, static_cast<char>('0' + n % 10)).append(R"("}})");
        out1.Clear();
        out2.Clear();
        answer.Clear();
        const int64_t start = testutil::HeapAllocationsHere();
        Expected<std::shared_ptr<RequestData>> rd = Sidecar::Decide(e.sidecar.get(), *headers, body, out1, out2);
        const int64_t decided = testutil::HeapAllocationsHere();
        ASSERT_TRUE(rd.has_value()) << c.name << ": " << rd.error().Text();
        EXPECT_EQ(*rd != nullptr, c.forwarded) << c.name;
        // The answer, or for a JSON body forwarded with errors the body
        // encoded again.
        EXPECT_EQ(out1.Written(), !c.forwarded) << c.name;
        EXPECT_EQ(out2.Written(), c.forwarded && !c.errors.empty()) << c.name;
        if (*rd != nullptr) e.sidecar->Complete(std::move(*rd), response, answer);
        std::optional<std::shared_ptr<RequestData>> queued = e.sidecar->TakeQueued(*ctx);
        ASSERT_TRUE(queued.has_value() && *queued != nullptr) << c.name;
        if (errors != nullptr) {
          for (const auto& err : (**queued).Errors.errors) errors->push_back(err->Serialize() + " " + err->GetReason());
        }
        queued.reset();
        request_side += decided - start;
        response_side += testutil::HeapAllocationsHere() - decided;
      };
      std::vector<std::string> errors;
      request(0, &errors);
      EXPECT_EQ(errors, c.errors) << c.name;
      for (int n = 1; n < 20; ++n) request(n, nullptr);
      request_side = response_side = 0;
      for (int n = 0; n < 100; ++n) request(n, nullptr);
      if (testutil::HeapCounted()) {
        EXPECT_EQ(request_side, 0) << c.name;
        EXPECT_EQ(response_side, 0) << c.name;
      }
      // The last answer: the removed field back as null where nulls are
      // filled, the upstream's body as sent otherwise.
      if (c.forwarded) {
        EXPECT_EQ(answer.Text().find(R"("email":null)") != std::string_view::npos, c.fills_nulls) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quorb::sidecar
