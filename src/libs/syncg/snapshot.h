// An immutable value that one side publishes and many threads read.
//
// `Snapshot<T>` holds a `std::shared_ptr<const T>` that writers replace
// whole (`Publish`) and that readers on the host's request threads read on
// every call (`Read`). A read shares no lock word and no reference count
// with other threads: each thread keeps its own owning copy of the value it
// read last, tagged with the publication number, and refreshes it (under
// the mutex, with one reference-count increment) only when the number
// changed. On the hit path a read is one load of a number that only
// `Publish` writes, a short search of the thread's slots and a compare.
//
// Thread safety: any number of threads may call any operation at once.
// Writers are serialised by a mutex; a reader never waits for a reader and
// waits for a writer only on its first read after a publication.
//
// Lifetime of what `Read` returns: the thread's copy owns the value, so the
// reference stays valid on the reading thread until that thread reads the
// same Snapshot again, or reads kSlots other Snapshots of the same T in
// between (the oldest slot is then reused). A Snapshot may be destroyed
// while references read from it are still in use on other threads. A
// thread's copy keeps the value it holds alive until the thread reads
// again, so a replaced value is freed at the latest when every thread that
// read it has read once more or ended.
#ifndef QUORB_LIBS_SYNCG_SNAPSHOT_H_
#define QUORB_LIBS_SYNCG_SNAPSHOT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quorb::libs::syncg {

namespace internal {
// Ids of Snapshots, never reused, so that a thread's slot cannot be taken
// for a new Snapshot at the address of a destroyed one.
inline std::atomic<uint64_t> next_snapshot_id{1};
}  // namespace internal

template <class T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<const T>;
  static constexpr std::size_t kSlots = 8;

  explicit Snapshot(Ptr initial = nullptr) : current_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Replaces the value; every read that starts after this returns `next`.
  void Publish(Ptr next) {
    Ptr old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(current_, std::move(next));
      version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // `old` is released here, outside the lock.
  }

  // The current value (null when none was published); borrowed, see the
  // header note.
  const Ptr& Read() const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    Slot& slot = SlotFor();
    if (slot.version != version) Refresh(slot);
    return slot.value;
  }

  // An owning copy of the current value, for what must outlive the read
  // rules above. Takes the mutex.
  Ptr Load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  struct Slot {
    uint64_t id = 0;
    uint64_t version = 0;
    Ptr value;
  };
  struct Slots {
    std::array<Slot, kSlots> slots;
    std::size_t next_victim = 0;
  };

  Slot& SlotFor() const {
    static thread_local Slots cache;
    for (Slot& slot : cache.slots) {
      if (slot.id == id_) return slot;
    }
    Slot& slot = cache.slots[cache.next_victim];
    cache.next_victim = (cache.next_victim + 1) % kSlots;
    slot.id = id_;
    slot.version = 0;  // no publication has the number 0: forces a refresh
    slot.value.reset();
    return slot;
  }

  void Refresh(Slot& slot) const {
    Ptr stale;
    {
      std::lock_guard lock(mu_);
      stale = std::exchange(slot.value, current_);
      slot.version = version_.load(std::memory_order_relaxed);
    }
  }

  const uint64_t id_ = internal::next_snapshot_id.fetch_add(1, std::memory_order_relaxed);
  // Read by every reader, written only by Publish: on a line of its own so
  // that the mutex's traffic does not evict it.
  alignas(64) std::atomic<uint64_t> version_{1};
  alignas(64) mutable std::mutex mu_;
  Ptr current_;
};

}  // namespace quorb::libs::syncg

#endif  // QUORB_LIBS_SYNCG_SNAPSHOT_H_
