/*
 * Checks the shared contract types and the test doubles that stand in for the manager, the
 * pipeline and the service clients. The first tests cover plain values: token claims split into
 * service data, the rate-limit extension's JSON text, the request counters and the lookups in a
 * service snapshot. The later ones drive the doubles, partly through the interfaces they
 * implement, with writer threads publishing snapshots or records. Threads are joined before the
 * final state is compared, so those checks do not depend on scheduling.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "libs/qov_time/duration.h"
#include "sidecar/contracts/collaborators.h"
#include "sidecar/contracts/control_plane.h"
#include "sidecar/contracts/interfaces.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/contracts/request_stats.h"
#include "sidecar/contracts/service_data.h"
#include "sidecar/contracts/service_info.h"
#include "testutil/doubles/doubles.h"

namespace quorb::sidecar::contracts {
namespace {

using testutil::doubles::CollectingPipeline;
using testutil::doubles::FakeControlPlane;
using testutil::doubles::FakeManager;
using testutil::doubles::FakeSubscriptionClient;

// The user name is split at '/' when that gives two or three parts: organisation, service and an
// optional last part. With one part, or with four or more, the whole text becomes the service name
// and the other parts stay empty. Empty parts still count, so "acme//eu" has three and yields an
// empty service name, and "/" has two empty ones.
TEST(ServiceDataFromTokenClaims, SplitsTheUserName) {
  struct Case {
    std::string user_name;
    ServiceData want;  // ids are filled below
  };
  const Case cases[] = {
      {"acme/shop", {0, 0, "shop", "acme", ""}},
      {"acme/shop/eu", {0, 0, "shop", "acme", "eu"}},
      {"shop", {0, 0, "shop", "", ""}},
      {"", {0, 0, "", "", ""}},
      {"a/b/c/d", {0, 0, "a/b/c/d", "", ""}},
      {"a/b/c/d/e", {0, 0, "a/b/c/d/e", "", ""}},
      {"/", {0, 0, "", "", ""}},
      {"acme/shop/", {0, 0, "shop", "acme", ""}},
      {"acme//eu", {0, 0, "", "acme", "eu"}},
  };
  for (const auto& c : cases) {
    // The ids come from the claims and not from the name, so they are the same for all cases: the
    // user id 42 becomes ServiceID and 7 stays OrgID.
    libs::jwtlib::CustomClaims claims;
    claims.UserName = c.user_name;
    claims.UserID = 42;
    claims.OrgID = 7;
    ServiceData want = c.want;
    want.ServiceID = 42;
    want.OrgID = 7;
    EXPECT_EQ(ServiceDataFromTokenClaims(&claims), want) << c.user_name;
  }
  // Null claims are allowed and give a default ServiceData.
  EXPECT_EQ(ServiceDataFromTokenClaims(nullptr), ServiceData{});
}

// The rate-limit extension's reset times are their duration texts quoted
// as the string escaper quotes texts: every unit (the micro sign too), both
// signs, the ends of the range.
TEST(RateLimitExtension, ResetTimesAreQuotedDurationTexts) {
  using std::chrono::nanoseconds;
  // The values sit on and around the points where the duration text changes unit. For example,
  // 3'661'500'000'001 ns is one hour, one minute and 1.500000001 seconds. The int64_t minimum
  // matters because its magnitude does not fit in an int64_t.
  const int64_t spans[] = {0,           1,           -1,          999,        1'000,      1'500,
                           -1'500,      999'999,     1'000'000,   1'500'000,  59'000'000'000,
                           60'000'000'000, -40'000'000'000, 3'600'000'000'000, 3'661'500'000'001,
                           std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  std::string path;
  // The expected path goes through the string escaper too, so the test requires agreement with it
  // without spelling out how "<&>" is written.
  libs::base::AppendJsonString(path, "Query.a<&>");
  for (const int64_t ns : spans) {
    const ExtensionInfo info{{{"Query.a<&>", 3, nanoseconds(ns)}}, {{-2, nanoseconds(ns)}}};
    std::string resets;
    libs::base::AppendJsonString(resets, libs::qov_time::FormatDuration(nanoseconds(ns)));
    const std::string want = R"({"calls":[{"path":)" + path + R"(,"calls_left":3,"resets":)" + resets +
                             R"(}],"credits":[{"credits_left":-2,"resets":)" + resets + "}]}";
    EXPECT_EQ(MarshalJSON(info), want) << ns;
  }
  EXPECT_EQ(MarshalJSON(ExtensionInfo{}), R"({"calls":null,"credits":null})");
}

// The counts left are decimal integers: every digit count, both signs,
// the ends of the range.
TEST(RateLimitExtension, CountsLeftAreDecimalIntegers) {
  // The extremes are listed by hand because the loop below stays under them; the minimum cannot be
  // reached by negating a positive value.
  std::vector<int64_t> counts = {0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int64_t p = 1;; p *= 10) {  // up to 10^18
    // Values around each power of ten catch a wrong digit count: for p = 10 they are 9, 10, 11 and
    // 19, each with its negative. At p = 10^18 the largest, 2 * p - 1, still fits in an int64_t.
    for (const int64_t v : {p - 1, p, p + 1, 2 * p - 1}) {
      counts.push_back(v);
      counts.push_back(-v);
    }
    // Leaves before p *= 10 could overflow. At 10^17 the test is false and p moves on to 10^18,
    // which exceeds max / 10 and ends the loop.
    if (p > std::numeric_limits<int64_t>::max() / 10) break;
  }
  for (const int64_t n : counts) {
    const ExtensionInfo info{{{"Query.a", n, std::chrono::seconds(1)}}, {{n, std::chrono::seconds(2)}}};
    const std::string want = R"({"calls":[{"path":"Query.a","calls_left":)" + std::to_string(n) +
                             R"(,"resets":"1s"}],"credits":[{"credits_left":)" + std::to_string(n) +
                             R"(,"resets":"2s"}]})";
    EXPECT_EQ(MarshalJSON(info), want) << n;
  }
}

TEST(RequestStats, CountsEachStatusAndRefusesOthers) {
  RequestStats stats;
  for (std::string_view s : {"PASSED", "BLOCKED", "BLOCKED", "SKIPPED", "EXCEPTION"}) {
    EXPECT_FALSE(stats.Incr(s)) << s;
  }
  // The fields are total, blocked, skipped and exception. Passed requests have no field of their
  // own: here 5 - 2 - 1 - 1 leaves one.
  EXPECT_EQ(stats.Load(), (RequestCounts{5, 2, 1, 1}));

  // Unknown texts (the comparison is exact) still count in the total.
  for (std::string_view s : {"passed", "MODIFIED", ""}) {
    Error err = stats.Incr(s);
    EXPECT_EQ(err.Text(), "increment statistic : unknown request status '" + std::string(s) + "')");
  }
  // The three refused texts raised the total from 5 to 8 and left the other counts alone.
  EXPECT_EQ(stats.Load(), (RequestCounts{8, 2, 1, 1}));
}

TEST(RequestStats, ManyThreadsLoseNoCount) {
  RequestStats stats;
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads send BLOCKED and even ones PASSED, so 2 of the 4 threads block: a total of
      // 40000 with 20000 blocked. A lost update would leave either number short.
      for (int i = 0; i < kEach; ++i) (void)stats.Incr(t % 2 ? "BLOCKED" : "PASSED");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stats.Load(), (RequestCounts{kThreads * kEach, kThreads / 2 * kEach, 0, 0}));
}

TEST(ServiceInfo, LookupsTreatAbsentMapsAsEmpty) {
  // All pointers in a default ServiceInfo are null, and the lookups have to answer null without
  // reading through them.
  ServiceInfo empty;
  EXPECT_EQ(FindProfile(empty, "gold"), nullptr);
  EXPECT_EQ(FindAccessRole(empty, "admin"), nullptr);

  auto profiles = std::make_shared<ProfileMap>();
  (*profiles)["gold"].Name = "gold";
  auto roles = std::make_shared<AccessRoleMap>();
  (*roles)["admin"].FullAccess = true;
  ServiceInfo info{nullptr, nullptr, profiles, roles};
  // The view passed below covers four characters of a longer string and is followed by '!', not a
  // terminator. A lookup that ignored the view's length would search for "gold!" and miss.
  std::string key = "gold!";
  const Profile* gold = FindProfile(info, std::string_view(key).substr(0, 4));
  ASSERT_NE(gold, nullptr);
  EXPECT_EQ(gold->Name, "gold");
  EXPECT_EQ(FindProfile(info, "Gold"), nullptr);
  ASSERT_NE(FindAccessRole(info, "admin"), nullptr);
  EXPECT_TRUE(FindAccessRole(info, "admin")->FullAccess);
  EXPECT_EQ(FindAccessRole(info, "admin "), nullptr);
}

TEST(ServiceInfo, PublishingAChangeSharesTheUnchangedParts) {
  auto config = std::make_shared<const Config>();
  auto roles = std::make_shared<const AccessRoleMap>();
  ServiceInfo first{nullptr, config, std::make_shared<const ProfileMap>(), roles};
  // Copies the shared pointers, not what they point to. Replacing one pointer in the copy
  // therefore leaves the first snapshot as it was, while both go on sharing the config and the
  // roles.
  ServiceInfo second = first;
  second.Profiles = std::make_shared<const ProfileMap>();
  EXPECT_EQ(second.Info.get(), first.Info.get());
  EXPECT_EQ(second.AccessRoleMap.get(), first.AccessRoleMap.get());
  EXPECT_NE(second.Profiles.get(), first.Profiles.get());
}

// A reader pins a snapshot while a writer publishes: what the reader holds
// is unchanged, and its next read sees the newest snapshot.
TEST(FakeManager, ReadersKeepTheirSnapshotWhileAWriterPublishes) {
  FakeManager manager;
  // A new manager already has a snapshot, an empty one, so readers need no null check on
  // ServiceInfo() itself, only on its parts.
  ASSERT_NE(manager.ServiceInfo(), nullptr);
  EXPECT_EQ(manager.ServiceInfo()->Info, nullptr);
  EXPECT_EQ(manager.ServiceInfoSchema(), nullptr);
  EXPECT_EQ(manager.GetIntrospectionStr(), "");
  EXPECT_EQ(manager.GetIntrospectionDoc(), nullptr);
  EXPECT_EQ(manager.TokenClaims(), nullptr);

  auto schema = std::make_shared<Schema>();
  schema->IntrospectionStr = R"({"data":{}})";
  // This is a reference to the reader's pointer, not a copy of it. It is used only until this
  // thread calls ServiceInfo() again, which is when the newest snapshot is picked up.
  const ServiceInfoPtr& pinned = manager.ServiceInfo();
  const ServiceInfo* seen = pinned.get();
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      manager.Publish(ServiceInfo{schema, std::make_shared<const Config>(), nullptr, nullptr});
    }
  });
  // Joining first means that all 200 publishes are done, so the unchanged pinned snapshot is not
  // just a result of the writer being late.
  writer.join();
  EXPECT_EQ(pinned.get(), seen);
  EXPECT_EQ(pinned->Info, nullptr);
  EXPECT_NE(manager.ServiceInfo().get(), seen);
  EXPECT_NE(manager.ServiceInfo()->Info, nullptr);
  EXPECT_EQ(manager.ServiceInfoSchema(), schema);
  EXPECT_EQ(manager.GetIntrospectionStr(), R"({"data":{}})");
  // The document is handed out as a pointer into the published schema, not as a copy.
  EXPECT_EQ(manager.GetIntrospectionDoc(), &schema->IntrospectionDoc);
}

TEST(FakeManager, DrivesCallbacksInOrderAndCountsOutcomes) {
  FakeManager manager;
  CollectingPipeline pipeline;
  std::vector<std::string> calls;
  // This callback fails on purpose: the one registered after it must still run.
  manager.RegisterUpdate([&](int64_t id, const ConfigPtr&) {
    calls.push_back("first " + std::to_string(id));
    return libs::pkgerrors::New("first failed");
  });
  manager.RegisterUpdate([&](int64_t id, const ConfigPtr& c) { return pipeline.OnSettingsUpdate(id, c); });
  manager.RegisterOnInstanceIdUpdate([&](int64_t id) { pipeline.OnInstanceIdUpdate(id); });

  auto config = std::make_shared<const Config>();
  auto errors = manager.ExecuteUpdates(9, config);
  // There is one result per callback, in registration order, and an empty error stands for
  // success.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(), "first failed");
  EXPECT_FALSE(errors[1]);
  EXPECT_EQ(calls, std::vector<std::string>{"first 9"});
  ASSERT_EQ(pipeline.SettingsUpdates().size(), 1u);
  EXPECT_EQ(pipeline.SettingsUpdates()[0].first, 9);
  EXPECT_EQ(pipeline.SettingsUpdates()[0].second, config);
  manager.AssignInstanceId(77);
  EXPECT_EQ(pipeline.InstanceId(), 77);

  libs::jwtlib::CustomClaims claims;
  claims.UserName = "acme/shop";
  manager.SetToken("secret", claims);
  ASSERT_NE(manager.TokenClaims(), nullptr);
  EXPECT_EQ(ServiceDataFromTokenClaims(manager.TokenClaims()).OrgName, "acme");

  EXPECT_FALSE(manager.IncrStat("SKIPPED"));
  EXPECT_EQ(manager.IncrStat("OK").Text(), "increment statistic : unknown request status 'OK')");
  // The unknown "OK" is refused but still counted, which gives a total of 2 with one skipped.
  EXPECT_EQ(manager.Counts(), (RequestCounts{2, 0, 1, 0}));
}

TEST(CollectingPipeline, TakesRecordsFromManyWriters) {
  CollectingPipeline pipeline;
  QueryDataWriter& writer = pipeline;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        querydata::QueryData record;
        // The id records the writer and its position: "2:17" is the eighteenth record of writer 2.
        record.TraceID = std::to_string(t) + ":" + std::to_string(i);
        writer.Write(std::move(record));
      }
    });
  }
  // Waits before the joins, so it runs while writers may still be adding records. It has to return
  // true once 4 * 50 = 200 have arrived, with ten seconds as the limit.
  EXPECT_TRUE(pipeline.WaitForRecords(kThreads * kEach, std::chrono::seconds(10)));
  for (auto& th : threads) th.join();
  auto records = pipeline.TakeRecords();
  ASSERT_EQ(records.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);  // each writer's records keep their order
  for (const auto& r : records) {
    int t = std::stoi(r.TraceID.substr(0, r.TraceID.find(':')));
    // Writers may interleave freely, but each one's numbers must come as 0, 1, 2 and so on.
    // Together with the size check, this catches lost, repeated and reordered records.
    EXPECT_EQ(r.TraceID, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  EXPECT_TRUE(pipeline.TakeRecords().empty());
  // Records already taken no longer count: waiting for a single one runs into the timeout and
  // returns false.
  EXPECT_FALSE(pipeline.WaitForRecords(1, std::chrono::milliseconds(1)));
}

TEST(ClientDoubles, AnswerAsSet) {
  FakeSubscriptionClient subscription;
  SubscriptionClient& held = subscription;
  auto id = held.OnSidecarUpdate([](std::optional<agent_service::client::OnSidecarUpdateResponse>, Error) {
    return Error();
  });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "1");
  EXPECT_EQ(subscription.Subscriptions(), 1u);
  EXPECT_FALSE(held.Close());
  EXPECT_EQ(subscription.Closes(), 1);

  FakeControlPlane plane;
  GatewayInfoResponse answer;
  // GatewayInfo and Services are both optional, so each is created before it is filled, and the
  // check below tests each level before reading through it.
  answer.GatewayInfo.emplace();
  answer.GatewayInfo->ComposedSchema = "type Query { a: Int }";
  answer.GatewayInfo->Services.emplace().push_back({"users", "eu", "http://users.invalid", "t"});
  plane.SetGatewayInfo({answer, {}});
  const ControlPlaneClient& client = plane;
  auto ctx = libs::context::Background();
  auto got = client.GatewayInfo(*ctx);
  ASSERT_FALSE(got.Err);
  ASSERT_TRUE(got.Response && got.Response->GatewayInfo && got.Response->GatewayInfo->Services);
  EXPECT_EQ(got.Response->GatewayInfo->ComposedSchema, "type Query { a: Int }");
  EXPECT_EQ((*got.Response->GatewayInfo->Services)[0].Url, "http://users.invalid");
  // A call for which no answer was set returns an error, so a test cannot mistake a forgotten
  // setup for an empty reply.
  EXPECT_EQ(client.SidecarAddSchema(*ctx, "x").Err.Text(), "not served by this double");

  // Run of the manager and pipeline doubles returns once the context ends.
  FakeManager manager;
  CollectingPipeline pipeline;
  auto run = libs::context::WithCancel(ctx);
  std::thread a([&] { manager.Run(*run); });
  std::thread b([&] { pipeline.Run(*run); });
  // The cancel may land before or after either thread has entered Run, and both must return in
  // either case. If one ignored the context, its join would hang rather than report a failure.
  run->Cancel();
  a.join();
  b.join();
}

}  // namespace
}  // namespace quorb::sidecar::contracts
