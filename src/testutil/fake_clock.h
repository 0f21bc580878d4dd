// A clock for tests that moves only when the test says so.
//
// `Advance` moves time forward and wakes every wait whose deadline has come;
// `AwaitSleepers(n)` blocks the test until n threads wait on the clock. A
// test steps from rendezvous to rendezvous:
//
//   FakeClock clock;
//   std::thread worker([&] { clock.SleepFor(1s); done = true; });
//   clock.AwaitSleepers(1);   // the worker now waits
//   clock.Advance(1s);        // and wakes
//
// A thread counts as waiting from the moment it is inside `SleepFor` or
// `WaitUntil` and blocked, until its deadline comes (`Advance`) or it returns.
// A wait ended early by a notification counts until the woken thread has run
// again and left the wait.
//
// Thread safety: every member may be called from any thread at once.
#ifndef QUORB_TESTUTIL_FAKE_CLOCK_H_
#define QUORB_TESTUTIL_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "libs/qov_time/clock.h"

namespace quorb::testutil {

class FakeClock final : public libs::qov_time::Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1))) : now_(start) {}

  TimePoint Now() const override;
  void SleepFor(Duration span) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override;

  // Moves time forward by `span` (not below zero) and wakes the waits whose
  // deadline has come.
  void Advance(Duration span);

  // Returns once at least `count` threads wait on the clock.
  void AwaitSleepers(std::size_t count);

  // How many threads wait on the clock now.
  std::size_t Sleepers() const;

 private:
  struct Waiter {
    TimePoint deadline;
    std::condition_variable_any* cv;
    bool counted = false;  // part of `sleeping_`
  };

  // Locks the caller's mutex, then the clock's: held together while a waiter
  // checks the time and enters its wait, so an `Advance` cannot slip between.
  class BothLock;

  mutable std::mutex mu_;
  std::condition_variable sleepers_changed_;
  TimePoint now_;
  std::list<Waiter> waiters_;
  std::size_t sleeping_ = 0;
};

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_FAKE_CLOCK_H_
