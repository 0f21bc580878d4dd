// An allocator for large buffers that come and go (the upload pipeline's
// batch lists and the ring of its queue, the logger's output queue):
// blocks of kMappedFromBytes and more are mapped from the system for
// themselves and unmapped when freed, smaller ones come from operator new.
//
// Why not malloc for those: such buffers are hundreds of kilobytes to a few
// megabytes and come and go with backlogs and bursts. glibc's malloc serves
// such a block with a mapping of its own only while it is above its mmap
// threshold, and freeing one raises that threshold to the block's size and
// the threshold for giving back the free top of an arena to twice that,
// for the whole process. One freed 5,000-record batch list (5.5 MiB) made
// every thread's arena keep up to 11 MiB of free pages at its top for good
// (malloc_trim does not reach the tops of thread arenas), and later lists
// pinned the top of the arena of the thread that made them. Mapped here,
// a buffer's pages go back to the system when it is freed and the host's
// allocator keeps the settings it had.
//
// Untouched pages of a mapping take no memory: a list reserved for its
// bound is resident only as far as it is filled.
//
// Under LeakSanitizer a mapped block is one of its root regions while it
// lives: what the block's items point to on the heap is reachable, not
// leaked, as it would be from a block of operator new.
//
// Thread safety: stateless; a block may be freed on any thread.
#ifndef QUORB_LIBS_BASE_MAPPED_ALLOCATOR_H_
#define QUORB_LIBS_BASE_MAPPED_ALLOCATOR_H_

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define QUORB_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QUORB_LEAK_SANITIZER 1
#endif
#endif
#ifdef QUORB_LEAK_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace quorb::libs::base {

inline constexpr size_t kMappedFromBytes = size_t{64} << 10;

// Mapped blocks are not seen by a program that counts its heap bytes by
// replacing operator new (the benchmarks, the tests that bound what a call
// holds). Such a program sets an observer, which code that maps blocks for
// data that would otherwise be on the heap (pkg/ast's record arrays) calls
// with every change of the bytes it has mapped: positive when it maps or
// grows a block, negative when it shrinks or unmaps one. None is set in
// the library: a report is then one load of a pointer.
using MappedObserver = void (*)(ptrdiff_t bytes);
inline std::atomic<MappedObserver> g_mapped_observer{nullptr};
inline void SetMappedObserver(MappedObserver observer) noexcept {
  g_mapped_observer.store(observer, std::memory_order_relaxed);
}
inline void ReportMapped(ptrdiff_t bytes) noexcept {
  if (MappedObserver observer = g_mapped_observer.load(std::memory_order_relaxed)) observer(bytes);
}

// Makes [p, p + bytes) a root region of LeakSanitizer (when the build has
// it) until UnregisterMapped: the heap blocks it points to are not leaks.
inline void RegisterMapped([[maybe_unused]] const void* p, [[maybe_unused]] size_t bytes) noexcept {
#ifdef QUORB_LEAK_SANITIZER
  __lsan_register_root_region(p, bytes);
#endif
}
inline void UnregisterMapped([[maybe_unused]] const void* p, [[maybe_unused]] size_t bytes) noexcept {
#ifdef QUORB_LEAK_SANITIZER
  __lsan_unregister_root_region(p, bytes);
#endif
}

template <class T>
class MappedAllocator {
 public:
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "operator new would not align T");

  // Whether a block of `n` items is mapped rather than taken from operator
  // new.
  static constexpr bool Mapped(size_t n) noexcept { return n * sizeof(T) >= kMappedFromBytes; }

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (!Mapped(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    RegisterMapped(p, n * sizeof(T));
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    if (!Mapped(n)) {
      ::operator delete(p);
      return;
    }
    UnregisterMapped(p, n * sizeof(T));
    munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_MAPPED_ALLOCATOR_H_
