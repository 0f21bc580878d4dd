// What the fuzz targets share: a check that ends the run where it fails,
// and the choice of a check by the input's first byte.
#ifndef QUORB_FUZZ_FUZZ_CHECK_H_
#define QUORB_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace quorb::fuzz {

// Aborts, so that the fuzzer (or a replay) reports the input, unless `ok`.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Runs the one of `checks` that the input's first byte picks (its value
// modulo their count) on the bytes after it; an empty input runs none.
inline void ByFirstByte(const uint8_t* data, size_t size,
                        std::initializer_list<void (*)(std::string_view)> checks) {
  if (size == 0) return;
  checks.begin()[data[0] % checks.size()](
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

}  // namespace quorb::fuzz

#endif  // QUORB_FUZZ_FUZZ_CHECK_H_
