// Costs of the control-plane client: a heartbeat's request encoding and
// answer decoding, a large composed-gateway answer, and whole heartbeats
// over loopback with a new connection each. The failure mix checks that
// refused, reset and timed-out exchanges leave no descriptors or memory
// behind (compare the counters of its two sizes).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent_service/client/client.h"
#include "alloc_counter.h"
#include "resident.h"
#include "gattrel/client/gql_client.h"
#include "libs/base/json_value.h"
#include "testutil/loopback_server.h"

namespace {

namespace agent = quorb::agent_service::client;
namespace gql = quorb::gattrel::client;
using quorb::testutil::HttpReply;
using quorb::testutil::LoopbackServer;
using quorb::testutil::ServerAction;

// Parsed during static initialization and dereferenced unchecked, so the text has to stay a valid
// UUID.
const quorb::libs::uuid::Uuid kInstance = *quorb::libs::uuid::Parse("0e3a5b1c-1111-4222-8333-44445555666f");
constexpr std::string_view kHeartbeatAnswer = R"({"data":{"sidecarUpdate":{"version":42,"instanceId":7}}})";

// Encodes a heartbeat request into a reused buffer and decodes its answer.
void BM_HeartbeatEncodeDecode(benchmark::State& state) {
  // Lives outside the loop because clear() keeps the capacity: once the first request has grown
  // it, later iterations encode without allocating for the buffer.
  std::string buffer;
  const agent::ServiceInstanceRequestsStats stats{10, 1, 2, 0, 1};
  const auto write_version = [](gql::JsonWriter& w) { w.Int(-1); };
  const auto write_uuid = [](gql::JsonWriter& w) { w.String("0e3a5b1c-1111-4222-8333-44445555666f"); };
  const auto write_stats = [&](gql::JsonWriter& w) {
    w.BeginObject().Key("total").Int(stats.Total).Key("error").Int(stats.Error).Key("blocked").Int(stats.Blocked);
    // Skipped is dereferenced, so stats must hold a value for it; the other four fields are
    // written as they are.
    w.Key("modified").Int(stats.Modified).Key("skipped").Int(*stats.Skipped).EndObject();
  };
  // The three writers are named locals that outlive the loop: every iteration encodes from these
  // same vars, and write_stats reads stats by reference.
  const gql::Variable vars[] = {{"version", write_version}, {"instance_uuid", write_uuid}, {"stats", write_stats}};
  // Taken after the setup, so the figure leaves the setup out but includes the buffer's first
  // growth, spread over all iterations.
  const auto before = quorb::bench::AllocationCount();
  for (auto _ : state) {
    buffer.clear();
    benchmark::DoNotOptimize(gql::EncodeRequest({"SidecarUpdate", agent::kSidecarUpdateDocument, vars}, buffer));
    // A fresh record and response each time, so the cost of filling empty ones is measured, not
    // that of overwriting old ones.
    agent::SidecarUpdateResponse record;
    gql::GQLResponse response;
    benchmark::DoNotOptimize(gql::DecodeResponse(kHeartbeatAnswer, 200, response, [&](const gql::JsonValue& data) {
      return agent::DecodeSidecarUpdate(data, record);
    }));
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocs"] = quorb::bench::AllocationsPerIteration(before, state.iterations());
}
BENCHMARK(BM_HeartbeatEncodeDecode);

// A composed-gateway answer with a 1 MiB schema and 500 services.
void BM_GatewayInfoDecode(benchmark::State& state) {
  // The doubled backslash puts a JSON newline escape, not a raw newline, into the body, so the
  // schema text needs unescaping. Each piece adds 27 bytes, so the loop ends at most 26 bytes past
  // 1,048,576; the services come on top.
  std::string body = R"({"data":{"gatewayInfo":{"composedSchema":")";
  while (body.size() < (1u << 20)) body += "type T { field: String } \\n";
  body += R"(","services":[)";
  for (int i = 0; i < 500; ++i) {
    body += (i ? "," : "") + std::string(R"({"name":"service-)") + std::to_string(i) +
            R"(","label":"v1","url":"http://s)" + std::to_string(i) + R"(.invalid/graphql","token":"tok-)" +
            std::to_string(i) + R"("})";
  }
  body += "]}}}";
  for (auto _ : state) {
    agent::GatewayInfoResponse record;
    gql::GQLResponse response;
    auto err = gql::DecodeResponse(body, 200, response,
                                   [&](const gql::JsonValue& data) { return agent::DecodeGatewayInfo(data, record); });
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GatewayInfoDecode);

// Made on first use and never destroyed, so no server teardown runs at exit. Initialization of a
// local static is thread-safe, so all benchmark threads get the same server.
LoopbackServer& HeartbeatServer() {
  static LoopbackServer* server = new LoopbackServer(
      [](const auto&) { return ServerAction{ServerAction::kReply, HttpReply(200, kHeartbeatAnswer)}; }, false);
  return *server;
}

// Whole heartbeats: encode, a new loopback connection, decode.
void BM_HeartbeatLoopback(benchmark::State& state) {
  // Static, so the eight threads share one client, and the run with eight reuses the one made for
  // the run with one.
  static std::shared_ptr<agent::Client> client = agent::NewClient(gql::NewGQLClient(
      HeartbeatServer().URL("/agent/query"), gql::NewServiceHttpClient("token", "bench")));
  const auto ctx = quorb::libs::context::Background();
  // Counted per thread; the library sums plain counters over threads, so the printed figure covers
  // the whole run.
  int64_t failures = 0;
  for (auto _ : state) {
    auto r = client->SidecarUpdate(*ctx, 1, kInstance, {10, 1, 2, 0, 1});
    if (r.Err || !r.Response) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["heartbeats/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeartbeatLoopback)->UseRealTime()->Threads(1);
BENCHMARK(BM_HeartbeatLoopback)->UseRealTime()->Threads(8);

// Counts directory entries: with descriptors 0, 1 and 2 open, the listing has six, which gives 3.
// A result of -3 means the directory could not be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory itself
}

using quorb::bench::ResidentMiB;

// Calls that fail by refusal, reset and time-out in turn; run with
// --benchmark_filter=FailureMix to compare descriptors and memory after
// 10^3 and 10^5 calls.
void BM_FailureMix(benchmark::State& state) {
  static LoopbackServer* reset = new LoopbackServer([](const auto&) { return ServerAction{ServerAction::kReset, ""}; }, false);
  static LoopbackServer* slow = new LoopbackServer([](const auto&) {
    // The reply comes after 20 ms, far beyond the 1 ms limit of http_short, so the client gives up
    // first.
    return ServerAction{ServerAction::kReply, HttpReply(200, kHeartbeatAnswer), std::chrono::milliseconds(20)};
  }, false);
  static quorb::testutil::ClosedPort* closed = new quorb::testutil::ClosedPort();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed->Port()) + "/q";
  auto http_short = gql::NewServiceHttpClient("token", "bench", std::chrono::milliseconds(1));
  // Made anew for each run and still alive when the counters are read, so descriptors they keep
  // open are included.
  const std::shared_ptr<agent::Client> clients[] = {
      agent::NewClient(gql::NewGQLClient(refused_url, gql::NewServiceHttpClient("token", "bench"))),
      agent::NewClient(gql::NewGQLClient(reset->URL("/q"), gql::NewServiceHttpClient("token", "bench"))),
      agent::NewClient(gql::NewGQLClient(slow->URL("/q"), http_short)),
  };
  const auto ctx = quorb::libs::context::Background();
  int64_t i = 0, ok = 0;
  for (auto _ : state) {
    // Takes the clients in order: 1,000 calls make 334 refusals, 333 resets and 333 time-outs.
    auto r = clients[i++ % 3]->SidecarUpdate(*ctx, 1, kInstance, {});
    // Every call is meant to fail, so a count above 0 shows that the mix was not what the figures
    // assume.
    if (!r.Err) ++ok;
  }
  state.counters["ok"] = static_cast<double>(ok);
  state.counters["fds"] = OpenDescriptors();
  state.counters["rss_MiB"] = ResidentMiB();
}
// Fixed iteration counts replace the library's own choice, so the two runs differ by exactly 100
// times.
BENCHMARK(BM_FailureMix)->Iterations(1000)->UseRealTime();
// About 33,333 of these calls wait out the 1 ms limit, so this run takes at least half a minute.
BENCHMARK(BM_FailureMix)->Iterations(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
