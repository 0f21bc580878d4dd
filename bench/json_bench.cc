// Costs of the JSON reader and writer on request-sized documents.
#include <benchmark/benchmark.h>

#include <string>

#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"

namespace {

using quorb::libs::base::AppendJsonString;
using quorb::libs::base::JsonValue;
using quorb::libs::base::MarshalJson;
using quorb::libs::base::ParseJson;

// Built on the first call and kept, so the parse and marshal benchmarks work on the same text and
// later calls cost only a reference.
const std::string& RequestBody() {
  static const std::string body = [] {
    std::string s = R"({"operationName":"Products","query":"query Products($first: Int, $after: String) )"
                    R"({ products(first: $first, after: $after) { edges { node { id name price } } } }",)"
                    R"("variables":{"first":50,"after":"YXJyYXljb25uZWN0aW9uOjQ5","filter":{"tags":[)";
    // A comma goes before each item but the first: "tag-0","tag-1" and so on up to "tag-39".
    for (int i = 0; i < 40; ++i) s += (i ? "," : "") + std::string("\"tag-") + std::to_string(i) + "\"";
    // After the tags array ends, the four closing braces end price, filter, variables and the
    // body, in that order.
    s += R"(],"price":{"min":1.5,"max":2500}}}})";
    return s;
  }();
  return body;
}

void BM_ParseRequestBody(benchmark::State& state) {
  const std::string& body = RequestBody();
  for (auto _ : state) {
    auto v = ParseJson(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseRequestBody);

void BM_MarshalRequestBody(benchmark::State& state) {
  // Parsed once ahead of the loop, so the timing covers writing alone.
  const JsonValue v = *ParseJson(RequestBody());
  for (auto _ : state) {
    auto out = MarshalJson(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalRequestBody);

void BM_AppendJsonString(benchmark::State& state) {
  const std::string plain(256, 'a');
  std::string mixed;
  // Each round adds 10 bytes, among them a quote, a newline, angle brackets and a two-byte UTF-8
  // character, 320 bytes in all.
  for (int i = 0; i < 32; ++i) mixed += "ab<c>\"d\xc3\xa9\n";
  const std::string& text = state.range(0) == 0 ? plain : mixed;
  std::string out;
  for (auto _ : state) {
    // The writer appends, so without this the output would grow with every iteration.
    out.clear();
    AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, before escaping, so the rates of the 256-byte and 320-byte texts compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonString)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
