// Signature checks of callers' tokens.
//
//   BM_VerifyAnotherToken/<alg>   verifies two decoded tokens in turn under
//                                 one secret: a thread remembers the last
//                                 signature it checked, so every
//                                 verification computes the HMAC of the
//                                 token's signing input (about 150 bytes)
//                                 again. One iteration is one verification;
//                                 runs on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "libs/jwtlib/jwtlib.h"
#include "testutil/jwt_token.h"

namespace {

using quorb::libs::jwtlib::ParsedToken;

constexpr std::string_view kSecret = "a 32-byte secret of the service!";

void BM_VerifyAnotherToken(benchmark::State& state, std::string_view alg) {
  const auto now = std::chrono::system_clock::now();
  const ParsedToken tokens[] = {
      ParsedToken(quorb::testutil::MakeToken(alg, R"({"sub":"user-1","roles":["admin","viewer"],"exp":4102444800})",
                                             kSecret)),
      ParsedToken(quorb::testutil::MakeToken(alg, R"({"sub":"user-2","roles":["admin","viewer"],"exp":4102444800})",
                                             kSecret)),
  };
  size_t i = 0;
  for (auto _ : state) {
    quorb::Error err = tokens[i++ & 1].Verify(kSecret, now);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_VerifyAnotherToken, HS256, "HS256")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyAnotherToken, HS384, "HS384")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyAnotherToken, HS512, "HS512")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
