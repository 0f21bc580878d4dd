// Parked threads: background work that starts and ends many times (a
// websocket connection's I/O loop, a client's run loop) runs on threads
// that never end.
//
// A thread that ends must be joined or detached by its owner; an owner that
// lives for the whole process (an instance made by `create`) never joins,
// and a join races with a process that exits meanwhile. `RunParked` hands a body
// to a parked thread instead (a new one when none is idle); once the body
// returns, the thread parks again and serves a later body. Parked threads
// wait on state that is never destroyed, so they stay harmless while the
// process exits. After `fork` the child starts with no parked threads.
//
//   auto running = threads::RunParked([this] { io_.run(); });
//   ...
//   running->Wait();  // the body returned; what it used may go
//
// Thread safety: every function may be called from any thread.
#ifndef QUORB_LIBS_THREADS_THREADS_H_
#define QUORB_LIBS_THREADS_THREADS_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorb::libs::threads {

// One body handed to `RunParked`.
class Running {
 public:
  // Waits until the body returned (its captures are destroyed by then).
  // Returns false at once when called from within the body itself, which
  // cannot wait for its own end.
  bool Wait();
  bool Done() const;

  // Used by the parked thread.
  void Started();
  void Finished();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id runner_;
  bool done_ = false;
};

// Runs `body` on a parked thread. An exception that escapes `body` ends the
// body only. Throws std::system_error when no thread can be made.
std::shared_ptr<Running> RunParked(std::function<void()> body);

// The threads made so far in this process (busy or parked).
size_t ThreadCount();

}  // namespace quorb::libs::threads

#endif  // QUORB_LIBS_THREADS_THREADS_H_
