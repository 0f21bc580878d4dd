// A bounded channel between threads.
//
// `Chan<T>` carries items from senders to receivers in the order they were
// sent. A channel with capacity n > 0 holds up to n items: `Send` waits
// only while it is full. A channel with capacity 0 holds nothing: `Send`
// returns once a receiver has taken the item, so an item passes directly
// from one thread to another.
//
// Every wait also ends when the caller's context is done; the context is
// looked at every `kPollInterval`, so a cancelled wait ends within that
// time. A send that ends this way has not delivered its item.
//
// Thread safety: any number of threads may send and receive at once.
#ifndef QUORB_LIBS_WORKERSPOOL_CHAN_H_
#define QUORB_LIBS_WORKERSPOOL_CHAN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/context/context.h"

namespace quorb::libs::workerspool {

inline constexpr std::chrono::milliseconds kPollInterval{20};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Puts `item` into the channel, waiting for room (capacity > 0) or for a
  // receiver to take it (capacity 0). False when `ctx` was done first; the
  // item is then dropped.
  bool Send(const context::Context& ctx, T item) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!WaitFor(lock, ctx, [&] { return items_.size() < room; })) return false;
    items_.push_back(std::move(item));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (capacity_ > 0) return true;
    if (WaitFor(lock, ctx, [&] { return taken_ >= ticket; })) return true;
    // Not taken: with capacity 0 the pending item is the only one, ours.
    items_.pop_back();
    --sent_;
    cv_.notify_all();
    return false;
  }

  // Takes the oldest item, waiting for one. Nothing when `ctx` was done
  // first (also when an item is there: an ended context wins).
  std::optional<T> Recv(const context::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitFor(lock, ctx, [&] { return !items_.empty(); })) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  // The number of items held (for a capacity-0 channel: a sender waiting
  // for a receiver counts as one).
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // Waits until `ready()`; false when `ctx` is done first.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, const context::Context& ctx, Pred ready) {
    while (true) {
      if (ctx.Done()) return false;
      if (ready()) return true;
      cv_.wait_for(lock, kPollInterval);
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t sent_ = 0;   // items put in and not withdrawn
  uint64_t taken_ = 0;  // items received
};

}  // namespace quorb::libs::workerspool

#endif  // QUORB_LIBS_WORKERSPOOL_CHAN_H_
