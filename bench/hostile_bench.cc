// Hostile requests through the boundary: each input of a table, made at
// 1, 10 and 25 MB, goes through process_request (and, when forwarded,
// process_response and disposeHandle) of one instance with every check on,
// as a host hands it over. The library must decide or refuse every one of
// them in time linear in its size and with memory bounded by a small
// multiple of it.
//
// Reported per input and size: bytes per second, nanoseconds per byte
// (flat from 1 to 25 MB when the work is linear) of wall time and of the
// host thread's CPU time, the peak of the heap in
// use during the call above what was in use before it (`heap_peak_x_input`
// as a multiple of the input's size, `heap_peak_MiB`; every operator new of
// the program is counted, bench/alloc_counter.h), the peak of the resident
// set above the resident set before the call (`rss_peak_MiB`; the kernel's
// high-water mark, reset before each call), and what the library did with
// the input (`answered`: 1 when it answered or refused, 0 when it
// forwarded). The post-processing workers are stopped and the queued
// records dropped by one consumer, so the figures are the host thread's.
// The instance keeps nothing across requests (its query cache holds 0
// bytes): every iteration sends the same body, and with a cache every
// iteration after the first could be served what the first worked out, so
// that the figure would no longer be the cost of an input seen for the
// first time.
//
// BM_FreshMemory/<MB> is the machine's cost of memory the process had not
// touched before, per byte (a page fault for every page): a call whose heap
// peak is k times its input, in fresh memory, spends about k times that per
// byte of input on faults alone, whatever its own work.
//
// Filter on the name (`--benchmark_filter=aliases`) to run one input;
// `QUORB_HOSTILE_MB` gives other sizes (in MB, separated by commas, e.g.
// "0.1,1").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "cpu_time.h"
#include "dashboard.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "resident.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "testutil/doubles/doubles.h"
#include "testutil/jwt_token.h"

namespace {

using namespace quorb;  // NOLINT
namespace contracts = sidecar::contracts;

constexpr std::string_view kSecret = "hostile-bench-secret";
constexpr size_t kMB = 1000 * 1000;

// A pipeline that drops every record.
class DroppingPipeline final : public contracts::UploadPipeline {
 public:
  void Write(querydata::QueryData&&) override {}
  Error OnSettingsUpdate(int64_t, const contracts::ConfigPtr&) override { return {}; }
  void OnInstanceIdUpdate(int64_t) override {}
  void Run(const contracts::Context&) override {}
};

// The checks on: token, profile and roles from its claims, access rules
// (the role allows every operation: no allow-list is read), a rate
// limit, naming rules, security limits (whose size limits the hostile
// inputs all pass, so that no input is refused for its size alone) and the
// extensions block.
contracts::ServiceInfo Settings(contracts::SchemaConstPtr schema) {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  service.PathUserProfile = "jwt.profile";
  service.PathUserRole = "jwt.roles";
  service.PathUserId = "jwt.sub";
  service.EnableExtensionsOutput = true;
  service.AnonymousProfile = "member";
  cfg->Access.emplace();
  auto& validation = cfg->Security.emplace().Validation.emplace();
  validation.AliasName = "^[a-z][a-zA-Z0-9]*$";
  validation.OperationName = "^[A-Z][a-zA-Z0-9]*$";
  validation.Arguments.emplace().String = "^[^<>]*$";
  config_service::RateLimitProfile limits;
  limits.Name = "member";
  config_service::RateLimitCallConfig call;
  call.Path = "query.viewer";
  call.Allowance = config_service::CompactNumber(1LL << 40);
  call.Period = config_service::Duration(std::chrono::hours(1));
  limits.Calls = {call};
  cfg->RateLimit.emplace().Profiles = {limits};

  contracts::ProfileMap profiles;
  auto& member = profiles["member"];
  member.Name = "member";
  auto& sec = member.Security.emplace();
  sec.MaxDepth = 1 << 30;
  sec.MaxHeight = 1 << 30;
  sec.MaxDirectives = 1 << 30;
  sec.MaxAliases = 1 << 30;
  sec.MaxRootQueries = 1 << 30;
  sec.MaxRequestSizeBytes = 1 << 30;
  sec.MaxResponseSizeBytes = 1 << 30;
  member.RateLimit = limits;
  member.Observe.emplace().DeprecatedExtension = true;

  contracts::AccessRoleMap roles;
  auto& role = roles["member"];
  std::vector<gql::access::access_ast::Source> sources = {
      {"member", "query { viewer { * } user { * } search { * } node { * } legacyFeed { * } feed { * } }\n"
                 "type User { id login name avatar followers posts bio location }"}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  if (!doc) std::abort();
  role.AccessDoc = std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
  return contracts::ServiceInfo{std::move(schema), cfg,
                                std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

// One hostile input: the header JSON (empty: the instance's own headers)
// and the request bytes.
struct Input {
  std::string headers;
  std::string body;
};

// The caller's token, which headers of hostile inputs carry too.
const std::string& Token() {
  static const std::string token = testutil::MakeToken(
      "HS256", R"({"sub":"user-42","profile":"member","roles":["member"],"exp":4102444800})", kSecret);
  return token;
}

// Header JSON that starts with the caller's token: `members` follow it.
std::string Headers(std::string_view members) {
  return R"({"Authorization":"Bearer )" + Token() + "\"," + std::string(members) + "}";
}

struct Instance {
  uint64_t handle = 0;
  std::string headers;
  std::string response = R"({"data":{"viewer":{"id":"u1"}}})";
};

const Instance& Shared() {
  static Instance* in = [] {
    auto* slot = new Instance();
    auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(bench::kDashboardSchema);
    if (!schema) std::abort();
    auto manager = std::make_shared<testutil::doubles::FakeManager>();
    contracts::ServiceInfo info = Settings(*schema);
    main::EngineChecks checks = main::NewEngineChecks();
    if (checks.on_settings(1, info.Info)) std::abort();
    manager->Publish(info);
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = 64;
    config->PostProcess.WorkerCount = 1;
    config->SidecarJWTSecret = std::string(kSecret);
    config->QueryCacheBytes = 0;
    auto handle = main::NewInstance(config, checks,
                                    {.manager = manager, .pipeline = std::make_shared<DroppingPipeline>()},
                                    libs::context::Background());
    if (!handle) std::abort();
    slot->handle = *handle;
    main::StopInstance(*handle);
    sidecar::Sidecar* engine = (*main::LookupInstance(*handle))->sidecar.get();
    std::thread([engine] {
      std::vector<std::shared_ptr<sidecar::RequestData>> taken;
      while (engine->TakeQueued(*libs::context::Background(), 8, taken) > 0) taken.clear();
    }).detach();
    slot->headers = Headers(R"("Content-Type":"application/json")");
    return slot;
  }();
  return *in;
}

// `head`, then `unit(i)` for i = 0, 1, ... until the text reaches `bytes`
// less the tail, then `tail`.
std::string Repeat(size_t bytes, std::string_view head, const std::function<void(std::string&, size_t)>& unit,
                   std::string_view tail) {
  std::string s(head);
  s.reserve(bytes + 64);
  for (size_t i = 0; s.size() + tail.size() < bytes; ++i) unit(s, i);
  s += tail;
  return s;
}

std::string Body(std::string_view query) {
  std::string body = R"({"query":)";
  libs::base::AppendJsonString(body, query);
  body += "}";
  return body;
}

// A JSON body around a query of about `bytes` made by Repeat.
Input Query(size_t bytes, std::string_view head, const std::function<void(std::string&, size_t)>& unit,
            std::string_view tail) {
  return {"", Body(Repeat(bytes - 12, head, unit, tail))};
}

std::string Number(size_t i) { return std::to_string(i); }

struct Hostile {
  const char* name;
  std::function<Input(size_t bytes)> make;
};

const std::vector<Hostile>& Table() {
  static const std::vector<Hostile> table = {
      // Distinct aliases of one field (10^6 of them in about 25 MB).
      {"aliases",
       [](size_t n) {
         return Query(n, "{ ", [](std::string& s, size_t i) { s += "a" + Number(i) + ": viewer { id } "; }, "}");
       }},
      // The same field again and again (merged into one).
      {"repeated_field",
       [](size_t n) { return Query(n, "{ viewer { ", [](std::string& s, size_t) { s += "id "; }, "} }"); }},
      // A body of "{" alone, refused at its second byte.
      {"bare_braces", [](size_t n) { return Input{"", std::string(n, '{')}; }},
      // "{" repeated inside the JSON body's query string.
      {"braces_in_query", [](size_t n) { return Input{"", Body(std::string(n - 12, '{'))}; }},
      // Selections nested as deep as the size allows.
      {"deep_selections",
       [](size_t n) {
         std::string q;
         const size_t levels = (n - 40) / 14;
         for (size_t i = 0; i < levels; ++i) q += "followers { ";
         q = "{ viewer { " + q + "id ";
         q.append(levels, '}');
         q += " } }";
         return Input{"", Body(q)};
       }},
      // Unknown directives on the operation.
      {"unknown_directives",
       [](size_t n) {
         return Query(n, "query ", [](std::string& s, size_t i) { s += "@d" + Number(i % 1000) + " "; },
                      "{ viewer { id } }");
       }},
      // One known directive repeated on a field.
      {"repeated_directives",
       [](size_t n) {
         return Query(n, "{ viewer ", [](std::string& s, size_t) { s += "@include(if: true) "; }, "{ id } }");
       }},
      // Arguments of one field.
      {"many_arguments",
       [](size_t n) {
         return Query(n, "{ search(text: \"a\" ", [](std::string& s, size_t i) { s += "a" + Number(i) + ": 1 "; },
                      ") { id } }");
       }},
      // A list value of many items.
      {"long_list_value",
       [](size_t n) {
         return Query(n, "{ search(text: \"a\", first: [", [](std::string& s, size_t) { s += "1, "; }, "]) { id } }");
       }},
      // A list value nested deep.
      {"deep_list_value",
       [](size_t n) {
         const size_t levels = (n - 60) / 2;
         return Input{"", Body("{ search(text: \"a\", first: " + std::string(levels, '[') + std::string(levels, ']') +
                               ") { id } }")};
       }},
      // One string argument of the whole size.
      {"huge_string",
       [](size_t n) { return Query(n, "{ search(text: \"", [](std::string& s, size_t) { s += "xxxxxxxx"; }, "\") { id } }"); }},
      // An operation name of the whole size.
      {"huge_operation_name",
       [](size_t n) {
         std::string body = R"({"operationName":")" + std::string(n - 60, 'Q') + R"(","query":"query Q { viewer { id } }"})";
         return Input{"", body};
       }},
      // Variable definitions.
      {"many_variable_definitions",
       [](size_t n) {
         return Query(n, "query Q(", [](std::string& s, size_t i) { s += "$v" + Number(i) + ": Int "; }, ") { viewer { id } }");
       }},
      // Variable definitions with defaults, each used where the schema
      // wants a value: the stored text makes each non-null.
      {"defaults_used_non_null",
       [](size_t n) {
         std::string defs = "query Q(";
         std::string uses = ") {";
         for (size_t i = 0; defs.size() + uses.size() < n - 40; ++i) {
           defs += "$v" + Number(i) + ": ID = 1 ";
           uses += " a" + Number(i) + ": user(id: $v" + Number(i) + ") { id }";
         }
         return Input{"", Body(defs + uses + " }")};
       }},
      // Variables in the body.
      {"many_variables",
       [](size_t n) {
         std::string body = Repeat(n, R"({"query":"query Q($v0: Int) { viewer { followers(first: $v0) { id } } }","variables":{)",
                                   [](std::string& s, size_t i) { s += (i ? ",\"v" : "\"v") + Number(i) + "\":1"; }, "}}");
         return Input{"", body};
       }},
      // A variable's value nested deep.
      {"deep_variable_value",
       [](size_t n) {
         const size_t levels = (n - 80) / 2;
         return Input{"", R"({"query":"{ viewer { id } }","variables":{"v":)" + std::string(levels, '[') +
                              std::string(levels, ']') + "}}"};
       }},
      // Unknown members of the body before its query.
      {"many_body_members",
       [](size_t n) {
         std::string body = Repeat(n, "{", [](std::string& s, size_t i) { s += "\"x" + Number(i) + "\":1,"; },
                                   R"("query":"{ viewer { id } }"})");
         return Input{"", body};
       }},
      // White space around the body's members.
      {"body_white_space",
       [](size_t n) { return Input{"", R"({"query":"{ viewer { id } }")" + std::string(n - 40, ' ') + "}"}; }},
      // Escapes in the query string.
      {"escaped_query",
       [](size_t n) {
         std::string body = Repeat(n, R"({"query":"{ viewer { id )", [](std::string& s, size_t) { s += "\\u0020\\n"; },
                                   R"(} }"})");
         return Input{"", body};
       }},
      // A chain of fragments, each spreading the next.
      {"fragment_chain",
       [](size_t n) {
         return Query(n, "{ viewer { ...F0 } } ",
                      [](std::string& s, size_t i) { s += "fragment F" + Number(i) + " on User { ...F" + Number(i + 1) + " } "; },
                      "fragment Fend on User { id }");
       }},
      // Many fragments spread side by side.
      {"fragment_fanout",
       [](size_t n) {
         std::string spreads;
         std::string defs;
         const size_t count = n / 40;
         for (size_t i = 0; i < count; ++i) {
           spreads += "...F" + Number(i) + " ";
           defs += "fragment F" + Number(i) + " on User { id } ";
         }
         return Input{"", Body("{ viewer { " + spreads + "} } " + defs)};
       }},
      // Operations, one of them chosen by name.
      {"many_operations",
       [](size_t n) {
         std::string body = R"({"operationName":"Q0","query":)";
         libs::base::AppendJsonString(
             body, Repeat(n - 40, "", [](std::string& s, size_t i) { s += "query Q" + Number(i) + " { viewer { id } } "; }, ""));
         return Input{"", body + "}"};
       }},
      // Comments in a bare query (not a JSON body).
      {"bare_query_comments",
       [](size_t n) {
         return Input{"", Repeat(n, "", [](std::string& s, size_t) { s += "# a comment line\n"; }, "{ viewer { id } }")};
       }},
      // A Cookie header of many values.
      {"cookie_values",
       [](size_t n) {
         return Input{Headers(Repeat(n - 200, R"("Cookie":[)",
                                     [](std::string& s, size_t i) { s += (i ? ",\"c" : "\"c") + Number(i % 1000) + "=v\""; },
                                     "]")),
                      Body("{ viewer { id } }")};
       }},
      // The Cookie member repeated.
      {"repeated_cookie_members",
       [](size_t n) {
         return Input{Headers(Repeat(n - 200, "",
                                     [](std::string& s, size_t i) {
                                       s += (i ? ",\"Cookie\":\"c" : "\"Cookie\":\"c") + Number(i % 1000) + "=v\"";
                                     },
                                     "")),
                      Body("{ viewer { id } }")};
       }},
      // Headers of distinct names.
      {"many_headers",
       [](size_t n) {
         return Input{Headers(Repeat(n - 200, "",
                                     [](std::string& s, size_t i) { s += (i ? ",\"X-H" : "\"X-H") + Number(i) + "\":\"v\""; }, "")),
                      Body("{ viewer { id } }")};
       }},
      // Header JSON nested deep, refused.
      {"deep_headers",
       [](size_t n) {
         const size_t levels = (n - 210) / 2;
         return Input{Headers(R"("X":)" + std::string(levels, '[') + std::string(levels, ']')), Body("{ viewer { id } }")};
       }},
  };
  return table;
}

// The resident set's high-water mark starts again from the resident set.
void ResetResidentPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The first error message of an answer, cut at 80 bytes.
std::string Message(const void* answer, int64_t length) {
  if (answer == nullptr) return "no answer";
  const std::string_view text(static_cast<const char*>(answer), static_cast<size_t>(length));
  const size_t at = text.find(R"("message":")");
  if (at == std::string_view::npos) return "answered";
  return std::string(text.substr(at + 11, 80));
}

void BM_Hostile(benchmark::State& state, size_t index, double mb) {
  const Hostile& hostile = Table()[index];
  const auto target = static_cast<size_t>(mb * static_cast<double>(kMB));
  const Instance& in = Shared();
  const Input input = hostile.make(target);
  const std::string& headers = input.headers.empty() ? in.headers : input.headers;
  const size_t bytes = input.body.size() + (input.headers.empty() ? 0 : input.headers.size());
  int64_t heap_peak = 0;
  long rss_peak_kib = 0;
  bool answered = false;
  std::string outcome;
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetResidentPeak();
    const long rss_before = bench::StatusKiB("VmRSS");
    const int64_t base = bench::StartPeak();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);

    void *o1 = nullptr, *o2 = nullptr, *r = nullptr;
    int64_t l1 = 0, l2 = 0, rl = 0;
    const uint64_t h = main::ProcessRequest(in.handle, headers.data(), static_cast<int64_t>(headers.size()),
                                            input.body.data(), static_cast<int64_t>(input.body.size()), &o1, &l1, &o2,
                                            &l2);
    if (h != 0) {
      main::ProcessResponse(in.handle, h, in.response.data(), static_cast<int64_t>(in.response.size()), &r, &rl);
      main::DisposeHandle(h);
    }
    answered = h == 0;
    outcome = answered ? Message(o1, l1) : std::string("forwarded");
    std::free(o1);
    std::free(o2);
    std::free(r);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += (bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - cpu_start) / 1e6;

    state.PauseTiming();
    heap_peak = std::max(heap_peak, bench::PeakSince(base));
    rss_peak_kib = std::max(rss_peak_kib, bench::StatusKiB("VmHWM") - rss_before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetLabel(std::to_string(bytes) + " B: " + outcome);
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = total / seconds / 1e6;
  state.counters["ns_per_byte"] = seconds * 1e9 / total;
  // The host thread's CPU time: on a loaded machine the wall time above also
  // holds the time the thread waited for a processor.
  state.counters["cpu_ns_per_byte"] = cpu_seconds * 1e9 / total;
  state.counters["heap_peak_MiB"] = static_cast<double>(heap_peak) / (1024.0 * 1024.0);
  state.counters["heap_peak_x_input"] = static_cast<double>(heap_peak) / static_cast<double>(bytes);
  state.counters["rss_peak_MiB"] = static_cast<double>(rss_peak_kib) / 1024.0;
  state.counters["answered"] = answered ? 1 : 0;
}

// A small document through the same boundary, with its time per call.
// Two texts that differ in a comment take turns, so that no call finds its
// text among what the host thread keeps from its last request.
void RunDocument(benchmark::State& state, const std::string& query) {
  const Instance& in = Shared();
  const std::string bodies[2] = {Body(query + " # 0"), Body(query + " # 1")};
  bool answered = false;
  std::string outcome;
  size_t turn = 0;
  for (auto _ : state) {
    const std::string& body = bodies[turn++ % 2];
    void *o1 = nullptr, *o2 = nullptr, *r = nullptr;
    int64_t l1 = 0, l2 = 0, rl = 0;
    const uint64_t h = main::ProcessRequest(in.handle, in.headers.data(), static_cast<int64_t>(in.headers.size()),
                                            body.data(), static_cast<int64_t>(body.size()), &o1, &l1, &o2, &l2);
    if (h != 0) {
      main::ProcessResponse(in.handle, h, in.response.data(), static_cast<int64_t>(in.response.size()), &r, &rl);
      main::DisposeHandle(h);
    }
    answered = h == 0;
    outcome = answered ? Message(o1, l1) : std::string("forwarded");
    std::free(o1);
    std::free(o2);
    std::free(r);
  }
  state.SetLabel(std::to_string(bodies[0].size()) + " B: " + outcome);
}

// { ...F1 }, F1..F60 each spreading the next twice, F61 { __typename }:
// 2^60 selections written out, one kept.
void BM_FragmentDoublingChain(benchmark::State& state) {
  std::string q = "{ ...F1 }";
  for (int i = 1; i <= 60; ++i) {
    const std::string next = fmt::format("F{}", i + 1);
    q += fmt::format(" fragment F{} on Query {{ ...{} ...{} }}", i, next, next);
  }
  RunDocument(state, q + " fragment F61 on Query { __typename }");
}
BENCHMARK(BM_FragmentDoublingChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same doubling through two fields at each level: 2^60 selections
// kept, refused.
void BM_FragmentNestedBomb(benchmark::State& state) {
  std::string q = "{ viewer { ...F1 } }";
  for (int i = 1; i <= 60; ++i) {
    const std::string next = fmt::format("F{}", i + 1);
    q += fmt::format(" fragment F{} on User {{ a: followers {{ ...{} }} b: followers(first: 1) {{ ...{} }} }}", i, next,
                     next);
  }
  RunDocument(state, q + " fragment F61 on User { id }");
}
BENCHMARK(BM_FragmentNestedBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshMemory(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  double cpu = 0;
  for (auto _ : state) {
    const double start = bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID);
    auto* block = static_cast<volatile char*>(std::malloc(bytes));
    if (block == nullptr) {
      state.SkipWithError("no memory");
      break;
    }
    for (size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    std::free(const_cast<char*>(block));
    cpu += bench::CpuMicros(CLOCK_THREAD_CPUTIME_ID) - start;
  }
  state.counters["cpu_ns_per_byte"] = cpu * 1e3 / static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FreshMemory)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void Register() {
  std::vector<double> sizes = {1, 10, 25};
  if (const char* v = std::getenv("QUORB_HOSTILE_MB")) {
    sizes.clear();
    for (const char* p = v; *p != '\0';) {
      char* end = nullptr;
      sizes.push_back(std::strtod(p, &end));
      if (end == p) break;
      p = *end == ',' ? end + 1 : end;
    }
  }
  for (size_t i = 0; i < Table().size(); ++i) {
    for (double mb : sizes) {
      std::string size = fmt::format("{}MB", mb);
      benchmark::RegisterBenchmark((std::string("BM_Hostile/") + Table()[i].name + "/" + size).c_str(), BM_Hostile, i,
                                   mb)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.3);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
