/*
 * Creation is driven through CreateWith with builders that return doubles, so no test opens a
 * connection or runs an engine. The doubles keep each part and the arguments it was built from,
 * and the tests compare those lists with the record found under the returned handle. Settings
 * callbacks write to one shared log, which makes their order checkable. A test changes the
 * environment or the builders first, then creates, then inspects; a handle of 0 means refusal,
 * with the reason in the last error.
 */
#include "main/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_service/config.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log_test_hooks.h"
#include "libs/pkgerrors/stack.h"
#include "libs/pkgerrors/with_stack.h"
#include "main/handles.h"
#include "main/last_error.h"
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"
#include "testutil/doubles/doubles.h"
#include "testutil/scoped_env.h"
#include "version/version.h"

namespace quorb::main {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::ScopedEnv;
using namespace std::chrono_literals;

// A service token whose claims read without verification.
constexpr char kToken[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyX2lkIjo0MiwidXNlcl9uYW1lIjoiYWNtZS9zaG9wL2RlbW8iLCJvcmdfaWQiOjcs"
    "InRva2VuIjoiMGI2ZjNjOGUtNmQwYS00YjUyLTlkM2UtMWYyYTNiNGM1ZDZlIiwidG9rZW5UeXBlIjoic2VydmljZSJ9."
    "B6hfOO0ekitYP8xXrYjueD1RYj8dkx7ysjana0KRxzw";

// What the doubles saw, in order.
struct Log {
  // Taken by both Add and Take, since callbacks may append from whichever thread delivers the
  // settings.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the list while returning it, so an assertion sees just the events since the previous
  // Take. The exchange happens under the lock, so an event cannot fall between reading and
  // clearing.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Logs before handing the settings to the base class, so its place relative to the "checks" entry
// shows which callback ran first.
class RecordingPipeline : public testutil::doubles::CollectingPipeline {
 public:
  explicit RecordingPipeline(Log& log) : log_(log) {}
  Error OnSettingsUpdate(int64_t service_id, const contracts::ConfigPtr& config) override {
    log_.Add("pipeline");
    return CollectingPipeline::OnSettingsUpdate(service_id, config);
  }

 private:
  // Not owned: the log has to outlive any settings update that reaches this pipeline.
  Log& log_;
};

// A manager whose schema build fails, succeeds, or never yields a schema.
enum class SchemaBuild { kBuilds, kFails, kNeverReady };

// Replaces schema application alone and leaves the rest to FakeManager. The three outcomes are an
// error, a published schema, and success with nothing published, which is what a create has to
// wait out.
class TestManager : public testutil::doubles::FakeManager {
 public:
  // Inside the initialiser the inner name is the parameter and the outer one the member, so the
  // argument is moved into the field.
  TestManager(SchemaBuild build, ManagerParts parts) : build_(build), parts(std::move(parts)) {}
  // The base class is called first so that the text is recorded whatever the outcome.
  Error ApplySchemaFromString(const contracts::Context& ctx, std::string_view schema) override {
    (void)FakeManager::ApplySchemaFromString(ctx, schema);  // only records it
    if (build_ == SchemaBuild::kFails) return libs::pkgerrors::New("schema does not build");
    if (build_ == SchemaBuild::kBuilds) {
      // An empty but non-null Schema is enough to end the wait: with a 60s bound, the schema wait
      // test still expects this case back in under 30s.
      contracts::ServiceInfo info;
      info.Schema = std::make_shared<contracts::Schema>();
      Publish(std::move(info));
    }
    // Reached by kBuilds after publishing and by kNeverReady without it; neither reports an error,
    // so the caller can tell them apart only by whether a schema turns up.
    return {};
  }
  // Fixed per manager: changing Doubles::build later affects only managers made after the change.
  const SchemaBuild build_;
  const ManagerParts parts;
};

// The arguments of one Start call. The shutdown function is kept and not run, so a test can call
// it and watch its effect on the subscription.
struct EngineStart {
  std::shared_ptr<contracts::QueryDataWriter> writer;
  std::shared_ptr<contracts::ServiceManager> manager;
  std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> limiter;
  std::function<Error()> shutdown;
};

// Builders over doubles; everything they made is kept for the test.
struct Doubles {
  // Declared ahead of the pipelines that refer to it, because members are destroyed in reverse
  // order.
  Log log;
  // Read when the manager builder runs, not when Builders() is called, so a test may change it
  // between creates that use the same builders.
  SchemaBuild build = SchemaBuild::kBuilds;
  // Guards the vectors below while creates run in parallel. Tests read them without it, after the
  // creates have returned.
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingPipeline>> pipelines;
  std::vector<PipelineSettings> pipeline_settings;
  std::vector<std::shared_ptr<TestManager>> managers;
  std::vector<std::shared_ptr<testutil::doubles::FakeSubscriptionClient>> subscriptions;
  std::vector<std::pair<std::string, libs::base::JsonValue::Object>> subscription_args;
  std::vector<EngineStart> engines;
  // Atomic because the builders raise it before taking the mutex, and the engine builder takes
  // none. Zero proves that no builder was called.
  std::atomic<int> built{0};

  // The lambdas capture this object's address, so it must stay in place and outlive the builders
  // returned. Repeated calls would record into the same lists.
  InstanceBuilders Builders() {
    struct Engine : EngineFactory {
      explicit Engine(Doubles& d) : d(d) {}
      // The callback captures the log and not the engine factory, so it stays usable after the
      // factory is destroyed.
      contracts::UpdateFunc MakeChecks() override {
        return [&log = d.log](int64_t, const contracts::ConfigPtr&) {
          log.Add("checks");
          return Error();
        };
      }
      std::shared_ptr<sidecar::Sidecar> Start(std::shared_ptr<const sidecar::config::SidecarConfig>,
                                              std::shared_ptr<contracts::QueryDataWriter> writer,
                                              std::shared_ptr<contracts::ServiceManager> manager,
                                              std::shared_ptr<libs::ratelimiter::ConcurrencyLimiter> limiter,
                                              std::function<Error()> shutdown) override {
        std::lock_guard lock(d.mu);
        d.engines.push_back({std::move(writer), std::move(manager), std::move(limiter), std::move(shutdown)});
        // No engine runs behind the doubles; creation still has to hand out a handle when Start
        // returns null.
        return nullptr;
      }
      Doubles& d;
    };
    InstanceBuilders b;
    b.engine = [this] {
      ++built;
      return std::make_unique<Engine>(*this);
    };
    // Both vectors grow under one lock, so pipelines[i] and pipeline_settings[i] belong to the
    // same create even when several run at once. The returned pointer is copied before the guard
    // unlocks, so another thread's push_back cannot invalidate back() in between.
    b.pipeline = [this](const PipelineSettings& s) -> Expected<std::shared_ptr<contracts::UploadPipeline>> {
      ++built;
      std::lock_guard lock(mu);
      pipelines.push_back(std::make_shared<RecordingPipeline>(log));
      pipeline_settings.push_back(s);
      return pipelines.back();
    };
    // Managers are listed in creation order, for parents and children alike: after a parent and
    // one child, index 0 is the parent's and index 1 the child's.
    b.manager = [this](const ManagerParts& parts) -> Expected<std::shared_ptr<contracts::Manager>> {
      ++built;
      std::lock_guard lock(mu);
      managers.push_back(std::make_shared<TestManager>(build, parts));
      return managers.back();
    };
    // Keeps client and arguments at the same index, as the pipeline builder does, so a test can
    // check the URL and parameters of a given client.
    b.subscription = [this](std::string url, libs::base::JsonValue::Object params) {
      ++built;
      std::lock_guard lock(mu);
      subscriptions.push_back(std::make_shared<testutil::doubles::FakeSubscriptionClient>());
      subscription_args.emplace_back(std::move(url), std::move(params));
      return subscriptions.back();
    };
    // A short bound, so a create that never sees a schema costs a fraction of a second. The schema
    // wait test sets its own.
    b.schema_wait = 300ms;
    b.schema_poll = 10ms;
    return b;
  }
};

// googletest makes a fresh fixture for each test, so the lists and the log start empty. The
// environment is set before the builders are made and restored when the fixture goes away.
class InstanceCreationTest : public ::testing::Test {
 protected:
  // Every endpoint on a loopback port where nothing listens; the doubles
  // dial nothing anyway.
  ScopedEnv service_{"QUORB_SERVICE_URL", "http://127.0.0.1:9/agent/query"};
  ScopedEnv storage_{"QUORB_STORAGE_URL", "http://127.0.0.1:9/query"};
  Doubles d_;
  // Must follow d_, which its initialiser uses. Tests may replace single fields before calling
  // Make.
  InstanceBuilders b_ = d_.Builders();

  // The value-initialised record leaves unset fields zero or null. Passing null for the schema
  // means no schema text, and parent 0 means a root instance.
  uint64_t Make(const char* schema = "type Query { a: Int }", uint64_t parent = 0, const char* egress = nullptr) {
    quorb_create_config record{};
    record.service_token = kToken;
    record.schema = schema;
    record.egress_url = egress;
    record.parent_handle = parent;
    return CreateWith(&record, b_);
  }
  // The first dereference opens the Expected, the second the Handle pointer. Neither is checked,
  // so call it only with a live instance handle, and drop the reference before disposing of that
  // handle.
  static Handle& Record(uint64_t handle) { return **LookupInstance(handle); }
};

// The numeric settings all differ (7, 3, 4 and 1024), so two options swapped on their way to the
// pipeline or the limiter would fail the test.
TEST_F(InstanceCreationTest, RootInstanceMakesAndWiresItsOwnParts) {
  ScopedEnv limit("QUORB_UPLOAD_QUEUE_LIMIT", "7");
  ScopedEnv workers("QUORB_WORKERS_NUMBER", "3");
  ScopedEnv tries("QUORB_UPLOAD_MAX_TRIES", "4");
  ScopedEnv chunk("QUORB_UPLOAD_CHUNK_SIZE", "1024");
  ScopedEnv env("QUORB_DEPLOYMENT_ENV", "staging");
  ScopedEnv native("QUORB_ENABLE_NATIVE_FORMAT", "false");
  // A leftover error that a successful create must clear; otherwise a host would read an old
  // failure after a good call.
  SetLastError("error, from before");

  const uint64_t handle = Make();
  ASSERT_NE(handle, 0u) << LastError();
  EXPECT_EQ(LastError(), "");

  ASSERT_EQ(d_.pipelines.size(), 1u);
  ASSERT_EQ(d_.managers.size(), 1u);
  ASSERT_EQ(d_.subscriptions.size(), 1u);
  ASSERT_EQ(d_.engines.size(), 1u);
  Handle& record = Record(handle);
  auto& pipeline = d_.pipelines[0];
  auto& manager = d_.managers[0];
  EXPECT_EQ(record.qd, pipeline);
  EXPECT_EQ(record.manager, manager);
  EXPECT_EQ(record.subscription, d_.subscriptions[0]);
  ASSERT_NE(record.agent, nullptr);
  // The cast reaches the limit and counter of the in-memory limiter, which are checked against the
  // configured 7 and the decrement below.
  auto* limiter = dynamic_cast<libs::ratelimiter::ConcurrencyInMemoryLimiter*>(record.upLimiter.get());
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->Limit(), 7);

  // The pipeline's options, in their order, from the configuration.
  const PipelineSettings& s = d_.pipeline_settings[0];
  EXPECT_NE(s.storage_client, nullptr);
  EXPECT_NE(s.http_client, nullptr);
  EXPECT_EQ(s.env, "staging");
  EXPECT_EQ(s.workers_number, 3);
  EXPECT_EQ(s.upload_max_tries, 4);
  EXPECT_EQ(s.upload_chunk_size, 1024);
  EXPECT_FALSE(s.native_format);
  // Nothing has been counted yet, so releasing 2 takes the counter from 0 to -2. That shows the
  // pipeline's callback acts on the very limiter held in the record.
  s.upload_decrement(2);
  EXPECT_EQ(limiter->Counter(), -2);

  // The subscription: the agent service's URL with the bearer token and
  // the client version in its connection request.
  EXPECT_EQ(d_.subscription_args[0].first, "http://127.0.0.1:9/agent/query");
  // Compared as a whole object, so an extra connection parameter fails the test just as a missing
  // one does.
  libs::base::JsonValue::Object want;
  want.emplace("Authorization", libs::base::JsonValue(std::string("Bearer ") + kToken));
  want.emplace("Quorb-Client-Version", libs::base::JsonValue(version::String("sidecar")));
  EXPECT_EQ(libs::base::JsonValue(d_.subscription_args[0].second), libs::base::JsonValue(want));

  // The manager: its parts, token, schema, no subgraph; settings callbacks
  // after its own: the pipeline's, then the checks'.
  EXPECT_EQ(manager->parts.agent, record.agent);
  EXPECT_EQ(manager->parts.subscription, record.subscription);
  EXPECT_EQ(manager->parts.storage, s.storage_client);
  EXPECT_EQ(manager->parts.schema_fetcher, nullptr);
  EXPECT_FALSE(manager->IsSubgraph());
  EXPECT_EQ(manager->Token(), kToken);
  ASSERT_NE(manager->TokenClaims(), nullptr);
  EXPECT_EQ(manager->TokenClaims()->UserName, "acme/shop/demo");
  EXPECT_THAT(manager->AppliedSchemas(), ElementsAre("type Query { a: Int }"));
  manager->ExecuteUpdates(1, std::make_shared<contracts::Config>());
  EXPECT_THAT(d_.log.Take(), ElementsAre("pipeline", "checks"));
  // An id assigned to the manager has to arrive at the pipeline, which shows that creation
  // connected the two.
  manager->AssignInstanceId(42);
  EXPECT_EQ(pipeline->InstanceId(), 42);

  // The engine: the pipeline as its writer; its shutdown closes the
  // subscription client.
  const EngineStart& engine = d_.engines[0];
  EXPECT_EQ(engine.writer, pipeline);
  EXPECT_EQ(engine.manager, manager);
  EXPECT_EQ(engine.limiter, record.upLimiter);
  // An Error tests false when it holds no error, so this expects a successful shutdown, which
  // takes the close count from 0 to 1.
  EXPECT_FALSE(engine.shutdown());
  EXPECT_EQ(d_.subscriptions[0]->Closes(), 1);
}

// After two creates there is still one pipeline and one subscription, while the managers and
// agents differ: the child borrows the upload side and keeps its own schema side.
TEST_F(InstanceCreationTest, DerivedInstanceSharesItsParentsPartsAndCountsAsASubgraph) {
  const uint64_t parent = Make();
  ASSERT_NE(parent, 0u) << LastError();
  const uint64_t child = Make(nullptr, parent);
  ASSERT_NE(child, 0u) << LastError();

  EXPECT_EQ(d_.pipelines.size(), 1u);
  EXPECT_EQ(d_.subscriptions.size(), 1u);
  Handle& p = Record(parent);
  Handle& c = Record(child);
  EXPECT_EQ(c.qd, p.qd);
  EXPECT_EQ(c.upLimiter, p.upLimiter);
  EXPECT_EQ(c.subscription, p.subscription);
  EXPECT_NE(c.manager, p.manager);
  EXPECT_NE(c.agent, p.agent);

  auto& manager = d_.managers[1];
  EXPECT_TRUE(manager->IsSubgraph());
  EXPECT_EQ(manager->parts.subscription, p.subscription);
  // A root instance logs "pipeline" and then "checks" here. The child's settings reach only its
  // own checks, so they cannot overwrite what the parent set on the shared pipeline.
  manager->ExecuteUpdates(1, std::make_shared<contracts::Config>());
  EXPECT_THAT(d_.log.Take(), ElementsAre("checks"));
  // The instance id and the pipeline's limits stay the parent's.
  manager->AssignInstanceId(9);
  EXPECT_EQ(d_.pipelines[0]->InstanceId(), std::nullopt);
  // The counterpart to the check above: without it, an empty id would also fit a pipeline that no
  // manager is connected to.
  d_.managers[0]->AssignInstanceId(5);
  EXPECT_EQ(d_.pipelines[0]->InstanceId(), 5);
  // The child's shutdown leaves the shared subscription alone.
  EXPECT_FALSE(d_.engines[1].shutdown());
  EXPECT_EQ(d_.subscriptions[0]->Closes(), 0);
}

// Covers three kinds of useless parent: a number not handed out, an instance already disposed of,
// and a live handle that belongs to a request. Each create must succeed with parts of its own.
TEST_F(InstanceCreationTest, ParentHandleNamingNoInstanceGivesOwnPartsStillASubgraph) {
  const uint64_t disposed = Make();
  ASSERT_NE(disposed, 0u) << LastError();
  DisposeHandle(disposed);
  // A null request is enough, because only the kind of the handle matters for the lookup.
  const uint64_t request = NewHandle(std::shared_ptr<sidecar::RequestData>());
  const uint64_t parents[] = {987654321, disposed, request};
  for (uint64_t parent : parents) {
    SCOPED_TRACE(parent);
    d_.log.Take();
    // Counted relative to the start of each round, since the disposed instance already left one
    // pipeline in the list: the rounds go from 1 to 2, 2 to 3 and 3 to 4.
    const size_t before = d_.pipelines.size();
    const uint64_t handle = Make(nullptr, parent);
    ASSERT_NE(handle, 0u) << LastError();
    ASSERT_EQ(d_.pipelines.size(), before + 1);
    Handle& record = Record(handle);
    EXPECT_EQ(record.qd, d_.pipelines.back());
    EXPECT_EQ(record.subscription, d_.subscriptions.back());
    auto& manager = d_.managers.back();
    // Being a subgraph follows from the nonzero parent value, not from whether that parent was
    // found.
    EXPECT_TRUE(manager->IsSubgraph());
    // The pipeline is the instance's own here, yet the settings still go to the checks alone, as
    // for any subgraph. The instance id below does reach the pipeline.
    manager->ExecuteUpdates(1, std::make_shared<contracts::Config>());
    EXPECT_THAT(d_.log.Take(), ElementsAre("checks"));
    manager->AssignInstanceId(11);
    EXPECT_EQ(d_.pipelines.back()->InstanceId(), 11);
  }
  DisposeHandle(request);
}

// With a URL and no text a fetcher is made and no schema applied; with both, the text wins and no
// fetcher is made.
TEST_F(InstanceCreationTest, SubgraphURLMakesASchemaFetcherOnlyWithoutASchemaText) {
  ASSERT_NE(Make(nullptr, 0, "http://127.0.0.1:9/subgraph"), 0u) << LastError();
  const auto* fetcher = d_.managers.back()->parts.schema_fetcher.get();
  ASSERT_NE(fetcher, nullptr);
  EXPECT_EQ(fetcher->Type(), sidecar::service::SchemaFetcherType::SchemaFetcherSdl);
  EXPECT_THAT(d_.managers.back()->AppliedSchemas(), IsEmpty());

  ASSERT_NE(Make("type Query { a: Int }", 0, "http://127.0.0.1:9/subgraph"), 0u) << LastError();
  EXPECT_EQ(d_.managers.back()->parts.schema_fetcher, nullptr);
}

// Each value is the first one out of range or beyond it: worker counts and chunk size start at 1,
// while a queue buffer of 0 would pass. The message must name the variable, so the host knows what
// to change.
TEST_F(InstanceCreationTest, CountsThatWouldFailLaterAreRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"QUORB_POSTPROCESS_WORKER_COUNT", "0",
       "error, post-processing worker count must be at least 1, got 0 (QUORB_POSTPROCESS_WORKER_COUNT)"},
      {"QUORB_POSTPROCESS_WORKER_COUNT", "-3",
       "error, post-processing worker count must be at least 1, got -3 (QUORB_POSTPROCESS_WORKER_COUNT)"},
      {"QUORB_POSTPROCESS_QUEUE_BUFFER", "-1",
       "error, post-processing queue buffer must not be negative, got -1 (QUORB_POSTPROCESS_QUEUE_BUFFER)"},
      {"QUORB_WORKERS_NUMBER", "0", "error, upload workers number must be at least 1, got 0 (QUORB_WORKERS_NUMBER)"},
      {"QUORB_UPLOAD_CHUNK_SIZE", "0", "error, upload chunk size must be at least 1, got 0 (QUORB_UPLOAD_CHUNK_SIZE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored at the end of each round, so a case meets its own bad value and not the previous
    // one.
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(Make(), 0u);
    EXPECT_EQ(LastError(), c.want);
  }
  // Checked once after all cases: not one of the refused creates got as far as calling a builder.
  EXPECT_EQ(d_.built.load(), 0);
}

// An empty builder must be noticed before it is called, since calling an empty std::function
// throws. It must also be noticed before the subscription and manager are made, so a refusal
// leaves neither behind.
TEST_F(InstanceCreationTest, MissingPartIsNamedAndNothingIsStarted) {
  b_.pipeline = nullptr;
  EXPECT_EQ(Make(), 0u);
  EXPECT_EQ(LastError(), "error, upload pipeline not available");
  EXPECT_TRUE(d_.subscriptions.empty());
  EXPECT_TRUE(d_.managers.empty());
}

TEST_F(InstanceCreationTest, SchemaWaitEndsAtOnceOnABuildFailureAndIsBounded) {
  // A schema that builds or fails ends the wait at once: far below a long
  // bound even on a loaded machine. One that never becomes usable waits
  // for the bound.
  struct Case {
    SchemaBuild build;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // If a wait meant to end at once ran to its bound instead, it would take 60s and break the 30s
  // ceiling. The last case must take at least its full 1s.
  const Case cases[] = {
      {SchemaBuild::kBuilds, 60s, 0ms, 30s},
      {SchemaBuild::kFails, 60s, 0ms, 30s},
      {SchemaBuild::kNeverReady, 1s, 1s, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.build));
    // Set before Make, because the manager builder reads it during the create.
    d_.build = c.build;
    b_.schema_wait = c.wait;
    // A steady clock, so an adjustment of the system time cannot distort the measured wait.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t handle = Make();
    const auto took = std::chrono::steady_clock::now() - start;
    // Even a failed or unfinished schema build yields a handle and no last error: it ends the wait
    // but does not refuse the instance.
    EXPECT_NE(handle, 0u) << LastError();
    EXPECT_EQ(LastError(), "");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// The first stack resolution in a process loads the debug data (a third of
// a second and more). Creation loads it, on the thread that creates, so
// neither the first request that logs an error with a stack (a token signed
// with another secret) nor the post-processing workers pay for it. In a
// process of its own (a threadsafe death test runs the test again in a new
// process): another test may have loaded the data already.
TEST_F(InstanceCreationTest, CreateLoadsTheDebugDataBeforeAnyRequestLogsAnError) {
  // Set before the death test starts, as the style is read there. The exit codes tell the failures
  // apart: 2 data loaded too early, 3 create failed, 4 not loaded by create, 5 loaded on another
  // thread, 6 no stack text. std::_Exit skips destructors and exit handlers, so only these checks
  // decide the code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (libs::pkgerrors::SymbolizerLoaded()) std::_Exit(2);
        if (Make() == 0) std::_Exit(3);
        if (!libs::pkgerrors::SymbolizerLoaded()) std::_Exit(4);
        if (!libs::pkgerrors::SymbolizerLoadedByThisThread()) std::_Exit(5);
        const Error err = libs::pkgerrors::Wrap(libs::pkgerrors::New("cause"), "wrapped");
        const auto* with_stack = dynamic_cast<const libs::pkgerrors::WithStack*>(err.Get());
        if (with_stack == nullptr || with_stack->StackTrace().at(0).empty()) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Values that cannot be used refuse the create and show up both in the log and in the last error.
// A secret with surrounding blanks is only warned about, and the instance is made.
TEST_F(InstanceCreationTest, EachMisconfigurationLogsOneLineNamingItWhatIsWrongAndWhatTheInstanceDoes) {
  struct Case {
    const char* variable;
    const char* value;
    bool created;
    std::vector<std::string> line;  // what the one line naming the variable holds
    std::string last_error;         // for the host, when nothing was created
  };
  // The log lines are JSON, so quotes inside a message appear escaped there and plain in the last
  // error. The secret is described by length and blanks: six characters plus one trailing space
  // give 7, plus a tab and a newline give 8.
  const Case cases[] = {
      {"QUORB_UPLOAD_MAX_TRIES",
       "99999999999",
       false,
       {R"("level":"error")",
        R"(QUORB_UPLOAD_MAX_TRIES=\"99999999999\" is refused: out of range: a whole number )"
        R"(from -2147483648 to 2147483647 is expected)",
        R"x("_msg":"create refused: no instance is made (create returns 0)")x"},
       R"(error, QUORB_UPLOAD_MAX_TRIES="99999999999" is refused: out of range: a whole number from -2147483648 to )"
       R"(2147483647 is expected)"},
      {"QUORB_ENABLE_NATIVE_FORMAT",
       "yes",
       false,
       {R"(QUORB_ENABLE_NATIVE_FORMAT=\"yes\" is refused: not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, )"
        R"(FALSE, false, False is expected)",
        R"x("_msg":"create refused: no instance is made (create returns 0)")x"},
       R"(error, QUORB_ENABLE_NATIVE_FORMAT="yes" is refused: not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, )"
       R"(FALSE, false, False is expected)"},
      {"QUORB_POSTPROCESS_WORKER_COUNT",
       "0",
       false,
       {R"x("error":"post-processing worker count must be at least 1, got 0 (QUORB_POSTPROCESS_WORKER_COUNT)")x",
        R"x("_msg":"create refused: no instance is made (create returns 0)")x"},
       "error, post-processing worker count must be at least 1, got 0 (QUORB_POSTPROCESS_WORKER_COUNT)"},
      {"QUORB_SIDECAR_JWT_SECRET",
       "s3cret ",
       true,
       {R"("level":"warn")", R"("length":7,"leading_blank":false,"trailing_blank":true,)",
        R"x(a token signed without them is refused (\"invalid jwt secret\"))x"},
       ""},
      {"QUORB_SIDECAR_JWT_SECRET",
       "\ts3cret\n",
       true,
       {R"("length":8,"leading_blank":true,"trailing_blank":true,)"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv env(c.variable, c.value);
    // Declared before the logger that writes to it, so the logger is gone before the sink is
    // destroyed.
    libs::log::test_hooks::CaptureSink sink;
    libs::log::test_hooks::ScopedLogger logger(libs::log::Config{"info", "json", true}, &sink);
    const uint64_t handle = Make();
    EXPECT_EQ(handle != 0, c.created) << LastError();
    if (!c.created) {
      EXPECT_EQ(LastError(), c.last_error);
    }
    std::vector<std::string> naming;
    for (const auto& [stream, line] : sink.Lines()) {
      if (line.find(c.variable) != std::string::npos) naming.push_back(line);
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;  // never the secret's value
    }
    // An assertion rather than an expectation, because naming[0] is read next. Two lines about the
    // same mistake fail as well as none.
    ASSERT_EQ(naming.size(), 1u);
    for (const std::string& part : c.line)
      EXPECT_NE(naming[0].find(part), std::string::npos) << part << "\n" << naming[0];
  }
}

// All threads share one set of builders, so this also exercises the locking in Doubles.
TEST_F(InstanceCreationTest, ConcurrentCreatesGetDistinctHandles) {
  constexpr int kThreads = 8;
  std::vector<uint64_t> handles(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector already at full size, so the results need no
  // lock. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { handles[i] = Make(); });
  for (auto& t : threads) t.join();
  // Sorting puts a failed create's 0 at the front and equal handles side by side, which the next
  // two checks rely on.
  std::sort(handles.begin(), handles.end());
  EXPECT_NE(handles.front(), 0u);
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
  EXPECT_EQ(d_.pipelines.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace quorb::main
