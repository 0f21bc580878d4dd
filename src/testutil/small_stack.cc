/*
 * Picks a stack size for the build and runs a function on a POSIX thread of a requested size,
 * since std::thread cannot set one.
 */
#include "testutil/small_stack.h"

#include <pthread.h>

namespace quorb::testutil {

size_t HostStackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 1024 * 1024;
#else
  return 256 * 1024;
#endif
#else
  return 256 * 1024;
#endif
}

bool RunOnStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's `fn`, not a copy; the join below keeps it valid
  // until the call ends.
  const bool started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace quorb::testutil
