/*
 * Keeps a time that only Advance moves, and a list of the waits blocked on it. WaitUntil checks
 * the predicate, then the deadline, and sleeps on the caller's condition variable, which Advance
 * notifies once the deadline is reached. One mutex guards the time, the list and the count of
 * sleepers; where the caller's mutex is held too, the clock's is taken second.
 */
#include "testutil/fake_clock.h"

#include <optional>

namespace quorb::testutil {

class FakeClock::BothLock {
 public:
  BothLock(std::unique_lock<std::mutex>& outer, std::mutex& inner) : outer_(outer), inner_(inner) {}
  void lock() {
    outer_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  std::mutex& inner_;
};

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> guard(mu_);
  return now_;
}

void FakeClock::SleepFor(Duration span) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  const TimePoint deadline = Now() + span;
  WaitUntil(lock, cv, deadline, [] { return false; });
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                          const std::function<bool()>& ready) {
  // `lock` is held throughout, except inside `cv.wait`; the clock's mutex
  // joins it between the checks and the wait.
  std::optional<std::list<Waiter>::iterator> self;
  bool result = false;
  mu_.lock();
  for (;;) {
    mu_.unlock();
    result = ready();  // may read the clock
    mu_.lock();
    // The predicate wins over the deadline: a wait that wakes late still returns true if it holds.
    if (result || now_ >= deadline) break;
    if (!self) self = waiters_.insert(waiters_.end(), Waiter{deadline, &cv});
    if (!(*self)->counted) {
      (*self)->counted = true;
      ++sleeping_;
      sleepers_changed_.notify_all();
    }
    BothLock both(lock, mu_);
    cv.wait(both);  // releases both at once; holds both again on return
  }
  if (self) {
    if ((*self)->counted) {
      --sleeping_;
      sleepers_changed_.notify_all();
    }
    // The entry must go before the return, because it points at the caller's condition variable,
    // which in SleepFor is a local.
    waiters_.erase(*self);
  }
  mu_.unlock();
  return result;
}

void FakeClock::Advance(Duration span) {
  std::lock_guard<std::mutex> guard(mu_);
  if (span > Duration::zero()) now_ += span;
  for (Waiter& waiter : waiters_) {
    if (waiter.counted && waiter.deadline <= now_) {
      // Uncounted here and not by the woken thread, so that a following AwaitSleepers cannot count
      // a wait that is already over.
      waiter.counted = false;
      --sleeping_;
      waiter.cv->notify_all();
    }
  }
  sleepers_changed_.notify_all();
}

void FakeClock::AwaitSleepers(std::size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  sleepers_changed_.wait(lock, [&] { return sleeping_ >= count; });
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> guard(mu_);
  return sleeping_;
}

}  // namespace quorb::testutil
