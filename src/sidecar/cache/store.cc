#include "sidecar/cache/store.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

namespace quorb::sidecar::cache {

namespace {

// Chosen once per process.
uint64_t Seed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// XXH3's 128-bit hash. On x86-64 the library's entry that picks the
// widest vector unit the processor has (AVX2 where present) once: the same
// hash, with about a third fewer instructions on long texts.
XXH128_hash_t Hash128(const void* bytes, size_t size, uint64_t seed) {
#if defined(__x86_64__)
  return XXH3_128bits_withSeed_dispatch(bytes, size, seed);
#else
  return XXH3_128bits_withSeed(bytes, size, seed);
#endif
}

Key Mix(const Key& key, const void* bytes, size_t size) {
  const XXH128_hash_t h = Hash128(bytes, size, Seed() ^ key.lo ^ (key.hi * 0x9E3779B97F4A7C15ull));
  return Key{h.low64, h.high64 ^ key.hi};
}

constexpr size_t kShardBytes = 1 << 20;  // a shard per MiB of budget,
constexpr size_t kMaxShards = 64;        // up to this many

// Fingerprints of keys asked about: one per KiB of budget (8 bytes each),
// within these bounds.
constexpr size_t kMinSeen = 1024;
constexpr size_t kMaxSeen = 1 << 16;

}  // namespace

KeyBuilder::KeyBuilder(Kind kind) {
  // Each kind's first key, hashed once for the process.
  static const std::array<Key, kKinds> starts = [] {
    std::array<Key, kKinds> keys;
    for (size_t i = 0; i < kKinds; ++i) {
      const uint64_t k = i + 1;
      keys[i] = Mix(Key{}, &k, sizeof k);
    }
    return keys;
  }();
  key_ = starts[static_cast<size_t>(kind)];
}

void KeyBuilder::Gather(const void* bytes, size_t size) {
  if (gathered_ + size > sizeof buffer_) Flush();
  std::memcpy(buffer_ + gathered_, bytes, size);
  gathered_ += size;
}

void KeyBuilder::Flush() {
  if (gathered_ == 0) return;
  key_ = Mix(key_, buffer_, gathered_);
  gathered_ = 0;
}

// The parts' bytes in order, each text after its length: where the
// gathered runs are cut depends on the parts' sizes alone, so different
// parts never give the same runs.
KeyBuilder& KeyBuilder::Add(std::string_view bytes) {
  const uint64_t size = bytes.size();
  Gather(&size, sizeof size);
  if (gathered_ + bytes.size() <= sizeof buffer_) {
    if (!bytes.empty()) Gather(bytes.data(), bytes.size());
  } else {
    Flush();
    key_ = Mix(key_, bytes.data(), bytes.size());
  }
  return *this;
}

KeyBuilder& KeyBuilder::Add(uint64_t number) {
  Gather(&number, sizeof number);
  return *this;
}

KeyBuilder& KeyBuilder::Add(const Key& key) {
  const uint64_t both[2] = {key.lo, key.hi};
  Gather(both, sizeof both);
  return *this;
}

Key KeyBuilder::Done() const { return gathered_ == 0 ? key_ : Mix(key_, buffer_, gathered_); }

Store::Store(size_t bytes) : budget_(bytes) {
  if (bytes == 0) return;
  const size_t shards = std::clamp<size_t>(bytes / kShardBytes, 1, kMaxShards);
  shard_budget_ = bytes / shards;
  max_entry_ = shard_budget_ / 8;
  shards_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  counts_ = std::make_unique<CountStripe[]>(kLockStripes);
  size_t seen = kMinSeen;
  while (seen < kMaxSeen && seen < bytes / 1024) seen *= 2;
  seen_ = std::make_unique<std::atomic<uint64_t>[]>(seen);
  seen_mask_ = seen - 1;
}

bool Store::SeenBefore(const Key& key) {
  if (!Enabled()) return false;
  if (first_request_.load(std::memory_order_relaxed)) return true;
  // Never 0, which marks an empty slot. Another thread may write the slot
  // at the same time: one of the two keys is remembered, and the other is
  // at worst kept a request later.
  const uint64_t fingerprint = key.hi | 1;
  std::atomic<uint64_t>& slot = seen_[key.lo & seen_mask_];
  if (slot.load(std::memory_order_relaxed) == fingerprint) return true;
  slot.store(fingerprint, std::memory_order_relaxed);
  return false;
}

Store::~Store() = default;

void Store::ShardLock::lock() {
  writer_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  // Readers stay for a lookup: a few hundred instructions.
  for (const Line& line : stripes_) {
    for (int spins = 0; line.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
}

size_t Store::Bytes() const {
  size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->lock);
    total += shard->bytes;
  }
  return total;
}

Counts Store::CountsOf(Kind kind) const {
  Counts c;
  if (!Enabled()) return c;
  for (size_t i = 0; i < kLockStripes; ++i) {
    const CountCells& cells = counts_[i].cells[static_cast<size_t>(kind)];
    c.hits += cells.hits.load(std::memory_order_relaxed);
    c.misses += cells.misses.load(std::memory_order_relaxed);
    c.inserted += cells.inserted.load(std::memory_order_relaxed);
    c.evicted += cells.evicted.load(std::memory_order_relaxed);
    c.refused += cells.refused.load(std::memory_order_relaxed);
  }
  return c;
}

void Store::Index::Insert(const Key& key, uint32_t slot) {
  if ((count_ + 1) * 2 > entries_.size()) {
    std::vector<Entry> old(std::max<size_t>(64, entries_.size() * 2));
    old.swap(entries_);
    mask_ = entries_.size() - 1;
    count_ = 0;
    for (const Entry& e : old) {
      if (e.slot != kNone) Insert(e.key, e.slot);
    }
  }
  size_t i = key.lo & mask_;
  while (entries_[i].slot != kNone) i = (i + 1) & mask_;
  entries_[i] = Entry{key, slot};
  ++count_;
}

void Store::Index::Erase(const Key& key) {
  if (entries_.empty()) return;
  size_t hole = key.lo & mask_;
  for (;; hole = (hole + 1) & mask_) {
    if (entries_[hole].slot == kNone) return;
    if (entries_[hole].key == key) break;
  }
  // The entries after the hole, up to the next empty one, move back into
  // it when their own place is not between the hole and where they stand:
  // every key stays reachable from its place without passing an empty
  // entry.
  for (size_t j = (hole + 1) & mask_; entries_[j].slot != kNone; j = (j + 1) & mask_) {
    const size_t home = entries_[j].key.lo & mask_;
    if (((j - home) & mask_) >= ((j - hole) & mask_)) {
      entries_[hole] = entries_[j];
      hole = j;
    }
  }
  entries_[hole].slot = kNone;
  --count_;
}

const Store::Slot* Store::MatchLocked(const Shard& shard, const Key& key, Kind kind, MatchFn matches) const {
  const uint32_t at = shard.index.Find(key);
  if (at == Index::kNone) return nullptr;
  const Slot& slot = shard.slots[at];
  if (slot.kind != kind || !matches(slot.product.get())) return nullptr;
  return &slot;
}

const Store::Slot* Store::HitLocked(const Shard& shard, const Key& key, Kind kind, MatchFn matches,
                                    CountCells& counts) const {
  const Slot* slot = MatchLocked(shard, key, kind, matches);
  if (slot == nullptr) return nullptr;
  // Only a sweep clears the mark: a hit that finds it set writes nothing.
  if (!slot->referenced.load(std::memory_order_relaxed)) {
    const_cast<Slot*>(slot)->referenced.store(true, std::memory_order_relaxed);
  }
  counts.hits.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

std::shared_ptr<const void> Store::FindRaw(const Key& key, Kind kind, MatchFn matches, bool per_stripe) const {
  Shard& shard = ShardOf(key);
  const size_t stripe = ShardLock::StripeHere();
  CountCells& counts = counts_[stripe].cells[static_cast<size_t>(kind)];
  {
    SharedGuard lock(shard.lock, stripe);
    if (const Slot* slot = HitLocked(shard, key, kind, matches, counts)) {
      if (per_stripe && slot->owners != nullptr) return OwnerLocked(*slot, stripe);
      return slot->product;
    }
  }
  counts.misses.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

std::shared_ptr<const void> Store::OwnerLocked(const Slot& slot, size_t stripe) {
  std::atomic<const std::shared_ptr<const void>*>& cell = slot.owners->of[stripe];
  const std::shared_ptr<const void>* owner = cell.load(std::memory_order_acquire);
  if (owner == nullptr) {
    // The owner's count is a block of its own that holds one count of the
    // product; the pointer it hands out points at the product.
    std::unique_ptr<const std::shared_ptr<const void>> made;
    try {
      auto holder = std::make_shared<const std::shared_ptr<const void>>(slot.product);
      made = std::make_unique<const std::shared_ptr<const void>>(holder, slot.product.get());
    } catch (const std::bad_alloc&) {
      return slot.product;  // counted on the product's own word, as ever
    }
    const std::shared_ptr<const void>* expected = nullptr;
    if (cell.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      owner = made.release();
    } else {
      owner = expected;  // another thread on this stripe made it first
    }
  }
  return *owner;
}

void Store::DropLocked(Shard& shard, Slot& slot, std::vector<std::shared_ptr<const void>>& dropped) {
  shard.bytes -= slot.weight;
  dropped.push_back(std::move(slot.product));
  if (slot.owners != nullptr) {
    // No reader is in the shard: its lookups are done with the owners.
    for (auto& cell : slot.owners->of) {
      const std::shared_ptr<const void>* owner = cell.load(std::memory_order_relaxed);
      if (owner != nullptr) dropped.push_back(*owner);
    }
    slot.owners.reset();  // its copies in `dropped` go after the lock
  }
  slot.used = false;
}

std::shared_ptr<const void> Store::HeldRaw(const Key& key, Kind kind, MatchFn matches) const {
  Shard& shard = ShardOf(key);
  SharedGuard lock(shard.lock, ShardLock::StripeHere());
  const Slot* slot = MatchLocked(shard, key, kind, matches);
  return slot != nullptr ? slot->product : nullptr;
}

bool Store::VisitRaw(const Key& key, Kind kind, MatchFn matches, MatchFn read) const {
  Shard& shard = ShardOf(key);
  const size_t stripe = ShardLock::StripeHere();
  CountCells& counts = counts_[stripe].cells[static_cast<size_t>(kind)];
  {
    // Insertions and evictions take every stripe: the product stays in
    // the store, and so alive, while `read` runs.
    SharedGuard lock(shard.lock, stripe);
    if (const Slot* slot = HitLocked(shard, key, kind, matches, counts)) {
      read(slot->product.get());
      return true;
    }
  }
  counts.misses.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::shared_ptr<const void> Store::InsertRaw(const Key& key, Kind kind, size_t weight,
                                             std::shared_ptr<const void> product, MatchFn matches,
                                             bool replace, bool per_stripe) {
  Shard& shard = ShardOf(key);
  CountCells& counts = CountsHere(kind);
  if (weight > max_entry_) {
    counts.refused.fetch_add(1, std::memory_order_relaxed);
    return product;
  }
  std::vector<std::shared_ptr<const void>> dropped;  // freed after the lock
  std::unique_lock lock(shard.lock);
  if (const uint32_t held = shard.index.Find(key); held != Index::kNone) {
    Slot& slot = shard.slots[held];
    if (slot.kind == kind && matches(slot.product.get()) && !replace) return slot.product;
    // Another input under the same key, or a fuller product of the same:
    // the newer one takes the slot.
    DropLocked(shard, slot, dropped);
    shard.free.push_back(held);
    shard.index.Erase(key);
    counts.evicted.fetch_add(1, std::memory_order_relaxed);
  }
  MakeRoom(shard, weight, dropped);
  uint32_t at;
  if (!shard.free.empty()) {
    at = shard.free.back();
    shard.free.pop_back();
  } else {
    at = static_cast<uint32_t>(shard.slots.size());
    shard.slots.emplace_back();
  }
  Slot& slot = shard.slots[at];
  slot.key = key;
  slot.kind = kind;
  slot.used = true;
  slot.weight = static_cast<uint32_t>(weight);
  slot.referenced.store(false, std::memory_order_relaxed);
  slot.product = product;
  if (per_stripe) slot.owners = std::make_unique<Owners>();
  shard.index.Insert(key, at);
  shard.bytes += weight;
  counts.inserted.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  dropped.clear();
  return product;
}

void Store::MakeRoom(Shard& shard, size_t weight, std::vector<std::shared_ptr<const void>>& dropped) {
  // Each entry is passed over at most once with its mark set, so two turns
  // of the hand free enough (every entry fits the budget alone).
  while (shard.bytes + weight > shard_budget_ && !shard.slots.empty()) {
    if (shard.hand >= shard.slots.size()) shard.hand = 0;
    const size_t at = shard.hand++;
    Slot& slot = shard.slots[at];
    if (!slot.used) continue;
    if (slot.referenced.load(std::memory_order_relaxed)) {
      slot.referenced.store(false, std::memory_order_relaxed);
      continue;
    }
    shard.index.Erase(slot.key);
    DropLocked(shard, slot, dropped);
    shard.free.push_back(static_cast<uint32_t>(at));
    CountsHere(slot.kind).evicted.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quorb::sidecar::cache
