#include "sidecar/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/log/log_test_hooks.h"
#include "testutil/scoped_env.h"

namespace quorb::sidecar::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ScopedEnv;

TEST(SidecarConfigTest, DefaultsAndBuiltInEndpoints) {
  const SidecarConfig c = Load();
  EXPECT_EQ(c.DeploymentEnv, "");
  EXPECT_TRUE(c.SidecarEnable);
  EXPECT_EQ(c.ListenPort, "80");
  EXPECT_EQ(c.ServiceURL, std::get<std::string>(BuiltInEndpoints().at("ServiceURL")));
  EXPECT_EQ(c.StorageURL, std::get<std::string>(BuiltInEndpoints().at("StorageURL")));
  EXPECT_EQ(c.ServiceURL, "https://agent.quorb.invalid/agent/query");
  EXPECT_EQ(c.StorageURL, "https://storage.quorb.invalid/query");
  EXPECT_FALSE(c.SubscriptionProcessingEnabled);
  EXPECT_EQ(c.PostProcess.QueueBuffer, 5000);
  EXPECT_EQ(c.PostProcess.WorkerCount, 1);
  EXPECT_EQ(c.UploadMaxTries, 5);
  EXPECT_EQ(c.UploadChunkSize, 8388608);
  EXPECT_EQ(c.UploadQueueLimit, 1000);
  EXPECT_EQ(c.WorkersNumber, 10);
  EXPECT_EQ(c.SidecarJWTSecret, "");
  EXPECT_TRUE(c.EnableNativeFormat);
  EXPECT_EQ(c.QueryCacheBytes, 64 * 1024 * 1024);
}

TEST(SidecarConfigTest, EnvironmentOverridesDefaultsAndMap) {
  ScopedEnv workers("QUORB_POSTPROCESS_WORKER_COUNT", "3");
  ScopedEnv service("QUORB_SERVICE_URL", "");  // empty: keeps the built-in endpoint
  ScopedEnv storage("QUORB_STORAGE_URL", "http://127.0.0.1:1/query");
  ScopedEnv secret("QUORB_SIDECAR_JWT_SECRET", "s3cret");  // skipped by defaults and map, read here
  ScopedEnv native("QUORB_ENABLE_NATIVE_FORMAT", "F");
  ScopedEnv file("QUORB_SCHEMAFETCH_INTROSPECTION_FILE", "/x.json");
  ScopedEnv cache("QUORB_QUERY_CACHE_BYTES", "0");
  const SidecarConfig c = Load();
  EXPECT_EQ(c.QueryCacheBytes, 0);
  EXPECT_EQ(c.PostProcess.WorkerCount, 3);
  EXPECT_EQ(c.ServiceURL, std::get<std::string>(BuiltInEndpoints().at("ServiceURL")));
  EXPECT_EQ(c.StorageURL, "http://127.0.0.1:1/query");
  EXPECT_EQ(c.SidecarJWTSecret, "s3cret");
  EXPECT_FALSE(c.EnableNativeFormat);
  EXPECT_EQ(c.SchemaFetch.IntrospectionFile, "/x.json");
}

TEST(SidecarConfigTest, SecretAndClusterAddressComeOnlyFromTheEnvironment) {
  // Both carry the skip tag: the defaults and map sources never fill them.
  SidecarConfig c;
  kelvo::LoadSources(&c, {kelvo::LocalMap({{"SidecarJWTSecret", std::string("from-map")},
                                           {"ClusterAddress", std::string("10.0.0.1:7000")},
                                           {"ListenPort", std::string("8080")}})});
  EXPECT_EQ(c.SidecarJWTSecret, "");
  EXPECT_EQ(c.ClusterAddress, "");
  EXPECT_EQ(c.ListenPort, "8080");
  ScopedEnv cluster("QUORB_CLUSTER_ADDRESS", "10.0.0.2:7000");
  EXPECT_EQ(Load().ClusterAddress, "10.0.0.2:7000");
}

TEST(SidecarConfigTest, EnvironmentValuesThatDoNotParseFail) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"QUORB_UPLOAD_MAX_TRIES", "many",
       "QUORB_UPLOAD_MAX_TRIES=\"many\" is refused: not a whole number: a whole number from -2147483648 to "
       "2147483647 is expected"},
      {"QUORB_UPLOAD_CHUNK_SIZE", "4294967296",  // beyond 32 bits
       "QUORB_UPLOAD_CHUNK_SIZE=\"4294967296\" is refused: out of range: a whole number from -2147483648 to "
       "2147483647 is expected"},
      {"QUORB_ENABLE", "yes",
       "QUORB_ENABLE=\"yes\" is refused: not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, "
       "false, "
       "False is expected"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    try {
      Load();
      ADD_FAILURE() << c.name << " should not load";
    } catch (const kelvo::Fault& fault) {
      EXPECT_STREQ(fault.what(), c.want) << c.name;
    }
  }
}

// A host thread still in `create` while the process exits (hosts create
// instances on several threads and may exit at any time) reads the built-in
// endpoints whole: they are never destroyed. Such a thread stands here as a
// load that runs after exit has run the destructors: a handler registered
// with atexit before the first load runs after the destructors of all that
// the load built. The death test runs in a process started afresh, so that
// nothing was built before the handler was registered.
TEST(SidecarConfigTest, BuiltInEndpointsOutliveExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const SidecarConfig c = Load();
          const bool whole = c.ServiceURL == "https://agent.quorb.invalid/agent/query" &&
                             c.StorageURL == "https://storage.quorb.invalid/query";
          std::_Exit(whole ? 0 : 3);
        });
        const SidecarConfig first = Load();
        std::exit(first.ServiceURL.empty() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SidecarConfigTest, CreateRecordOverrides) {
  ScopedEnv service("QUORB_SERVICE_URL", "http://127.0.0.1:2/agent/query");
  ScopedEnv egress("QUORB_EGRESS_URL", "from-env");
  {
    SidecarConfig c = Load();
    EXPECT_FALSE(ApplyOverrides(c, {.service_url = "http://127.0.0.1:3/agent/query", .service_token = "tok"}));
    EXPECT_EQ(c.ServiceURL, "http://127.0.0.1:3/agent/query");
    EXPECT_EQ(c.ServiceToken, "tok");
    EXPECT_EQ(c.EgressURL, "from-env");
  }
  {
    // A subgraph URL without a schema text: the schema is fetched from it.
    SidecarConfig c = Load();
    EXPECT_TRUE(ApplyOverrides(c, {.service_token = "tok", .egress_url = "http://127.0.0.1:4/graphql"}));
    EXPECT_EQ(c.ServiceURL, "http://127.0.0.1:2/agent/query");
    EXPECT_EQ(c.EgressURL, "http://127.0.0.1:4/graphql");
  }
  {
    // With both a schema text and a subgraph URL no fetcher is made and the
    // subgraph URL stays as the loader left it.
    SidecarConfig c = Load();
    EXPECT_FALSE(ApplyOverrides(c, {.service_token = "tok", .schema = "type Query { a: Int }",
                                    .egress_url = "http://127.0.0.1:4/graphql"}));
    EXPECT_EQ(c.EgressURL, "from-env");
  }
}

TEST(SidecarConfigTest, MaskedJsonHidesSecretsAndKeepsFieldOrder) {
  SidecarConfig c = Load();
  c.ServiceToken = "eyJhbGciOiJIUzI1NiJ9.service.token";
  c.SidecarJWTSecret = "caller-secret";
  const std::string json = MaskedJson(c);
  EXPECT_THAT(json, Not(HasSubstr("eyJhbGciOiJIUzI1NiJ9")));
  EXPECT_THAT(json, Not(HasSubstr("caller-secret")));
  EXPECT_THAT(json, HasSubstr(R"("ServiceToken":"********")"));
  EXPECT_THAT(json, HasSubstr(R"("PostProcess":{"QueueBuffer":5000,"WorkerCount":1},"SchemaFetch":{"IntrospectionFile":""})"));
  EXPECT_THAT(json, testing::StartsWith(R"({"DeploymentEnv":"","SidecarEnable":true,"ListenPort":"80",)"));
  EXPECT_THAT(json, testing::EndsWith(R"("SidecarJWTSecret":"********","ClusterAddress":"","EnableNativeFormat":true,"QueryCacheBytes":67108864})"));
  c.SidecarJWTSecret.clear();
  EXPECT_THAT(MaskedJson(c), HasSubstr(R"("SidecarJWTSecret":"")"));
}

TEST(SidecarConfigTest, LogConfigFollowsTheLoggerSettings) {
  namespace hooks = libs::log::test_hooks;
  SidecarConfig c = Load();
  c.ServiceToken = "service-token-value";
  c.SidecarJWTSecret = "secret-value";
  {
    // JSON logging: one info event with the record under "config".
    hooks::CaptureSink sink;
    hooks::ScopedLogger scoped({.LogLevel = "info", .LogType = "json", .LogNoColor = true}, &sink);
    testing::internal::CaptureStdout();
    LogConfig(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].second, HasSubstr(R"("config":{"DeploymentEnv":"")"));
    EXPECT_THAT(lines[0].second, Not(HasSubstr("_msg")));
    EXPECT_THAT(lines[0].second, Not(HasSubstr("token-value")));
    EXPECT_THAT(lines[0].second, Not(HasSubstr("secret-value")));
  }
  {
    // Console logging: one line per section, its members as fields; every
    // member of the record is on exactly one of them.
    hooks::CaptureSink sink;
    hooks::ScopedLogger scoped({.LogLevel = "info", .LogType = "console", .LogNoColor = true}, &sink);
    testing::internal::CaptureStdout();
    LogConfig(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> sections;
    std::multiset<std::string> keys;
    const std::regex line_form(
        R"(.* INF [^ ]*config\.cc:[0-9]+ > config section=([A-Za-z]+)((?: [A-Za-z]+=(?:"[^"]*"|[^ ]*))+)\n)");
    for (const auto& [stream, line] : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
      sections.push_back(m[1]);
      const std::string fields = m[2];
      static const std::regex key(R"( ([A-Za-z]+)=)");
      for (auto it = std::sregex_iterator(fields.begin(), fields.end(), key); it != std::sregex_iterator();
           ++it) {
        keys.insert((*it)[1]);
      }
      EXPECT_THAT(line, Not(HasSubstr("token-value")));
      EXPECT_THAT(line, Not(HasSubstr("secret-value")));
    }
    EXPECT_THAT(sections,
                ElementsAre("instance", "endpoints", "secrets", "uploads", "PostProcess", "SchemaFetch"));
    std::multiset<std::string> record_keys;
    const auto record = libs::base::ParseJson(MaskedJson(c));
    ASSERT_TRUE(record.has_value());
    for (const auto& [name, value] : record->AsObject()) {
      if (!value.IsObject()) {
        record_keys.insert(name);
        continue;
      }
      for (const auto& [inner, unused] : value.AsObject()) record_keys.insert(inner);
    }
    EXPECT_EQ(keys, record_keys);
    EXPECT_THAT(lines[3].second, HasSubstr(" section=uploads UploadMaxTries="));
    EXPECT_THAT(lines[4].second, HasSubstr(" section=PostProcess QueueBuffer=5000 WorkerCount=1\n"));
  }
  {
    // Logging disabled: nothing at all.
    hooks::CaptureSink sink;
    hooks::ScopedLogger scoped({.LogLevel = "disabled", .LogType = "json", .LogNoColor = true}, &sink);
    testing::internal::CaptureStdout();
    LogConfig(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sink.Lines().empty());
  }
}

}  // namespace
}  // namespace quorb::sidecar::config
