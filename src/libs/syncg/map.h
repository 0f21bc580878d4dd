// Concurrent map from keys of one type to values of another.
//
// `Map` serves the maps that every request consults: the handle registry
// (handle -> instance or request record) and the windows and profiles of the
// per-profile rate limiter. They are read far more often than written, by
// many host threads at once.
//
// Design: the keys are spread over kShardCount shards by a well-mixed hash
// of the key. Each shard is a std::unordered_map under its own reader-writer
// lock, split into stripes by CPU (StripedSharedMutex), aligned to its own
// cache lines so that neighbouring shards never share one. Reads (`Load`,
// `LoadX`, `Visit`, the hit path of `LoadOrStore`) take only their CPU's
// stripe of their shard's lock, shared: the requests of one caller on many
// threads read one shard, and would otherwise all write its lock word;
// writes take every stripe of their shard's lock. Operations on keys of
// different shards never wait for each other.
//
// Values are copied (or moved) into the map: an entry never refers to a
// caller's variable, and every value handed out is a copy. For large or
// shared records store a std::shared_ptr.
//
// A default-constructed Map is empty and ready for use. A Map is neither
// copyable nor movable.
//
// Thread safety: any number of threads may call any operation at any time.
// Each single operation is atomic with respect to every other operation on
// the same key. Callbacks: the visitor of `Range` runs with no lock held and
// may call the map; the functions of `Update` and `UpdateAndSweep` run
// under the shard's exclusive lock, and those of `Visit` under (a stripe
// of) its shared lock; none of them may call the same map.
#ifndef QUORB_LIBS_SYNCG_MAP_H_
#define QUORB_LIBS_SYNCG_MAP_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/syncg/striped_mutex.h"

namespace quorb::libs::syncg {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Map {
 public:
  // Number of shards; a power of two.
  static constexpr std::size_t kShardCount = 64;

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under `key`, or nothing when the key is absent.
  std::optional<V> Load(const K& key) const {
    const Shard& shard = ShardFor(key);
    std::shared_lock lock(shard.mu.Here());
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  // The value stored under `key`, or a value-initialised V when absent.
  V LoadX(const K& key) const {
    std::optional<V> value = Load(key);
    return value ? std::move(*value) : V{};
  }

  // Sets the value of `key`, adding the key when absent.
  void Store(const K& key, V value) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    shard.entries.insert_or_assign(key, std::move(value));
  }

  // Calls `fn(V& value)` on the value stored under `key` under the shard's
  // shared lock and returns true, or returns false when the key is absent.
  // Visits of one key run side by side, but never beside a write of it:
  // `fn` reads the value and may change it only through its atomic members,
  // and a change made that way is seen by every later operation on the
  // key. For a value that many threads read, or count in, at once.
  template <class F>
  bool Visit(const K& key, F&& fn) {
    static_assert(std::is_invocable_v<F, V&>, "Visit needs fn(V&)");
    Shard& shard = ShardFor(key);
    std::shared_lock lock(shard.mu.Here());
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    std::invoke(std::forward<F>(fn), it->second);
    return true;
  }

  // When `key` is present: its value and true, and the map is unchanged.
  // Otherwise stores `value` and returns it with false. Of several threads
  // racing on an absent key exactly one stores; all get that one's value.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& shard = ShardFor(key);
    {
      std::shared_lock lock(shard.mu.Here());
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) return {it->second, true};
    }
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.entries.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Removes `key` and returns the value it had, or nothing when it was
  // absent (the map is then unchanged). Of several threads racing on one
  // present key exactly one gets the value.
  std::optional<V> LoadAndDelete(const K& key) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.entries.erase(it);
    return value;
  }

  // An entry taken out of the map with its storage (a node of the shard's
  // table), for `StoreNode` to put back under any key without allocating.
  using Node = typename std::unordered_map<K, V, Hash, KeyEqual>::node_type;

  // As `LoadAndDelete`, handing out the whole entry: an empty node when the
  // key was absent. The value is destroyed with the node, outside the lock.
  Node Extract(const K& key) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    return shard.entries.extract(key);
  }

  // As `Store` with a node's key and value, in the node's storage (a taken
  // node's key and value may be assigned first). A key already present
  // takes the node's value, and the node is freed outside the lock. The
  // node must not be empty.
  void StoreNode(Node node) {
    Shard& shard = ShardFor(node.key());
    std::unique_lock lock(shard.mu);
    auto result = shard.entries.insert(std::move(node));
    if (!result.inserted) {
      std::swap(result.position->second, result.node.mapped());
      node = std::move(result.node);  // the old value, freed after the lock
    }
  }

  // Removes `key` when present.
  void Delete(const K& key) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    shard.entries.erase(key);
  }

  // Reads and replaces the value of `key` in one step: calls
  // `fn(const V* current)` (null when the key is absent) under the shard's
  // exclusive lock; when it returns a value, that value is stored, when it
  // returns nothing the key is removed. No other operation on the key runs
  // in between. Returns what `fn` returned. `fn` must not call this map
  // (it would wait for itself); when it throws, the map is unchanged and
  // the exception propagates.
  template <class F>
  std::optional<V> Update(const K& key, F&& fn) {
    static_assert(std::is_invocable_r_v<std::optional<V>, F, const V*>,
                  "Update needs fn(const V*) returning std::optional<V>");
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    return UpdateLocked(shard, key, std::forward<F>(fn));
  }

  // As `Update`; when it added a key, it is followed, under the same lock,
  // by one step of an incremental sweep of the key's shard: the step visits
  // the next `buckets` hash buckets after where the shard's previous step
  // stopped and removes every entry for which `expired(const K&, const V&)`
  // is true. Each call's cost stays bounded and updates of present keys pay
  // nothing, while a shard that keeps growing has all of its entries
  // visited again and again, so entries that went stale are removed without
  // any pass over the whole map and the shard holds about the entries that
  // are live plus those added in one sweep cycle. `expired` runs under the
  // lock like `fn` and must not call this map.
  template <class F, class Expired>
  std::optional<V> UpdateAndSweep(const K& key, F&& fn, Expired&& expired, std::size_t buckets) {
    static_assert(std::is_invocable_r_v<bool, Expired&, const K&, const V&>,
                  "UpdateAndSweep needs expired(const K&, const V&) returning bool");
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mu);
    const std::size_t before = shard.entries.size();
    std::optional<V> next = UpdateLocked(shard, key, std::forward<F>(fn));
    if (shard.entries.size() > before) SweepLocked(shard, expired, buckets);
    return next;
  }

  // Calls `visitor(const K&, const V&)`, which returns bool, for the entries
  // of the map until it returns false. Order is unspecified.
  //
  // The walk goes shard by shard: it copies one shard's entries under the
  // shard's shared lock, releases the lock, then calls the visitor on the
  // copies. So the visitor runs with no lock held and may load, store,
  // update and delete keys of this map; each key is visited at most once,
  // with the value it had when its shard was copied; keys stored or deleted
  // during the walk may or may not be seen. The walk ends after at most one
  // pass over the shards, whatever the visitor does.
  template <class F>
  void Range(F&& visitor) const {
    static_assert(std::is_invocable_r_v<bool, F&, const K&, const V&>,
                  "Range needs visitor(const K&, const V&) returning bool");
    std::vector<std::pair<K, V>> copies;
    for (const Shard& shard : shards_) {
      copies.clear();
      {
        std::shared_lock lock(shard.mu.Stripe(0));
        copies.reserve(shard.entries.size());
        for (const auto& entry : shard.entries) copies.emplace_back(entry.first, entry.second);
      }
      for (const auto& [key, value] : copies) {
        if (!visitor(key, value)) return;
      }
    }
  }

  // The number of keys, counted shard by shard (each under its shared
  // lock); with concurrent writers the count is a recent one, not a
  // snapshot of one moment. Costs kShardCount lock acquisitions.
  std::size_t Size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu.Stripe(0));
      total += shard.entries.size();
    }
    return total;
  }

 private:
  static_assert((kShardCount & (kShardCount - 1)) == 0, "kShardCount must be a power of two");
  static constexpr int kShardBits = std::countr_zero(kShardCount);
  // Destructive interference size of the x86-64 and ARM64 targets; spelled
  // out because std::hardware_destructive_interference_size is not stable
  // across compilers.
  static constexpr std::size_t kCacheLine = 64;

  struct alignas(kCacheLine) Shard {
    mutable StripedSharedMutex<> mu;
    std::unordered_map<K, V, Hash, KeyEqual> entries;
    std::size_t sweep_bucket = 0;  // where the next sweep step starts
  };

  template <class F>
  static std::optional<V> UpdateLocked(Shard& shard, const K& key, F&& fn) {
    auto it = shard.entries.find(key);
    const V* current = it == shard.entries.end() ? nullptr : &it->second;
    std::optional<V> next = std::invoke(std::forward<F>(fn), current);
    if (next) {
      if (current) {
        it->second = *next;
      } else {
        shard.entries.emplace(key, *next);
      }
    } else if (current) {
      shard.entries.erase(it);
    }
    return next;
  }

  // Erasing keeps the bucket layout (only inserts rehash), so the cursor
  // goes on where it stopped; after a rehash it goes on at the same index
  // of the new layout.
  template <class Expired>
  static void SweepLocked(Shard& shard, Expired& expired, std::size_t buckets) {
    auto& entries = shard.entries;
    for (std::size_t step = 0; step < buckets && !entries.empty(); ++step) {
      const std::size_t bucket = shard.sweep_bucket % entries.bucket_count();
      shard.sweep_bucket = bucket + 1;
      for (auto it = entries.begin(bucket); it != entries.end(bucket);) {
        if (expired(it->first, it->second)) {
          // Only a whole-map iterator erases; find it through the key.
          const K stale = it->first;
          ++it;
          entries.erase(stale);
        } else {
          ++it;
        }
      }
    }
  }

  // std::hash of integers is the identity in common standard libraries and
  // handles are sequential, so the hash is mixed (the 64-bit finaliser of
  // MurmurHash3) before its top bits choose the shard.
  static std::size_t ShardIndex(const K& key) {
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h >> (64 - kShardBits));
  }

  Shard& ShardFor(const K& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardFor(const K& key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShardCount> shards_;
};

}  // namespace quorb::libs::syncg

#endif  // QUORB_LIBS_SYNCG_MAP_H_
