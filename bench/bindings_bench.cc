// The cost of reading a request's body and headers into the storage a host
// thread keeps between requests: the shop's client operations (1-3 KB
// query texts, a line feed escaped on every line, variables with nested
// objects and lists) and a caller's three headers with its token.
//
// | benchmark | what one iteration does |
// |---|---|
// | BM_ReadBodyViews | the JSON reading alone of the next shop body, to a handler that keeps nothing |
// | BM_DecodeBody | the next shop body decoded into a kept request |
// | BM_DecodeBodyDrawn | the same, bodies drawn at random as a mix sends them (allocations a body) |
// | BM_ReadHeaderViews | the JSON reading alone of a caller's header object |
// | BM_DecodeHeaders | that header object decoded into a kept header map |
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "gql/gqltypes/request.h"
#include "libs/base/header.h"
#include "libs/base/json_events.h"
#include "libs/base/json_text.h"
#include "shop_corpus.h"
#include "sidecar/bindings/bindings.h"

namespace {

using quorb::libs::base::JsonViewEvents;

// The shop's request bodies, as a client library writes them.
const std::vector<std::string>& Bodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const auto& op : quorb::bench::ShopOperations()) {
      std::string body = "{\"operationName\":";
      quorb::libs::base::AppendJsonString(body, op.name);
      body += ",\"variables\":" + op.variables + ",\"query\":";
      quorb::libs::base::AppendJsonString(body, op.query);
      body += "}";
      out.push_back(std::move(body));
    }
    return out;
  }();
  return bodies;
}

const std::string& Headers() {
  static const std::string headers =
      R"({"Authorization":"Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTQyIiwicHJvZmlsZSI6Im1lbWJlciIsInJvbGVzIjpbIm1lbWJlciJdLCJleHAiOjQxMDI0NDQ4MDB9.c2lnbmF0dXJlLW9mLXRoZS10b2tlbi1oZXJl","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})";
  return headers;
}

class Discard final : public JsonViewEvents {
 public:
  void BeginObject() override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
  void Key(std::string_view key) override { benchmark::DoNotOptimize(key.data()); }
  void String(std::string_view s) override { benchmark::DoNotOptimize(s.data()); }
  void Number(double value, std::optional<int64_t>) override { benchmark::DoNotOptimize(value); }
  void Bool(bool) override {}
  void Null() override {}
};

void SetBodyBytes(benchmark::State& state) {
  size_t bytes = 0;
  for (const std::string& b : Bodies()) bytes += b.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / Bodies().size()));
}

void BM_ReadBodyViews(benchmark::State& state) {
  const auto& bodies = Bodies();
  Discard handler;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorb::libs::base::ReadJsonViews(bodies[next], handler));
    next = next + 1 == bodies.size() ? 0 : next + 1;
  }
  SetBodyBytes(state);
}
BENCHMARK(BM_ReadBodyViews);

void BM_DecodeBody(benchmark::State& state) {
  const auto& bodies = Bodies();
  quorb::gql::gqltypes::Request request;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorb::sidecar::bindings::DecodeRequestInto(bodies[next], request));
    next = next + 1 == bodies.size() ? 0 : next + 1;
  }
  SetBodyBytes(state);
}
BENCHMARK(BM_DecodeBody);

void BM_DecodeBodyDrawn(benchmark::State& state) {
  const auto& bodies = Bodies();
  quorb::gql::gqltypes::Request request;
  std::mt19937 draw(1);
  for (int i = 0; i < 100000; ++i)
    (void)quorb::sidecar::bindings::DecodeRequestInto(bodies[draw() % bodies.size()], request);
  const uint64_t before = quorb::bench::ThreadAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quorb::sidecar::bindings::DecodeRequestInto(bodies[draw() % bodies.size()], request));
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorb::bench::ThreadAllocationCount() - before) /
                         static_cast<double>(state.iterations()));
  SetBodyBytes(state);
}
BENCHMARK(BM_DecodeBodyDrawn);

void BM_ReadHeaderViews(benchmark::State& state) {
  Discard handler;
  for (auto _ : state) benchmark::DoNotOptimize(quorb::libs::base::ReadJsonViews(Headers(), handler));
}
BENCHMARK(BM_ReadHeaderViews);

void BM_DecodeHeaders(benchmark::State& state) {
  quorb::libs::base::HeaderList headers;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorb::sidecar::bindings::RequestHeadersInto(Headers(), headers));
  }
}
BENCHMARK(BM_DecodeHeaders);

}  // namespace

BENCHMARK_MAIN();
