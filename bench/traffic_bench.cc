// The request path under the traffic a gateway sees, beside graphql-js on
// the same texts in the same run. Every request goes through the boundary
// as a host sends it (process_request, process_response, disposeHandle,
// buffers freed) to an instance with every check on whose records are
// dropped by consumer threads, so host threads never wait for
// post-processing and their CPU time is the engine's own.
//
// | benchmark | traffic | set against (graphql-js) |
// |---|---|---|
// | BM_NewText | the dashboard query with a new text each request (a string literal changes) | parse |
// | BM_NewShape | the dashboard query with a new shape each request (an alias changes: nothing kept by shape serves it) | parse |
// | BM_NewVariables | the dashboard query, the same text, new variable values each request | parse + rules |
// | BM_Mix | 50 shop operations (1-3 KB) drawn Zipf (s = 1), new variable values each request, 20 callers with tokens of their own, 1 and 8 host threads | parse + rules, parse + validate + rules |
// | BM_Growth | valid queries of 1 KB, 100 KB and 1 MB, a new text each request | parse (MB/s) |
// | BM_TokenFirstSeen | a caller token never seen before: decoded, verified, three claims read | |
// | BM_TokenKept | a caller token the query cache keeps: looked up, its time claims checked | |
// | BM_NewCaller | one shop operation, a token no request sent before each request (the callers of 4,096 users) | |
// | BM_Repeated | one shop operation, the same body and caller again and again | |
// | BM_StoreHit | the query cache's store alone: a kept product found, 1 and 8 threads | |
//
// "rules" are the security limits written as graphql-js validation rules
// (bench/security_rules.js); "validate" is every rule graphql-js specifies.
//
// Each thread's requests never take the same operation twice in a row, and
// the texts, variables and callers of the other benchmarks change on every
// request: no figure comes from a host thread finding its last request
// again. Reported per request: host CPU time (`host_cpu_us`), its share in
// process_request (`request_cpu_us`, sampled on every fourth request),
// heap allocations of the host thread, and for BM_Growth the MB of query
// text per second of host CPU. With QUORB_BENCH_ALLOC_STACKS set, the
// measured loops of one host thread also print to standard error where
// their allocations come from (call stacks, per request; many times
// slower): the 40 most frequent stacks, or as many as the variable's value
// when it is a number; then the allocations per request of the requests
// that found everything they looked up in the query cache (cache hits) and
// of the others. After the runs the program runs
// bench/traffic_peer.js and prints the figures side by side. The engine's
// log lines go to standard error (run with 2>/dev/null to see the figures
// alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QUORB_ZERO_PROFILE() CALLGRIND_ZERO_STATS
#else
#define QUORB_ZERO_PROFILE() ((void)0)
#endif

#include "alloc_counter.h"
#include "alloc_sites.h"
#include "cpu_time.h"
#include "dashboard.h"
#include "dashboard_settings.h"
#include "engine_host.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "libs/jwtlib/jwtlib.h"
#include "node_peer.h"
#include "shop_corpus.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/contracts/profile.h"
#include "testutil/jwt_token.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSecret = "bench-secret";
constexpr int kOperations = 50;
constexpr int kCallers = 20;
// Requests a thread takes in turn before its sequence starts again.
constexpr size_t kSequence = 8192;
constexpr std::string_view kResponse = R"({"data":{}})";

// ---------------------------------------------------------------------------
// Stamps: runs of kStamp digits in a body, rewritten before each request.

std::vector<size_t> StampsOf(const std::string& body) {
  std::vector<size_t> at;
  for (size_t p = body.find(bench::kStamp); p != std::string::npos; p = body.find(bench::kStamp, p + 1)) {
    at.push_back(p);
  }
  return at;
}

// Writes `n` (below 10^9) as nine digits at each stamp of `body`.
void Stamp(std::string& body, const std::vector<size_t>& at, uint64_t n) {
  char digits[9];
  for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
  for (size_t p : at) std::copy(digits, digits + 9, body.begin() + static_cast<std::ptrdiff_t>(p));
}

// A thread's own stamp numbers: no two threads, and no two requests of one
// thread (within 10^7), write the same. Google Benchmark runs a function
// several times while it settles the iteration count: each run goes on
// from the stamps the last run of the same benchmark and thread took, so
// that a text or value is new in every run, not only in the first.
class Stamps {
 public:
  Stamps(const benchmark::State& state, std::string_view name)
      : next_(Next(std::string(name) + "/" + std::to_string(state.thread_index()),
                   (static_cast<uint64_t>(state.thread_index()) + 1) * 10000000)) {}
  uint64_t Take() { return next_++; }

 private:
  static uint64_t& Next(const std::string& key, uint64_t base) {
    static std::mutex mu;
    static std::map<std::string, uint64_t> next;
    const std::lock_guard lock(mu);
    return next.try_emplace(key, base).first->second;  // map nodes never move
  }
  uint64_t& next_;
};

std::string Body(std::string_view query, std::string_view operation_name, std::string_view variables) {
  std::string body = "{";
  if (!operation_name.empty()) {
    body += "\"operationName\":";
    libs::base::AppendJsonString(body, operation_name);
    body += ",";
  }
  if (!variables.empty()) {
    body += "\"variables\":";
    body += variables;
    body += ",";
  }
  body += "\"query\":";
  libs::base::AppendJsonString(body, query);
  body += "}";
  return body;
}

std::string Token(int caller, std::string_view profile, std::string_view roles) {
  return testutil::MakeToken("HS256",
                             R"({"sub":"user-)" + std::to_string(caller) + R"(","profile":")" + std::string(profile) +
                                 R"(","roles":)" + std::string(roles) + R"(,"exp":4102444800})",
                             kSecret);
}

// ---------------------------------------------------------------------------
// The shop's settings: two profiles with the same checks (rate limits far
// above a run, security limits the corpus stays within, the deprecated-field
// observer), naming rules, and three access roles: shoppers see everything
// but users' email and phone, guests only the catalogue, staff everything.

contracts::ServiceInfo ShopSettings(contracts::SchemaConstPtr schema, bool unlimited) {
  auto cfg = bench::CheckedSettings();
  contracts::ProfileMap profiles;
  std::vector<config_service::RateLimitProfile> limited;
  for (const char* name : {"member", "partner"}) {
    const config_service::RateLimitProfile limits = bench::HighRateLimits(name, "query.product");
    limited.push_back(limits);

    auto& profile = profiles[name];
    profile.Name = name;
    auto& sec = profile.Security.emplace();
    const int32_t big = 1 << 30;
    sec.MaxDepth = unlimited ? big : 20;
    sec.MaxHeight = unlimited ? big : 2000;
    sec.MaxDirectives = unlimited ? big : 50;
    sec.MaxAliases = unlimited ? big : 50;
    sec.MaxRootQueries = unlimited ? big : 20;
    sec.MaxRequestSizeBytes = unlimited ? big : 100000;
    sec.MaxResponseSizeBytes = big;
    profile.RateLimit = limits;
    profile.Observe.emplace().DeprecatedExtension = true;
  }
  cfg->RateLimit.emplace().Profiles = limited;

  contracts::AccessRoleMap roles;
  auto rules = [](std::string_view role, std::string_view text) {
    std::vector<gql::access::access_ast::Source> sources = {{role, text}};
    auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
    if (!doc) {
      std::fprintf(stderr, "access rules of %.*s: %s\n", static_cast<int>(role.size()), role.data(),
                   doc.error().Text().c_str());
      std::abort();
    }
    return std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
  };
  roles["shopper"].AccessDoc = rules("shopper",
                                     "query { * }\nmutation { * }\n"
                                     "type User { id name avatar orders addresses wishlist reviews }");
  roles["guest"].AccessDoc = rules("guest",
                                   "query { product { * } products { * } category { * } categories { * } "
                                   "search { * } article { * } node { * } }");
  roles["staff"].FullAccess = true;
  const std::string listed = "{ viewer { id } }";
  roles["shopper"].AllowedOperations.emplace(*gql::access::query_hash::HashQueryString(listed), listed);
  return contracts::ServiceInfo{std::move(schema), cfg,
                                std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

struct Engine {
  uint64_t handle = 0;
  std::shared_ptr<bench::DroppingPipeline> pipeline = std::make_shared<bench::DroppingPipeline>();
  libs::context::ContextPtr consumers = libs::context::WithCancel(libs::context::Background());
};

enum class Setup { kDashboard, kShop, kShopUnlimited };

const Engine& EngineFor(Setup setup) {
  static std::mutex mu;
  static std::map<Setup, Engine*> engines;
  const std::lock_guard lock(mu);
  Engine*& e = engines[setup];
  if (e != nullptr) return *e;
  e = new Engine();
  const bool dashboard = setup == Setup::kDashboard;
  auto schema =
      gql::schema::schema_builder::BuildSchemaFromSDL(dashboard ? bench::kDashboardSchema : bench::kShopSchema);
  if (!schema) std::abort();
  e->handle = bench::StartEngine(dashboard ? bench::DashboardSettings(*schema, false)
                                           : ShopSettings(*schema, setup == Setup::kShopUnlimited),
                                 kSecret, true, e->pipeline, e->consumers);
  return *e;
}

// The dashboard benchmarks' caller.
const std::string& DashboardHeaders() {
  static const std::string headers = bench::BearerHeaders(
      testutil::MakeToken("HS256", R"({"sub":"user-42","profile":"member","roles":["member"],"exp":4102444800})",
                          kSecret));
  return headers;
}

// The twenty callers of the shop: twelve shoppers, four guests and four
// staff, spread over two profiles.
const std::vector<std::string>& ShopCallers() {
  static const std::vector<std::string> callers = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kCallers; ++i) {
      const char* roles = i < 12 ? R"(["shopper"])" : i < 16 ? R"(["guest"])" : R"(["staff"])";
      out.push_back(bench::BearerHeaders(Token(i, i % 2 ? "partner" : "member", roles)));
    }
    return out;
  }();
  return callers;
}

const std::vector<bench::ShopOperation>& Operations() {
  static const std::vector<bench::ShopOperation> ops = bench::ShopOperations();
  return ops;
}

// The operations by popularity (rank 1 first), in an order fixed by a seed
// so that the most requested are not all of one variant.
const std::vector<int>& Ranked() {
  static const std::vector<int> ranked = [] {
    std::vector<int> r(kOperations);
    for (int i = 0; i < kOperations; ++i) r[static_cast<size_t>(i)] = i;
    std::shuffle(r.begin(), r.end(), std::mt19937_64(7));
    return r;
  }();
  return ranked;
}

struct Draw {
  uint16_t operation;
  uint16_t caller;
};

// Thread `thread`'s requests: operations drawn Zipf (s = 1) over the 50,
// never the same operation twice in a row, callers drawn evenly.
std::vector<Draw> MixSequence(int thread) {
  std::vector<double> weights;
  for (int k = 1; k <= kOperations; ++k) weights.push_back(1.0 / k);
  std::discrete_distribution<int> rank(weights.begin(), weights.end());
  std::uniform_int_distribution<int> caller(0, kCallers - 1);
  std::mt19937_64 rng(1000 + static_cast<uint64_t>(thread));
  std::vector<Draw> out;
  int last = -1;
  while (out.size() < kSequence) {
    const int op = Ranked()[static_cast<size_t>(rank(rng))];
    if (op == last) continue;
    last = op;
    out.push_back({static_cast<uint16_t>(op), static_cast<uint16_t>(caller(rng))});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Figures of the last run of each benchmark, for the table printed at the
// end: Google Benchmark runs a function several times while it settles the
// iteration count, and the run with the most iterations is the one it
// reports.

struct Figures {
  double iterations = 0;
  double host_cpu_us = 0;
  double request_cpu_us = 0;
  double sampled = 0;
  double allocations = 0;
  double bytes = 0;
  double forwarded = 0;
};

std::mutex g_figures_mu;
std::map<std::string, std::map<int64_t, Figures>> g_figures;

void AddFigures(const std::string& label, const benchmark::State& state, const Figures& mine) {
  const std::lock_guard lock(g_figures_mu);
  Figures& f = g_figures[label][static_cast<int64_t>(state.max_iterations)];
  f.iterations += mine.iterations;
  f.host_cpu_us += mine.host_cpu_us;
  f.request_cpu_us += mine.request_cpu_us;
  f.sampled += mine.sampled;
  f.allocations += mine.allocations;
  f.bytes += mine.bytes;
  f.forwarded += mine.forwarded;
}

const Figures* FinalFigures(const std::string& label) {
  const auto it = g_figures.find(label);
  if (it == g_figures.end() || it->second.empty()) return nullptr;
  return &it->second.rbegin()->second;
}

// One request of a measured loop: process_request on every request, its
// CPU time read on every fourth.
class Measured {
 public:
  Measured(benchmark::State& state, std::string label) : state_(state), label_(std::move(label)) {}

  // Under callgrind the profile then holds the measured requests only.
  void Start() {
    stacks_ = state_.threads() == 1 && std::getenv("QUORB_BENCH_ALLOC_STACKS") != nullptr;
    if (stacks_) bench::sites::CountOnThisThread();
    QUORB_ZERO_PROFILE();
    allocations_ = bench::ThreadAllocationCount();
    cpu_ = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  }

  void Request(uint64_t instance, std::string_view headers, std::string_view body) {
    const bool sample = (n_++ & 3) == 0;
    uint64_t misses = 0, allocations = 0;
    if (stacks_) {
      misses = CacheMisses(instance);
      allocations = bench::ThreadAllocationCount();
    }
    double before = 0;
    if (sample) before = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
    void *o1 = nullptr, *o2 = nullptr, *r = nullptr;
    int64_t l1 = 0, l2 = 0, rl = 0;
    const uint64_t h = main::ProcessRequest(instance, headers.data(), static_cast<int64_t>(headers.size()),
                                            body.data(), static_cast<int64_t>(body.size()), &o1, &l1, &o2, &l2);
    if (sample) {
      mine_.request_cpu_us += bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - before;
      mine_.sampled += 1;
    }
    if (h != 0) {
      mine_.forwarded += 1;
      main::ProcessResponse(instance, h, kResponse.data(), static_cast<int64_t>(kResponse.size()), &r, &rl);
      main::DisposeHandle(h);
    }
    if (stacks_) {
      // A hit: no lookup of the instance's query cache missed.
      Split& split = CacheMisses(instance) == misses ? hits_ : others_;
      split.requests += 1;
      split.allocations += static_cast<double>(bench::ThreadAllocationCount() - allocations);
      if (h != 0) split.forwarded += 1;
    }
    std::free(o1);
    std::free(o2);
    std::free(r);
    mine_.bytes += static_cast<double>(body.size());
  }

  // Ends the loop: counters of this thread and the figures for the table.
  void Finish() {
    const double iterations = static_cast<double>(state_.iterations());
    mine_.iterations = iterations;
    mine_.host_cpu_us = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu_;
    mine_.allocations = static_cast<double>(bench::ThreadAllocationCount() - allocations_);
    if (stacks_) {
      bench::sites::StopCounting();
      std::fprintf(stderr, "%s, %.0f requests: ", label_.c_str(), iterations);
      const long top = std::strtol(std::getenv("QUORB_BENCH_ALLOC_STACKS"), nullptr, 10);
      bench::sites::ReportCounts(stderr, iterations, top > 0 ? static_cast<size_t>(top) : 40);
      for (const auto& [name, split] : {std::pair{"cache hits", hits_}, std::pair{"other requests", others_}}) {
        std::fprintf(stderr, "%s, %s: %.0f requests (%.0f forwarded), %.2f allocations per request\n", label_.c_str(),
                     name, split.requests, split.forwarded, split.requests > 0 ? split.allocations / split.requests : 0);
      }
    }
    state_.counters["host_cpu_us"] = benchmark::Counter(mine_.host_cpu_us / iterations, benchmark::Counter::kAvgThreads);
    state_.counters["request_cpu_us"] = benchmark::Counter(
        mine_.sampled > 0 ? mine_.request_cpu_us / mine_.sampled : 0, benchmark::Counter::kAvgThreads);
    state_.counters["allocs"] = benchmark::Counter(mine_.allocations / iterations, benchmark::Counter::kAvgThreads);
    state_.counters["forwarded"] = benchmark::Counter(mine_.forwarded / iterations, benchmark::Counter::kAvgThreads);
    state_.SetItemsProcessed(state_.iterations());
    state_.SetBytesProcessed(static_cast<int64_t>(mine_.bytes));
    AddFigures(label_, state_, mine_);
  }

 private:
  // The lookups of the instance's query cache that missed so far.
  static uint64_t CacheMisses(uint64_t instance) {
    const sidecar::cache::QueryCache& cache = (*main::LookupInstance(instance))->sidecar->Cache();
    uint64_t misses = 0;
    for (size_t k = 0; k < sidecar::cache::kKinds; ++k) {
      misses += cache.CountsOf(static_cast<sidecar::cache::Kind>(k)).misses;
    }
    return misses;
  }

  // Requests of one kind, with QUORB_BENCH_ALLOC_STACKS set.
  struct Split {
    double requests = 0;
    double forwarded = 0;
    double allocations = 0;
  };

  benchmark::State& state_;
  std::string label_;
  Figures mine_;
  Split hits_;
  Split others_;
  uint64_t n_ = 0;
  uint64_t allocations_ = 0;
  double cpu_ = 0;
  bool stacks_ = false;
};

std::string Label(std::string_view name, const benchmark::State& state) {
  return std::string(name) + "/threads:" + std::to_string(state.threads());
}

// Warm-up requests of each thread before its measured loop.
constexpr int kWarmup = 200;

// ---------------------------------------------------------------------------
// The dashboard query: a new text each request, or new variables.

// The dashboard query with a string literal that carries a stamp.
std::string StampedDashboardQuery() {
  std::string text(bench::kDashboardQuery);
  const std::string_view literal = "\"graphql security\"";
  text.replace(text.find(literal), literal.size(), "\"graphql security " + std::string(bench::kStamp) + "\"");
  return text;
}

// The dashboard query with a new shape each request: the stamp is in an
// alias, so no product kept by the document's shape (its measures, its
// query input) serves it, as for a text written anew.
std::string ShapeStampedDashboardQuery() {
  std::string text(bench::kDashboardQuery);
  const std::string_view alias = "recent:";
  text.replace(text.find(alias), alias.size(), "recent" + std::string(bench::kStamp) + ":");
  return text;
}

constexpr std::string_view kDashboardVariables = R"({"first":10,"after":null,"tag":"api"})";
constexpr std::string_view kDashboardStampedVariables = R"({"first":10,"after":null,"tag":"api-000000000"})";

void RunStamped(benchmark::State& state, std::string_view name, Setup setup, std::string_view headers,
                std::string body, size_t warmup) {
  const Engine& engine = EngineFor(setup);
  const std::vector<size_t> stamps = StampsOf(body);
  Stamps n(state, name);
  for (size_t i = 0; i < warmup; ++i) {
    Stamp(body, stamps, n.Take());
    bench::RequestPair(engine.handle, headers, body, kResponse);
  }
  Measured m(state, Label(name, state));
  m.Start();
  for (auto _ : state) {
    Stamp(body, stamps, n.Take());
    m.Request(engine.handle, headers, body);
  }
  m.Finish();
}

void BM_NewText(benchmark::State& state) {
  RunStamped(state, "BM_NewText", Setup::kDashboard, DashboardHeaders(),
             Body(StampedDashboardQuery(), "Dashboard", kDashboardVariables), kWarmup);
}
BENCHMARK(BM_NewText)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void BM_NewShape(benchmark::State& state) {
  RunStamped(state, "BM_NewShape", Setup::kDashboard, DashboardHeaders(),
             Body(ShapeStampedDashboardQuery(), "Dashboard", kDashboardVariables), kWarmup);
}
BENCHMARK(BM_NewShape)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void BM_NewVariables(benchmark::State& state) {
  RunStamped(state, "BM_NewVariables", Setup::kDashboard, DashboardHeaders(),
             Body(bench::kDashboardQuery, "Dashboard", kDashboardStampedVariables), kWarmup);
}
BENCHMARK(BM_NewVariables)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

// ---------------------------------------------------------------------------
// The shop mix.

void BM_Mix(benchmark::State& state) {
  const Engine& engine = EngineFor(Setup::kShop);
  const auto& ops = Operations();
  const auto& callers = ShopCallers();
  std::vector<std::string> bodies;
  std::vector<std::vector<size_t>> stamps;
  for (const auto& op : ops) {
    bodies.push_back(Body(op.query, op.name, op.variables));
    stamps.push_back(StampsOf(bodies.back()));
  }
  const std::vector<Draw> sequence = MixSequence(state.thread_index());
  size_t next = 0;
  Stamps n(state, "BM_Mix");
  auto one = [&](auto&& send) {
    const Draw d = sequence[next];
    next = next + 1 == sequence.size() ? 0 : next + 1;
    std::string& body = bodies[d.operation];
    Stamp(body, stamps[d.operation], n.Take());
    send(callers[d.caller], body);
  };
  for (int i = 0; i < kWarmup; ++i) {
    one([&](const std::string& h, const std::string& b) { bench::RequestPair(engine.handle, h, b, kResponse); });
  }
  Measured m(state, Label("BM_Mix", state));
  m.Start();
  for (auto _ : state) {
    one([&](const std::string& h, const std::string& b) { m.Request(engine.handle, h, b); });
  }
  m.Finish();
}
BENCHMARK(BM_Mix)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------
// Growth: large valid queries, a new text each request.

const std::string& GrowthQueryOf(int64_t bytes) {
  static std::mutex mu;
  static std::map<int64_t, std::string> queries;
  const std::lock_guard lock(mu);
  std::string& q = queries[bytes];
  if (q.empty()) q = bench::GrowthQuery(static_cast<size_t>(bytes));
  return q;
}

void BM_Growth(benchmark::State& state) {
  const std::string& query = GrowthQueryOf(state.range(0));
  RunStamped(state, "BM_Growth/" + std::to_string(state.range(0)), Setup::kShopUnlimited, ShopCallers()[0],
             Body(query, "", ""), query.size() > 200000 ? 3 : 20);
}
BENCHMARK(BM_Growth)->Unit(benchmark::kMillisecond)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();

// ---------------------------------------------------------------------------
// Callers.

// Distinct tokens of one shape, taken in turn.
const std::vector<std::string>& FreshTokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) out.push_back(Token(1000 + i, "member", R"(["shopper"])"));
    return out;
  }();
  return tokens;
}

void BM_TokenFirstSeen(benchmark::State& state) {
  const auto& tokens = FreshTokens();
  const std::vector<std::string> profile = {"profile"}, roles = {"roles"}, sub = {"sub"};
  size_t next = 0;
  const uint64_t before = bench::ThreadAllocationCount();
  for (auto _ : state) {
    const libs::jwtlib::ParsedToken token(tokens[next]);
    next = next + 1 == tokens.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(token.Verify(kSecret, std::chrono::system_clock::now()));
    benchmark::DoNotOptimize(token.Read(profile));
    benchmark::DoNotOptimize(token.Read(roles));
    benchmark::DoNotOptimize(token.Read(sub));
  }
  state.counters["allocs"] =
      static_cast<double>(bench::ThreadAllocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TokenFirstSeen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A caller token the query cache keeps: the lookup (the token hashed and
// compared) and the time claims' checks.
void BM_TokenKept(benchmark::State& state) {
  const auto& tokens = FreshTokens();
  sidecar::cache::QueryCache cache(sidecar::cache::kDefaultBytes);
  for (const std::string& t : tokens) {
    auto made = std::make_shared<sidecar::cache::CallerToken>();
    made->token = libs::jwtlib::ParsedToken(t);
    made->secret = 1;
    const sidecar::cache::CallerToken::Probe probe{t, 1};
    cache.Insert(sidecar::cache::CallerToken::KeyOf(probe), probe,
                 std::shared_ptr<const sidecar::cache::CallerToken>(std::move(made)));
  }
  size_t next = 0;
  const uint64_t before = bench::ThreadAllocationCount();
  for (auto _ : state) {
    const sidecar::cache::CallerToken::Probe probe{tokens[next], 1};
    next = next + 1 == tokens.size() ? 0 : next + 1;
    auto kept = cache.Find<sidecar::cache::CallerToken>(sidecar::cache::CallerToken::KeyOf(probe), probe);
    if (kept == nullptr) state.SkipWithError("a kept token was not found");
    benchmark::DoNotOptimize(kept->token.VerifyTimes(std::chrono::system_clock::now()));
  }
  state.counters["allocs"] =
      static_cast<double>(bench::ThreadAllocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TokenKept)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store under the query cache found by many threads at once: 500 kept
// products, each thread asking for them in Zipf (s = 1) order as the mix's
// steps do. Reported: host CPU per lookup (with its product held and let
// go), so that 8 threads show what sharing the store's lines costs.
struct StoreProbe {
  std::string_view text;
};
struct StoreItem {
  static constexpr sidecar::cache::Kind kKind = sidecar::cache::Kind::kTest;
  std::string text;
  bool Matches(const StoreProbe& p) const { return p.text == text; }
  size_t Weight() const { return text.size(); }
};

void BM_StoreHit(benchmark::State& state) {
  constexpr int kItems = 500;
  static sidecar::cache::Store* store = [] {
    auto* s = new sidecar::cache::Store(sidecar::cache::kDefaultBytes);
    for (int i = 0; i < kItems; ++i) {
      const std::string text = "product " + std::to_string(i);
      s->Insert(sidecar::cache::KeyBuilder(sidecar::cache::Kind::kTest).Add(text).Done(), StoreProbe{text},
                std::make_shared<const StoreItem>(StoreItem{text}));
    }
    return s;
  }();
  std::vector<double> weights;
  for (int k = 1; k <= kItems; ++k) weights.push_back(1.0 / k);
  std::discrete_distribution<int> rank(weights.begin(), weights.end());
  std::mt19937_64 rng(77 + static_cast<uint64_t>(state.thread_index()));
  std::vector<std::pair<sidecar::cache::Key, std::string>> asks;
  for (int i = 0; i < 4096; ++i) {
    std::string text = "product " + std::to_string(rank(rng));
    asks.emplace_back(sidecar::cache::KeyBuilder(sidecar::cache::Kind::kTest).Add(text).Done(), std::move(text));
  }
  size_t next = 0;
  const double cpu = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const auto& [key, text] = asks[next];
    next = (next + 1) & 4095;
    auto found = store->Find<StoreItem>(key, StoreProbe{text});
    benchmark::DoNotOptimize(found);
  }
  state.counters["host_cpu_ns"] = benchmark::Counter(
      (bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1000 / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StoreHit)->Threads(1)->Threads(8)->UseRealTime();

// The shop operation the caller benchmarks send (a product page).
std::string ProductPageBody() {
  const bench::ShopOperation& op = Operations()[0];
  std::string vars = op.variables;
  vars.replace(vars.find(bench::kStamp), bench::kStamp.size(), "123456789");
  return Body(op.query, op.name, vars);
}

// Tokens no request sent before, for the callers of FreshTokens (a token
// renewed: its bytes are new, its user is known, so the rate limiter's
// windows are those of 4,096 users as with FreshTokens): a lap of 65,536,
// after which they are the engine's known callers.
const std::vector<std::string>& UnseenTokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 65536; ++i) {
      out.push_back(bench::BearerHeaders(testutil::MakeToken(
          "HS256",
          R"({"sub":"user-)" + std::to_string(1000 + i % 4096) + R"(","profile":"member","roles":["shopper"],)" +
              R"("exp":4102444800,"jti":")" + std::to_string(i) + R"("})",
          kSecret)));
    }
    return out;
  }();
  return tokens;
}

void BM_NewCaller(benchmark::State& state) {
  const Engine& engine = EngineFor(Setup::kShop);
  std::vector<std::string> headers;
  for (const std::string& t : FreshTokens()) headers.push_back(bench::BearerHeaders(t));
  const std::vector<std::string>& unseen = UnseenTokens();
  const std::string body = ProductPageBody();
  size_t next = static_cast<size_t>(state.thread_index()) * 512;
  for (int i = 0; i < kWarmup; ++i) {
    bench::RequestPair(engine.handle, headers[next], body, kResponse);
    next = next + 1 == headers.size() ? 0 : next + 1;
  }
  static size_t next_unseen = 0;
  Measured m(state, Label("BM_NewCaller", state));
  m.Start();
  for (auto _ : state) {
    m.Request(engine.handle, unseen[next_unseen], body);
    next_unseen = next_unseen + 1 == unseen.size() ? 0 : next_unseen + 1;
  }
  m.Finish();
}
BENCHMARK(BM_NewCaller)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();

void BM_Repeated(benchmark::State& state) {
  const Engine& engine = EngineFor(Setup::kShop);
  const std::string& headers = ShopCallers()[0];
  const std::string body = ProductPageBody();
  for (int i = 0; i < kWarmup; ++i) bench::RequestPair(engine.handle, headers, body, kResponse);
  Measured m(state, Label("BM_Repeated", state));
  m.Start();
  for (auto _ : state) m.Request(engine.handle, headers, body);
  m.Finish();
}
BENCHMARK(BM_Repeated)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------
// graphql-js on the same texts, and the table.

std::string JsonStrings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ",";
    libs::base::AppendJsonString(out, texts[i]);
  }
  return out + "]";
}

std::string PeerMeasures() {
  std::string schemas = "{\"dashboard\":";
  libs::base::AppendJsonString(schemas, bench::kDashboardSchema);
  schemas += ",\"shop\":";
  libs::base::AppendJsonString(schemas, bench::kShopSchema);
  schemas += "}";
  std::vector<std::string> mix;
  for (const auto& op : Operations()) mix.push_back(op.query);
  std::string sequence = "[";
  const std::vector<Draw> draws = MixSequence(0);
  for (size_t i = 0; i < draws.size(); ++i) sequence += (i ? "," : "") + std::to_string(draws[i].operation);
  sequence += "]";
  std::string measures;
  auto add = [&](std::string_view name, std::string_view schema, std::string_view kind, const std::string& queries,
                 const std::string& seq) {
    if (!measures.empty()) measures += ",";
    measures += "{\"name\":\"" + std::string(name) + "\",\"schema\":\"" + std::string(schema) + "\",\"kind\":\"" +
                std::string(kind) + "\",\"queries\":" + queries + ",\"sequence\":" + seq + "}";
  };
  const std::string dashboard = JsonStrings({StampedDashboardQuery()});
  add("dashboard parse", "dashboard", "parse", dashboard, "[]");
  add("dashboard parse+rules", "dashboard", "parse+rules", dashboard, "[]");
  add("dashboard shape parse", "dashboard", "parse", JsonStrings({ShapeStampedDashboardQuery()}), "[]");
  add("mix parse+rules", "shop", "parse+rules", JsonStrings(mix), sequence);
  add("mix parse+validate+rules", "shop", "parse+validate+rules", JsonStrings(mix), sequence);
  for (int64_t bytes : {int64_t{1} << 10, int64_t{100} << 10, int64_t{1} << 20}) {
    add("growth " + std::to_string(bytes) + " parse", "shop", "parse", JsonStrings({GrowthQueryOf(bytes)}), "[]");
  }
  return "{\"schemas\":" + schemas + ",\"measures\":[" + measures + "]}";
}

void PrintComparison() {
  const std::string input = PeerMeasures();
  const auto out = bench::NodePeerOutput("traffic_peer.js", {{"measures.json", input}});
  std::map<std::string, double> peer;  // name -> µs per request
  if (!out) {
    std::printf("\ngraphql-js comparison did not run (node or tests/node_modules missing)\n");
  } else {
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) peer[line.substr(0, tab)] = std::stod(line.substr(tab + 1)) / 1000;
    }
  }
  auto peer_us = [&](const std::string& name) { return peer.count(name) ? peer[name] : NAN; };
  std::printf("\n%-28s %12s %12s %10s %10s   %s\n", "traffic", "host CPU us", "request us", "allocs", "forwarded",
              "graphql-js on the same texts (CPU us per request; x = graphql-js / host CPU)");
  auto row = [&](const std::string& label, const std::vector<std::string>& peers) {
    const Figures* f = FinalFigures(label);
    if (f == nullptr || f->iterations == 0) return;
    const double host = f->host_cpu_us / f->iterations;
    std::printf("%-28s %12.2f %12.2f %10.1f %9.0f%%  ", label.c_str(), host,
                f->sampled ? f->request_cpu_us / f->sampled : 0.0, f->allocations / f->iterations,
                100 * f->forwarded / f->iterations);
    for (const std::string& p : peers) std::printf(" %s %.2f (%.2fx)", p.c_str(), peer_us(p), peer_us(p) / host);
    std::printf("\n");
  };
  row("BM_NewText/threads:1", {"dashboard parse"});
  row("BM_NewShape/threads:1", {"dashboard shape parse"});
  row("BM_NewVariables/threads:1", {"dashboard parse+rules"});
  for (const char* t : {"1", "8"}) {
    row(std::string("BM_Mix/threads:") + t, {"mix parse+rules", "mix parse+validate+rules"});
  }
  row("BM_NewCaller/threads:1", {});
  row("BM_Repeated/threads:1", {});
  row("BM_Repeated/threads:8", {});
  std::printf("\n%-28s %12s %12s   %s\n", "growth (new text each)", "host ms", "host MB/s", "graphql-js parse CPU ms, MB/s");
  for (int64_t bytes : {int64_t{1} << 10, int64_t{100} << 10, int64_t{1} << 20}) {
    const Figures* f = FinalFigures("BM_Growth/" + std::to_string(bytes) + "/threads:1");
    if (f == nullptr || f->iterations == 0) continue;
    const double query = static_cast<double>(GrowthQueryOf(bytes).size());
    const double host_us = f->host_cpu_us / f->iterations;
    const double js_us = peer_us("growth " + std::to_string(bytes) + " parse");
    std::printf("%-28s %12.3f %12.1f   %.3f, %.1f\n", ("query of " + std::to_string(bytes) + " B").c_str(),
                host_us / 1000, query / host_us, js_us / 1000, query / js_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's log lines (the allow-list hash refuses fragment spreads and
  // logs so on every such request) go to standard error as JSON unless the
  // environment says otherwise, so that standard output keeps the figures.
  setenv("LOG_TYPE", "json", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintComparison();
  return 0;
}
