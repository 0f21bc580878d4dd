// The service manager wired to the real agent-service, storage-service and
// subscription clients and the SDL fetcher, against tools/devplane on
// loopback. Time is a fake clock; the network is real.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_service/client/client.h"
#include "agent_service/client/subscription_client.h"
#include "gattrel/client/gql_client.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log_test_hooks.h"
#include "sidecar/service/manager.h"
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"
#include "storage_service/client/client.h"
#include "testutil/devplane_fixture.h"
#include "testutil/fake_clock.h"

namespace quorb::sidecar::service {
namespace {

using namespace std::chrono_literals;
using libs::base::JsonValue;

constexpr std::string_view kToken = "svc-token-SECRET";
// base64 of 32 bytes "0123456789abcdef0123456789abcdef"; its SHA-256 in base64.
constexpr std::string_view kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr std::string_view kKeySha = "PrG9Q5lH63YpmOVmzMLgmceREYsvQFecxPfaK1Bht/k=";
constexpr int64_t kServiceId = 42;

class ManagerE2E : public testutil::DevplaneTest {
 protected:
  void SetUp() override {
    DevplaneTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string token = "{\"token\":\"" + std::string(kToken) + "\"}";
    plane_->SetState("agent", token);
    plane_->SetState("storage", token);
    ctx_ = libs::context::Background();
  }
  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    if (notifier_) (void)notifier_->Close();
  }

  std::shared_ptr<const gattrel::client::GQLClient> Gql(const std::string& url) {
    return gattrel::client::NewGQLClient(url, gattrel::client::NewServiceHttpClient(kToken, "quorb : test", 5s));
  }

  std::shared_ptr<Manager> Make(bool with_key = false, bool agent_down = false, bool with_fetcher = false,
                                std::chrono::milliseconds settings_timeout = 2s) {
    ManagerOptions o;
    const std::string agent_url =
        agent_down ? "http://127.0.0.1:" + std::to_string(plane_->ClosedPort()) + "/agent/query"
                   : plane_->URL("/agent/query");
    o.agent_client = agent_service::client::NewClient(Gql(agent_url));
    o.storage_client = storage_service::client::NewClient(Gql(plane_->URL("/query")));
    notifier_ = agent_service::client::NewSubscriptionClient(
        plane_->URL("/agent/query"), {{"Authorization", JsonValue("Bearer " + std::string(kToken))},
                                      {"Quorb-Client-Version", JsonValue("quorb : test")}});
    o.notifier = notifier_;
    if (with_fetcher) o.schema_fetcher = schema_fetchers::NewSdlSchemaFetcher(plane_->URL("/subgraph"));
    o.clock = &clock_;
    o.draw = [] { return 0.5; };
    o.settings_timeout = settings_timeout;
    o.getenv = [](const char*) { return std::optional<std::string>(); };
    o.on_loop_idle = [this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++idle_;
      }
      idle_cv_.notify_all();
    };
    auto m = NewManager(o);
    EXPECT_TRUE(m);
    libs::jwtlib::CustomClaims claims;
    claims.UserID = kServiceId;
    claims.UserName = "acme/shop";
    if (with_key) claims.EncryptionKey = std::string(kKey);
    (*m)->SetToken(std::string(kToken), claims);
    return *m;
  }

  void Start(const std::shared_ptr<Manager>& m) {
    loop_ = std::jthread([this, m](std::stop_token stop) { m->Run(*ctx_, stop); });
  }
  void AwaitIdle(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(idle_cv_.wait_for(lock, limit, [&] { return idle_ >= n; })) << "loop idle " << idle_ << " of " << n;
  }
  // Waits (real time, bounded) until `n` subscriptions are open.
  void AwaitSubscriber(int n = 1) {
    for (int i = 0; i < 2000; ++i) {
      const JsonValue st = plane_->State("subscriptions");
      const JsonValue* subs = st.Find("subscribers");
      if (subs != nullptr && subs->IsNumber() && subs->AsNumber() >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "fewer than " << n << " subscribers";
  }
  size_t Reads() const { return plane_->State("cloudstorage").Find("reads")->AsArray().size(); }
  std::vector<int64_t> HeartbeatVersions() const {
    std::vector<int64_t> out;
    const JsonValue agent = plane_->State("agent");
    for (const auto& h : agent.Find("heartbeats")->AsArray()) out.push_back(*h.Find("version")->AsInt64());
    return out;
  }

  testutil::FakeClock clock_;
  libs::context::ContextPtr ctx_;
  std::shared_ptr<agent_service::client::SubscriptionClient> notifier_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  int idle_ = 0;
  std::jthread loop_;
};

class Capture {
 public:
  Capture() : scoped_(libs::log::Config{"trace", "json", true}, &sink_) {}
  void ExpectNoSecret(const std::vector<std::string>& reports) const {
    std::vector<std::string> all = reports;
    for (auto& [s, line] : sink_.Lines()) all.push_back(line);
    for (const auto& line : all) {
      for (std::string_view secret : {kToken, kKey, std::string_view("X-Goog-Signature=")}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
  size_t Count(std::string_view msg) const {
    size_t n = 0;
    for (auto& [s, line] : sink_.Lines()) n += line.find("\"_msg\":\"" + std::string(msg) + "\"") != std::string::npos;
    return n;
  }

 private:
  libs::log::test_hooks::CaptureSink sink_;
  libs::log::test_hooks::ScopedLogger scoped_;
};

std::vector<std::string> Reports(const testutil::Devplane& plane) {
  std::vector<std::string> out;
  const JsonValue agent = plane.State("agent");
  for (const auto& r : agent.Find("reports")->AsArray()) out.push_back(r.Find("error")->AsString());
  return out;
}

TEST_F(ManagerE2E, StartAtVersionFiveThenPushesWithTheKeyHeaders) {
  Capture log;
  plane_->SetState("agent", R"({"version":5,"instanceId":7})");
  plane_->SetState("cloudstorage", R"({"settings":{"security":{"profiles":[{"name":"gold","maxDepth":4}]}}})");
  auto m = Make(/*with_key=*/true);
  std::vector<int64_t> ids;
  m->RegisterOnInstanceIdUpdate([&](int64_t id) { ids.push_back(id); });
  Start(m);
  AwaitIdle(1);
  EXPECT_EQ(m->Info().ConfigVersion, 5);
  EXPECT_EQ(Reads(), 2u);
  EXPECT_EQ(HeartbeatVersions(), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(ids, std::vector<int64_t>{7});
  EXPECT_NE(contracts::FindProfile(*m->ServiceInfo(), "gold"), nullptr);

  // The GET carried the customer key headers and not the service token.
  const JsonValue cs = plane_->State("cloudstorage");
  std::map<std::string, std::string> headers;
  for (const auto& h : cs.Find("reads")->AsArray()[0].Find("headers")->AsArray()) {
    headers[h.AsArray()[0].AsString()] = h.AsArray()[1].AsString();
  }
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers["X-Goog-Encryption-Algorithm"], "AES256");
  EXPECT_EQ(headers["X-Goog-Encryption-Key"], kKey);
  EXPECT_EQ(headers["X-Goog-Encryption-Key-Sha256"], kKeySha);

  // A push for another service changes nothing; ours fetches.
  AwaitSubscriber();
  plane_->SetState("subscriptions", R"({"publish":{"version":9,"serviceID":43,"instanceId":7}})");
  plane_->SetState("agent", R"({"version":6})");
  plane_->SetState("subscriptions", R"({"publish":{"version":6,"serviceID":42,"instanceId":7}})");
  AwaitIdle(2);
  EXPECT_EQ(m->Info().ConfigVersion, 6);
  EXPECT_EQ(Reads(), 3u);
  log.ExpectNoSecret(Reports(*plane_));
}

TEST_F(ManagerE2E, StartAtVersionZeroMissingObjectAnd404) {
  plane_->SetState("agent", R"({"version":0})");
  plane_->SetState("cloudstorage", R"({"settings":{}})");
  auto m = Make();
  ASSERT_FALSE(m->UpdateService(*ctx_, 0));
  EXPECT_EQ(m->Info().ConfigVersion, 0);
  EXPECT_EQ(Reads(), 1u);

  // The storage service holds no settings object: taken over, nothing read.
  plane_->SetState("storage", R"({"configLabel":"missing"})");
  plane_->SetState("agent", R"({"version":1})");
  ASSERT_FALSE(m->UpdateService(*ctx_, 1));
  EXPECT_EQ(m->Info().ConfigVersion, 1);
  EXPECT_EQ(Reads(), 1u);

  // No document at the signed URL: 404, version kept.
  plane_->SetState("storage", R"({"configLabel":"settings.json"})");
  plane_->SetState("cloudstorage", R"({"settings":null})");
  plane_->SetState("agent", R"({"version":2})");
  EXPECT_EQ(m->UpdateService(*ctx_, 2).Text(), "status is: 404");
  EXPECT_EQ(m->Info().ConfigVersion, 1);
}

TEST_F(ManagerE2E, AGetNeverAnsweredEndsAtTheTimeOut) {
  Capture log;
  plane_->SetState("cloudstorage", R"({"settings":{}})");
  plane_->Fault(R"({"route":"cloudstorage","kind":"hang"})");
  auto m = Make();
  Error err = m->GetServiceConfig(*ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"" + plane_->URL("/storage/settings.json") + "\": ")) << err.Text();
  EXPECT_EQ(m->ServiceInfo()->Info, nullptr);
  log.ExpectNoSecret(Reports(*plane_));
}

// A redirect of the settings GET is an answer, not followed: the token
// and the key never reach the other host.
TEST_F(ManagerE2E, ARedirectedGetIsNotFollowed) {
  plane_->SetState("cloudstorage", R"({"settings":{}})");
  plane_->Fault(R"({"route":"cloudstorage","kind":"redirect","status":302})");
  auto m = Make(/*with_key=*/true);
  EXPECT_EQ(m->GetServiceConfig(*ctx_).Text(), "status is: 302");
  const JsonValue all = plane_->AdminJson("GET", "/_admin/state");
  EXPECT_TRUE(all.Find("thiefHits")->AsArray().empty());
}

TEST_F(ManagerE2E, ControlPlaneDownAtStartThenUp) {
  Capture log;
  auto m = Make(false, /*agent_down=*/true);
  plane_->SetState("storage", R"({"token":"other"})");  // storage refuses: 401
  // The settings URL is retried 7 times under back-off, then given up.
  std::thread t([&] { (void)m->UpdateService(*ctx_, 0); });
  for (int i = 0; i < 6; ++i) {
    clock_.AwaitSleepers(1);
    clock_.Advance(60s);
  }
  t.join();
  EXPECT_EQ(m->Info().ConfigVersion, -1);
  // Heartbeats to a closed port are no failure.
  auto beat = m->CallSidecarUpdate(*ctx_);
  ASSERT_TRUE(beat);
  EXPECT_FALSE(beat->has_value());
  EXPECT_EQ(log.Count("updateService : agent-service is not available"), 1u);
  // Up again: the next update takes the settings over.
  plane_->SetState("storage", "{\"token\":\"" + std::string(kToken) + "\"}");
  plane_->SetState("cloudstorage", R"({"settings":{}})");
  EXPECT_FALSE(m->UpdateService(*ctx_, 0));
  EXPECT_EQ(m->Info().ConfigVersion, 0);
  log.ExpectNoSecret({});
}

TEST_F(ManagerE2E, SchemaUploadAndSubgraphFetch) {
  Capture log;
  auto m = Make(false, false, /*with_fetcher=*/true);
  EXPECT_FALSE(m->ApplySchemaFromString(*ctx_, "type Query { a: String }"));
  const JsonValue agent = plane_->State("agent");
  ASSERT_EQ(agent.Find("schemas")->AsArray().size(), 1u);
  EXPECT_EQ(agent.Find("schemas")->AsArray()[0].AsString(), m->ServiceInfoSchema()->Str);

  // The subgraph's own schema replaces the host's and is uploaded too.
  plane_->SetState("subgraph", R"({"typeDefs":"type Query { me: String }"})");
  EXPECT_FALSE(m->FetchAndMaybeUpdateSchema(*ctx_));
  EXPECT_NE(m->ServiceInfoSchema()->Str.find("me: String"), std::string::npos);
  EXPECT_EQ(plane_->State("agent").Find("schemas")->AsArray().size(), 2u);

  // A bad host schema: one report with the text as an attribute.
  EXPECT_TRUE(m->ApplySchemaFromString(*ctx_, "type Query {"));
  auto reports = Reports(*plane_);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("build schema from string failed: ")) << reports[0];
  EXPECT_TRUE(reports[0].ends_with(R"(. Attrs: {"schema":"type Query {"})")) << reports[0];
}

TEST_F(ManagerE2E, AgentDownDuringASchemaUploadGivesUpAfterSevenAttempts) {
  Capture log;
  auto m = Make(false, /*agent_down=*/true);
  std::thread host([&] { EXPECT_FALSE(m->ApplySchemaFromString(*ctx_, "type Query { b: Int }")); });
  for (int i = 0; i < 6; ++i) {
    clock_.AwaitSleepers(1);
    clock_.Advance(60s);
  }
  host.join();
  ASSERT_NE(m->ServiceInfoSchema(), nullptr);
  EXPECT_EQ(log.Count("callSidecarAddSchema error"), 1u);
  log.ExpectNoSecret({});
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// 1000 pushes while the loop waits on a slow settings GET: no thread parks
// per push, and the loop fetches at most once more for all of them.
TEST_F(ManagerE2E, ThousandPushesWhileTheGetIsHeld) {
  plane_->SetState("agent", R"({"version":0})");
  plane_->SetState("cloudstorage", R"({"settings":{}})");
  auto m = Make(false, false, false, /*settings_timeout=*/30s);
  Start(m);
  AwaitIdle(1);
  AwaitSubscriber();
  // A subscription of the test's own on the manager's connection, made
  // after the manager's: the server sends each update to the manager first,
  // so once this one has all of them, so has the manager's reader.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::set<int64_t> versions;
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(notifier_->OnSidecarUpdate(
      [seen](std::optional<agent_service::client::OnSidecarUpdateResponse> update, Error) -> Error {
        if (update && update->OnSidecarUpdate) {
          std::lock_guard<std::mutex> lock(seen->mu);
          seen->versions.insert(update->OnSidecarUpdate->Version);
        }
        seen->cv.notify_all();
        return {};
      }));
  AwaitSubscriber(2);
  // The GET is answered only once every push has reached the client, however
  // long sending them takes.
  plane_->Fault(R"({"route":"cloudstorage","kind":"held"})");
  plane_->SetState("agent", R"({"version":1001})");
  plane_->SetState("subscriptions", R"({"publish":{"version":1,"serviceID":42,"instanceId":7}})");
  for (int i = 0; i < 2000 && Reads() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Reads(), 2u);
  const int before = Threads();
  for (int v = 2; v <= 1001; ++v) {
    plane_->SetState("subscriptions", "{\"publish\":{\"version\":" + std::to_string(v) + ",\"serviceID\":42,\"instanceId\":7}}");
  }
  // The subscription client's handler pool grows lazily to four threads
  // while pushes queue up (one or more already ran before the count); a
  // thread parked per push would add a thousand.
  EXPECT_LE(Threads(), before + 4);
  {
    std::unique_lock<std::mutex> lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->versions.size() == 1001; }))
        << seen->versions.size() << " of 1001 pushes";
  }
  ASSERT_EQ(Reads(), 2u);
  EXPECT_EQ(m->Info().ConfigVersion, 0);
  EXPECT_EQ(plane_->AdminJson("POST", "/_admin/release").Find("released")->AsNumber(), 1);
  AwaitIdle(3, 40s);
  EXPECT_EQ(m->Info().ConfigVersion, 1001);
  EXPECT_LE(Reads(), 3u);
}

}  // namespace
}  // namespace quorb::sidecar::service
