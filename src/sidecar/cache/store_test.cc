#include "sidecar/cache/store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sidecar/cache/query_cache.h"

namespace quorb::sidecar::cache {
namespace {

struct Probe {
  std::string_view text;
};

struct Item {
  static constexpr Kind kKind = Kind::kTest;
  std::string text;
  size_t weight = 0;
  bool Matches(const Probe& p) const { return p.text == text; }
  size_t Weight() const { return weight; }
};

// An Item that every request would hold: its lookups hand out the owners of
// their lock stripes. Counts the ones alive.
struct HeldItem : Item {
  static constexpr bool kCountedPerStripe = true;
  static inline std::atomic<int> alive{0};
  HeldItem(std::string t, size_t w) : Item{std::move(t), w} { alive.fetch_add(1); }
  HeldItem(const HeldItem&) = delete;
  ~HeldItem() { alive.fetch_sub(1); }
};

Key KeyOf(std::string_view text) { return KeyBuilder(Kind::kTest).Add(text).Done(); }

template <class P>
std::shared_ptr<const P> Make(std::string_view text, size_t weight) {
  if constexpr (std::is_same_v<P, Item>) {
    return std::make_shared<const Item>(Item{std::string(text), weight});
  } else {
    return std::make_shared<const P>(std::string(text), weight);
  }
}

template <class P = Item>
std::shared_ptr<const P> Put(Store& store, std::string_view text, size_t weight, Key key) {
  return store.Insert(key, Probe{text}, Make<P>(text, weight));
}
template <class P = Item>
std::shared_ptr<const P> Put(Store& store, std::string_view text, size_t weight = 100) {
  return Put<P>(store, text, weight, KeyOf(text));
}
template <class P = Item>
std::shared_ptr<const P> Get(const Store& store, std::string_view text) {
  return store.Find<P>(KeyOf(text), Probe{text});
}
// The product that Visit reads for `text` under `key` (its address), or
// null when it reads none.
const Item* Read(const Store& store, const Key& key, std::string_view text) {
  const Item* read = nullptr;
  const bool found = store.Visit<Item>(key, Probe{text}, [&](const Item& item) { read = &item; });
  EXPECT_EQ(found, read != nullptr);
  return read;
}

TEST(KeyBuilder, EveryPartAndItsBoundsChangeTheKey) {
  const Key base = KeyBuilder(Kind::kText).Add("ab").Add("c").Done();
  EXPECT_EQ(base, KeyBuilder(Kind::kText).Add("ab").Add("c").Done());
  EXPECT_NE(base, KeyBuilder(Kind::kText).Add("a").Add("bc").Done());
  EXPECT_NE(base, KeyBuilder(Kind::kText).Add("c").Add("ab").Done());
  EXPECT_NE(base, KeyBuilder(Kind::kParse).Add("ab").Add("c").Done());
  EXPECT_NE(base, KeyBuilder(Kind::kText).Add("ab").Add("c").Add(uint64_t{0}).Done());
  EXPECT_NE(KeyBuilder(Kind::kText).Add(uint64_t{1}).Done(), KeyBuilder(Kind::kText).Add(uint64_t{2}).Done());
  EXPECT_NE(KeyBuilder(Kind::kText).Add(base).Done(), KeyBuilder(Kind::kText).Add(KeyOf("x")).Done());
}

// Short parts are hashed together and long texts on their own: texts of
// every length around where they stop fitting, split in two anywhere, with
// a number before or after, each give a key of their own.
TEST(KeyBuilder, PartsAroundTheGatheredBoundsKeepTheirKeys) {
  std::set<std::pair<uint64_t, uint64_t>> keys;
  size_t built = 0;
  const auto keep = [&](const Key& k) {
    keys.emplace(k.lo, k.hi);
    ++built;
  };
  for (size_t n = 60; n <= 200; n += 7) {
    const std::string text(n, 'x');
    for (size_t cut = 0; cut <= n; cut += 13) {
      keep(KeyBuilder(Kind::kTest).Add(text.substr(0, cut)).Add(text.substr(cut)).Done());
      keep(KeyBuilder(Kind::kTest).Add(uint64_t{7}).Add(text.substr(0, cut)).Add(text.substr(cut)).Done());
    }
    keep(KeyBuilder(Kind::kTest).Add(text).Add(uint64_t{7}).Done());
    keep(KeyBuilder(Kind::kTest).Add(text).Add(uint64_t{8}).Done());
    keep(KeyBuilder(Kind::kTest).Add(text).Add(Key{7, 0}).Done());
    keep(KeyBuilder(Kind::kTest).Add(text).Done());
  }
  EXPECT_EQ(keys.size(), built);
  // The same parts give the same key.
  const std::string long_text(300, 'y');
  EXPECT_EQ(KeyBuilder(Kind::kTest).Add(uint64_t{1}).Add(long_text).Add("z").Done(),
            KeyBuilder(Kind::kTest).Add(uint64_t{1}).Add(long_text).Add("z").Done());
}

// Every byte of a long text (hashed in runs of its own) and every part
// before and after it decide the key.
TEST(KeyBuilder, EveryByteOfALongTextAndThePartsAroundItChangeTheKey) {
  const std::string text(300, 'y');
  const auto key = [](uint64_t before, std::string_view long_text, std::string_view after) {
    return KeyBuilder(Kind::kTest).Add(before).Add(long_text).Add(after).Done();
  };
  const Key base = key(1, text, "z");
  EXPECT_EQ(base, key(1, std::string(text), "z"));
  std::set<std::pair<uint64_t, uint64_t>> keys{{base.lo, base.hi}};
  size_t built = 1;
  for (size_t at : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{150}, size_t{298}, size_t{299}}) {
    std::string changed = text;
    changed[at] = 'Y';
    const Key k = key(1, changed, "z");
    keys.emplace(k.lo, k.hi);
    ++built;
  }
  for (const Key& k : {key(2, text, "z"), key(1, text, "Z"), key(1, text, ""), key(1, text.substr(1), "z"),
                       KeyBuilder(Kind::kTest).Add(uint64_t{1}).Add(text).Done(),
                       KeyBuilder(Kind::kTest).Add(text).Add("z").Done(),
                       KeyBuilder(Kind::kParse).Add(uint64_t{1}).Add(text).Add("z").Done()}) {
    keys.emplace(k.lo, k.hi);
    ++built;
  }
  EXPECT_EQ(keys.size(), built);
}

TEST(Store, RemembersTheKeysAskedAboutOneToASlot) {
  // Keys are placed by their low half: these two share a slot, the third
  // has one of its own.
  const Key a{7, 1000}, b{7 + (1 << 16), 2000}, c{8, 1000};
  Store store(64 << 20);
  struct Step {
    Key key;
    bool seen;
  };
  const Step steps[] = {
      {a, false}, {a, true}, {a, true},  // seen from its second request on
      {c, false}, {a, true},             // another slot leaves it
      {b, false}, {a, false},            // a key in its slot takes it: asked anew
      {b, false}, {b, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(store.SeenBefore(steps[i].key), steps[i].seen) << i;

  Store none(0);
  EXPECT_FALSE(none.SeenBefore(a));
  EXPECT_FALSE(none.SeenBefore(a));

  store.KeepFromFirstRequest();
  EXPECT_TRUE(store.SeenBefore(Key{9, 9}));
}

TEST(Store, OfNoBytesKeepsNothing) {
  Store store(0);
  EXPECT_FALSE(store.Enabled());
  auto kept = Put(store, "a");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->text, "a");
  EXPECT_EQ(Get(store, "a"), nullptr);
  EXPECT_EQ(Read(store, KeyOf("a"), "a"), nullptr);
  EXPECT_EQ(store.Bytes(), 0u);
}

// A product is handed out only to a lookup whose parts it matches, also
// when two inputs come with one key; the later one then takes the slot.
TEST(Store, AKeyIsConfirmedByTheProduct) {
  Store store(kDefaultBytes);
  const Key shared = KeyOf("one");
  auto one = Put(store, "one", 100, shared);
  EXPECT_EQ(store.Find<Item>(shared, Probe{"one"}), one);
  EXPECT_EQ(store.Find<Item>(shared, Probe{"two"}), nullptr);
  EXPECT_EQ(Read(store, shared, "one"), one.get());
  EXPECT_EQ(Read(store, shared, "two"), nullptr);
  auto two = Put(store, "two", 100, shared);
  EXPECT_EQ(store.Find<Item>(shared, Probe{"two"}), two);
  EXPECT_EQ(store.Find<Item>(shared, Probe{"one"}), nullptr);
  EXPECT_EQ(Read(store, shared, "two"), two.get());
  EXPECT_EQ(Read(store, shared, "one"), nullptr);
  EXPECT_EQ(store.CountsOf(Kind::kTest).hits, 4u);
  EXPECT_EQ(store.CountsOf(Kind::kTest).misses, 4u);
  EXPECT_EQ(store.Bytes(), 100 + Store::kSlotWeight);
  EXPECT_EQ(store.CountsOf(Kind::kTest).evicted, 1u);
}

// An eighth of a shard's budget is the heaviest entry: a product above it
// is handed back and not kept, and evicts nothing. Admits answers, before a
// product is made, as the insertion of one of that weight would.
TEST(Store, TooHeavyAnEntryIsNotAdmitted) {
  Store store(64 * 1024);  // one shard
  ASSERT_EQ(store.MaxEntryWeight(), 8 * 1024u);
  EXPECT_TRUE(store.Admits(8 * 1024 - Store::kSlotWeight));
  EXPECT_FALSE(store.Admits(8 * 1024 - Store::kSlotWeight + 1));
  Put(store, "small");
  auto big = Put(store, "big", 8 * 1024 - Store::kSlotWeight + 1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->text, "big");
  EXPECT_EQ(Get(store, "big"), nullptr);
  EXPECT_NE(Get(store, "small"), nullptr);
  EXPECT_EQ(store.CountsOf(Kind::kTest).refused, 1u);
  EXPECT_NE(Put(store, "fits", 8 * 1024 - Store::kSlotWeight), nullptr);
  EXPECT_NE(Get(store, "fits"), nullptr);
}

// CLOCK: a full shard evicts the first entry after the hand that was not
// found since the hand last passed; an entry found meanwhile gets a second
// chance (its mark is cleared and the hand moves on).
TEST(Store, EvictsTheFirstEntryNotFoundSinceTheHandPassed) {
  Store store(64 * 1024);  // one shard of eight entries of the heaviest size
  const size_t w = store.MaxEntryWeight() - Store::kSlotWeight;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const std::string& n : names) Put(store, n, w);
  EXPECT_EQ(store.Bytes(), store.Budget());
  ASSERT_NE(Get(store, "a"), nullptr);
  ASSERT_NE(Get(store, "c"), nullptr);
  Put(store, "i", w);  // passes a, evicts b
  Put(store, "j", w);  // passes c, evicts d
  Put(store, "k", w);  // evicts e
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {{"a", true},  {"b", false}, {"c", true}, {"d", false}, {"e", false}, {"f", true},
                        {"g", true},  {"h", true},  {"i", true}, {"j", true},  {"k", true}};
  for (const Case& c : cases) EXPECT_EQ(Get(store, c.name) != nullptr, c.kept) << c.name;
  EXPECT_EQ(store.Bytes(), store.Budget());
  EXPECT_EQ(store.CountsOf(Kind::kTest).evicted, 3u);
}

// A product taken to be held by another one (Held) is neither counted nor
// marked as found: the request that takes it counted its own lookup, and
// only a lookup keeps an entry from the hand.
TEST(Store, HeldProductsAreNeitherCountedNorMarked) {
  Store store(64 * 1024);  // one shard of eight entries of the heaviest size
  const size_t w = store.MaxEntryWeight() - Store::kSlotWeight;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) Put(store, n, w);
  const std::shared_ptr<const Item> a = store.Held<Item>(KeyOf("a"), Probe{"a"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text, "a");
  EXPECT_EQ(store.Held<Item>(KeyOf("a"), Probe{"b"}), nullptr);
  EXPECT_EQ(store.Held<Item>(KeyOf("z"), Probe{"z"}), nullptr);
  EXPECT_EQ(store.CountsOf(Kind::kTest).hits, 0u);
  EXPECT_EQ(store.CountsOf(Kind::kTest).misses, 0u);
  Put(store, "i", w);  // evicts a: it was never found
  EXPECT_EQ(Get(store, "a"), nullptr);
  EXPECT_EQ(a->text, "a");  // held on
}

// However entries of mixed sizes come and go, the store never holds more
// than its budget, and a product handed out stays whole after its entry is
// evicted.
TEST(Store, NeverHoldsMoreThanItsBudget) {
  Store store(2 * 1024 * 1024);  // two shards
  auto first = Put(store, "first", 1000);
  for (int i = 0; i < 20000; ++i) {
    Put(store, "text " + std::to_string(i), 100 + (i * 7919) % 20000);
    ASSERT_LE(store.Bytes(), store.Budget()) << i;
  }
  EXPECT_EQ(Get(store, "first"), nullptr);
  EXPECT_EQ(first->text, "first");
  EXPECT_GT(store.CountsOf(Kind::kTest).evicted, 0u);
}

// Keys spread over every shard, whatever their count: each entry is found
// again, and the store holds more than one shard's budget.
TEST(Store, KeysSpreadOverEveryShard) {
  for (const size_t shards : {size_t{1}, size_t{3}, size_t{64}}) {
    Store store(shards << 20);
    const int entries = static_cast<int>(shards) * 2000;  // ~40 % of the budget
    for (int i = 0; i < entries; ++i) Put(store, "text " + std::to_string(i), 100);
    int found = 0;
    for (int i = 0; i < entries; ++i) found += Get(store, "text " + std::to_string(i)) != nullptr;
    EXPECT_EQ(found, entries) << shards;
    EXPECT_GT(store.Bytes(), (shards << 20) / 4) << shards;
  }
}

// Keys whose low bits agree want the same place in their shard's index (a
// few places side by side, and the index's last two at any of its sizes,
// so that runs meet and wrap round), and entries among them come and go in
// every order: replaced by another product under the same key, evicted,
// inserted anew. Every ten changes, each key finds what it holds, the keys
// that lost their entry find nothing, and the entries found are all the
// store holds.
TEST(Store, KeysOfOnePlaceAreFoundAsEntriesComeAndGo) {
  Store store(64 * 1024);  // one shard of ~200 entries of this weight
  const size_t w = 200;
  std::mt19937 random(7);
  std::vector<Key> keys;
  for (uint64_t i = 0; i < 400; ++i) {
    const uint64_t place = std::array<uint64_t, 8>{0, 1, 2, 3, 5, 8, 1022, 1023}[i % 8];
    keys.push_back(Key{(i << 32) | place, 0x1234});
  }
  std::vector<std::string> held(keys.size());  // "" when the key holds nothing
  const auto check = [&](int step) {
    uint64_t found_entries = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
      const auto found = store.Held<Item>(keys[k], Probe{held[k]});
      if (held[k].empty() || found == nullptr) {
        // Not held, or evicted since: no product of this key is found.
        for (const std::string& other : {held[k], std::string("new ") + std::to_string(k)}) {
          EXPECT_EQ(store.Held<Item>(keys[k], Probe{other}), nullptr) << step << " " << k;
        }
        held[k].clear();
      } else {
        EXPECT_EQ(found->text, held[k]) << step << " " << k;
        ++found_entries;
      }
    }
    const Counts counts = store.CountsOf(Kind::kTest);
    EXPECT_EQ(found_entries, counts.inserted - counts.evicted) << step;
    EXPECT_EQ(store.Bytes(), found_entries * (w + Store::kSlotWeight)) << step;
  };
  for (int step = 0; step < 600; ++step) {
    const size_t k = random() % (step < 150 ? 150 : keys.size());
    const std::string text = (random() % 2 ? "new " : "old ") + std::to_string(k);
    Put(store, text, w, keys[k]);
    held[k] = text;
    if (step % 10 == 0) check(step);
  }
  check(600);
  EXPECT_GT(store.CountsOf(Kind::kTest).evicted, 100u);
}

// Threads that miss on one key at once all end up with one product, the
// first one kept.
TEST(Store, ThreadsInsertingOneKeyShareOneProduct) {
  Store store(kDefaultBytes);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const Item>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::string text = "query " + std::to_string(round);
        auto p = Get(store, text);
        if (p == nullptr) p = Put(store, text);
        if (round == 199) got[t] = p;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(store.CountsOf(Kind::kTest).inserted, 200u);
}

// Lookups of a product counted per stripe, on many threads, write the
// counts of their stripes' owners: the product's own count grows by one
// owner per stripe at most, however many hold it. The entry lets its
// owners go when it goes; what the lookups hold
// stays whole until they let go, and then the product is freed.
TEST(Store, LookupsOfAProductCountedPerStripeShareTheirStripesOwners) {
  {
    Store store(1024 * 1024);
    std::shared_ptr<const HeldItem> made = Put<HeldItem>(store, "held", 100);
    ASSERT_EQ(made.use_count(), 2);  // the store's and this one
    // Weighed with every owner it may have, made or not.
    const size_t weight = 100 + Store::kSlotWeight + Store::kOwnersWeight;
    ASSERT_EQ(store.Bytes(), weight);
    constexpr int kThreads = 8;
    constexpr int kLookups = 500;
    std::vector<std::vector<std::shared_ptr<const HeldItem>>> found(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLookups; ++i) found[t].push_back(Get<HeldItem>(store, "held"));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& of_thread : found) {
      for (const auto& p : of_thread) ASSERT_EQ(p.get(), made.get());
    }
    const long owners = made.use_count() - 2;
    EXPECT_GE(owners, 1);
    EXPECT_LE(owners, 16);
    EXPECT_EQ(store.Bytes(), weight);

    // Another product under the same key takes the entry: the owners go
    // with it, and the lookups' pointers still hold the first.
    auto second = store.Replace(KeyOf("held"), Probe{"held"}, Make<HeldItem>("held", 100));
    EXPECT_EQ(store.Bytes(), weight);
    EXPECT_EQ(made.use_count(), 1 + owners);
    EXPECT_EQ(found[0][0]->text, "held");
    found.clear();
    EXPECT_EQ(made.use_count(), 1);
    made.reset();
    EXPECT_EQ(HeldItem::alive.load(), 1);  // the second, which the store holds
  }
  EXPECT_EQ(HeldItem::alive.load(), 0);
}

// Lookups on many threads (each on the lock stripe of its CPU) beside
// insertions that evict: every product found is the one asked for, and
// every lookup is counted once, whichever stripe counted it. For products
// counted per stripe too: none is freed while held, none is left behind.
template <class P>
void LookupsOnEveryCpuRaceInsertionsThatEvict() {
  Store store(1024 * 1024);  // one shard: every lookup meets every insertion
  constexpr int kReaders = 8;
  constexpr int kLookups = 20000;
  constexpr int kInsertions = 2000;  // within the race, enough to evict
  std::atomic<bool> done{false};
  std::atomic<int> inserted{0};
  // Two writers: each waits for the other as well as for the readers.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; !done.load(); i += 2) {
        Put<P>(store, "text " + std::to_string(i % 5000), 200 + (i * 7919) % 4000);
        inserted.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> lookups{0};
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kLookups || inserted.load() < kInsertions; ++i) {
        const std::string text = "text " + std::to_string((i * 31 + t) % 5000);
        if (i % 2 == 0) {
          if (auto p = Get<P>(store, text); p != nullptr && p->text != text) wrong.fetch_add(1);
        } else {
          // Read in place: the product must stay whole while it is read.
          store.Visit<P>(KeyOf(text), Probe{text}, [&](const P& p) {
            if (p.text != text || p.weight == 0) wrong.fetch_add(1);
          });
        }
        lookups.fetch_add(1);
      }
    });
  }
  for (auto& t : readers) t.join();
  done.store(true);
  for (auto& w : writers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  const Counts c = store.CountsOf(Kind::kTest);
  EXPECT_EQ(c.hits + c.misses, lookups.load());
  EXPECT_GT(c.hits, 0u);
  EXPECT_GT(c.evicted, 0u);
  EXPECT_LE(store.Bytes(), store.Budget());
}

TEST(Store, LookupsOnEveryCpuRaceInsertionsThatEvict) {
  LookupsOnEveryCpuRaceInsertionsThatEvict<Item>();
  LookupsOnEveryCpuRaceInsertionsThatEvict<HeldItem>();
  EXPECT_EQ(HeldItem::alive.load(), 0);
}

}  // namespace
}  // namespace quorb::sidecar::cache
