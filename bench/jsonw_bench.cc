// Throughput of the JSON byte toolkit on GraphQL response bodies, next to
// simdjson parsing the same body (the reader the library uses for full
// decoding), all in one run: key lookup of "errors", the structural walk,
// and splicing errors and extensions into a body.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <map>
#include <string>

#include "libs/jsonw/insert.h"
#include "libs/jsonw/jsonw.h"
#include "libs/jsonw/walk.h"

namespace {

using namespace quorb::libs::jsonw;

// A response body of about `size` bytes: a list of user records with
// nested objects, arrays, escaped strings and numbers, then "errors" and
// "extensions" members after the large "data" member.
std::string Body(size_t size) {
  std::string s = R"({"data":{"users":[)";
  for (int i = 0; s.size() < size; ++i) {
    if (i) s += ',';
    s += R"({"id":")" + std::to_string(i) + R"(","name":"User \")" + std::to_string(i) +
         R"(\" Name","email":"user)" + std::to_string(i) +
         R"(@example.test","age":)" + std::to_string(20 + i % 50) + R"(,"score":)" +
         std::to_string(i % 1000) + R"(.25,"active":)" + (i % 2 ? "true" : "false") +
         R"(,"address":{"street":"1 Main Street","city":"Springfield","zip":null},)"
         R"("tags":["alpha","beta","gamma"],"friends":[{"id":"a1","since":2015},{"id":"b2","since":2019}]})";
  }
  s += R"(]},"errors":[{"message":"upstream","path":["users",3]}],"extensions":{"cost":{"requested":10}}})";
  return s;
}

const std::string& BodyOf(int64_t mb) {
  static const std::string one = Body(1 << 20);
  static const std::string ten = Body(10 << 20);
  return mb == 1 ? one : ten;
}

void BM_GetErrors(benchmark::State& state) {
  const std::string& body = BodyOf(state.range(0));
  const Path path = {Segment::Name("errors")};
  for (auto _ : state) {
    auto r = Get(body, path);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// Walks the body once per iteration, reading every value's key path.
void WalkEach(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    int64_t count = 0;
    quorb::Error err = Walk(body, [&](WalkObject& o) { count += static_cast<int64_t>(o.Keys.size()); });
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_Walk(benchmark::State& state) { WalkEach(state, BodyOf(state.range(0))); }

// A typical small answer (about 100 bytes, two list items of three fields):
// what a post-processing worker walks for most records, where the cost of
// starting and ending a walk weighs as much as the bytes.
void BM_WalkSmall(benchmark::State& state) {
  static const std::string body =
      R"({"data":{"products":[{"id":"p1","name":"Lamp","price":25.5},{"id":"p2","name":"Desk","price":140}]}})";
  WalkEach(state, body);
}

// About 400 KB of values at the bottom of a body nested 990 levels deep
// (arg 1), against the same values in a flat array (arg 0): a walk that
// rebuilt the key path for every value would cost depth times more here.
void BM_WalkDeep(benchmark::State& state) {
  const int levels = state.range(0) == 1 ? 990 : 1;
  std::string body;
  for (int i = 0; i < levels; ++i) body += i % 2 == 0 ? "[" : R"({"k":)";
  std::string values;
  while (values.size() < (400 << 10)) values += values.empty() ? "12345" : ",12345";
  body += "[" + values + "]";
  for (int i = levels; i-- > 0;) body += i % 2 == 0 ? "]" : "}";
  WalkEach(state, body);
}

void BM_SpliceErrors(benchmark::State& state) {
  const std::string& body = BodyOf(state.range(0));
  const std::map<std::string, std::string> entries = {
      {"errors.[*]", R"({"message":"invalid access","path":["users","email"]})"},
      {"extensions", R"("quorb":{"status":"PASSED","trace_id":"abc"})"}};
  std::string out(64 << 10, '\0');
  for (auto _ : state) {
    auto r = GetAppendReaderMap(body, entries);
    size_t total = 0;
    for (;;) {
      ReadResult rr = r->reader.Read(out);
      total += rr.n;
      if (rr.eof) break;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_SimdjsonParse(benchmark::State& state) {
  const simdjson::padded_string body(BodyOf(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(body);
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_GetErrors)->Arg(1)->Arg(10);
BENCHMARK(BM_Walk)->Arg(1)->Arg(10);
BENCHMARK(BM_WalkSmall);
BENCHMARK(BM_WalkDeep)->Arg(0)->Arg(1);
BENCHMARK(BM_SpliceErrors)->Arg(1);
BENCHMARK(BM_SimdjsonParse)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
