// Finished requests' records that host threads gather into short runs
// before they queue them for post-processing.
//
// While the post-processing queue holds a backlog, every host thread that
// queues a record locks the queue's mutex, which all host threads and the
// workers write: with many host threads that line moves from core to core
// on every record. During a backlog the workers turn runs on (SetOn): a
// host thread then adds its record to the run of the CPU it runs on (Add),
// whose line stays with that CPU, and queues the run's records together,
// under one lock of the queue, once the run holds kRunLength of them. A
// run is no one's state but a few records on their way to the queue: a
// record in a run decides nothing a later request does, and which run a
// record waits in changes nothing about how it is finished.
//
// No record stays in a run:
//  - a worker that finds the queue empty turns runs off and takes what the
//    runs hold (TakeAll) before it waits for records, and so does a worker
//    whose context has ended, before it stops;
//  - while runs are on, a worker takes what they hold at least every
//    kFlushBound (a host thread that stops calling after one request
//    leaves its record for at most that long while the queue stays busy);
//  - a host thread that adds a record after runs were turned off hands
//    over its run at once (Add sees the switch, or the worker's TakeAll
//    sees the record: the two are ordered by fences on both sides).
// Records a worker takes from the runs are finished as those it takes from
// the queue, exactly once.
//
// Threads: any thread may call any member.
#ifndef QUORB_SIDECAR_RECORD_RUNS_H_
#define QUORB_SIDECAR_RECORD_RUNS_H_

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"

namespace quorb::sidecar {

template <class T>
class RecordRuns {
 public:
  // The records a run gathers before they are queued.
  static constexpr size_t kRunLength = 8;
  // The runs, one per CPU (modulo the count).
  static constexpr size_t kRuns = 16;
  static_assert((kRuns & (kRuns - 1)) == 0, "kRuns must be a power of two");
  // The most the runs hold at once.
  static constexpr size_t kMaxHeld = kRuns * kRunLength;
  // How long a record waits in a run at most while runs stay on, give or
  // take a worker's batch.
  static constexpr std::chrono::milliseconds kFlushBound{5};

  RecordRuns() = default;
  RecordRuns(const RecordRuns&) = delete;
  RecordRuns& operator=(const RecordRuns&) = delete;

  // Whether host threads gather their records into runs now.
  bool On() const { return on_.load(std::memory_order_relaxed); }

  // Turns runs on (a worker during a backlog). Writes only on a change:
  // every host thread reads the switch.
  void TurnOn() {
    if (!on_.load(std::memory_order_relaxed)) on_.store(true, std::memory_order_relaxed);
  }

  // Turns runs off and moves every record the runs hold to the end of
  // `out`, oldest of each run first; returns how many. `out` must have
  // room for kMaxHeld more (nothing is allocated here).
  size_t TurnOffAndTake(std::vector<T>& out) {
    if (on_.load(std::memory_order_relaxed)) on_.store(false, std::memory_order_relaxed);
    // Pairs with the fence in Add: either the host thread sees the switch
    // off, or this sees its record.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return TakeAll(out);
  }

  // Moves every record the runs hold to the end of `out`, as above,
  // leaving the switch as it is.
  size_t TakeAll(std::vector<T>& out) {
    size_t taken = 0;
    for (Run& run : runs_) {
      // A look without the lock: most runs are empty when a worker looks.
      if (run.held.load(std::memory_order_relaxed) == 0) continue;
      std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(run.mu);
      const size_t n = run.held.load(std::memory_order_relaxed);
      for (size_t i = 0; i < n; ++i) out.push_back(std::move(run.items[i]));
      run.held.store(0, std::memory_order_relaxed);
      taken += n;
    }
    return taken;
  }

  // Adds `item` to the run of the caller's CPU. When that run is full or
  // runs are off by now, its records (`item` last) are moved to `out` for
  // the caller to queue, and their number returned; otherwise 0 (`item`
  // waits in the run).
  size_t Add(T&& item, T (&out)[kRunLength]) { return AddTo(Here(), std::move(item), out); }

  // As Add, into run `index` (modulo kRuns) whichever CPU the caller is on.
  size_t AddTo(size_t index, T&& item, T (&out)[kRunLength]) {
    Run& run = runs_[index & (kRuns - 1)];
    std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(run.mu);
    size_t n = run.held.load(std::memory_order_relaxed);
    run.items[n++] = std::move(item);
    run.held.store(n, std::memory_order_relaxed);
    // Pairs with the fence in TurnOffAndTake.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (n < kRunLength && on_.load(std::memory_order_relaxed)) return 0;
    for (size_t i = 0; i < n; ++i) out[i] = std::move(run.items[i]);
    run.held.store(0, std::memory_order_relaxed);
    return n;
  }

  // The records the runs hold now (for tests).
  size_t Held() const {
    size_t n = 0;
    for (const Run& run : runs_) n += run.held.load(std::memory_order_relaxed);
    return n;
  }

 private:
  static size_t Here() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<size_t>(cpu) & (kRuns - 1);
  }

  // A run on lines of its own: only host threads on its CPU write it, and
  // a worker when it takes the run.
  struct alignas(64) Run {
    std::mutex mu;
    // The records items[0, held), written under mu; read without it for
    // a look.
    std::atomic<size_t> held{0};
    T items[kRunLength];
  };

  // Read by every host thread as it queues a record; written by workers
  // only when a backlog starts or ends.
  alignas(64) std::atomic<bool> on_{false};
  Run runs_[kRuns];
};

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_RECORD_RUNS_H_
