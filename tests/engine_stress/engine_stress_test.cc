// Host threads (some on 256 KiB stacks) interleave forwarded, blocked,
// introspection, analytics-only and malformed requests, responses (some
// twice, some with bad bodies) and disposals against one instance, while
// another thread swaps the settings and the schema and runs the settings
// callback. Afterwards every request that reached the engine was written
// or counted "SKIPPED" exactly once, and the manager counted each once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/ratelimiter/concurrency.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/contracts/profile.h"
#include "testutil/doubles/doubles.h"
#include "testutil/small_stack.h"

namespace quorb::main {
namespace {

namespace doubles = testutil::doubles;

// An unset or empty variable gives the fallback. Text that is not a number goes through atoi and
// gives 0, not the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// The two schemas differ on purpose. B has no mutation, user, legacy, email or friends, so the
// same body can be valid under one snapshot and refer to unknown fields under the next.
constexpr std::string_view kSchemaA = R"(type Query { me: User user(id: ID!): User legacy: String @deprecated }
type Mutation { rename(name: String!): User }
type User { id: ID! name: String email: String friends: [User] })";
constexpr std::string_view kSchemaB = R"(type Query { me: User users: [User] }
type User { id: ID! name: String })";

// Gives nullptr when the text does not parse. The callback accepts whatever name the parser asks
// about.
std::shared_ptr<const gql::access::access_ast::AccessDocument> Rules(std::string_view text) {
  std::vector<gql::access::access_ast::Source> sources = {{"role", text}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  return doc ? std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc)) : nullptr;
}

// The snapshots the settings thread cycles through: full settings with
// access rules and limits, analytics-only settings, and no schema.
std::vector<contracts::ServiceInfo> Snapshots() {
  auto a = gql::schema::schema_builder::BuildSchemaFromSDL(kSchemaA);
  auto b = gql::schema::schema_builder::BuildSchemaFromSDL(kSchemaB);
  EXPECT_TRUE(a && b);
  auto full = std::make_shared<config_service::Config>();
  auto& service = full->Service.emplace();
  service.AnonymousProfile = "anon";
  service.AnonymousRoles = {"viewer"};
  service.EnableExtensionsOutput = true;
  service.FailureMode = config_service::types::FailureMode::kQueryOnly;
  full->Access.emplace();
  // The body with the alias "Bad" breaks this pattern because of its capital letter.
  full->Security.emplace().Validation.emplace().AliasName = "^[a-z]+$";
  config_service::RateLimitProfile limits;
  limits.Name = "anon";
  config_service::RateLimitCreditConfig credit;
  // Far above the 32 * 150 = 4800 calls of a default run.
  credit.Allowance = config_service::CompactNumber(1000000);
  credit.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Credits = {credit};
  full->RateLimit.emplace().Profiles = {limits};
  contracts::ProfileMap profiles;
  auto& anon = profiles["anon"];
  anon.Name = "anon";
  // Counting nested fields, me > friends > name is 3 levels, while the "too deep" body has 5.
  anon.Security.emplace().MaxDepth = 3;
  anon.RateLimit = limits;
  anon.Observe.emplace().DeprecatedExtension = true;
  anon.Access.emplace().IntrospectionMode = config_service::types::IntrospectionMode::kPartial;
  contracts::AccessRoleMap roles;
  // Covers fields of both schemas: user and legacy exist only in A, users only in B. Leaving out
  // email makes the second body a filtered one, and with no mutation rule the rename body is
  // hidden.
  roles["viewer"].AccessDoc = Rules("query { me { id name friends { id } } user { id name } legacy users { id } }");
  auto plain = std::make_shared<config_service::Config>();
  plain->Service.emplace();
  // The maps are const and shared by three of the four snapshots, so swapping snapshots copies
  // pointers and not the maps.
  auto p = std::make_shared<const contracts::ProfileMap>(profiles);
  auto r = std::make_shared<const contracts::AccessRoleMap>(roles);
  return {
      contracts::ServiceInfo{*a, full, p, r},
      contracts::ServiceInfo{*b, full, p, r},
      contracts::ServiceInfo{*a, plain, nullptr, nullptr},
      contracts::ServiceInfo{nullptr, full, p, r},
  };
}

// Owns one output buffer of the boundary calls and releases it with free. Keep a Slot in place: a
// copy would hold the same pointer and free it a second time.
struct Slot {
  void* ptr = nullptr;
  int64_t len = 0;
  // Called before a slot is passed in again, since overwriting ptr would leak the previous buffer.
  // On an empty slot free(nullptr) does nothing.
  void Reset() {
    std::free(ptr);
    ptr = nullptr;
    len = 0;
  }
  ~Slot() { std::free(ptr); }
};

TEST(EngineStress, EveryRecordIsFinishedExactlyOnce) {
  const int threads = EnvInt("QUORB_STRESS_THREADS", 32);
  const int per_thread = EnvInt("QUORB_STRESS_REQUESTS", 150);
  auto manager = std::make_shared<doubles::FakeManager>();
  auto pipeline = std::make_shared<doubles::CollectingPipeline>();
  // The cast widens the product before it is computed, so large environment values do not overflow
  // int. The defaults give 4800 / 2 = 2400.
  auto limiter = std::make_shared<libs::ratelimiter::ConcurrencyInMemoryLimiter>(
      static_cast<int64_t>(threads) * per_thread / 2);
  const std::vector<contracts::ServiceInfo> snapshots = Snapshots();
  manager->Publish(snapshots[0]);
  EngineChecks checks = NewEngineChecks();
  // The checks registered here also go into NewInstance below, so settings updates arrive while
  // that instance is serving requests.
  manager->RegisterUpdate(checks.on_settings);
  auto config = std::make_shared<sidecar::config::SidecarConfig>();
  config->PostProcess.QueueBuffer = 64;  // small: host threads wait on the queue
  config->PostProcess.WorkerCount = 3;
  auto ctx = libs::context::WithCancel(libs::context::Background());
  auto instance =
      NewInstance(config, checks, {.manager = manager, .pipeline = pipeline, .upload_limiter = limiter}, ctx);
  ASSERT_TRUE(instance.has_value()) << instance.error().Text();

  // Records leave the double as they are written, so that long runs keep
  // only their trace ids.
  int64_t written = 0;
  int64_t duplicates = 0;
  std::unordered_set<std::string> trace_ids;
  // Runs on the collector thread until it is joined, then once more on the test thread. The two
  // never overlap, which is why the plain counters and the set need no lock.
  auto collect = [&] {
    for (querydata::QueryData& r : pipeline->TakeRecords()) {
      ++written;
      if (!trace_ids.insert(std::move(r.TraceID)).second) ++duplicates;
    }
  };
  std::atomic<bool> collecting{true};
  std::thread collector([&] {
    while (collecting.load()) {
      collect();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::atomic<bool> done{false};
  std::thread settings([&] {
    size_t i = 0;
    while (!done.load()) {
      // The increment comes first, so the cycle is 1, 2, 3, 0; snapshot 0 is already published
      // before the thread starts.
      const contracts::ServiceInfo& next = snapshots[++i % snapshots.size()];
      manager->Publish(next);
      // The snapshot without a schema is published but does not run the callback, because there is
      // no Info to pass.
      if (next.Info) manager->ExecuteUpdates(1, next.Info);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  const std::vector<std::string> bodies = {
      R"({"query":"{ me { id name } }"})",                            // forwarded
      R"({"query":"{ me { id email friends { name } } }"})",          // filtered, forwarded
      R"({"query":"{ me { friends { friends { friends { id } } } } }"})",  // too deep
      R"({"query":"{ __schema { queryType { name } } }"})",           // introspection
      R"({"query":"{ legacy me { id } }"})",                          // observer
      R"({"query":"mutation { rename(name: \"x\") { id } }"})",       // hidden mutation
      R"({"query":"{ Bad: me { id } }"})",                            // naming rule
      R"({"query":"{ me { id "})",                                    // malformed
      " { user(id: 1) { id name nickname } }",                        // bare query
      R"({"query":"{ me { id } }","variables":{"x":1}})",
  };
  const std::string bad_request = R"({"query":)";  // never reaches the engine
  std::atomic<int64_t> reached{0};
  auto host = [&](int id) {
    Slot first, second, out;
    for (int n = 0; n < per_thread; ++n) {
      first.Reset();
      second.Reset();
      // Spreads the bodies so that threads are out of step: thread 0 starts at pick 0, thread 1 at
      // pick 7 and reaches the bad request at n = 4. Pick 10 wraps to body 0, which is therefore
      // sent twice per 12 calls.
      const int pick = (id * 7 + n) % 12;
      if (pick == 11) {
        ProcessRequest(*instance, nullptr, 0, bad_request.data(), static_cast<int64_t>(bad_request.size()), &first.ptr,
                       &first.len, &second.ptr, &second.len);
        continue;
      }
      const std::string& body = bodies[pick % bodies.size()];
      const uint64_t handle = ProcessRequest(*instance, nullptr, 0, body.data(), static_cast<int64_t>(body.size()),
                                             &first.ptr, &first.len, &second.ptr, &second.len);
      // Counted before the handle is looked at, so requests that end without a handle are also
      // expected in the final totals.
      reached.fetch_add(1);
      // With handle 0 there is nothing to respond to or dispose of.
      if (handle == 0) continue;
      const std::string response = R"({"data":{"me":{"id":"1","name":"n","friends":[{"id":"2"}]}}})";
      out.Reset();
      // The response variants overlap: at n = 0 one handle gets a null body with a negative
      // length, then a good body, then a call after disposal. None of them may finish the record
      // again.
      if (n % 13 == 0) {
        ProcessResponse(*instance, handle, nullptr, -5, &out.ptr, &out.len);
      } else {
        ProcessResponse(*instance, handle, response.data(), static_cast<int64_t>(response.size()), &out.ptr,
                        &out.len);
      }
      if (n % 5 == 0) {
        out.Reset();
        ProcessResponse(*instance, handle, response.data(), static_cast<int64_t>(response.size()), &out.ptr,
                        &out.len);
      }
      DisposeHandle(handle);
      if (n % 17 == 0) {
        out.Reset();
        ProcessResponse(*instance, handle, "{}", 2, &out.ptr, &out.len);  // disposed: refused
      }
    }
  };
  std::vector<std::thread> hosts;
  for (int t = 0; t < threads; ++t) {
    if (t % 4 == 0) {
      // Every fourth thread runs the same work on the small stack. The lambda takes t by value
      // because the loop goes on changing it, and it returns void as ASSERT_TRUE requires.
      hosts.emplace_back([&, t] { ASSERT_TRUE(testutil::RunOnStack(testutil::HostStackSize(), [&] { host(t); })); });
    } else {
      hosts.emplace_back(host, t);
    }
  }
  for (auto& t : hosts) t.join();
  // Set only after the hosts are joined, so that settings keep changing until the last request is
  // through.
  done = true;
  settings.join();

  const contracts::RequestCounts counts = [&] {
    // Counting may lag behind the calls, so this polls until the total is reached. After 60
    // seconds it gives up and leaves the failure to the checks below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (manager->Counts().Total >= reached.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come
    return manager->Counts();
  }();
  collecting = false;
  collector.join();
  // Picks up records written after the collector's last pass.
  collect();
  // A lower total means a lost request, a higher one a request counted twice. By default 400 of
  // the 4800 calls are the bad request, so 4400 are expected.
  EXPECT_EQ(counts.Total, reached.load());
  EXPECT_EQ(written + counts.Skipped, reached.load());
  // These three show that the mix really took the skipped, blocked and exception paths; without
  // them the sums could match on forwarded requests alone.
  EXPECT_GT(counts.Skipped, 0);
  EXPECT_GT(counts.Blocked, 0);
  EXPECT_GT(counts.Exception, 0);
  // Needed beside the sum above, where one lost record and one written twice would cancel out.
  EXPECT_EQ(duplicates, 0);
  StopInstance(*instance);
  DisposeHandle(*instance);
}

}  // namespace
}  // namespace quorb::main
