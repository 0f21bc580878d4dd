// A pool of idle reusable objects of one kind, and a scoped lease on one.
//
// Objects that keep scratch storage between uses (walkers, parsers,
// documents, reports) are taken from a pool for one call and given back on
// every path, a thrown fault included, so that the request path allocates
// nothing for them once warm. An object whose type has `bool Reusable()
// const` is kept only when it answers true: one that grew far past its
// working size on a rare input is freed rather than kept idle. A type whose
// answer depends on its retained bytes alone (see JudgesReuseByBytes) is
// weighed once for both questions.
//
// How many idle objects are kept. Objects leased for one call are never
// more than the threads calling at once, but objects that a request record
// holds until a post-processing worker is done with it (documents, request
// measures) are out by the hundreds while the post-processing queue is
// long, and come back together when it drains. A pool that kept only a
// few of them would free the rest (on the worker's thread, into the host
// threads' allocator arenas) and the next burst would make them anew. So
// a type that reports `size_t RetainedBytes() const` is kept by its bytes:
// idle objects up to kMaxIdleBytes in all (and at most kMaxIdleSized of
// them); other types keep kMaxIdle. Either way a pool never keeps more
// objects than were out at once.
//
// Kept idle objects are not kept for ever: once a burst is over (the
// post-processing queue has held no backlog for a while), ShedIdle frees
// the idle objects of every pool (after a backlog: all of them), so
// that the memory of the busiest moment is given back rather than held for
// the process's life.
//
// Threads: Get and Put may be called from any number of threads at once; an
// object belongs to one thread between Get and Put. The pool's lock is held
// only to move a pointer, and taken with libs::base::LockBriefly. ShedIdle
// may be called from any thread at any time. A pooled object must not own
// a pool: objects are freed while the set of pools is locked.
//
// A hand per thread (kHand > 0). A pool that every request takes from on
// every host thread (a record's block, a validator) puts one lock word in
// front of all of them: each Get and Put writes it, and with many threads
// the line moves from core to core on every request. Such a pool keeps up
// to kHand idle objects in each thread's hand: Get and Put use the
// calling thread's hand alone; a thread whose hand is empty takes kHand / 2
// of the pool's newest under one lock, and a thread whose hand is full puts
// its kHand / 2 oldest into the pool under one lock (those that do not fit
// the bounds are freed). So objects that a worker gives back go to host
// threads in batches, and a thread that takes and gives back on its own
// takes no lock at all. On one thread the pool and its hand together still
// give back the most recently handed back object first. What a hand holds
// is outside the pool's bounds (at most kHand objects a thread) and outside
// ShedIdle's reach; when its thread ends it goes back to the pool (as far
// as it fits). A pool with a hand must therefore outlive every thread that
// used it: make it once for the process. A thread's hand serves the first
// pool of T with a hand that the thread uses; other pools of T go to their
// lists on that thread, as pools without a hand do.
#ifndef QUORB_PKG_POOL_OBJECT_POOL_H_
#define QUORB_PKG_POOL_OBJECT_POOL_H_

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"
#include "libs/base/thread_owned.h"

namespace quorb::pkg::pool {

// Whether a pool can weigh idle objects of type T by their bytes.
template <class T>
concept ReportsRetainedBytes = requires(const T& t) {
  { t.RetainedBytes() } -> std::convertible_to<size_t>;
};

// Whether a type's `Reusable` is a bound on its retained bytes alone, which
// it can answer from a figure already worked out (`static bool
// ReusableAt(size_t retained_bytes)`): a pool then weighs an object handed
// back once instead of twice.
template <class T>
concept JudgesReuseByBytes = ReportsRetainedBytes<T> && requires(size_t bytes) {
  { T::ReusableAt(bytes) } -> std::convertible_to<bool>;
};

namespace internal {

// A pool as the process-wide set of pools sees it.
class Shedding {
 public:
  // Frees the idle objects beyond the `keep` newest; returns how many.
  virtual size_t ShedIdleObjects(size_t keep) = 0;

 protected:
  Shedding() = default;
  ~Shedding() = default;
  // Adds this pool to the process's set, or takes it out (waiting for a
  // ShedIdle that is under way). A pool is in the set only while fully
  // constructed.
  void Register();
  void Unregister();
  Shedding(const Shedding&) = delete;
  Shedding& operator=(const Shedding&) = delete;
};

// Moves the `n` oldest entries of `list` (at its front: the newest are
// last) into `shed`, for the caller to free after its lock, and closes the
// gap; `list` keeps its storage. A `shed` whose allocator must not
// allocate under the caller's lock gets its room reserved before.
template <class List>
void MoveOutOldest(List& list, size_t n, List& shed) {
  const auto first_kept = list.begin() + static_cast<std::ptrdiff_t>(n);
  shed.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(first_kept));
  list.erase(list.begin(), first_kept);
}

}  // namespace internal

// Frees, in every pool of the process, the idle objects beyond the `keep`
// most recently handed back; returns how many objects were freed.
size_t ShedIdle(size_t keep);

// Keeps idle objects up to the bounds in the note above; more handed back, and objects
// that are not Reusable, are dropped. kHand: see "A hand per thread" above
// (0: none).
template <class T, size_t kHand = 0>
class ObjectPool final : private internal::Shedding {
  static_assert(kHand % 2 == 0, "a hand is filled and emptied by halves");

 public:
  ObjectPool() { Register(); }
  ~ObjectPool() { Unregister(); }

  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxIdleSized = 8192;
  static constexpr size_t kMaxIdleBytes = size_t{32} << 20;

  // An idle object, or a new default-constructed one.
  std::unique_ptr<T> Get() {
    if constexpr (kHand > 0) {
      if (Hand* hand = HandHere()) {
        if (hand->count == 0) Refill(*hand);
        if (hand->count > 0) return std::move(hand->idle[--hand->count].obj);
        return std::make_unique<T>();
      }
    }
    {
      libs::base::LockBriefly(mu_);
      std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
      if (!idle_.empty()) {
        Idle& last = idle_.back();
        std::unique_ptr<T> out = std::move(last.obj);
        idle_bytes_ -= last.bytes;
        idle_.pop_back();
        return out;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> obj) {
    if (obj == nullptr) return;
    size_t bytes = 0;
    if constexpr (ReportsRetainedBytes<T>) bytes = obj->RetainedBytes();
    if constexpr (JudgesReuseByBytes<T>) {
      if (!T::ReusableAt(bytes)) return;
    } else if constexpr (requires(const T& t) { { t.Reusable() } -> std::convertible_to<bool>; }) {
      if (!obj->Reusable()) return;
    }
    if constexpr (kHand > 0) {
      if (Hand* hand = HandHere()) {
        if (hand->count == kHand) Spill(*hand, kHand / 2);
        hand->idle[hand->count++] = Idle{std::move(obj), bytes};
        return;
      }
    }
    {
      libs::base::LockBriefly(mu_);
      std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
      if (Fits(bytes)) {
        idle_.push_back(Idle{std::move(obj), bytes});
        idle_bytes_ += bytes;
        return;
      }
    }
    // Dropped here, outside the lock.
  }

  // The number of idle objects in the pool, the hands aside (for tests and
  // diagnostics).
  size_t IdleCount() {
    libs::base::LockBriefly(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    return idle_.size();
  }

 private:
  struct Idle {
    std::unique_ptr<T> obj;
    size_t bytes;
  };
  size_t ShedIdleObjects(size_t keep) override {
    std::vector<Idle> shed;
    {
      libs::base::LockBriefly(mu_);
      std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
      if (idle_.size() <= keep) return 0;
      internal::MoveOutOldest(idle_, idle_.size() - keep, shed);  // Get takes from the back
      for (const Idle& i : shed) idle_bytes_ -= i.bytes;
      idle_size_.store(idle_.size(), std::memory_order_relaxed);
      // A vector that held a burst's objects gives its storage back too.
      if (idle_.capacity() > 4 * keep + 16) idle_.shrink_to_fit();
    }
    return shed.size();  // freed here, outside the pool's lock
  }

  // A thread's idle objects, the most recently handed back last; they go
  // back to the pool they serve when the thread ends.
  struct Hand {
    ObjectPool* owner = nullptr;
    Idle idle[kHand > 0 ? kHand : 1];
    size_t count = 0;
    Hand() = default;
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;
    ~Hand() {
      if (owner != nullptr && count > 0) owner->Spill(*this, count);
    }
  };
  // The calling thread's hand when it serves this pool (it takes the first
  // pool of its type that asks); null otherwise.
  Hand* HandHere() {
    Hand& hand = libs::base::ThreadOwned<Hand, ObjectPool>::Get();
    if (hand.owner == nullptr) hand.owner = this;
    return hand.owner == this ? &hand : nullptr;
  }

  // Moves up to kHand / 2 of the pool's newest idle objects into the empty
  // `hand`, keeping their order.
  void Refill(Hand& hand) {
    // A look without the lock first: a pool that keeps nothing (its
    // objects are all out, or come back elsewhere) is the common case of
    // some.
    if (idle_size_.load(std::memory_order_relaxed) == 0) return;
    libs::base::LockBriefly(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    const size_t n = std::min(kHand / 2, idle_.size());
    const size_t first = idle_.size() - n;
    for (size_t i = 0; i < n; ++i) {
      idle_bytes_ -= idle_[first + i].bytes;
      hand.idle[i] = std::move(idle_[first + i]);
    }
    idle_.resize(first);
    idle_size_.store(first, std::memory_order_relaxed);
    hand.count = n;
  }

  // Moves the `n` oldest objects of `hand` into the pool as its newest, as
  // far as they fit; the rest of them are freed after the lock.
  void Spill(Hand& hand, size_t n) {
    size_t moved = 0;
    {
      libs::base::LockBriefly(mu_);
      std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
      // Room for the half first, so that no move below can fail (with no
      // memory for it the half is freed).
      bool room = true;
      if (idle_.capacity() < idle_.size() + n) {
        try {
          idle_.reserve(std::max(2 * idle_.capacity(), idle_.size() + n));
        } catch (const std::bad_alloc&) {
          room = false;
        }
      }
      for (; room && moved < n && Fits(hand.idle[moved].bytes); ++moved) {
        idle_bytes_ += hand.idle[moved].bytes;
        idle_.push_back(std::move(hand.idle[moved]));
      }
      idle_size_.store(idle_.size(), std::memory_order_relaxed);
    }
    for (size_t i = moved; i < n; ++i) hand.idle[i].obj.reset();
    for (size_t i = n; i < hand.count; ++i) hand.idle[i - n] = std::move(hand.idle[i]);
    hand.count -= n;
  }

  bool Fits(size_t bytes) const {
    if constexpr (ReportsRetainedBytes<T>) {
      return idle_.size() < kMaxIdleSized && bytes <= kMaxIdleBytes - idle_bytes_;
    } else {
      return idle_.size() < kMaxIdle;
    }
  }

  std::mutex mu_;
  std::vector<Idle> idle_;
  size_t idle_bytes_ = 0;  // of the objects in idle_
  // idle_.size() for pools with a hand, written under mu_ and read without
  // it.
  std::atomic<size_t> idle_size_{0};
};

// Takes an object from a pool and gives it back when it goes out of scope.
template <class T, size_t kHand = 0>
class Lease {
 public:
  explicit Lease(ObjectPool<T, kHand>& pool) : pool_(pool), obj_(pool.Get()) {}
  ~Lease() { pool_.Put(std::move(obj_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  T* operator->() const { return obj_.get(); }
  T& operator*() const { return *obj_; }

 private:
  ObjectPool<T, kHand>& pool_;
  std::unique_ptr<T> obj_;
};

}  // namespace quorb::pkg::pool

#endif  // QUORB_PKG_POOL_OBJECT_POOL_H_
