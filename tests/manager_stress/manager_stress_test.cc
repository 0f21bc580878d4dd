// The service manager under load. Sixteen host threads read the snapshot,
// the schema, the introspection text and the claims and count outcomes
// while the loop takes pushed settings versions and the host replaces the
// schema. Build with -fsanitize=thread to have the races judged.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
#include "sidecar/service/manager.h"
#include "testutil/fake_clock.h"

namespace quorb::sidecar::service {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kServiceId = 42;

// Two settings documents; in each, every profile has a role of the same
// name, so a snapshot whose maps came from one document is recognisable.
std::string Document(int v) {
  const std::string name = v % 2 ? "odd" : "even";
  return R"({"security":{"profiles":[{"name":")" + name + R"(","maxDepth":)" + std::to_string(v % 7 + 1) +
         R"(}]},"access":{"roles":[{"name":")" + name + R"(","access":"query { a }","allowedOperations":["query { a }"]}]},)" +
         R"("service":{"configSchemaStr":"type Query { fromSettings: Int }"}})";
}

class Stress : public ::testing::Test {
 protected:
  Stress() : log_(libs::log::Config{"warn", "json", true}, &sink_) {
    options_.agent_client = plane_.AgentClient();
    options_.storage_client = plane_.StorageClient();
    options_.settings_http = plane_.SettingsHttp();
    options_.notifier = notifier_;
    options_.clock = &clock_;
    options_.draw = [] { return 0.5; };
    options_.on_loop_idle = [this] { idle_cv_.notify_all(); };
    manager_ = std::make_shared<Manager>(options_);
    libs::jwtlib::CustomClaims claims;
    claims.UserID = kServiceId;
    manager_->SetToken("token", claims);
  }

  libs::log::test_hooks::DiscardSink sink_;
  libs::log::test_hooks::ScopedLogger log_;
  testutil::FakeClock clock_;
  fakes::Plane plane_;
  std::shared_ptr<fakes::Notifier> notifier_ = std::make_shared<fakes::Notifier>();
  ManagerOptions options_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(Stress, ReadersRaceSettingsPushesAndSchemaUpdates) {
  plane_.SetDocument(Document(0));
  std::jthread loop([&](std::stop_token stop) { manager_->Run(*libs::context::Background(), stop); });

  constexpr int kReaders = 16;
  constexpr int kPushes = 1500;
  constexpr int kSchemas = 150;
  std::atomic<bool> done{false};
  std::atomic<int64_t> counted{0};
  std::atomic<int> bad{0};
  std::atomic<int> bad_doc{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      int64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const auto& info = manager_->ServiceInfo();
        if (info->Profiles && info->Profiles->size() != 1) bad++;
        if (info->AccessRoleMap) {
          for (const auto& [name, role] : *info->AccessRoleMap) {
            if (role.AccessDoc == nullptr || role.AllowedOperations.size() != 1) bad++;
          }
        }
        const auto& schema = info->Schema;
        if (schema && schema->IntrospectionStr.empty()) bad++;
        // Each read may see a newer snapshot than the one before it, and
        // what it returns is valid until the thread's next read.
        const std::string_view text = manager_->GetIntrospectionStr();
        if (!text.empty() && !text.starts_with("{\"data\":")) bad++;
        const auto* doc = manager_->GetIntrospectionDoc();
        if (doc != nullptr && !doc->Schema.QueryType) bad_doc++;
        if (manager_->TokenClaims()->UserID != kServiceId) bad++;
        if (manager_->IncrStat(n % 3 ? "PASSED" : "BLOCKED")) bad++;
        ++n;
      }
      counted += n;
    });
  }
  std::thread host([&] {
    for (int i = 0; i < kSchemas; ++i) {
      const std::string text = "type Query { f" + std::to_string(i % 3) + ": Int }";
      if (manager_->ApplySchemaFromString(*libs::context::Background(), text)) bad++;
    }
  });
  for (int v = 1; v <= kPushes; ++v) {
    plane_.SetDocument(Document(v));
    plane_.SetVersion(v);
    notifier_->Push(v, kServiceId);
  }
  host.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(idle_cv_.wait_for(lock, 60s, [&] { return manager_->Info().ConfigVersion == kPushes; }));
  }
  done = true;
  for (auto& r : readers) r.join();
  loop.request_stop();
  loop.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(bad_doc.load(), 0);
  EXPECT_EQ(manager_->Counts().Total, counted.load());
  // The host's schema won over the settings' one throughout.
  ASSERT_NE(manager_->ServiceInfoSchema(), nullptr);
  EXPECT_EQ(manager_->ServiceInfoSchema()->Source, gql::schema::schema_builder::SchemaSourceGateway);
  EXPECT_NE(contracts::FindProfile(*manager_->ServiceInfo(), kPushes % 2 ? "odd" : "even"), nullptr);
}

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

TEST_F(Stress, HeapComesBackAfterTenThousandUpdates) {
  auto ctx = libs::context::Background();
  std::vector<contracts::ConfigPtr> documents;
  for (int v = 0; v < 2; ++v) documents.push_back(*config_service::DecodeConfig(Document(v)));
  // Warm up: every thread that reads has its slot, the parsers their pools.
  std::atomic<bool> done{false};
  auto read = [&] {
    while (!done.load(std::memory_order_relaxed)) (void)manager_->ServiceInfo()->Profiles;
  };
  manager_->ExecuteUpdates(*ctx, documents[0]);
  manager_->ExecuteUpdates(*ctx, documents[1]);
  std::thread r1(read), r2(read);
  manager_->ExecuteUpdates(*ctx, documents[0]);
  const size_t start = HeapInUse();
  for (int i = 0; i < 10000; ++i) manager_->ExecuteUpdates(*ctx, documents[i % 2]);
  manager_->ExecuteUpdates(*ctx, documents[0]);
  done = true;
  r1.join();
  r2.join();
  (void)manager_->ServiceInfo();
  const size_t end = HeapInUse();
  EXPECT_LE(end, start + 64 * 1024) << "start " << start << " end " << end;
}

}  // namespace
}  // namespace quorb::sidecar::service
