// Cost of log events: below the active level (the common case of debug
// events on the request path) and written into a sink that drops them.
#include <benchmark/benchmark.h>

#include "libs/log/log.h"
#include "libs/log/log_test_hooks.h"

namespace {

using quorb::libs::log::Config;
using quorb::libs::log::test_hooks::DiscardSink;
using quorb::libs::log::test_hooks::ScopedLogger;
namespace log = quorb::libs::log;

void BM_DisabledDebugThreeFields(benchmark::State& state) {
  DiscardSink sink;
  ScopedLogger logger(Config{"info", "json", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Debug().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_DisabledDebugThreeFields);

void BM_EnabledJsonThreeFields(benchmark::State& state) {
  DiscardSink sink;
  ScopedLogger logger(Config{"info", "json", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Info().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_EnabledJsonThreeFields);

void BM_EnabledConsoleThreeFields(benchmark::State& state) {
  DiscardSink sink;
  ScopedLogger logger(Config{"info", "console", false}, &sink);
  int64_t n = 0;
  for (auto _ : state) {
    log::Info().Str("trace_id", "1a2b3c4d").Int("depth", ++n).Bool("blocked", false).Msg("request checked");
  }
}
BENCHMARK(BM_EnabledConsoleThreeFields);

}  // namespace

BENCHMARK_MAIN();
