// An immutable value that one side publishes and many threads read.
//
// `Snapshot<T>` holds a `std::shared_ptr<const T>` that writers replace
// whole (`Publish`) and that readers on the host's request threads read on
// every call (`Read`). A read shares no lock word and no reference count
// with other threads: each thread keeps a slot of its own per Snapshot it
// reads, holding an owning copy of the value it read last, tagged with the
// publication number, and refreshes it (under the mutex, with one
// reference-count increment) only when the number changed. On the hit path
// a read is one load of a number that only `Publish` writes and a compare
// with the thread's last-used slot (or a short search of its slots).
//
// The pointer a read returns is the thread's own owner of the value: it
// points at the published value but counts its references apart from other
// threads' (it holds one reference to the value in its turn). Copies taken
// of it, such as the request records that keep the settings they were made
// under, then count on that thread's word instead of on one word that
// every thread writes for every copy and every release. Two reads compare
// equal by ownership (`owner_before`) when one thread made them of the same
// publication; by address (`get`), whenever they are of the same value.
//
// A thread allocates only on its first read of a Snapshot (the slot) and
// on its first read of each publication (its owner); other reads allocate
// nothing, however many Snapshots of the same T it reads. It
// holds one slot per live Snapshot of T it has read: the slots of destroyed
// Snapshots are dropped at its next read of another Snapshot of T, so
// Snapshots made and destroyed again and again leave nothing behind on
// threads that live for the process, and all of a thread's slots go when
// it ends.
//
// Thread safety: any number of threads may call any operation at once.
// Writers are serialised by a mutex; a reader never waits for a reader and
// waits for a writer only on its first read after a publication.
//
// Lifetime of what `Read` returns: the thread's slot owns the value, so the
// reference stays valid on the reading thread until that thread reads the
// same Snapshot again; reads of other Snapshots leave it alone. A Snapshot
// may be destroyed while references read from it are still in use: they
// stay valid until their thread next reads a Snapshot of the same T, when
// the slots of destroyed Snapshots are dropped (or the thread ends). A
// slot keeps the value it holds alive until the thread reads again, so a
// replaced value is freed at the latest when every thread that read it has
// read once more or ended.
#ifndef QUORB_LIBS_SYNCG_SNAPSHOT_H_
#define QUORB_LIBS_SYNCG_SNAPSHOT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/base/thread_owned.h"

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

  explicit Snapshot(Ptr initial = nullptr) : current_(std::move(initial)) {}
  ~Snapshot() { gone_->store(true, std::memory_order_release); }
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
    if (slot.version != version) [[unlikely]] Refresh(slot);
    return slot.value;
  }

  // An owning copy of the current value, for what must outlive the read
  // rules above. Takes the mutex.
  Ptr Load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  // One thread's copy of one Snapshot's value; only that thread touches
  // it. `gone` is the Snapshot's flag, set when it is destroyed.
  struct Slot {
    Slot(uint64_t snapshot, std::shared_ptr<const std::atomic<bool>> flag) : id(snapshot), gone(std::move(flag)) {}
    const uint64_t id;
    const std::shared_ptr<const std::atomic<bool>> gone;
    uint64_t version = 0;  // no publication has the number 0: forces a refresh
    Ptr value;
  };
  // The calling thread's slots, one per live Snapshot of T it has read.
  // Each slot is allocated on its own so that it never moves while the
  // list changes: a reference read earlier stays valid.
  struct ThreadSlots {
    std::vector<std::unique_ptr<Slot>> slots;
    uint64_t last_id = 0;  // Snapshot ids start at 1
    Slot* last = nullptr;
  };

  Slot& SlotFor() const {
    ThreadSlots& cache = libs::base::ThreadOwned<ThreadSlots, Snapshot>::Get();
    if (cache.last_id == id_) return *cache.last;
    cache.last_id = 0;  // `last` may be dropped below
    Slot* found = nullptr;
    auto& slots = cache.slots;
    for (std::size_t i = 0; i < slots.size();) {
      if (slots[i]->gone->load(std::memory_order_acquire)) {
        slots[i] = std::move(slots.back());
        slots.pop_back();
        continue;
      }
      if (slots[i]->id == id_) found = slots[i].get();
      ++i;
    }
    if (found == nullptr) {
      slots.push_back(std::make_unique<Slot>(id_, gone_));
      found = slots.back().get();
    }
    cache.last_id = id_;
    cache.last = found;
    return *found;
  }

  void Refresh(Slot& slot) const {
    Ptr current;
    uint64_t version = 0;
    {
      std::lock_guard lock(mu_);
      current = current_;
      version = version_.load(std::memory_order_relaxed);
    }
    // The value the slot held is released here, outside the lock.
    Ptr stale = std::exchange(slot.value, OwnedByThisThread(std::move(current)));
    slot.version = version;
  }

  // `value` under an owner of the calling thread's own (see the header
  // note); `value` itself, sharing its count, when no memory is left for
  // the owner, so that a read never fails.
  static Ptr OwnedByThisThread(Ptr value) {
    if (value == nullptr) return value;
    const T* raw = value.get();
    try {
      return Ptr(std::make_shared<const Ptr>(value), raw);
    } catch (...) {
      return value;
    }
  }

  const uint64_t id_ = internal::next_snapshot_id.fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  // Read by every reader, written only by Publish: on a line of its own so
  // that the mutex's traffic does not evict it.
  alignas(64) std::atomic<uint64_t> version_{1};
  alignas(64) mutable std::mutex mu_;
  Ptr current_;
};

}  // namespace quorb::libs::syncg

#endif  // QUORB_LIBS_SYNCG_SNAPSHOT_H_
