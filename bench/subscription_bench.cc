// Costs of the subscription client's reader on what a server pushes: a
// frame decoded, its id read as a UUID and its payload decoded into what a
// handler gets, for a settings update of 100 B, 10 KiB and 1 MiB of data,
// and for a payload with GraphQL errors. Bytes per second are of the frame.
#include <benchmark/benchmark.h>

#include <string>

#include "gattrel/subscription/message.h"
#include "libs/uuid/uuid.h"

namespace {

namespace sub = quorb::gattrel::subscription;

// A "data" frame whose data holds `n` bytes of settings text.
std::string DataFrame(size_t n) {
  std::string frame = R"({"id":"0e3a5b1c-1111-4222-8333-44445555666f","type":"data","payload":{"data":)";
  frame += R"({"onSidecarUpdate":{"version":9007199254740993,"settings":")";
  frame += std::string(n, 'x');
  frame += R"("}}}})";
  return frame;
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string frame = DataFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = sub::DecodeMessage(frame);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame)->Arg(100)->Arg(10 << 10)->Arg(1 << 20);

// What the reader does per frame before a handler runs.
void BM_DecodeAndDispatch(benchmark::State& state) {
  const std::string frame = DataFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = sub::DecodeMessage(frame);
    auto id = quorb::libs::uuid::Parse(m->id);
    std::string key = id->String();
    sub::Delivery d = sub::DecodePayload(m->type, m->payload);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeAndDispatch)->Arg(100)->Arg(10 << 10)->Arg(1 << 20);

void BM_DecodeErrors(benchmark::State& state) {
  const std::string frame =
      R"({"id":"0e3a5b1c-1111-4222-8333-44445555666f","type":"data","payload":{"data":null,"errors":[)"
      R"({"message":"Cannot query field \"x\" on type \"Subscription\".","locations":[{"line":1,"column":16}]},)"
      R"({"message":"denied","extensions":{"code":"FORBIDDEN"}}]}})";
  for (auto _ : state) {
    auto m = sub::DecodeMessage(frame);
    sub::Delivery d = sub::DecodePayload(m->type, m->payload);
    std::string text = d.failure.Text();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeErrors);

}  // namespace

BENCHMARK_MAIN();
