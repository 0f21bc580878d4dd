// Internal to the token package: comparing secret bytes.
#ifndef QUORB_LIBS_JWTLIB_SAME_BYTES_H_
#define QUORB_LIBS_JWTLIB_SAME_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorb::libs::jwtlib::internal {

// Whether the `n` bytes at `a` and `b` are equal, in a time that depends on
// `n` alone: every byte is read whatever the bytes are, and the differences
// are gathered eight bytes at a time. The empty asm statements hide the
// gathered value from the optimizer, so that it can never end the loop at
// the first difference.
inline bool SameBytes(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    diff |= u ^ v;
    __asm__("" : "+r"(diff));
  }
  for (; i < n; ++i) {
    diff |= static_cast<uint64_t>(x[i] ^ y[i]);
    __asm__("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace quorb::libs::jwtlib::internal

#endif  // QUORB_LIBS_JWTLIB_SAME_BYTES_H_
