// The bounded, concurrent store under the query cache (query_cache.h).
//
// Entries are immutable products, each of one kind, found by a 128-bit key
// that hashes everything the product was worked out from, and confirmed by
// the product itself against the lookup's parts (`Matches`), so that two
// different inputs with one key never share a product. Shared by all
// threads of an instance.
//
// Bound and eviction: the byte budget is split over up to 64 shards (by the
// key's top bits). An entry weighs what its product says it keeps plus a
// fixed share for its slot; an entry heavier than an eighth of its shard's
// budget is not admitted, so one large input cannot empty the store. Each
// shard evicts by CLOCK (second chance): a hit marks the entry, and an
// insertion that needs room sweeps the shard's hand, passing over marked
// entries once (clearing the mark) and evicting the first unmarked one,
// until the new entry fits.
//
// Admission: a product is worth keeping only when a later request asks for
// it again, and a gateway sees many texts once (clients that write literal
// values into their queries). The store remembers the keys it was asked
// about (a fixed table of fingerprints, one per slot, a newer key taking
// the slot of an older one); `SeenBefore` tells a caller whether a key was
// asked about before, so that it makes and keeps products from a key's
// second request on and works the first one out as if there were no store.
//
// Concurrency: each shard has a reader-writer lock of its own (ShardLock)
// in kLockStripes stripes, each on its own cache line. A lookup enters the
// stripe of the CPU it runs on (one atomic add to the stripe's count of
// readers and one read of the writer's flag; leaving is one atomic
// subtract), so lookups on different CPUs write different lines, and
// leaves with a shared pointer to the product (one atomic increment); a
// product lives as long as anyone holds it, whether or not the store still
// does. Products that every request of a text, a caller or a role list holds
// for its whole length (and its record after it) declare
// `kCountedPerStripe`: a lookup of one hands out an owner of the lock
// stripe it ran on instead, an owning pointer to the product with a
// reference count of its own (made on the stripe's first lookup of the
// entry), so that requests on different CPUs count on different words
// rather than all on the product's one. Each owner holds one count of the
// product; such an entry weighs its owners too (kOwnersWeight, whether made
// or not, so that the budget holds however many are made), and its owners
// go with it. Insertions and evictions take the shard whole: its writers' mutex,
// then its flag raised, then every stripe's readers waited out; a reader
// that finds the flag raised leaves its stripe and waits on the mutex.
// Evicted products are freed after the lock is released. Two threads that
// miss on one key both work the product out; the first insertion wins and
// the second thread is handed the first's product. The counts are kept in
// stripes of the same kind, one per CPU stripe, and summed when read.
#ifndef QUORB_SIDECAR_CACHE_STORE_H_
#define QUORB_SIDECAR_CACHE_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/syncg/striped_mutex.h"

namespace quorb::sidecar::cache {

// The kinds of products; each has its own counts.
enum class Kind : uint8_t {
  kText = 0,     // facts of a query text alone
  kParse,        // the parsed, pruned and normalized document
  kAnalysis,     // the measures of a document
  kAllowHash,    // the allow-list hash of a text
  kAccess,       // the access filter's outcome
  kFiltered,     // the document the access filter leaves
  kObserved,     // the deprecated-field observer's outcome
  kValidated,    // the naming rules' outcome
  kQueryInput,   // the query-input text and hash
  kQueryOutput,  // the analytics text of an outgoing query
  kQueryHash,    // the hash of a query-input text
  kCaller,       // a decoded, verified caller token
  kIdentity,     // a caller's profile and roles
  kUserID,       // a caller's user id
  kPlan,         // a text's products for one operation under one schema and settings
  kCallerPlan,   // a caller's products under one secret and settings
  kRolePlan,     // a document's checks for one list of roles under one snapshot and rules
  kShapeChecks,  // the checks every document of one input shape shares for one list of roles
  kTest,         // for the store's own tests (the last kind)
};
inline constexpr size_t kKinds = static_cast<size_t>(Kind::kTest) + 1;

// A 128-bit key.
struct Key {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Key&) const = default;
};

// Builds a key from the parts of a lookup, in order. The hash is seeded per
// process, so keys cannot be chosen from outside to collide. Short parts
// (numbers, keys, short texts with their lengths) are gathered and hashed
// together: one hash call for most keys, and one more for each long text.
class KeyBuilder {
 public:
  explicit KeyBuilder(Kind kind);
  KeyBuilder& Add(std::string_view bytes);  // the length is part of the key
  KeyBuilder& Add(uint64_t number);
  KeyBuilder& Add(const Key& key);
  Key Done() const;

 private:
  // Gathers `size` bytes, hashing what was gathered first when they do
  // not fit.
  void Gather(const void* bytes, size_t size);
  void Flush();

  Key key_;
  size_t gathered_ = 0;
  unsigned char buffer_[96];
};

// What a store counted for one kind of product.
struct Counts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserted = 0;
  uint64_t evicted = 0;
  uint64_t refused = 0;  // too heavy to admit
};

class Store {
 public:
  // The fixed weight of one entry on top of its product's own.
  static constexpr size_t kSlotWeight = 128;
  // The weight of the owners of a product counted per stripe, one for each
  // stripe of the locks, on top of the entry's.
  static constexpr size_t kOwnersWeight = 16 * 96;

  // A store of at most `bytes`; 0 keeps nothing (every lookup misses).
  explicit Store(size_t bytes);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  bool Enabled() const { return !shards_.empty(); }
  size_t Budget() const { return budget_; }
  // The weight of all entries held now.
  size_t Bytes() const;
  // The heaviest entry admitted (an eighth of a shard's budget).
  size_t MaxEntryWeight() const { return max_entry_; }
  // Whether a product of `weight` (its own, without the entry's fixed
  // weight) would be admitted: one that would not is better not made.
  bool Admits(size_t weight) const { return weight + kSlotWeight <= max_entry_; }

  // Whether `key` was asked about before (since another key took its
  // fingerprint's slot); remembers it for the next time. False when the
  // store keeps nothing.
  bool SeenBefore(const Key& key);
  // From now on every key counts as seen before: products are kept from
  // their first request on. For tests of what kept products serve.
  void KeepFromFirstRequest() { first_request_.store(true, std::memory_order_relaxed); }
  Counts CountsOf(Kind kind) const;

  // The product of kind P::kKind under `key` for which
  // `product.Matches(probe)` holds; null when none. `P` is immutable and
  // declares: static constexpr Kind kKind; bool Matches(const Probe&) const;
  // size_t Weight() const.
  template <class P, class Probe>
  std::shared_ptr<const P> Find(const Key& key, const Probe& probe) const {
    if (!Enabled()) return nullptr;
    std::shared_ptr<const void> found = FindRaw(
        key, P::kKind, [&](const void* p) { return static_cast<const P*>(p)->Matches(probe); },
        CountedPerStripe<P>());
    // Moved, not copied: a copy and the release of `found` would be two
    // more writes of the product's count, which every thread that asks
    // for the product writes too.
    return std::static_pointer_cast<const P>(std::move(found));
  }

  // The product that Find would return, neither counted nor marked as
  // used: for a product that joins another one which holds it, found by a
  // request that already counted its own lookup of it.
  template <class P, class Probe>
  std::shared_ptr<const P> Held(const Key& key, const Probe& probe) const {
    if (!Enabled()) return nullptr;
    std::shared_ptr<const void> found = HeldRaw(key, P::kKind, [&](const void* p) {
      return static_cast<const P*>(p)->Matches(probe);
    });
    return std::static_pointer_cast<const P>(std::move(found));
  }

  // Calls `read(const P&)` on the product that Find would return, under
  // the lock stripe of the calling CPU, and returns true; false (counted a
  // miss, as by Find) when there is none. No reference to the product is
  // taken, so a caller that copies what it needs out of a product every
  // thread asks for writes no count that the other threads write too.
  // `read` must be brief and must not call the store.
  template <class P, class Probe, class Read>
  bool Visit(const Key& key, const Probe& probe, Read&& read) const {
    if (!Enabled()) return false;
    return VisitRaw(
        key, P::kKind, [&](const void* p) { return static_cast<const P*>(p)->Matches(probe); },
        [&](const void* p) {
          read(*static_cast<const P*>(p));
          return true;
        });
  }

  // Keeps `product` under `key` and returns the product held there from now
  // on: `product`, or one that another thread kept first for the same
  // probe. A product too heavy to admit is returned and not kept.
  template <class P, class Probe>
  std::shared_ptr<const P> Insert(const Key& key, const Probe& probe, std::shared_ptr<const P> product) {
    return Keep(key, probe, std::move(product), false);
  }
  // As Insert, but `product` takes the place of one held for the same
  // probe (a fuller product of the same inputs).
  template <class P, class Probe>
  std::shared_ptr<const P> Replace(const Key& key, const Probe& probe, std::shared_ptr<const P> product) {
    return Keep(key, probe, std::move(product), true);
  }

  // Counts a hit of each of `kinds`: products that a request was served
  // through another product that holds them, without a lookup of their own.
  void CountHits(std::initializer_list<Kind> kinds) const {
    if (!Enabled()) return;
    CountStripe& stripe = counts_[ShardLock::StripeHere()];
    for (Kind kind : kinds)
      stripe.cells[static_cast<size_t>(kind)].hits.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  // A type-erased test of a held product against the lookup's parts.
  class MatchFn {
   public:
    template <class F>
    MatchFn(const F& f) : fn_(&Call<F>), obj_(&f) {}  // NOLINT: made from the lambdas above
    bool operator()(const void* product) const { return fn_(obj_, product); }

   private:
    template <class F>
    static bool Call(const void* obj, const void* product) {
      return (*static_cast<const F*>(obj))(product);
    }
    bool (*fn_)(const void*, const void*);
    const void* obj_;
  };

  // Whether lookups of P hand out the owners of their lock stripes (see the
  // file comment).
  template <class P>
  static constexpr bool CountedPerStripe() {
    if constexpr (requires { P::kCountedPerStripe; }) {
      return P::kCountedPerStripe;
    } else {
      return false;
    }
  }

  template <class P, class Probe>
  std::shared_ptr<const P> Keep(const Key& key, const Probe& probe, std::shared_ptr<const P> product,
                                bool replace) {
    if (!Enabled() || product == nullptr) return product;
    const size_t weight = product->Weight() + kSlotWeight + (CountedPerStripe<P>() ? kOwnersWeight : 0);
    std::shared_ptr<const void> held = InsertRaw(
        key, P::kKind, weight, std::move(product),
        [&](const void* p) { return static_cast<const P*>(p)->Matches(probe); }, replace, CountedPerStripe<P>());
    return std::static_pointer_cast<const P>(std::move(held));
  }

  // The owners of one entry's product, one per lock stripe, each made by
  // the stripe's first lookup (null until then) and never changed after
  // until the entry goes (under the shard's whole lock).
  struct Owners {
    static constexpr size_t kCount = 16;  // ShardLock::kStripeCount
    Owners() = default;
    Owners(const Owners&) = delete;
    Owners& operator=(const Owners&) = delete;
    ~Owners() {
      for (auto& cell : of) delete cell.load(std::memory_order_relaxed);
    }
    std::atomic<const std::shared_ptr<const void>*> of[kCount] = {};
  };

  struct Slot {
    Key key;
    Kind kind = Kind::kText;
    bool used = false;
    uint32_t weight = 0;
    std::atomic<bool> referenced{false};
    std::shared_ptr<const void> product;
    // Set for a product counted per stripe.
    std::unique_ptr<Owners> owners;
  };
  // A shard's index from keys to slots: open addressing with linear
  // probing over a power-of-two table kept at most half full, so a lookup
  // reads one or two neighbouring entries and divides nothing (the keys'
  // low bits are already a seeded hash). Changed only under the shard's
  // whole lock.
  class Index {
   public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The slot under `key`, or kNone.
    uint32_t Find(const Key& key) const {
      if (entries_.empty()) return kNone;
      for (size_t i = key.lo & mask_;; i = (i + 1) & mask_) {
        const Entry& e = entries_[i];
        if (e.slot == kNone || e.key == key) return e.slot;
      }
    }
    // Adds `key`, which the index does not hold.
    void Insert(const Key& key, uint32_t slot);
    // Removes `key` when the index holds it.
    void Erase(const Key& key);

   private:
    struct Entry {
      Key key;
      uint32_t slot = kNone;
    };
    std::vector<Entry> entries_;
    size_t mask_ = 0;
    size_t count_ = 0;
  };
  struct CountCells {
    std::atomic<uint64_t> hits{0}, misses{0}, inserted{0}, evicted{0}, refused{0};
  };
  // A shard's lock: a lookup enters the stripe of its CPU as a reader;
  // insertions and evictions take it whole (`lock`, `unlock`).
  class ShardLock {
   public:
    static constexpr size_t kStripeCount = 16;
    // The stripe of the CPU the calling thread runs on now.
    static size_t StripeHere() { return libs::syncg::StripedSharedMutex<kStripeCount>::StripeHere(); }

    // Enters `stripe` as a reader once no writer holds the shard. A
    // reader always leaves the stripe it entered.
    void EnterShared(size_t stripe) const {
      std::atomic<uint32_t>& readers = stripes_[stripe].readers;
      for (;;) {
        // The add before the flag's read, and the writer's flag before its
        // read of the counts (both sequentially consistent): a reader and
        // a writer that meet see each other.
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writing_.load(std::memory_order_seq_cst)) return;
        readers.fetch_sub(1, std::memory_order_release);
        // The writer holds the mutex for as long as the flag is raised.
        std::lock_guard wait(writer_);
      }
    }
    void LeaveShared(size_t stripe) const { stripes_[stripe].readers.fetch_sub(1, std::memory_order_release); }

    void lock();
    void unlock() {
      writing_.store(false, std::memory_order_release);
      writer_.unlock();
    }

   private:
    struct alignas(64) Line {
      std::atomic<uint32_t> readers{0};
    };
    mutable Line stripes_[kStripeCount];
    mutable std::mutex writer_;
    std::atomic<bool> writing_{false};
  };
  // A lookup's stay in a stripe.
  class SharedGuard {
   public:
    SharedGuard(const ShardLock& lock, size_t stripe) : lock_(lock), stripe_(stripe) { lock_.EnterShared(stripe_); }
    ~SharedGuard() { lock_.LeaveShared(stripe_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    const ShardLock& lock_;
    size_t stripe_;
  };
  // Stripes of the counts, one per stripe of the locks.
  static constexpr size_t kLockStripes = ShardLock::kStripeCount;
  static_assert(Owners::kCount == kLockStripes, "an owner for each stripe of the locks");
  static_assert(kOwnersWeight == Owners::kCount * 96, "each owner weighed");
  struct alignas(64) CountStripe {
    CountCells cells[kKinds];
  };
  struct alignas(64) Shard {
    mutable ShardLock lock;
    Index index;                                       // key -> slot
    std::deque<Slot> slots;                            // the CLOCK ring
    std::vector<uint32_t> free;                        // unused slots
    size_t hand = 0;
    size_t bytes = 0;
  };

  // The key's top 32 bits scaled to the shard count (a multiply and a
  // shift, no division).
  Shard& ShardOf(const Key& key) const { return *shards_[((key.hi >> 32) * shards_.size()) >> 32]; }
  CountCells& CountsHere(Kind kind) const {
    return counts_[ShardLock::StripeHere()].cells[static_cast<size_t>(kind)];
  }
  // The slot under `key` holding a product of `kind` that `matches`, or
  // null. Called under a stripe of the shard's lock.
  const Slot* MatchLocked(const Shard& shard, const Key& key, Kind kind, MatchFn matches) const;
  // As MatchLocked, the slot marked and counted as a hit (a miss is not
  // counted).
  const Slot* HitLocked(const Shard& shard, const Key& key, Kind kind, MatchFn matches, CountCells& counts) const;
  std::shared_ptr<const void> FindRaw(const Key& key, Kind kind, MatchFn matches, bool per_stripe) const;
  // The owner of `stripe` of the product of `slot` (made now when it has
  // none yet). Called under that stripe of the shard's lock.
  static std::shared_ptr<const void> OwnerLocked(const Slot& slot, size_t stripe);
  // Lets the product of `slot` and its owners go into `dropped` and takes
  // the slot's weight off the shard. Called under the shard's whole lock.
  void DropLocked(Shard& shard, Slot& slot, std::vector<std::shared_ptr<const void>>& dropped);
  std::shared_ptr<const void> HeldRaw(const Key& key, Kind kind, MatchFn matches) const;
  bool VisitRaw(const Key& key, Kind kind, MatchFn matches, MatchFn read) const;
  std::shared_ptr<const void> InsertRaw(const Key& key, Kind kind, size_t weight,
                                        std::shared_ptr<const void> product, MatchFn matches, bool replace,
                                        bool per_stripe);
  // Evicts until `weight` more bytes fit; the evicted products go to
  // `dropped`, to be freed after the lock.
  void MakeRoom(Shard& shard, size_t weight, std::vector<std::shared_ptr<const void>>& dropped);

  size_t budget_ = 0;
  size_t shard_budget_ = 0;
  size_t max_entry_ = 0;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<CountStripe[]> counts_;
  // Fingerprints of the keys asked about (0: none), a power of two of them.
  std::unique_ptr<std::atomic<uint64_t>[]> seen_;
  size_t seen_mask_ = 0;
  std::atomic<bool> first_request_{false};
};

}  // namespace quorb::sidecar::cache

#endif  // QUORB_SIDECAR_CACHE_STORE_H_
