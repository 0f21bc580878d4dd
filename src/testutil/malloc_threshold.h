// Probes of glibc malloc's dynamic mmap threshold, for tests that check a
// buffer freed by the library leaves it where it was (see
// libs/base/mapped_allocator.h). A test using them runs in a process of
// its own (a threadsafe death test): an earlier test of the same program
// may have raised the threshold already.
#ifndef QUORB_TESTUTIL_MALLOC_THRESHOLD_H_
#define QUORB_TESTUTIL_MALLOC_THRESHOLD_H_

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

// Whether malloc is glibc's own: a sanitizer's malloc has none of its
// figures, and tests that read them are not built there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORB_GLIBC_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORB_GLIBC_MALLOC 0
#endif
#endif
#if !defined(QUORB_GLIBC_MALLOC)
#if defined(__GLIBC__)
#define QUORB_GLIBC_MALLOC 1
#else
#define QUORB_GLIBC_MALLOC 0
#endif
#endif

#if QUORB_GLIBC_MALLOC
namespace quorb::testutil {

// Bytes malloc holds for the program (arenas and its own mappings).
inline size_t MallocHeld() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether malloc serves a block of `bytes` with a mapping of its own, as it
// does while the block is above its mmap threshold. Freeing that block
// raises the threshold to its size: a later probe must be larger.
inline bool MallocMapsBlockOf(size_t bytes) {
  const size_t before = mallinfo2().hblkhd;
  void* p = std::malloc(bytes);
  const bool mapped = mallinfo2().hblkhd >= before + bytes;
  std::free(p);
  return mapped;
}

// The smallest probe that is above the threshold malloc starts with.
inline constexpr size_t kFirstThresholdProbe = size_t{128} << 10;

}  // namespace quorb::testutil
#endif  // QUORB_GLIBC_MALLOC

#endif  // QUORB_TESTUTIL_MALLOC_THRESHOLD_H_
