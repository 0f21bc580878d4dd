// A bounded channel between threads.
//
// `Chan<T>` carries items from senders to receivers in the order they were
// sent. A channel with capacity n > 0 holds up to n items: `Send` waits
// when it is full (see below for when a waiting sender wakes). A channel
// with capacity 0 holds nothing: `Send` returns once a receiver has taken
// the item, so an item passes directly from one thread to another.
//
// Every wait also ends when the caller's context is done; the context is
// looked at every poll interval (`kPollInterval` unless the channel is
// made with another), so a cancelled wait ends within that time. A send
// that ends this way has not delivered its item.
//
// Items are held in a ring that grows up to the capacity and is then
// reused: once it has grown, sending and receiving allocate nothing. The
// ring's storage comes from `Allocator`. A place of the ring holds an item
// only while the item is in the channel: a send constructs the item there
// from the one sent and a receive moves it out and destroys it, so an item
// is moved in and out once each and a free place costs nothing (no empty
// item is made to fill it, nor its pages touched before first use).
// Senders and receivers wait on separate conditions and are woken only
// when one waits, so a steady stream makes no wake-up calls. An item sent
// into a channel with capacity wakes one waiting receiver (a receiver that
// leaves without an item while items remain passes the wake-up on); items
// sent together (`SendAll`) wake waiting receivers once per stretch put
// under one lock.
// A channel may be told to wake receivers only once it holds a few items
// (`WakeReceiversAt`): a receiver finds fewer at its next look, within
// the poll interval, so for items that may wait that long a stream of sends
// makes one wake-up call per few items instead of one per item.
// Senders waiting on a full channel are woken once receivers have drained
// it to its low-water mark (an eighth of the capacity free, at least one
// item), not one per item taken: while the channel stays full (receivers
// slower than senders) a receiver would otherwise make a wake-up call for
// every item, and a sender would wait again for every item it sends. They
// are woken one after another: the receiver wakes one, and a sender that
// waited and leaves room after its items wakes the next, so that the
// waiting senders fill the free eighth before any waits again while the
// receiver makes one wake-up call, not one per waiting sender (with many
// host threads waiting on the post-processing queue, waking them all was
// a good part of the worker's time). While a wake-up is on its way (no
// waiting sender has woken since it was made) no other is made; every take
// at or below the low-water mark makes one otherwise while senders wait.
// (A waiting sender also looks for room every poll interval.)
// Wake-ups are made after the lock is released: the lock is held only to
// move items, never across a system call, so that many threads sending at
// once seldom wait for it, and a thread that finds it taken tries again for
// a moment before it sleeps (base::LockBriefly).
//
// Thread safety: any number of threads may send and receive at once.
#ifndef QUORB_LIBS_WORKERSPOOL_CHAN_H_
#define QUORB_LIBS_WORKERSPOOL_CHAN_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"
#include "libs/context/context.h"
#include "libs/qov_time/clock.h"

namespace quorb::libs::workerspool {

inline constexpr std::chrono::milliseconds kPollInterval{20};

template <class T, class Allocator = std::allocator<T>>
class Chan {
 public:
  explicit Chan(size_t capacity, std::chrono::milliseconds poll = kPollInterval)
      : capacity_(capacity), poll_(std::max(poll, std::chrono::milliseconds(1))) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() {
    for (size_t i = 0; i < size_; ++i) ring_[(head_ + i) % ring_.size()].Destroy();
  }

  size_t Capacity() const { return capacity_; }

  // From now on a send into this channel (capacity > 0) wakes a waiting
  // receiver only when it leaves at least `n` items in it (at most the
  // capacity; 1, the default, wakes on every item); a waiting receiver finds
  // fewer at its next look, within the poll interval. Set before the channel
  // is shared.
  void WakeReceiversAt(size_t n) { wake_receivers_at_ = std::clamp<size_t>(n, 1, std::max<size_t>(capacity_, 1)); }

  // Puts `item` into the channel, waiting for room (capacity > 0) or for a
  // receiver to take it (capacity 0). False when `ctx` was done first; the
  // item is then dropped.
  bool Send(const context::Context& ctx, T item) {
    std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    bool waited = false;
    if (!WaitRoom(lock, ctx, room, waited)) return false;
    Push(std::move(item));
    const uint64_t ticket = ++sent_;
    if (capacity_ > 0) {
      const bool wake = recv_waiting_ > 0 && size_ >= wake_receivers_at_;
      const bool pass = PassesSenderWake(waited);
      lock.unlock();
      if (wake) recv_cv_.notify_one();
      if (pass) send_cv_.notify_one();
      return true;
    }
    WakeReceivers();
    ++send_waiting_;
    const bool taken = WaitSend(lock, ctx, [&] { return taken_ >= ticket; });
    --send_waiting_;
    if (taken) return true;
    // Not taken: with capacity 0 the pending item is the only one, ours.
    --size_;
    ring_[(head_ + size_) % ring_.size()].Destroy();
    --sent_;
    WakeSenders();
    return false;
  }

  // Puts the items of `items` into the channel in order, each as `Send`
  // would, moving from them. Under one lock it puts as many as there is
  // room for and then wakes waiting receivers once, not once per item. `put`
  // counts the items put so far, also when the call raises or `ctx` ends a
  // wait for room (false then; the items not put are left as they were).
  bool SendAll(const context::Context& ctx, std::span<T> items, size_t& put) {
    return SendEach(ctx, items.size(), [items](size_t i) -> T& { return items[i]; }, put);
  }

  // SendAll for items that stay where they are: moves from the item each
  // of `items` points to.
  bool SendAll(const context::Context& ctx, std::span<T* const> items, size_t& put) {
    return SendEach(ctx, items.size(), [items](size_t i) -> T& { return *items[i]; }, put);
  }

 private:
  // SendAll of `count` items, the i-th being item(i).
  template <typename Item>
  bool SendEach(const context::Context& ctx, size_t count, const Item& item, size_t& put) {
    put = 0;
    if (capacity_ == 0) {
      for (; put < count; ++put) {
        if (!Send(ctx, std::move(item(put)))) return false;
      }
      return true;
    }
    while (put < count) {
      std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
      bool waited = false;
      if (!WaitRoom(lock, ctx, capacity_, waited)) return false;
      size_t now = 0;
      while (put < count && size_ < capacity_) {
        Push(std::move(item(put)));
        ++sent_;
        ++put;
        ++now;
      }
      const bool wake = recv_waiting_ > 0 && size_ >= wake_receivers_at_;
      const bool pass = PassesSenderWake(waited);
      lock.unlock();
      if (pass) send_cv_.notify_one();
      if (!wake) continue;
      if (now == 1) {
        recv_cv_.notify_one();
      } else {
        recv_cv_.notify_all();
      }
    }
    return true;
  }

 public:
  // Takes the oldest item, waiting for one. Nothing when `ctx` was done
  // first (also when an item is there: an ended context wins).
  std::optional<T> Recv(const context::Context& ctx) {
    std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
    while (true) {
      if (ctx.Done()) {
        PassOnReceiverWake(lock);
        return std::nullopt;
      }
      if (size_ > 0) break;
      ++recv_waiting_;
      recv_cv_.wait_for(lock, poll_);
      --recv_waiting_;
    }
    std::optional<T> item(Pop());
    AfterTake(1, lock);
    return item;
  }

  // Moves up to `max` of the oldest items (at least one when `max` is 0)
  // to the end of `out`, waiting for the first one until `deadline` of
  // `clock`. Returns how many were moved: 0 when the deadline came first
  // or `ctx` was done (an ended context wins). `left`, when given, is set
  // to the number of items the channel held as the call left it (read
  // under the same lock: no Len call, which would lock again).
  template <class Alloc>
  size_t RecvUntil(const context::Context& ctx, qov_time::Clock& clock, qov_time::Clock::TimePoint deadline,
                   size_t max, std::vector<T, Alloc>& out, size_t* left = nullptr) {
    std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
    while (true) {
      if (ctx.Done()) {
        if (left != nullptr) *left = size_;
        PassOnReceiverWake(lock);
        return 0;
      }
      if (size_ > 0) break;
      const qov_time::Clock::TimePoint now = clock.Now();
      if (now >= deadline) {
        if (left != nullptr) *left = size_;
        return 0;
      }
      const qov_time::Clock::TimePoint poll = now + poll_;
      ++recv_waiting_;
      clock.WaitUntil(lock, recv_cv_, std::min(deadline, poll), [&] { return size_ > 0; });
      --recv_waiting_;
    }
    const size_t n = std::min(size_, std::max<size_t>(max, 1));
    for (size_t i = 0; i < n; ++i) PopInto(out);
    if (left != nullptr) *left = size_;
    AfterTake(n, lock);
    return n;
  }

  // Moves up to `max` of the oldest items to the end of `out` without
  // waiting; returns how many. `left` as for RecvUntil.
  template <class Alloc>
  size_t TryRecv(size_t max, std::vector<T, Alloc>& out, size_t* left = nullptr) {
    std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
    const size_t n = std::min(size_, max);
    for (size_t i = 0; i < n; ++i) PopInto(out);
    if (left != nullptr) *left = size_;
    if (n > 0) AfterTake(n, lock);
    return n;
  }

  // The number of items held (for a capacity-0 channel: a sender waiting
  // for a receiver counts as one).
  size_t Len() const {
    std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
    return size_;
  }

 private:
  // Waits until fewer than `room` items are held; false when `ctx` was
  // done first (a wake-up this sender may have taken from another is
  // passed on). `waited` is set when the sender had to wait.
  bool WaitRoom(std::unique_lock<std::mutex>& lock, const context::Context& ctx, size_t room, bool& waited) {
    if (size_ < room) return true;
    waited = true;
    ++send_waiting_;
    const bool ok = WaitSend(lock, ctx, [&] { return size_ < room; });
    // With no sender left waiting, a wake-up on its way reaches no one.
    if (--send_waiting_ == 0) sender_wake_sent_ = false;
    if (!ok && size_ < room) WakeSenders();
    return ok;
  }

  template <class Pred>
  bool WaitSend(std::unique_lock<std::mutex>& lock, const context::Context& ctx, Pred ready) {
    while (true) {
      if (ready()) return true;
      if (ctx.Done()) return false;
      send_cv_.wait_for(lock, poll_);
      sender_wake_sent_ = false;  // this sender woke: a new wake-up may be made
    }
  }

  void Push(T&& item) {
    if (size_ == ring_.size()) Grow();
    ring_[(head_ + size_) % ring_.size()].Construct(std::move(item));
    ++size_;
  }

  T Pop() {
    Slot& slot = ring_[head_];
    T item(std::move(slot.item));
    slot.Destroy();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return item;
  }

  // Pop, moving the item straight to the end of `out`.
  template <class Alloc>
  void PopInto(std::vector<T, Alloc>& out) {
    Slot& slot = ring_[head_];
    out.push_back(std::move(slot.item));
    slot.Destroy();
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }

  void Grow() {
    const size_t limit = capacity_ == 0 ? 1 : capacity_;
    const size_t next = std::min(limit, std::max<size_t>(16, ring_.size() * 2));
    std::vector<Slot, SlotAllocator> ring(next);
    for (size_t i = 0; i < size_; ++i) {
      Slot& from = ring_[(head_ + i) % ring_.size()];
      ring[i].Construct(std::move(from.item));
      from.Destroy();
    }
    ring_ = std::move(ring);
    head_ = 0;
  }

  // Counts `n` items taken and, once the channel is down to its low-water
  // mark, wakes a waiting sender (which wakes the next, PassesSenderWake),
  // after releasing `lock`. A capacity-0 sender waits for its own item to
  // be taken: they are all woken at once.
  void AfterTake(size_t n, std::unique_lock<std::mutex>& lock) {
    taken_ += n;
    if (send_waiting_ == 0) return;
    if (capacity_ > 0) {
      if (size_ > LowWater() || sender_wake_sent_) return;
      sender_wake_sent_ = true;
      lock.unlock();
      send_cv_.notify_one();
      return;
    }
    lock.unlock();
    send_cv_.notify_all();
  }
  // Whether a sender into a channel with capacity, having put its items,
  // wakes the next waiting sender: when it waited itself, room is left and
  // no wake-up is on its way. Counts the wake-up as sent when it does.
  bool PassesSenderWake(bool waited) {
    if (!waited || send_waiting_ == 0 || size_ >= capacity_ || sender_wake_sent_) return false;
    sender_wake_sent_ = true;
    return true;
  }
  // The size at which senders waiting on a full channel are woken.
  size_t LowWater() const { return capacity_ - std::max<size_t>(1, capacity_ / 8); }
  // A receiver leaving without an item: the wake-up it may have taken is
  // passed to another waiting receiver while items remain.
  void PassOnReceiverWake(std::unique_lock<std::mutex>& lock) {
    const bool wake = size_ > 0 && recv_waiting_ > 0;
    lock.unlock();
    if (wake) recv_cv_.notify_one();
  }
  void WakeSenders() {
    if (send_waiting_ > 0) send_cv_.notify_all();
  }
  void WakeReceivers() {
    if (recv_waiting_ > 0) recv_cv_.notify_all();
  }

  const size_t capacity_;
  const std::chrono::milliseconds poll_;
  size_t wake_receivers_at_ = 1;
  mutable std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable_any recv_cv_;  // also waited on through a Clock
  // A place of the ring: holds an item while it is in the channel, from
  // Construct to Destroy; the places [head_, head_ + size_) (modulo the
  // ring's size) do.
  union Slot {
    Slot() {}
    ~Slot() {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void Construct(T&& from) { new (&item) T(std::move(from)); }
    void Destroy() noexcept { item.~T(); }
    T item;
  };
  // Moving the items between rings must not fail half-way.
  static_assert(std::is_nothrow_move_constructible_v<T>, "a channel's items move without raising");
  using SlotAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Slot>;
  std::vector<Slot, SlotAllocator> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t send_waiting_ = 0;
  // A sender wake-up of a channel with capacity was made and no waiting
  // sender has woken since.
  bool sender_wake_sent_ = false;
  size_t recv_waiting_ = 0;
  uint64_t sent_ = 0;   // items put in and not withdrawn
  uint64_t taken_ = 0;  // items received
};

}  // namespace quorb::libs::workerspool

#endif  // QUORB_LIBS_WORKERSPOOL_CHAN_H_
