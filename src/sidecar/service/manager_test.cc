/*
 * Tests of the service manager, run without network or real time: a fake control plane answers its
 * calls and a fake clock holds its waits until a test moves it. Each test drives the manager's
 * steps one by one or starts its loop on a thread, then checks the published snapshot, the
 * requests the fake plane recorded and the captured log lines. Loop tests go in step with the loop
 * by counting how often it reports itself idle. Calls that back off run on a thread of their own,
 * because they block until the test advances the clock.
 */
#include "sidecar/service/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log_test_hooks.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/service/fakes/fakes.h"
#include "testutil/fake_clock.h"

namespace quorb::sidecar::service {
namespace {

using namespace std::chrono_literals;
using libs::log::test_hooks::CaptureSink;
using libs::log::test_hooks::ScopedLogger;

// Both secrets are distinctive strings because ExpectNoSecret looks for them as plain substrings
// in each log line. A short or common value would match harmless text.
constexpr std::string_view kToken = "SERVICE-TOKEN-SECRET";
// base64 of "0123456789abcdef0123456789abcdef"
constexpr std::string_view kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// The service id travels as the claims' UserID. It comes back as the first argument of the
// settings callbacks ("first 42") and in the log line "no config found for service_id: 42".
constexpr int64_t kServiceId = 42;

// The static pointer keeps the context alive until the process ends, so the returned reference
// stays valid for calls made on other threads too.
const libs::context::Context& Bg() {
  static const libs::context::ContextPtr ctx = libs::context::Background();
  return *ctx;
}

// Every line the logger wrote while it lived, at trace level, as JSON.
class LogCapture {
 public:
  // Capturing starts at construction, so a test that needs the lines written while the manager is
  // set up must declare its LogCapture before its Harness. SetToken, for example, already runs in
  // the Harness constructor.
  LogCapture() : scoped_(libs::log::Config{"trace", "json", true}, &sink_) {}
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (auto& [stream, line] : sink_.Lines()) out.push_back(line);
    return out;
  }
  // Lines whose message is exactly `msg`.
  std::vector<std::string> With(std::string_view msg) const {
    std::vector<std::string> out;
    // The closing quote makes this a match of the whole message and not of a prefix. The message
    // goes in unescaped, so one holding a double quote or a backslash would never be found.
    const std::string key = "\"_msg\":\"" + std::string(msg) + "\"";
    for (auto& line : Lines()) {
      if (line.find(key) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }
  // No line holds any of the secrets.
  void ExpectNoSecret() const {
    for (auto& line : Lines()) {
      for (std::string_view secret : {kToken, kKey, std::string_view("SIGNATURE-SECRET")}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

 private:
  // The sink is declared before the logger that writes to it through a pointer. Members are
  // destroyed in reverse order, so the logger goes first and never points at a dead sink.
  CaptureSink sink_;
  ScopedLogger scoped_;
};

// Without a key the settings GET carries no headers; with one it carries the three customer key
// headers. Tests that look for leaked key text therefore ask for with_key.
libs::jwtlib::CustomClaims Claims(bool with_key = false) {
  libs::jwtlib::CustomClaims c;
  c.UserID = kServiceId;
  c.UserName = "acme/shop";
  if (with_key) c.EncryptionKey = std::string(kKey);
  return c;
}

// One manager over the in-memory control plane, on a fake clock.
struct Harness {
  // The options stay a member so that a test can change one and build a second manager over the
  // same plane, clock and environment. A changed option has no effect on the manager made here,
  // which took its options at construction.
  explicit Harness(std::shared_ptr<const SchemaFetcher> fetcher = nullptr, bool with_key = false) {
    options.agent_client = plane.AgentClient();
    options.storage_client = plane.StorageClient();
    options.settings_http = plane.SettingsHttp();
    options.notifier = notifier;
    // The default null fetcher stops the schema ticker, so only heartbeats and pushes wake the
    // loop unless a test passes a fetcher.
    options.schema_fetcher = std::move(fetcher);
    options.clock = &clock;
    options.draw = [] { return 0.5; };  // waits exactly the interval
    // The lookup reads the harness map and not the process environment, so the machine's own
    // variables cannot change a result. A name present with an empty value returns an empty
    // string, which differs from nullopt: the emulator rewrite depends on that.
    options.getenv = [this](const char* name) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    options.on_loop_idle = [this] {
      {
        // The count changes under the mutex AwaitIdle waits with, so a waiter cannot miss the
        // change between its check and its sleep. The lock is released before notifying, so the
        // woken thread can take it at once.
        std::lock_guard<std::mutex> lock(mu);
        ++idle;
      }
      idle_cv.notify_all();
    };
    manager = std::make_shared<Manager>(options);
    // The token and claims have to be set before any loop starts, since SetToken is not allowed
    // alongside Run. That is why it happens here and not in StartLoop.
    manager->SetToken(std::string(kToken), Claims(with_key));
  }
  // The loop thread uses the clock, the plane, the mutex and the condition variable of this
  // object, so it has to be joined before any of them is destroyed.
  ~Harness() { StopLoop(); }

  void StartLoop() {
    loop = std::jthread([this](std::stop_token stop) { manager->Run(Bg(), stop); });
  }
  void StopLoop() {
    // The joinable check lets a test stop the loop itself and the destructor call this again. It
    // also covers tests that never started a loop.
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  // Waits until the loop has become idle `n` times in all.
  void AwaitIdle(int n) {
    std::unique_lock<std::mutex> lock(mu);
    idle_cv.wait(lock, [&] { return idle >= n; });
  }
  int Idle() {
    std::lock_guard<std::mutex> lock(mu);
    return idle;
  }
  // Moves the clock past each of `n` back-off waits.
  void SkipWaits(int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves only once somebody sleeps on it, because time advanced before the wait
      // began would not end that wait. With the fixed draw the longest of six waits is about 3.8
      // s, so 60 s ends any of them.
      clock.AwaitSleepers(1);
      clock.Advance(60s);
    }
  }

  // The clock and the plane come before the manager so that they are destroyed after it: the
  // manager holds a plain pointer to the clock, which must outlive it.
  testutil::FakeClock clock;
  fakes::Plane plane;
  std::shared_ptr<fakes::Notifier> notifier = std::make_shared<fakes::Notifier>();
  ManagerOptions options;
  std::mutex mu;
  std::condition_variable idle_cv;
  int idle = 0;
  std::map<std::string, std::string> env;
  std::shared_ptr<Manager> manager;
  std::jthread loop;
};

// A broken literal fails the test here, with the decoder's message, and yields null. Passing that
// null on to ExecuteUpdates would only log a warning, so the expectation is what makes the mistake
// visible.
ConfigPtr Decode(std::string_view json) {
  auto c = config_service::DecodeConfig(json);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The three schemas differ in both field name and type, so a test can tell from the published text
// ("a: String", "b: Int") which source won.
constexpr std::string_view kSchemaA = "type Query { a: String }";
constexpr std::string_view kSchemaB = "type Query { b: Int }";
constexpr std::string_view kSchemaC = "type Query { c: Boolean }";

// ---------------------------------------------------------------------------
// Snapshot and counters.

TEST(Snapshot, EmptyUntilSomethingIsPublished) {
  // A manager has a snapshot from the start, so readers need no null check on the snapshot itself,
  // only on its members. The version starts at -1 and not 0 because 0 is a real settings version
  // that still has to be fetched.
  Harness h;
  ASSERT_NE(h.manager->ServiceInfo(), nullptr);
  EXPECT_EQ(h.manager->ServiceInfo()->Schema, nullptr);
  EXPECT_EQ(h.manager->ServiceInfo()->Info, nullptr);
  EXPECT_EQ(h.manager->ServiceInfo()->Profiles, nullptr);
  EXPECT_EQ(h.manager->ServiceInfo()->AccessRoleMap, nullptr);
  EXPECT_EQ(h.manager->ServiceInfoSchema(), nullptr);
  EXPECT_EQ(h.manager->GetIntrospectionDoc(), nullptr);
  EXPECT_EQ(h.manager->GetIntrospectionStr(), "");
  EXPECT_EQ(h.manager->Info().ConfigVersion, -1);
  ASSERT_NE(h.manager->TokenClaims(), nullptr);
  EXPECT_EQ(h.manager->TokenClaims()->UserID, kServiceId);
}

TEST(Snapshot, AHeldSnapshotKeepsItsMapsWhileNewReadsSeeTheUpdate) {
  Harness h;
  auto first = Decode(R"({"security":{"profiles":[{"name":"gold","maxDepth":3}]}})");
  h.manager->ExecuteUpdates(Bg(), first);
  // Taking the pointer by value shares ownership. A reference would follow this thread's slot and
  // is only good until the next read of the same manager, so it could not show the old maps after
  // the second update.
  ServiceInfoPtr held = h.manager->ServiceInfo();  // a copy outlives later reads
  h.manager->ExecuteUpdates(Bg(), Decode(R"({"security":{"profiles":[{"name":"silver"}]}})"));
  EXPECT_NE(contracts::FindProfile(*held, "gold"), nullptr);
  EXPECT_EQ(contracts::FindProfile(*held, "silver"), nullptr);
  const auto& now = h.manager->ServiceInfo();
  EXPECT_EQ(contracts::FindProfile(*now, "gold"), nullptr);
  EXPECT_NE(contracts::FindProfile(*now, "silver"), nullptr);

  // Another thread sees the same newest snapshot; threads that end free
  // their slots, and later threads read correctly with slots of their own.
  for (int i = 0; i < 3; ++i) {
    std::thread([&] {
      // Comparing with `now` from another thread works because the main thread sits in join and
      // makes no read that could change the slot behind the reference. Equal addresses show that
      // both threads share one snapshot and not copies of it.
      EXPECT_EQ(h.manager->ServiceInfo().get(), now.get());
      EXPECT_NE(contracts::FindProfile(*h.manager->ServiceInfo(), "silver"), nullptr);
    }).join();
  }
}

// Profiles and roles are published in one step, so a reader that finds profile "p7" must also find
// role "p7". Finding it missing would mean the reader saw members from two publications; such
// cases are counted and not asserted, and the count is checked after the join.
TEST(Snapshot, ReadersOnManyThreadsAlwaysSeeAWholeSnapshot) {
  Harness h;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One reference serves the whole check. Calling ServiceInfo again for the roles could
        // return a newer snapshot and report a mismatch that never existed.
        const auto& info = h.manager->ServiceInfo();
        // Each published snapshot holds a profile map and a role map made
        // from the same document: the role is named after the profile.
        if (info->Profiles && info->AccessRoleMap) {
          // begin() is valid because each map published below holds exactly one entry.
          const auto& name = info->Profiles->begin()->first;
          if (contracts::FindAccessRole(*info, name) == nullptr) torn++;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const std::string name = "p" + std::to_string(i);
    auto profiles = std::make_shared<contracts::ProfileMap>();
    (*profiles)[name].Name = name;
    auto roles = std::make_shared<contracts::AccessRoleMap>();
    (*roles)[name].FullAccess = true;
    h.manager->SetServiceInfo(std::make_shared<const contracts::ServiceInfo>(
        contracts::ServiceInfo{nullptr, nullptr, std::move(profiles), std::move(roles)}));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Snapshot, TwoManagersOnOneThreadKeepTheirOwnSnapshots) {
  Harness a, b;
  ASSERT_FALSE(a.manager->ApplySchemaFromString(Bg(), kSchemaA));
  ASSERT_FALSE(b.manager->ApplySchemaFromString(Bg(), kSchemaB));
  // Both references stay usable side by side, since a read only replaces the slot of its own
  // manager. If the slot were shared by thread alone, reading b would change what sa refers to.
  const auto& sa = a.manager->ServiceInfoSchema();
  const auto& sb = b.manager->ServiceInfoSchema();
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_NE(sa->Hash, sb->Hash);
  EXPECT_NE(a.manager->GetIntrospectionStr().find("\"a\""), std::string_view::npos);
  EXPECT_NE(b.manager->GetIntrospectionStr().find("\"b\""), std::string_view::npos);
  EXPECT_EQ(a.manager->GetIntrospectionDoc(), &a.manager->ServiceInfoSchema()->IntrospectionDoc);
}

TEST(Snapshot, AThreadLetsGoOfADisposedManagersSnapshotAtItsNextReadOfAnother) {
  // A host thread outlives the instances the host creates and disposes:
  // what it read from one that is gone is freed once it reads another.
  std::weak_ptr<const contracts::ServiceInfo> previous;
  // In round 0 the weak pointer is still empty and counts as expired. In later rounds the first
  // reads of the new manager must already have dropped the slot of the one destroyed before. The
  // check right after reset shows the opposite side: until such a read, the thread's slot keeps
  // the old snapshot alive.
  for (int i = 0; i < 3; ++i) {
    auto h = std::make_unique<Harness>();
    ASSERT_FALSE(h->manager->ApplySchemaFromString(Bg(), i % 2 ? kSchemaA : kSchemaB));
    ASSERT_NE(h->manager->ServiceInfoSchema(), nullptr);
    EXPECT_TRUE(previous.expired()) << i;
    previous = h->manager->ServiceInfo();
    h.reset();
    EXPECT_FALSE(previous.expired()) << i;  // still this thread's to use
  }
}

// Heartbeats report running totals and not differences. The first carries 6 + 2 + 1 + 1 = 10
// requests; five more PASSED make the second carry 15, with the error, blocked and skipped counts
// unchanged. Sending a heartbeat must therefore not reset anything.
TEST(Counters, HeartbeatsCarryTheTotalsSinceConstruction) {
  Harness h;
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(h.manager->IncrStat("PASSED"));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(h.manager->IncrStat("BLOCKED"));
  EXPECT_FALSE(h.manager->IncrStat("EXCEPTION"));
  EXPECT_FALSE(h.manager->IncrStat("SKIPPED"));
  ASSERT_TRUE(h.manager->CallSidecarUpdate(Bg()));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.manager->IncrStat("PASSED"));
  ASSERT_TRUE(h.manager->CallSidecarUpdate(Bg()));
  EXPECT_EQ(h.manager->IncrStat("MODIFIED").Text(), "increment statistic : unknown request status 'MODIFIED')");

  auto beats = h.plane.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  struct Want {
    int64_t total, error, blocked, modified, skipped;
  };
  // The columns are total, error, blocked, modified and skipped. PASSED has no column of its own:
  // it shows only as the difference between the total and the rest.
  const Want want[] = {{10, 1, 2, 0, 1}, {15, 1, 2, 0, 1}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(beats[i].version, -1);  // no settings taken over yet
    EXPECT_EQ(beats[i].stats.Total, want[i].total);
    EXPECT_EQ(beats[i].stats.Error, want[i].error);
    EXPECT_EQ(beats[i].stats.Blocked, want[i].blocked);
    EXPECT_EQ(beats[i].stats.Modified, want[i].modified);
    EXPECT_EQ(beats[i].stats.Skipped, std::optional<int64_t>(want[i].skipped));
  }
  // The refused status still adds one to the total, so 15 becomes 16 although no other counter
  // takes it.
  EXPECT_EQ(h.manager->Counts().Total, 16);
}

TEST(Heartbeat, UnreachableAgentIsNoFailureButGraphQLErrorsAre) {
  LogCapture log;
  Harness h;
  h.plane.SetAgentDown(true);
  // An unreachable agent gives a successful result without a value, which lets the loop carry on
  // with the settings it has. An answer that holds GraphQL errors is a failure, as the second half
  // of the test checks.
  auto down = h.manager->CallSidecarUpdate(Bg());
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->has_value());
  EXPECT_EQ(log.Count("updateService : agent-service is not available"), 1u);
  // Without settings, one line for the operator: the setting, the error and
  // what the instance does meanwhile; a heartbeat that fails again adds none.
  const std::string no_control_plane =
      "the control plane does not answer: until its settings arrive, requests pass unchecked (no profiles, "
      "roles, "
      "rules or limits); it is asked again at every heartbeat";
  ASSERT_TRUE(h.manager->CallSidecarUpdate(Bg()));
  ASSERT_EQ(log.Count(no_control_plane), 1u);
  EXPECT_NE(
      log.With(no_control_plane)[0].find(R"x("setting":"QUORB_SERVICE_URL (or create's service_url)")x"),
      std::string::npos);
  // Reporting has nowhere to send the failure while the agent is down, so it ends in a log line of
  // its own. It returns nothing, and the caller is not told.
  h.manager->ReportInstanceError(Bg(), libs::pkgerrors::New("boom"));
  EXPECT_EQ(log.Count("reportInstanceError : agent-service is not available"), 1u);

  h.plane.SetAgentDown(false);
  h.plane.SetHeartbeatErrors("version is gone");
  auto bad = h.manager->CallSidecarUpdate(Bg());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "version is gone\n");
  EXPECT_EQ(log.Count("updateService : SidecarUpdate call error"), 1u);
}

TEST(Reports, AttributesFollowTheFailureAsSortedJson) {
  Harness h;
  ReportAttributes attrs;
  attrs["schema"] = [](libs::base::JsonWriter& w) { w.String("type Query"); };
  attrs["a"] = [](libs::base::JsonWriter& w) { w.Int(1); };
  // The attributes live in an ordered map, so "a" precedes "schema" in the report although it was
  // added second. The failure text is carried as it is, with "<thing>" unescaped.
  h.manager->ReportInstanceErrorWithAttributes(Bg(), libs::pkgerrors::New("bad <thing>"), attrs);
  // JSON has no NaN, so the attributes can no longer be written. The report must still go out with
  // the failure text and the "Attrs:" label, but without half a JSON object, hence the check that
  // it holds no brace.
  attrs["nan"] = [](libs::base::JsonWriter& w) { w.Double(std::nan("")); };
  h.manager->ReportInstanceErrorWithAttributes(Bg(), libs::pkgerrors::New("worse"), attrs);
  auto reports = h.plane.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], R"(bad <thing>. Attrs: {"a":1,"schema":"type Query"})");
  EXPECT_TRUE(reports[1].starts_with("worse. Attrs: ")) << reports[1];
  EXPECT_EQ(reports[1].find('{'), std::string::npos) << reports[1];
}

// ---------------------------------------------------------------------------
// Settings callbacks.

TEST(ExecuteUpdates, AFailingOrThrowingCallbackIsReportedAndTheNextRuns) {
  // One callback returns a failure and one throws; both count as failures of that callback alone.
  // The two log lines and two reports belong to "second" and "third", and "fourth" running shows
  // that neither stops the sequence.
  LogCapture log;
  Harness h;
  std::vector<std::string> ran;
  h.manager->RegisterUpdate([&](int64_t id, const ConfigPtr&) {
    ran.push_back("first " + std::to_string(id));
    return Error();
  });
  h.manager->RegisterUpdate([&](int64_t, const ConfigPtr&) -> Error {
    ran.push_back("second");
    return libs::pkgerrors::New("second failed");
  });
  h.manager->RegisterUpdate([&](int64_t, const ConfigPtr&) -> Error {
    ran.push_back("third");
    throw std::runtime_error("third threw");
  });
  h.manager->RegisterUpdate([&](int64_t, const ConfigPtr&) {
    ran.push_back("fourth");
    return Error();
  });
  h.manager->ExecuteUpdates(Bg(), Decode("{}"));
  EXPECT_EQ(ran, (std::vector<std::string>{"first 42", "second", "third", "fourth"}));
  EXPECT_EQ(h.plane.Reports(),
            (std::vector<std::string>{"second failed", "settings callback : exception: third threw"}));
  EXPECT_EQ(log.Count("ExecuteUpdates"), 2u);
  // The manager's own callbacks ran too: an empty document gives an empty
  // profile map and no role map.
  ASSERT_NE(h.manager->ServiceInfo()->Profiles, nullptr);
  EXPECT_TRUE(h.manager->ServiceInfo()->Profiles->empty());
  EXPECT_EQ(h.manager->ServiceInfo()->AccessRoleMap, nullptr);

  ran.clear();
  // Without a document the callbacks must not run at all, since each would have to cope with null.
  // The snapshot keeps what it had.
  h.manager->ExecuteUpdates(Bg(), nullptr);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(log.Count("no config passed"), 1u);
}

TEST(ExecuteUpdates, InstanceIdCallbacksAllRunEvenWhenOneThrows) {
  Harness h;
  std::vector<int64_t> got;
  h.manager->RegisterOnInstanceIdUpdate([&](int64_t id) { got.push_back(id); });
  h.manager->RegisterOnInstanceIdUpdate([&](int64_t) { throw std::runtime_error("x"); });
  h.manager->RegisterOnInstanceIdUpdate([&](int64_t id) { got.push_back(id * 10); });
  // The first callback gets 7 and the last records 7 * 10 = 70, which shows that the exception in
  // between neither ended the sequence nor escaped to the caller.
  h.manager->ExecuteOnInstanceIdUpdates(7);
  EXPECT_EQ(got, (std::vector<int64_t>{7, 70}));
}

TEST(SetToken, TheDebugLineShowsTheClaimsWithoutTheKey) {
  LogCapture log;
  Harness h(nullptr, /*with_key=*/true);
  auto lines = log.With("service token");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"user_name\":\"acme/shop\""), std::string::npos) << lines[0];
  log.ExpectNoSecret();
}

// ---------------------------------------------------------------------------
// Profiles and access roles.

TEST(Profiles, SectionsGatherUnderOneName) {
  // All four sections feed one map keyed by profile name. "gold" appears twice under security and
  // once under rateLimit, giving one entry with both sections set; within security the second
  // entry replaces the first, so maxDepth is 4 and not 3.
  auto config = Decode(R"({
    "security":{"profiles":[{"name":"gold","maxDepth":3},{"name":"gold","maxDepth":4}]},
    "rateLimit":{"profiles":[{"name":"gold"}]},
    "observe":{"profiles":[{"name":"silver","deprecatedExtension":true}]}})");
  auto profiles = BuildProfilesMap(*config);
  ASSERT_EQ(profiles->size(), 2u);
  const auto& gold = profiles->at("gold");
  EXPECT_EQ(gold.Name, "gold");
  ASSERT_TRUE(gold.Security);
  EXPECT_EQ(gold.Security->MaxDepth, std::optional<int32_t>(4));  // the later one wins
  EXPECT_TRUE(gold.RateLimit);
  EXPECT_FALSE(gold.Access);
  EXPECT_FALSE(gold.Observe);
  const auto& silver = profiles->at("silver");
  EXPECT_FALSE(silver.Security || silver.Access || silver.RateLimit);
  ASSERT_TRUE(silver.Observe);
  EXPECT_TRUE(silver.Observe->DeprecatedExtension);
  EXPECT_TRUE(BuildProfilesMap(*Decode("{}"))->empty());
}

TEST(AccessRoles, MapsFromTheAccessSection) {
  struct Case {
    const char* name;
    const char* json;
    bool has_map;
    size_t roles;
  };
  // A missing section and an empty one are different results: no "access" gives a null map, while
  // "access":{} gives a map without roles. Three roles of which two are named "a" give size 2, and
  // the check after the loop shows that the later "a" is the one kept.
  const Case cases[] = {
      {"no access section", R"({})", false, 0},
      {"empty section", R"({"access":{}})", true, 0},
      {"no roles", R"({"access":{"roles":[]}})", true, 0},
      {"two roles, one name twice", R"({"access":{"roles":[{"name":"a"},{"name":"b"},{"name":"a","fullAccess":true}]}})",
       true, 2},
  };
  for (const auto& c : cases) {
    auto roles = BuildAccessMap(*Decode(c.json));
    ASSERT_TRUE(roles) << c.name;
    EXPECT_EQ(*roles != nullptr, c.has_map) << c.name;
    if (*roles) {
      EXPECT_EQ((*roles)->size(), c.roles) << c.name;
    }
  }
  auto roles = BuildAccessMap(*Decode(R"({"access":{"roles":[{"name":"a"},{"name":"a","fullAccess":true}]}})"));
  EXPECT_TRUE((*roles)->at("a").FullAccess);
}

TEST(AccessRoles, EmptyTextKeepsAllowListAndFlagAndLayoutVariantsShareOneHash) {
  // The first two allowed operations differ only in layout and get the same hash, so three texts
  // give two entries. The text kept under the shared hash is the later one, with its line breaks.
  // The empty access text gives no document but leaves the flag and the allow list in place.
  auto roles = BuildAccessMap(*Decode(R"({"access":{"roles":[
      {"name":"reader","fullAccess":true,"access":"",
       "allowedOperations":["query { a }","query {\n  a\n}","query { b }"]},
      {"name":"writer","access":"query { a } type User { login }"}]}})"));
  ASSERT_TRUE(roles) << roles.error().Text();
  const auto& reader = (*roles)->at("reader");
  EXPECT_TRUE(reader.FullAccess);
  EXPECT_EQ(reader.AccessDoc, nullptr);
  ASSERT_EQ(reader.AllowedOperations.size(), 2u);
  bool later_text_kept = false;
  for (const auto& [hash, text] : reader.AllowedOperations) {
    EXPECT_EQ(hash.size(), 32u);
    if (text == "query {\n  a\n}") later_text_kept = true;
  }
  EXPECT_TRUE(later_text_kept);
  const auto& writer = (*roles)->at("writer");
  ASSERT_NE(writer.AccessDoc, nullptr);
  EXPECT_EQ(writer.AccessDoc->Operations.size(), 1u);
  EXPECT_EQ(writer.AccessDoc->Types.size(), 1u);

  contracts::ServiceInfo info;
  info.AccessRoleMap = std::make_shared<contracts::AccessRoleMap>();
  EXPECT_EQ(ServiceInfoString(info), "AccessRoleMap:\n");
  auto one = std::make_shared<contracts::AccessRoleMap>();
  one->emplace("writer", writer);
  info.AccessRoleMap = one;
  EXPECT_EQ(ServiceInfoString(info),
            "AccessRoleMap:\n writer : \n access.Operations:1 access.Types:1\n allowedOperations:0\n");
}

TEST(AccessRoles, OneBadRoleLeavesThePreviousMapInForce) {
  LogCapture log;
  Harness h;
  h.manager->ExecuteUpdates(Bg(), Decode(R"({"access":{"roles":[{"name":"old","access":"query { a }"}]}})"));
  auto before = h.manager->ServiceInfo()->AccessRoleMap;
  ASSERT_NE(before, nullptr);
  // The role map is built completely before it is published. The unfinished query of "bad" ends
  // the build, so "good" is not published either and the old map stays in force, checked by
  // address. Each callback publishes on its own, which is why profile "p" still arrives.
  h.manager->ExecuteUpdates(Bg(), Decode(R"({"security":{"profiles":[{"name":"p"}]},
      "access":{"roles":[{"name":"good","access":"query { a }"},{"name":"bad","access":"query { a "}]}})"));
  EXPECT_EQ(h.manager->ServiceInfo()->AccessRoleMap, before);
  // The other callbacks still took effect.
  EXPECT_NE(contracts::FindProfile(*h.manager->ServiceInfo(), "p"), nullptr);
  auto reports = h.plane.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("bad:")) << reports[0];
  EXPECT_EQ(log.Count("updateAccessMap"), 1u);

  auto bad_allow = BuildAccessMap(*Decode(R"({"access":{"roles":[{"name":"r","allowedOperations":["query {"]}]}})"));
  EXPECT_FALSE(bad_allow);
}

// ---------------------------------------------------------------------------
// Settings fetch.

TEST(SignedUrlHeaders, CustomerKeyOnlyNeverTheServiceToken) {
  // The signed URL authorises the read: the service token is not sent.
  auto plain = GetSignedUrlHeaders(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, libs::httplib::Header{});
  auto claims = Claims(true);
  auto keyed = GetSignedUrlHeaders(&claims);
  ASSERT_TRUE(keyed);
  // sha256("0123456789abcdef0123456789abcdef") in base64: of the decoded
  // key, not of its text.
  EXPECT_EQ(*keyed, (libs::httplib::Header{
                        {"X-Goog-Encryption-Algorithm", {"AES256"}},
                        {"X-Goog-Encryption-Key", {std::string(kKey)}},
                        {"X-Goog-Encryption-Key-Sha256", {"PrG9Q5lH63YpmOVmzMLgmceREYsvQFecxPfaK1Bht/k="}},
                    }));

  struct Bad {
    const char* key;
    const char* want;
  };
  // The offset names the byte where decoding stopped. In "abcd!fgh" the foreign character sits at
  // 4; in "SECRET-KEY-TEXT" it is the '-' at 6, which the standard alphabet lacks. Text after
  // padding is reported at the first '=': 2 for "ab==abcd", 3 for "abc=defg". An incomplete group
  // such as "abc" is reported at its start, 0.
  const Bad bad[] = {
      {"abc", "illegal base64 data at input byte 0"},
      {"abcd!fgh", "illegal base64 data at input byte 4"},
      {"ab=d", "illegal base64 data at input byte 3"},
      {"ab==abcd", "illegal base64 data at input byte 2"},
      {"abc=defg", "illegal base64 data at input byte 3"},
      {"a===", "illegal base64 data at input byte 1"},
      {"SECRET-KEY-TEXT", "illegal base64 data at input byte 6"},
  };
  for (const auto& b : bad) {
    claims.EncryptionKey = b.key;
    auto r = GetSignedUrlHeaders(&claims);
    ASSERT_FALSE(r) << b.key;
    EXPECT_EQ(r.error().Text(), b.want) << b.key;
  }
  // An empty key counts as no key and not as a bad one. The other three are groups with two, one
  // and no padding characters.
  for (const char* good : {"", "YQ==", "YWI=", "YWJj"}) {
    claims.EncryptionKey = good;
    EXPECT_TRUE(GetSignedUrlHeaders(&claims)) << good;
  }
}

TEST(SignedUrl, EmulatorRewrite) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://o.test/mini_service_configs/a.json?sig=1&x=2", "http://h:1/storage/v1/b/mini_service_configs/o/a.json?alt=media"},
      {"http://o.test/mini_service_configs/mini_service_configs/a", "http://h:1/storage/v1/b/mini_service_configs/o/mini_service_configs/a?alt=media"},
      {"http://o.test/other", "http://h:1/storage/v1/b/other?alt=media"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteForEmulator(c.url, "http://o.test", "http://h:1"), c.want) << c.url;
}

TEST(SettingsFetch, ReadsAndPublishesWithTheRightHeadersAndUrl) {
  LogCapture log;
  Harness h(nullptr, /*with_key=*/true);
  h.options.storage_emulator_origin = "http://cloud.test";
  // A second manager is needed because the first took its options before the origin was changed.
  // It has no token yet, so SetToken is repeated with the key.
  h.manager = std::make_shared<Manager>(h.options);
  h.manager->SetToken(std::string(kToken), Claims(true));
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"gold"}]},"unknownKey":1})");
  ASSERT_FALSE(h.manager->GetServiceConfig(Bg()));
  ASSERT_NE(h.manager->ServiceInfo()->Info, nullptr);
  EXPECT_NE(contracts::FindProfile(*h.manager->ServiceInfo(), "gold"), nullptr);
  EXPECT_EQ(log.Count("new config applied"), 1u);

  // With LOCAL_EMULATOR_HOST set (even empty) the URL is rewritten.
  h.env["LOCAL_EMULATOR_HOST"] = "";
  ASSERT_FALSE(h.manager->GetServiceConfig(Bg()));
  auto gets = h.plane.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].url, fakes::kSignedUrl);
  EXPECT_EQ(gets[1].url, "/storage/v1/b/mini_service_configs/o/settings.json?alt=media");
  // The customer key headers only: no service token for cloud storage.
  EXPECT_EQ(gets[0].header.size(), 3u);
  EXPECT_EQ(gets[0].header.count("Authorization"), 0u);
  EXPECT_EQ(gets[0].header.at("X-Goog-Encryption-Key-Sha256"),
            std::vector<std::string>{"PrG9Q5lH63YpmOVmzMLgmceREYsvQFecxPfaK1Bht/k="});
  log.ExpectNoSecret();
}

// Every snapshot the manager publishes carries the header paths of its own
// settings already split: settings fetched, a snapshot set whole (split on
// a copy when it came unsplit or split from other settings), a schema
// published over settings.
TEST(SettingsFetch, PublishedSnapshotsCarryTheirSettingsHeaderPathsSplit) {
  Harness h(nullptr, /*with_key=*/true);
  h.manager = std::make_shared<Manager>(h.options);
  h.manager->SetToken(std::string(kToken), Claims(true));
  const auto expect_split = [&](std::string_view trace_name, std::string_view version_name, const char* where) {
    const contracts::ServiceInfo& info = *h.manager->ServiceInfo();
    // `of` names the settings document the paths were split from. It has to equal the snapshot's
    // own Info, otherwise readers would use paths that belong to other settings.
    EXPECT_EQ(info.headerPaths.of, info.Info) << where;
    EXPECT_TRUE(info.headerPaths.trace_id.two_parts) << where;
    EXPECT_EQ(info.headerPaths.trace_id.source, "header") << where;
    EXPECT_EQ(info.headerPaths.trace_id.name, trace_name) << where;
    EXPECT_EQ(info.headerPaths.client_version.name, version_name) << where;
    EXPECT_FALSE(info.headerPaths.client_address.two_parts) << where;  // "header.a.b"
  };
  h.plane.SetDocument(R"({"service":{"pathTraceId":"header.X-Trace","pathClientInfo":"header.X-App",)"
                      R"("pathClientAddress":"header.a.b"}})");
  ASSERT_FALSE(h.manager->GetServiceConfig(Bg()));
  expect_split("X-Trace", "X-App", "fetched");

  ASSERT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  expect_split("X-Trace", "X-App", "schema published");

  contracts::ServiceInfo unsplit;
  unsplit.Info = Decode(R"({"service":{"pathTraceId":"header.T2","pathClientInfo":"jwt.app",)"
                        R"("pathClientAddress":"header.a.b"}})");
  h.manager->SetServiceInfo(std::make_shared<const contracts::ServiceInfo>(unsplit));
  expect_split("T2", "app", "set unsplit");
  EXPECT_EQ(h.manager->ServiceInfo()->headerPaths.client_version.source, "jwt");

  // The copy takes over paths that are already split, but for the T2 document. Replacing Info
  // makes them stale, so SetServiceInfo cannot go by whether paths are present: it has to compare
  // which document they came from.
  contracts::ServiceInfo other = *h.manager->ServiceInfo();  // split from T2's settings
  other.Info = Decode(R"({"service":{"pathTraceId":"header.T3","pathClientInfo":"header.V3",)"
                      R"("pathClientAddress":"header.a.b"}})");
  h.manager->SetServiceInfo(std::make_shared<const contracts::ServiceInfo>(other));
  expect_split("T3", "V3", "set split from other settings");
}

TEST(SettingsFetch, FailuresPublishNothing) {
  struct Case {
    const char* name;
    std::function<void(fakes::Plane&)> set;
    const char* want;  // the failure; empty: none
    int config_url_calls;
    int gets;
  };
  // An empty `want` means the call succeeds although nothing was published: a missing object or
  // record is not a failure. A null `want` means a failure whose text is not fixed here. One URL
  // call in each case shows that none of these outcomes is retried, including the 404.
  const Case cases[] = {
      {"object missing", [](fakes::Plane& p) { p.SetMissing(true); }, "", 1, 0},
      {"no config record", [](fakes::Plane& p) { p.SetNoConfig(true); }, "", 1, 0},
      {"404", [](fakes::Plane& p) { p.SetGetStatus(404); }, "status is: 404", 1, 1},
      {"not a document", [](fakes::Plane& p) { p.SetDocument(R"({"access":{"profiles":[{"introspectionMode":"X"}]}})"); },
       "access.profiles[0].introspectionMode: IntrospectionMode: invalid value 'X'", 1, 1},
      {"not JSON", [](fakes::Plane& p) { p.SetDocument("{"); }, nullptr, 1, 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Harness h(nullptr, true);
    c.set(h.plane);
    Error err = h.manager->GetServiceConfig(Bg());
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.name;
    } else if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
    EXPECT_EQ(h.manager->ServiceInfo()->Info, nullptr) << c.name;
    EXPECT_EQ(h.manager->ServiceInfo()->Profiles, nullptr) << c.name;
    EXPECT_EQ(h.plane.ConfigURLCalls(), c.config_url_calls) << c.name;
    EXPECT_EQ(h.plane.Gets().size(), size_t(c.gets)) << c.name;
    log.ExpectNoSecret();
  }
  {
    LogCapture log;
    Harness h;
    h.plane.SetMissing(true);
    EXPECT_FALSE(h.manager->GetServiceConfig(Bg()));
    EXPECT_EQ(log.Count("getServiceConfig : no config found for service_id: 42"), 1u);
  }
  Harness none;
  // Only the options of this harness are used. The check for a storage client comes before
  // anything that needs the token, which `bare` was never given.
  none.options.storage_client = nullptr;
  Manager bare(none.options);
  EXPECT_EQ(bare.GetServiceConfig(Bg()).Text(), "no storage service");
}

TEST(SettingsFetch, BadKeyFailsWithoutQuotingIt) {
  LogCapture log;
  Harness h;
  auto claims = Claims();
  claims.EncryptionKey = "SECRET-KEY-TEXT";
  h.manager->SetToken(std::string(kToken), claims);
  EXPECT_EQ(h.manager->GetServiceConfig(Bg()).Text(), "illegal base64 data at input byte 6");
  // The headers are built before the GET goes out, so a key that does not decode must leave no
  // request behind.
  EXPECT_TRUE(h.plane.Gets().empty());
}

TEST(SettingsFetch, TooLargeDocumentKeepsThePreviousOne) {
  Harness h;
  // The first document is 40 bytes long and fits into 64. The second has the same 39 bytes around
  // a name of more than 25 letters and so goes over. It must be refused as too large, not cut off
  // and parsed.
  h.options.max_settings_bytes = 64;
  Manager small(h.options);
  small.SetToken(std::string(kToken), Claims());
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"a"}]}})");
  ASSERT_FALSE(small.GetServiceConfig(Bg()));
  auto before = small.ServiceInfo()->Info;
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}})");
  EXPECT_EQ(small.GetServiceConfig(Bg()).Text(), "settings document too large");
  EXPECT_EQ(small.ServiceInfo()->Info, before);
}

TEST(SettingsFetch, StorageFailuresRetrySevenTimesUnderBackoff) {
  Harness h;
  h.plane.FailConfigURL(100, libs::pkgerrors::New("storage down"));
  Error err;
  // The fetch blocks on the fake clock between attempts, so it needs its own thread while this one
  // moves time. `err` is read only after the join, which orders the write before the read.
  std::thread fetch([&] { err = h.manager->GetServiceConfig(Bg()); });
  // Waits of 0.5, 0.75, 1.125, ... s (draw 0.5 = the interval itself).
  const std::chrono::nanoseconds waits[] = {500ms, 750ms, 1125ms, 1687500us, 2531250us, 3796875us};
  for (auto w : waits) {
    // Advancing to 1 ns before the end must leave the sleeper waiting, and the last nanosecond
    // must wake it. That pins each wait exactly; six waits between attempts make seven calls.
    h.clock.AwaitSleepers(1);
    h.clock.Advance(w - 1ns);
    EXPECT_EQ(h.clock.Sleepers(), 1u);
    h.clock.Advance(1ns);
  }
  fetch.join();
  EXPECT_EQ(err.Text(), "storage down");
  EXPECT_EQ(h.plane.ConfigURLCalls(), 7);

  // Two failures, then success.
  h.plane.FailConfigURL(2, libs::pkgerrors::New("storage down"));
  std::thread again([&] { err = h.manager->GetServiceConfig(Bg()); });
  h.SkipWaits(2);
  again.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(h.plane.ConfigURLCalls(), 10);
}

// ---------------------------------------------------------------------------
// updateService and the loop.

TEST(UpdateService, StartAtVersionFiveFetchesTwiceAndAssignsTheInstanceIdOnce) {
  LogCapture log;
  Harness h;
  std::vector<int64_t> ids;
  h.manager->RegisterOnInstanceIdUpdate([&](int64_t id) { ids.push_back(id); });
  h.plane.SetVersion(5);
  h.plane.SetInstanceId(77);
  // Asked for version 0 while holding -1, the manager fetches and sends a heartbeat with version
  // 0. The answer names 5, so it fetches again and sends a heartbeat with 5, which now agrees.
  // That gives two GETs, two "new config" lines, and a third "updating" line for the round that
  // finds no change. The instance id comes with both answers but is passed on once.
  ASSERT_FALSE(h.manager->UpdateService(Bg(), 0));
  EXPECT_EQ(h.manager->Info().ConfigVersion, 5);
  EXPECT_EQ(h.plane.Gets().size(), 2u);
  EXPECT_EQ(ids, std::vector<int64_t>{77});
  EXPECT_EQ(h.manager->InstanceID(), 77);
  auto beats = h.plane.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].version, 0);
  EXPECT_EQ(beats[1].version, 5);
  EXPECT_EQ(log.Count("updateService : new config"), 2u);
  EXPECT_EQ(log.Count("updating configuration ..."), 3u);
  auto no_change = log.With("updateService : no change");
  ASSERT_EQ(no_change.size(), 1u);
  EXPECT_NE(no_change[0].find("\"instanceUUID\":\"" + h.manager->InstanceUUID().String() + "\""), std::string::npos);
  EXPECT_NE(no_change[0].find("\"level\":\"trace\""), std::string::npos);
  auto updating = log.With("updating configuration ...");
  EXPECT_NE(updating[0].find("\"service_name\":\"acme/shop\""), std::string::npos) << updating[0];

  Harness zero;
  ASSERT_FALSE(zero.manager->UpdateService(Bg(), 0));
  EXPECT_EQ(zero.manager->Info().ConfigVersion, 0);
  EXPECT_EQ(zero.plane.Gets().size(), 1u);
}

TEST(UpdateService, MalformedSettingsChangeNothingAndTheNextVersionApplies) {
  Harness h;
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"v1"}]}})");
  h.plane.SetVersion(1);
  ASSERT_FALSE(h.manager->UpdateService(Bg(), 1));
  auto v1 = h.manager->ServiceInfo();
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"v2","maxDepth":"deep"}]}})");
  h.plane.SetVersion(2);
  // The document fails to decode as a whole, so not even its valid name "v2" is applied. The
  // version must stay 1: were it already 2, a later heartbeat naming 2 would count as no change.
  EXPECT_TRUE(h.manager->UpdateService(Bg(), 2));
  EXPECT_EQ(h.manager->Info().ConfigVersion, 1);
  EXPECT_EQ(h.manager->ServiceInfo(), v1);
  h.plane.SetDocument(R"({"security":{"profiles":[{"name":"v3"}]}})");
  h.plane.SetVersion(3);
  ASSERT_FALSE(h.manager->UpdateService(Bg(), 3));
  EXPECT_EQ(h.manager->Info().ConfigVersion, 3);
  EXPECT_NE(contracts::FindProfile(*h.manager->ServiceInfo(), "v3"), nullptr);
}

TEST(UpdateService, DisagreeingReplicasStopAfterSixteenRounds) {
  LogCapture log;
  Harness h;
  std::vector<int64_t> seq;
  // The answers go 11, 10, 11, 10 and so on. After fetching 10 the manager is told 11, after 11 it
  // is told 10, so it would never settle. The 40 entries are more than the 16 rounds allowed, and
  // stopping there counts as success.
  for (int i = 0; i < 40; ++i) seq.push_back(i % 2 ? 10 : 11);
  h.plane.SetVersionSequence(seq);
  ASSERT_FALSE(h.manager->UpdateService(Bg(), 10));
  EXPECT_EQ(h.plane.Gets().size(), 16u);
  EXPECT_EQ(log.Count("updateService : versions keep changing, stopped for now"), 1u);
}

TEST(UpdatePollingInterval, FloorsAndFetcherRule) {
  // Only the fetcher's presence matters in this test: no loop runs, and the interval callback is
  // called directly.
  struct Fetcher final : SchemaFetcher {
    Expected<std::string> Fetch(const libs::context::Context&) const override { return std::string(kSchemaA); }
    SchemaFetcherType Type() const override { return SchemaFetcherType::SchemaFetcherSdl; }
  };
  struct Case {
    const char* json;
    bool fetcher;
    std::chrono::seconds profile, schema;
  };
  // The profile interval has a floor of 1 s, so 0 and -5 both become 1 s. The schema interval has
  // a floor of 60 s, so 30 becomes 60 s, but only with a fetcher; without one it keeps its initial
  // 300 s. Values missing from the document change nothing, and 7 and 90 pass as they are.
  const Case cases[] = {
      {R"({})", true, 300s, 300s},
      {R"({"service":{}})", true, 300s, 300s},
      {R"({"service":{"pollingIntervalProfile":0,"pollingIntervalSchema":30}})", true, 1s, 60s},
      {R"({"service":{"pollingIntervalProfile":-5,"pollingIntervalSchema":30}})", false, 1s, 300s},
      {R"({"service":{"pollingIntervalProfile":7,"pollingIntervalSchema":90}})", true, 7s, 90s},
  };
  for (const auto& c : cases) {
    Harness h(c.fetcher ? std::make_shared<Fetcher>() : nullptr);
    EXPECT_FALSE(h.manager->UpdatePollingInterval(kServiceId, Decode(c.json)));
    EXPECT_EQ(h.manager->ProfilePollingInterval(), c.profile) << c.json;
    EXPECT_EQ(h.manager->SchemaPollingInterval(), c.schema) << c.json;
  }
}

TEST(Loop, HeartbeatTicksPushesAndStop) {
  LogCapture log;
  Harness h;
  // The 10 s interval comes from the first settings document, so it holds only once the loop has
  // handled its start. The ticks below rely on it.
  h.plane.SetDocument(R"({"service":{"pollingIntervalProfile":10}})");
  h.StartLoop();
  h.AwaitIdle(1);
  ASSERT_TRUE(h.notifier->Subscribed());
  EXPECT_EQ(h.manager->Info().ConfigVersion, 0);
  EXPECT_EQ(h.plane.Gets().size(), 1u);
  EXPECT_EQ(h.manager->ProfilePollingInterval(), 10s);

  // A tick that reports the version held fetches nothing.
  h.clock.AwaitSleepers(1);
  h.clock.Advance(10s);
  h.AwaitIdle(2);
  EXPECT_EQ(h.plane.Heartbeats().size(), 2u);
  EXPECT_EQ(h.plane.Gets().size(), 1u);

  // A tick that reports a new version fetches it.
  h.plane.SetVersion(3);
  h.clock.AwaitSleepers(1);
  h.clock.Advance(10s);
  h.AwaitIdle(3);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 3);
  EXPECT_EQ(h.plane.Gets().size(), 2u);

  // Pushes: another service's changes nothing; ours with the version held
  // only writes the trace lines; a new one fetches.
  const size_t no_change = log.Count("updateService : no change");
  h.notifier->Push(9, kServiceId + 1);
  h.notifier->PushEmpty();
  EXPECT_EQ(h.notifier->PushError(libs::pkgerrors::New("socket closed")).Text(), "socket closed");
  h.notifier->Push(3, kServiceId);
  h.AwaitIdle(4);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 3);
  EXPECT_EQ(log.Count("updateService : no change"), no_change + 1);
  h.plane.SetVersion(4);
  h.notifier->Push(4, kServiceId);
  h.AwaitIdle(5);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 4);
  EXPECT_EQ(h.plane.Gets().size(), 3u);

  // With the agent service down a tick changes nothing and the loop goes on.
  h.plane.SetAgentDown(true);
  // The plane now offers version 8 while the agent is down. A heartbeat that got through would
  // move the version, so its staying at 4 shows that the tick ran, failed softly and left the
  // settings alone.
  h.plane.SetVersion(8);
  h.clock.AwaitSleepers(1);
  h.clock.Advance(10s);
  h.AwaitIdle(6);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 4);
  h.StopLoop();
  log.ExpectNoSecret();
}

TEST(Loop, PushesWhileBusyKeepOnlyTheLatestAndNeverWait) {
  Harness h;
  h.StartLoop();
  h.AwaitIdle(1);
  // The hold is set before the push so that the loop is caught inside the GET for version 1.
  // Everything pushed until the release then meets a busy loop.
  h.plane.HoldGets();
  h.plane.SetVersion(1);
  h.notifier->Push(1, kServiceId);
  h.plane.AwaitHeldGet();  // the loop is busy in the settings GET
  // 1000 pushes from handler threads return at once: nothing parks.
  for (int i = 2; i <= 1001; ++i) ASSERT_TRUE(h.notifier->Push(i, kServiceId));
  // The new version is set before the release so that the heartbeat following the fetch of version
  // 1 already names 1001. The same update call then fetches it, and the one push kept in the slot
  // finds nothing left to do. Idle count 3 is the start, the push of 1 and that kept push.
  h.plane.SetVersion(1001);
  h.plane.ReleaseGets();
  h.AwaitIdle(3);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 1001);
  // Start (1), the push of 1 and the one kept push: at most one extra GET
  // (the heartbeat after version 1 already named 1001).
  EXPECT_LE(h.plane.Gets().size(), 3u);
}

TEST(Loop, ThrowingCallbackInTheLoopIsReportedAndTheLoopGoesOn) {
  Harness h;
  int calls = 0;
  h.manager->RegisterUpdate([&](int64_t, const ConfigPtr&) -> Error {
    ++calls;
    // Throwing an int and not an exception object checks the handler of last resort, which has no
    // message to quote and reports "unknown exception". Version 2 is still taken over, because a
    // failing callback does not undo an update.
    throw 42;
  });
  h.StartLoop();
  h.AwaitIdle(1);
  h.plane.SetVersion(2);
  h.notifier->Push(2, kServiceId);
  h.AwaitIdle(2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 2);
  EXPECT_EQ(h.plane.Reports(), (std::vector<std::string>{"settings callback : unknown exception",
                                                          "settings callback : unknown exception"}));
}

TEST(Loop, SchemaTicksFetchAndReportFailures) {
  struct Fetcher final : SchemaFetcher {
    // Fetch is const in the interface, so the state it changes is mutable. The last answer is
    // never removed: a further tick repeats it and does not read from an empty vector.
    mutable std::mutex mu;
    mutable std::vector<Expected<std::string>> answers;
    Expected<std::string> Fetch(const libs::context::Context&) const override {
      std::lock_guard<std::mutex> lock(mu);
      auto a = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return a;
    }
    SchemaFetcherType Type() const override { return SchemaFetcherType::SchemaFetcherSdl; }
  };
  auto fetcher = std::make_shared<Fetcher>();
  fetcher->answers = {std::string(kSchemaA), Unexpected(libs::pkgerrors::New("subgraph down")),
                      std::string("type Query { x: Nope }")};
  Harness h(fetcher);
  // The heartbeat interval is made far longer than the test's 120 s of fake time, so each advance
  // of 60 s brings only a schema tick and each adds one idle count. The first answer is used up at
  // the start, before any tick.
  h.plane.SetDocument(R"({"service":{"pollingIntervalProfile":100000,"pollingIntervalSchema":60}})");
  h.StartLoop();
  h.AwaitIdle(1);
  ASSERT_NE(h.manager->ServiceInfoSchema(), nullptr);
  EXPECT_EQ(h.manager->ServiceInfoSchema()->Source, gql::schema::schema_builder::SchemaSourceGateway);
  h.clock.AwaitSleepers(1);
  h.clock.Advance(60s);
  h.AwaitIdle(2);
  h.clock.AwaitSleepers(1);
  h.clock.Advance(60s);
  h.AwaitIdle(3);
  auto reports = h.plane.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "fetch: subgraph down");
  EXPECT_TRUE(reports[1].starts_with("build schema from sdl failed: ")) << reports[1];
  EXPECT_NE(reports[1].find(R"(. Attrs: {"sdl":"type Query { x: Nope }"})"), std::string::npos) << reports[1];
  // Only the first text was built and uploaded. The failed fetch and the text with the unknown
  // type were reported but left the published schema and the upload list alone.
  EXPECT_EQ(h.plane.Schemas(), std::vector<std::string>{h.manager->ServiceInfoSchema()->Str});
}

TEST(Loop, RoundRobinTakesEveryReadyEvent) {
  struct Fetcher final : SchemaFetcher {
    mutable std::atomic<int> calls{0};
    Expected<std::string> Fetch(const libs::context::Context&) const override {
      ++calls;
      return std::string(kSchemaA);
    }
    SchemaFetcherType Type() const override { return SchemaFetcherType::SchemaFetcherSdl; }
  };
  auto fetcher = std::make_shared<Fetcher>();
  Harness h(fetcher);
  h.plane.SetDocument(R"({"service":{"pollingIntervalProfile":60,"pollingIntervalSchema":60}})");
  h.StartLoop();
  h.AwaitIdle(1);
  // Both tickers and a push fall due at once, again and again: each is taken.
  for (int round = 0; round < 5; ++round) {
    const int idle = h.Idle();
    h.clock.AwaitSleepers(1);
    h.plane.SetVersion(round + 1);
    h.notifier->Push(round + 1, kServiceId);
    h.clock.Advance(60s);
    // Both tickers run at 60 s, so one advance makes them due along with the push. Three more idle
    // counts mean that each event was taken separately; if one kind could starve another, this
    // wait would never end.
    h.AwaitIdle(idle + 3);
  }
  // One fetch at the start and one for each of the five rounds make 6.
  EXPECT_EQ(fetcher->calls.load(), 6);
  EXPECT_EQ(h.manager->Info().ConfigVersion, 5);
}

// ---------------------------------------------------------------------------
// Schemas.

TEST(Schema, SameTextTwicePublishesAndUploadsOnce) {
  LogCapture log;
  Harness h;
  EXPECT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  auto first = h.manager->ServiceInfoSchema();
  // The second call builds the same schema and finds its hash already published, so it neither
  // publishes nor uploads. The pointer comparison shows that the first record stayed, not an equal
  // copy.
  EXPECT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  EXPECT_EQ(h.manager->ServiceInfoSchema(), first);
  EXPECT_EQ(h.plane.Schemas(), std::vector<std::string>{first->Str});
  EXPECT_EQ(log.Count("schema didn't change. Skip schema apply"), 1u);
  auto applied = log.With("applySchema : new schema");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_NE(applied[0].find("\"hash\":\"" + first->Hash + "\""), std::string::npos);
}

// What the engine keeps is keyed by the generations of the snapshot and of
// its schema: every publication makes a snapshot of a generation never seen
// before, a new schema a new schema generation, and a publication that
// leaves the schema as it was keeps its generation.
TEST(Schema, PublicationsGiveNewGenerationsAndAKeptSchemaKeepsItsOwn) {
  LogCapture log;
  Harness h;
  std::vector<uint64_t> seen{h.manager->ServiceInfo()->Generation.Value()};
  // The generation is looked up among all earlier ones and not just the last. A number used again
  // later could make a cache keyed by it return results that belong to an older snapshot.
  const auto fresh = [&] {
    const uint64_t g = h.manager->ServiceInfo()->Generation.Value();
    const bool is_new = std::find(seen.begin(), seen.end(), g) == seen.end();
    seen.push_back(g);
    return is_new;
  };
  ASSERT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  EXPECT_TRUE(fresh());
  const uint64_t schema_a = h.manager->ServiceInfoSchema()->Generation.Value();
  h.manager->ExecuteUpdates(Bg(), Decode(R"({"security":{"profiles":[{"name":"p"}]}})"));
  EXPECT_TRUE(fresh());
  EXPECT_EQ(h.manager->ServiceInfoSchema()->Generation.Value(), schema_a);
  h.manager->ExecuteUpdates(Bg(), Decode(R"({"access":{"roles":[{"name":"r","access":"query { a }"}]}})"));
  EXPECT_TRUE(fresh());
  EXPECT_EQ(h.manager->ServiceInfoSchema()->Generation.Value(), schema_a);
  // The same text again publishes nothing.
  ASSERT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  // Applying the same text must leave the generation as it is, otherwise results kept for the
  // snapshot would be thrown away for nothing.
  EXPECT_EQ(h.manager->ServiceInfo()->Generation.Value(), seen.back());
  ASSERT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaB));
  EXPECT_TRUE(fresh());
  EXPECT_NE(h.manager->ServiceInfoSchema()->Generation.Value(), schema_a);
  // Even a snapshot with identical contents gets a new generation when it is published, so the
  // number identifies a publication and not its contents.
  h.manager->SetServiceInfo(std::make_shared<const contracts::ServiceInfo>(*h.manager->ServiceInfo()));
  EXPECT_TRUE(fresh());
}

TEST(Schema, HostWinsOverSettings) {
  Harness h;
  // Settings first, then the host replaces it.
  ASSERT_FALSE(h.manager->UpdateSchema(kServiceId, Decode(R"({"service":{"configuredSchema":"type Query { b: Int }",
      "configSchemaStr":"type Query { c: Boolean }"}})")));
  ASSERT_NE(h.manager->ServiceInfoSchema(), nullptr);
  auto from_settings = h.manager->ServiceInfoSchema();
  EXPECT_EQ(from_settings->Source, gql::schema::schema_builder::SchemaSourceConfig);
  EXPECT_NE(from_settings->Str.find("b: Int"), std::string::npos);  // configuredSchema wins
  EXPECT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  auto from_host = h.manager->ServiceInfoSchema();
  EXPECT_EQ(from_host->Source, gql::schema::schema_builder::SchemaSourceGateway);
  // Settings after the host: ignored, nothing built or uploaded.
  ASSERT_FALSE(h.manager->UpdateSchema(kServiceId, Decode(R"({"service":{"configSchemaStr":"type Query { c: Boolean }"}})")));
  EXPECT_EQ(h.manager->ServiceInfoSchema(), from_host);
  EXPECT_EQ(h.plane.Schemas(), (std::vector<std::string>{from_settings->Str, from_host->Str}));
  // Broken settings schema text is returned (the caller logs and reports).
  Harness fresh;
  Error err = fresh.manager->UpdateSchema(kServiceId, Decode(R"({"service":{"configSchemaStr":"type Query {"}})"));
  EXPECT_TRUE(err);
  EXPECT_EQ(fresh.manager->ServiceInfoSchema(), nullptr);
}

TEST(Schema, BadHostTextIsReportedAndReturned) {
  Harness h;
  EXPECT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
  auto current = h.manager->ServiceInfoSchema();
  Error err = h.manager->ApplySchemaFromString(Bg(), "type Query {");
  ASSERT_TRUE(err);
  EXPECT_EQ(h.manager->ServiceInfoSchema(), current);
  auto reports = h.plane.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The same failure goes two ways: the caller gets the bare error, while the report adds the step
  // that failed and the schema text as an attribute. The schema published before stays current.
  EXPECT_EQ(reports[0], "build schema from string failed: " + err.Text() + R"(. Attrs: {"schema":"type Query {"})");
}

TEST(Schema, UnreachableAgentPublishesAtOnceAndGivesUpAfterSevenAttempts) {
  LogCapture log;
  Harness h;
  h.plane.SetAgentDown(true);
  Error err;
  // The call returns only after the upload has succeeded or given up, and its waits are on the
  // fake clock, so it runs on its own thread.
  std::thread host([&] { err = h.manager->ApplySchemaFromString(Bg(), kSchemaB); });
  h.clock.AwaitSleepers(1);
  // Published before the upload gives up.
  ASSERT_NE(h.manager->ServiceInfoSchema(), nullptr);
  // This ends the first of six waits and SkipWaits(5) the rest, which makes seven attempts. The
  // result is still no error, because the schema is in force locally whether or not the upload got
  // through.
  h.clock.Advance(60s);
  h.SkipWaits(5);
  host.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(h.plane.AddSchemaCalls(), 7);
  EXPECT_EQ(log.Count("callSidecarAddSchema error"), 1u);
  EXPECT_EQ(log.Count("applySchema : new schema"), 1u);
}

TEST(Schema, HostSchemaPublishedDuringASettingsBuildIsNotLost) {
  // The settings' schema is checked against the host's at publication:
  // whatever order the two reach the lock in, the host's stays.
  for (int round = 0; round < 20; ++round) {
    // Each round uses a fresh manager so that the two threads race from the same empty state. If
    // the settings come first, the host's schema replaces theirs; if the host comes first, the
    // settings are refused when they try to publish. Checking for the host's schema only before
    // the build would miss a host that publishes during it.
    Harness h;
    std::thread settings([&] {
      (void)h.manager->UpdateSchema(kServiceId, Decode(R"({"service":{"configSchemaStr":"type Query { c: Boolean }"}})"));
    });
    EXPECT_FALSE(h.manager->ApplySchemaFromString(Bg(), kSchemaA));
    settings.join();
    ASSERT_NE(h.manager->ServiceInfoSchema(), nullptr);
    EXPECT_EQ(h.manager->ServiceInfoSchema()->Source, gql::schema::schema_builder::SchemaSourceGateway) << round;
    EXPECT_NE(h.manager->ServiceInfoSchema()->Str.find("a: String"), std::string::npos);
  }
}

TEST(NewManager, NeedsAnAgentClient) {
  ManagerOptions options;
  // The agent client is the one dependency a manager cannot do without. The options here lack the
  // notifier, the storage client and the fetcher too, and once the agent client is set the same
  // options are accepted.
  auto m = NewManager(options);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "new manager : no agent-service client");
  fakes::Plane plane;
  options.agent_client = plane.AgentClient();
  options.new_uuid = [] { return *libs::uuid::Parse("00000000-0000-4000-8000-000000000001"); };
  auto ok = NewManager(options);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->InstanceUUID().String(), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ((*ok)->ProfilePollingInterval(), 300s);
}

}  // namespace
}  // namespace quorb::sidecar::service
