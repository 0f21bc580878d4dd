// Cost of log events: below the active level (the common case of debug
// events on the request path) and written into a sink that drops them.
// The last one is the error line a request path writes from one place on
// every request (a query that misses the allow-list): an error with its
// text prepared, the stack of the logging call, the query text prepared,
// as coloured console text; then the same line limited as one a caller's
// request can cause.
#include <benchmark/benchmark.h>

#include <string>

#include "libs/log/log.h"
#include "libs/log/log_test_hooks.h"
#include "libs/pkgerrors/error.h"

namespace {

using quorb::libs::log::Config;
using quorb::libs::log::test_hooks::DiscardSink;
using quorb::libs::log::test_hooks::ScopedLogger;
namespace log = quorb::libs::log;

void BM_DisabledDebugThreeFields(benchmark::State& state) {
  DiscardSink sink(/*terminal=*/true);
  ScopedLogger logger(Config{"info", "json", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Debug().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_DisabledDebugThreeFields);

void BM_EnabledJsonThreeFields(benchmark::State& state) {
  DiscardSink sink(/*terminal=*/true);
  ScopedLogger logger(Config{"info", "json", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Info().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_EnabledJsonThreeFields);

void BM_EnabledConsoleThreeFields(benchmark::State& state) {
  DiscardSink sink(/*terminal=*/true);
  ScopedLogger logger(Config{"info", "console", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Info().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_EnabledConsoleThreeFields);

[[gnu::noinline]] void LogQueryError(const quorb::Error& err, const log::PreparedText& text,
                                     const log::PreparedText& query, int64_t n) {
  auto e = log::Error();
  e.Str("trace_id", n % 2 == 0 ? "1a2b3c4d" : "5e6f7a8b");
  e.Err(err, text).Str("query", query);
  e.Msg("HashQueryString");
}

void BM_EnabledConsoleErrorWithPreparedTexts(benchmark::State& state) {
  DiscardSink sink(/*terminal=*/true);
  ScopedLogger logger(Config{"info", "console", false}, &sink);
  std::string query_text;
  for (int i = 0; i < 20; ++i) query_text += "  feed(first: $first) { edges { cursor node { id title } } }\n";
  const quorb::Error err = quorb::libs::pkgerrors::New("unknown type: {Kind:FragmentSpread Name:UserCard}");
  const log::PreparedText text(err.Text());
  const log::PreparedText query(query_text);
  int64_t n = 0;
  for (auto _ : state) LogQueryError(err, text, query, ++n);
}
BENCHMARK(BM_EnabledConsoleErrorWithPreparedTexts);

// The same line into the process's own output, with the environment's
// settings (console text on standard output by default: run the program
// with it sent to /dev/null), from 1 to 8 threads at once, as host threads
// write it for every request: what the threads pay to hand their lines to
// the logger's queue, and how that scales.
void BM_ProcessOutputErrorLine(benchmark::State& state) {
  std::string query_text;
  for (int i = 0; i < 20; ++i) query_text += "  feed(first: $first) { edges { cursor node { id title } } }\n";
  const quorb::Error err = quorb::libs::pkgerrors::New("unknown type: {Kind:FragmentSpread Name:UserCard}");
  const log::PreparedText text(err.Text());
  const log::PreparedText query(query_text);
  int64_t n = 0;
  for (auto _ : state) LogQueryError(err, text, query, ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessOutputErrorLine)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same line as one a caller's request can cause, limited to one a
// second: nearly every request's line is left out, so what a request pays
// is the limiter's decision, from 1 to 8 threads on the one place.
[[gnu::noinline]] void LogLimitedQueryError(const quorb::Error& err, const log::PreparedText& text,
                                            const log::PreparedText& query, int64_t n) {
  auto e = log::Error(log::kLimited);
  e.Str("trace_id", n % 2 == 0 ? "1a2b3c4d" : "5e6f7a8b");
  e.Err(err, text).Str("query", query);
  e.Msg("HashQueryString");
}

void BM_LimitedErrorLine(benchmark::State& state) {
  std::string query_text;
  for (int i = 0; i < 20; ++i) query_text += "  feed(first: $first) { edges { cursor node { id title } } }\n";
  const quorb::Error err = quorb::libs::pkgerrors::New("unknown type: {Kind:FragmentSpread Name:UserCard}");
  const log::PreparedText text(err.Text());
  const log::PreparedText query(query_text);
  int64_t n = 0;
  for (auto _ : state) LogLimitedQueryError(err, text, query, ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitedErrorLine)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
