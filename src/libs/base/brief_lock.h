// Taking a mutex that is only ever held for a few instructions.
//
// A thread that finds such a lock taken usually gets it a moment later; if
// it goes to sleep instead, it is woken only once a CPU is free for it, and
// on a busy machine that takes milliseconds. `LockBriefly` therefore tries
// for a short while (a few microseconds at most) before it sleeps. Use it
// only for locks whose holders never wait or call the system while holding
// them.
#ifndef QUORB_LIBS_BASE_BRIEF_LOCK_H_
#define QUORB_LIBS_BASE_BRIEF_LOCK_H_

#include <mutex>

namespace quorb::libs::base {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Locks `mu`, trying without sleeping for a short while first.
inline void LockBriefly(std::mutex& mu) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return;
    CpuRelax();
  }
  mu.lock();
}

// A unique_lock that owns `mu`, taken by LockBriefly.
inline std::unique_lock<std::mutex> UniqueLockBriefly(std::mutex& mu) {
  LockBriefly(mu);
  return std::unique_lock<std::mutex>(mu, std::adopt_lock);
}

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_BRIEF_LOCK_H_
