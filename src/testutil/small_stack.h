// Test helper: runs a function on a thread with a small stack, as a host's
// request thread has (256 KiB), to show that deep input gets an error
// rather than a stack overflow.
#ifndef QUORB_TESTUTIL_SMALL_STACK_H_
#define QUORB_TESTUTIL_SMALL_STACK_H_

#include <cstddef>
#include <functional>

namespace quorb::testutil {

// The stack of a host's request thread; sanitizer builds get four times as
// much for the same frames.
size_t HostStackSize();

// Runs `fn` on a new thread with a stack of `bytes` and waits for it; false
// when the thread could not be started.
bool RunOnStack(size_t bytes, const std::function<void()>& fn);

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_SMALL_STACK_H_
