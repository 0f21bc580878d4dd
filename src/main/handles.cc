#include "main/handles.h"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/base/brief_lock.h"
#include "sidecar/request_data.h"

namespace quorb::main {
namespace {

// Handles are handed out in runs: a thread takes kRun consecutive handles
// from the counter at once and hands them out in order, so it writes the
// counter (a line every host thread writes) once per kRun requests rather
// than for each. A handle is still never handed out twice and 0 never
// (the counter's first run starts at 1). One thread alone gets every
// handle in turn, as from the counter itself; threads side by side get
// interleaved runs, which still fall into different slots of the request
// table.
constexpr uint64_t kRun = 16;

// The counter (the last handle handed out in a run), alone on its cache
// line: the words the linker would put beside it (the registry's pointer,
// the guards of the statics every call reads) would otherwise miss on
// every host thread after each run.
struct alignas(64) HandleCounter {
  std::atomic<uint64_t> value{0};
};
HandleCounter handle_idx;

// The calling thread's run: the next handle and the end of the run.
struct HandleRun {
  uint64_t next = 0;
  uint64_t end = 0;
};
thread_local HandleRun handle_run;

// Hands out the next handle of the thread's run, taking a new run when it
// is used up. At the end of the range no handle is left (0).
uint64_t NextHandle() {
  HandleRun& run = handle_run;
  if (run.next == run.end) {
    const uint64_t previous = handle_idx.value.fetch_add(kRun, std::memory_order_relaxed);
    if (previous >= std::numeric_limits<uint64_t>::max() - kRun) {
      // The counter ran out: keep it at its end so that no handle is reused.
      handle_idx.value.store(std::numeric_limits<uint64_t>::max(), std::memory_order_relaxed);
      return 0;
    }
    run.next = previous + 1;
    run.end = previous + 1 + kRun;
  }
  return run.next++;
}

// Instance handles: an open-addressing index from handle to record that
// readers probe without locks. Writers (create and dispose, which are rare)
// serialise on a mutex; a full index is copied into one twice the size and
// published atomically. Superseded indexes are kept, never freed, because a
// reader may still be probing one; their sizes grow geometrically, so what
// is kept stays below twice the size of the current index.
class InstanceTable {
 public:
  Handle* Find(uint64_t handle) const {
    const Index* index = current_.load(std::memory_order_acquire);
    for (size_t i = Mix(handle) & index->mask;; i = (i + 1) & index->mask) {
      const uint64_t key = index->slots[i].key.load(std::memory_order_acquire);
      if (key == handle) return index->slots[i].record.load(std::memory_order_acquire);
      if (key == 0) return nullptr;
    }
  }

  void Insert(uint64_t handle, Handle* record) {
    std::lock_guard lock(mu_);
    Index* index = current_.load(std::memory_order_relaxed);
    if ((index->used + 1) * 2 > index->mask + 1) index = Grow(index);
    Put(*index, handle, record);
    ++live_;
  }

  // Returns true when the handle named a registered instance.
  bool Remove(uint64_t handle) {
    std::lock_guard lock(mu_);
    Index* index = current_.load(std::memory_order_relaxed);
    for (size_t i = Mix(handle) & index->mask;; i = (i + 1) & index->mask) {
      const uint64_t key = index->slots[i].key.load(std::memory_order_relaxed);
      if (key == 0) return false;
      if (key == handle) {
        // The key stays as a tombstone so that probes for other keys still
        // find their way past it; the next growth drops it.
        if (index->slots[i].record.exchange(nullptr, std::memory_order_acq_rel) == nullptr) return false;
        --live_;
        return true;
      }
    }
  }

  size_t Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<Handle*> record{nullptr};
  };
  struct Index {
    explicit Index(size_t capacity) : mask(capacity - 1), slots(capacity) {}
    size_t mask;
    size_t used = 0;  // slots with a key, tombstones included
    std::vector<Slot> slots;
  };

  static size_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }

  static void Put(Index& index, uint64_t handle, Handle* record) {
    for (size_t i = Mix(handle) & index.mask;; i = (i + 1) & index.mask) {
      if (index.slots[i].key.load(std::memory_order_relaxed) == 0) {
        // The record is visible before the key that leads readers to it.
        index.slots[i].record.store(record, std::memory_order_relaxed);
        index.slots[i].key.store(handle, std::memory_order_release);
        ++index.used;
        return;
      }
    }
  }

  Index* Grow(Index* old) {
    auto grown = std::make_unique<Index>((old->mask + 1) * 2);
    for (const Slot& slot : old->slots) {
      Handle* record = slot.record.load(std::memory_order_relaxed);
      if (record != nullptr) Put(*grown, slot.key.load(std::memory_order_relaxed), record);
    }
    Index* published = grown.get();
    retired_.push_back(std::move(grown));
    current_.store(published, std::memory_order_release);
    return published;
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Index>> retired_{[] {
    std::vector<std::unique_ptr<Index>> v;
    v.push_back(std::make_unique<Index>(64));
    return v;
  }()};
  std::atomic<Index*> current_{retired_.front().get()};
  size_t live_ = 0;
};

// Request handles. Every forwarded request adds its entry, takes its record
// for the response and removes the entry, usually all on one host thread:
// all writes.
//
// Most entries live in a slot of their own: an array indexed by the
// handle's low bits, each slot on its own cache line with a lock of its
// own that is held for a few instructions. The handles of the requests
// open at one time are mostly consecutive (runs of consecutive handles,
// NextHandle), so they fall into different slots, and the three calls of a
// request take the lock of one slot that no other request uses meanwhile. A handle whose slot is taken when it is
// registered (by a handle registered kSlots earlier and still open) goes to
// the shards instead: hash maps chosen by the handle's low bits, each under
// its own mutex. An entry stays where it was put until it is removed, and
// every lookup looks at the handle's slot first, then at its shard.
class RequestTable {
 public:
  using Record = std::shared_ptr<sidecar::RequestData>;
  using Entries = std::unordered_map<uint64_t, Record>;
  // An entry with its storage, for a later Store without allocating.
  using Node = Entries::node_type;

  // Puts the entry into the handle's slot and returns true when the slot
  // is free; returns false and leaves `record` as it was otherwise. A
  // handle that may be in the shards already must not be placed.
  bool Place(uint64_t handle, Record& record) {
    Slot& slot = SlotFor(handle);
    SlotLock lock(slot);
    if (slot.key != 0) return false;
    slot.key = handle;
    slot.record = std::move(record);
    return true;
  }

  // Takes the entry out of the handle's slot, with its record, into
  // `record`; false when the slot does not hold the handle.
  bool RemovePlaced(uint64_t handle, Record& record) {
    Slot& slot = SlotFor(handle);
    SlotLock lock(slot);
    if (slot.key != handle) return false;
    slot.key = 0;
    record = std::move(slot.record);
    return true;
  }

  // Adds the node's entry. A handle is never stored twice (the counter
  // only rises), but should it be, the node's record replaces the old one,
  // which is released after the lock.
  void Store(Node node) {
    Shard& shard = ShardFor(node.key());
    std::lock_guard lock(shard.mu);
    auto result = shard.entries.insert(std::move(node));
    if (!result.inserted) {
      std::swap(result.position->second, result.node.mapped());
      node = std::move(result.node);
    }
  }

  void Store(uint64_t handle, Record record) {
    Shard& shard = ShardFor(handle);
    std::lock_guard lock(shard.mu);
    shard.entries.insert_or_assign(handle, std::move(record));
  }

  // The record of the entry, or nothing when there is no entry.
  std::optional<Record> Load(uint64_t handle) {
    std::optional<Record> record;
    With(handle, [&](Record& r) { record = r; });
    return record;
  }

  bool Contains(uint64_t handle) {
    return With(handle, [](Record&) {});
  }

  // Calls `fn(Record&)` on the entry's record under the lock of its slot or
  // shard; false when there is no entry. `fn` must not call the table.
  template <class Fn>
  bool With(uint64_t handle, Fn&& fn) {
    if (handle == 0) return false;
    {
      Slot& slot = SlotFor(handle);
      SlotLock lock(slot);
      if (slot.key == handle) {
        fn(slot.record);
        return true;
      }
    }
    Shard& shard = ShardFor(handle);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end()) return false;
    fn(it->second);
    return true;
  }

  // Takes the entry out with its storage; an empty node when there is none.
  // The caller releases the record, outside the lock.
  Node Extract(uint64_t handle) {
    Shard& shard = ShardFor(handle);
    std::lock_guard lock(shard.mu);
    return shard.entries.extract(handle);
  }

  size_t Size() {
    size_t total = 0;
    for (Slot& slot : slots_) {
      SlotLock lock(slot);
      total += slot.key != 0;
    }
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      total += shard.entries.size();
    }
    return total;
  }

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kShards = 64;
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    uint64_t key = 0;  // 0: free
    Record record;
  };
  // Holds a slot's lock: taken by an exchange, waited for by reading it,
  // first spinning (a holder keeps it for a few instructions), then giving
  // up the CPU between looks (a holder that was preempted).
  class SlotLock {
   public:
    explicit SlotLock(Slot& slot) : slot_(slot) {
      for (int tries = 0; slot_.busy.exchange(true, std::memory_order_acquire);) {
        while (slot_.busy.load(std::memory_order_relaxed)) {
          if (++tries < 64) {
            libs::base::CpuRelax();
          } else {
            std::this_thread::yield();
          }
        }
      }
    }
    ~SlotLock() { slot_.busy.store(false, std::memory_order_release); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

   private:
    Slot& slot_;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Entries entries;
  };

  Slot& SlotFor(uint64_t handle) { return slots_[handle & (kSlots - 1)]; }
  Shard& ShardFor(uint64_t handle) { return shards_[handle & (kShards - 1)]; }

  std::array<Slot, kSlots> slots_;
  std::array<Shard, kShards> shards_;
};

struct Registry {
  InstanceTable instances;
  // Every instance record ever registered; kept for the life of the process.
  std::mutex owned_mu;
  std::vector<std::unique_ptr<Handle>> owned;
  RequestTable requests;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // lives for the process
  return *registry;
}

using RequestNode = RequestTable::Node;

// Request entries that DisposeHandle took out, kept for the thread's next
// NewHandle: a host thread that registers and disposes of request handles
// allocates no registry storage in steady traffic.
struct SpareRequestNodes {
  static constexpr size_t kMax = 16;
  std::array<RequestNode, kMax> nodes;
  size_t count = 0;
};
thread_local SpareRequestNodes spare_request_nodes;

// One record stands for every answered request; never destroyed, as host
// threads may still look handles up while the process exits. Its pointer
// owns nothing (no reference count): every answered request copies it in
// and every disposed handle lets go of it, and a count would be one word
// that all host threads write twice per request.
const std::shared_ptr<sidecar::RequestData>& AnsweredRecord() {
  static const std::shared_ptr<sidecar::RequestData>& answered = *new std::shared_ptr<sidecar::RequestData>(
      std::shared_ptr<sidecar::RequestData>(), [] {
        auto* record = new sidecar::RequestData();
        record->responseTaken.store(true, std::memory_order_relaxed);
        return record;
      }());
  return answered;
}

}  // namespace

uint64_t NewHandle(std::unique_ptr<Handle> instance) {
  const uint64_t handle = NextHandle();
  if (handle == 0) return 0;
  Registry& r = TheRegistry();
  Handle* record = instance.get();
  {
    std::lock_guard lock(r.owned_mu);
    r.owned.push_back(std::move(instance));
  }
  r.instances.Insert(handle, record);
  return handle;
}

uint64_t NewHandle(std::shared_ptr<sidecar::RequestData> request) {
  const uint64_t handle = NextHandle();
  if (handle == 0) return 0;
  if (TheRegistry().requests.Place(handle, request)) return handle;
  SpareRequestNodes& spare = spare_request_nodes;
  if (spare.count == 0) {
    TheRegistry().requests.Store(handle, std::move(request));
    return handle;
  }
  RequestNode node = std::move(spare.nodes[--spare.count]);
  node.key() = handle;
  node.mapped() = std::move(request);
  TheRegistry().requests.Store(std::move(node));
  return handle;
}

Expected<Handle*> LookupInstance(uint64_t handle) {
  Registry& r = TheRegistry();
  if (Handle* record = r.instances.Find(handle)) return record;
  if (handle != 0 && r.requests.Contains(handle)) {
    return Unexpected(libs::pkgerrors::New("invalid instance handle"));
  }
  return Unexpected(libs::pkgerrors::New("instance handle not found"));
}

Expected<std::shared_ptr<sidecar::RequestData>> LookupRequest(uint64_t handle) {
  Registry& r = TheRegistry();
  if (auto request = r.requests.Load(handle)) return std::move(*request);
  if (handle != 0 && r.instances.Find(handle) != nullptr) {
    return Unexpected(libs::pkgerrors::New("invalid context handle"));
  }
  return Unexpected(libs::pkgerrors::New("request handle not found"));
}

Expected<std::shared_ptr<sidecar::RequestData>> TakeRequest(uint64_t handle) {
  Registry& r = TheRegistry();
  std::shared_ptr<sidecar::RequestData> taken;
  bool answered = false;
  const bool found = r.requests.With(handle, [&](std::shared_ptr<sidecar::RequestData>& record) {
    if (record == nullptr) return;
    if (record->responseTaken.exchange(true, std::memory_order_acq_rel)) {
      answered = true;
      return;
    }
    taken = std::move(record);
    record = AnsweredRecord();
  });
  if (taken) return taken;
  if (answered) return Unexpected(libs::pkgerrors::New("request handle already answered"));
  if (!found && handle != 0 && r.instances.Find(handle) != nullptr) {
    return Unexpected(libs::pkgerrors::New("invalid context handle"));
  }
  return Unexpected(libs::pkgerrors::New("request handle not found"));
}

void MarkAnswered(uint64_t handle) {
  TheRegistry().requests.With(handle, [](std::shared_ptr<sidecar::RequestData>& record) {
    record = AnsweredRecord();
  });
}

void DisposeHandle(uint64_t handle) {
  if (handle == 0) return;
  Registry& r = TheRegistry();
  // The request record is taken out and released outside the table's
  // locks; an entry's storage in the shards is kept for the thread's next
  // request handle that goes there.
  if (std::shared_ptr<sidecar::RequestData> record; r.requests.RemovePlaced(handle, record)) return;
  if (RequestNode node = r.requests.Extract(handle); !node.empty()) {
    node.mapped().reset();
    SpareRequestNodes& spare = spare_request_nodes;
    if (spare.count < SpareRequestNodes::kMax) spare.nodes[spare.count++] = std::move(node);
    return;
  }
  r.instances.Remove(handle);
}

size_t RegisteredCount() {
  Registry& r = TheRegistry();
  return r.instances.Live() + r.requests.Size();
}

}  // namespace quorb::main
