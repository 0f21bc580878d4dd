#include "gql/query/query_analyzer/text_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorb::gql::query::query_analyzer {
namespace {

template <class V>
std::map<std::string, V> AsMap(const TextMap<V>& m) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

TEST(TextHashTest, PartsHashAsTheJoinedText) {
  // Parts of every length a word read covers, up to three words.
  std::vector<std::string> parts = {"", "q"};
  for (size_t n = 2; n <= 25; ++n) {
    std::string part;
    for (size_t i = 0; i < n; ++i) part.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    parts.push_back(part);
  }
  for (const std::string& first : parts) {
    for (const std::string& second : parts) {
      const uint64_t path = TextHash::Of(first);
      EXPECT_EQ(TextHash::Then(path, second), TextHash::Of(first + "." + second)) << first << "." << second;
      EXPECT_EQ(TextHash::Then(TextHash::Then(path, second), "id"), TextHash::Of(first + "." + second + ".id"));
    }
  }
  // Every byte of a part counts, and where the dots stand.
  std::set<uint64_t> seen;
  for (const std::string& part : parts) EXPECT_TRUE(seen.insert(TextHash::Of(part)).second) << part;
  for (size_t n = 1; n <= 25; ++n) {
    for (size_t i = 0; i < n; ++i) {
      std::string part(n, 'x');
      part[i] = 'y';
      EXPECT_NE(TextHash::Of(part), TextHash::Of(std::string(n, 'x'))) << n << " " << i;
    }
  }
  EXPECT_NE(TextHash::Of("query.me.id"), TextHash::Of("query.me.di"));
  EXPECT_NE(TextHash::Of("query.me.id"), TextHash::Of("query.meid"));
  EXPECT_NE(TextHash::Of("query.me.id"), TextHash::Of("query.m.eid"));
}

// Random inserts, lookups and clears against std::map, with keys that share
// long prefixes (as paths do) and embedded zero bytes.
TEST(TextMapTest, BehavesAsOrderedMap) {
  std::mt19937 rng(7);
  TextMap<int32_t> m;
  std::map<std::string, int32_t> model;
  for (int round = 0; round < 2000; ++round) {
    const uint32_t op = rng() % 100;
    if (op < 2) {
      m.clear();
      model.clear();
      continue;
    }
    std::string key = "query";
    const uint32_t depth = rng() % 4;
    for (uint32_t d = 0; d < depth; ++d) key += "." + std::string(1, static_cast<char>('a' + rng() % 5));
    if (rng() % 10 == 0) key.push_back('\0');
    if (op < 70) {
      const int32_t add = static_cast<int32_t>(rng() % 10);
      m[key] += add;
      model[key] += add;
    } else {
      const auto it = model.find(key);
      const auto got = m.find(key);
      ASSERT_EQ(got == m.end(), it == model.end()) << key;
      if (it != model.end()) {
        EXPECT_EQ(got->second, it->second);
      }
    }
    ASSERT_EQ(m.size(), model.size());
    if (round % 97 == 0) {
      ASSERT_EQ(AsMap(m), model);
    }
  }
  ASSERT_EQ(AsMap(m), model);
  // Iteration is in key order, whatever the insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.emplace_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Keys whose hashes are all equal are still told apart.
TEST(TextMapTest, EqualHashes) {
  TextMap<int32_t> m;
  for (int i = 0; i < 100; ++i) m.Slot("k" + std::to_string(i), 42).first = i;
  ASSERT_EQ(m.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(m.IndexOf("k" + std::to_string(i), 42), i);
    EXPECT_EQ(m.IndexOf("k" + std::to_string(i), 43), -1);
  }
  auto [v, made] = m.Slot("k7", 42);
  EXPECT_FALSE(made);
  EXPECT_EQ(v, 7);
}

// A cleared map reads as new, its reused entries included; copies hold only
// the live entries.
TEST(TextMapTest, ClearReusesEntries) {
  TextMap<TextList> m;
  m["a.long.key.that.needs.the.heap"].push_back("first path of some length");
  m["a.long.key.that.needs.the.heap"].push_back("second");
  m["b"].push_back("x");
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_TRUE(m.find("b") == m.end());
  auto& list = m["c"];
  EXPECT_TRUE(list.empty());  // the reused entry's old list is gone
  list.push_back("y");
  const TextMap<TextList> copy = m;
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.begin()->first, "c");
  ASSERT_EQ(copy.at("c").size(), 1u);
  EXPECT_EQ(copy.at("c")[0], "y");
  EXPECT_THROW((void)copy.at("a.long.key.that.needs.the.heap"), std::out_of_range);
}

// A copy reads as its original, whatever the copy held before (nothing, a
// cleared map with room for more, keys of its own) and whether or not the
// original's key order was made: the same entries in insertion order with
// their hashes, the same key order, every key found and others not, texts
// of its own that outlive the original; a copy of a map given room ahead
// holds no more index than its keys need.
TEST(TextMapTest, CopiesReadAsTheirOriginal) {
  for (const size_t n : {size_t{1}, size_t{12}, size_t{13}, size_t{100}, size_t{1000}}) {
    for (const bool sorted : {false, true}) {
      for (const int before : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(n) + (sorted ? " sorted" : "") + " before " + std::to_string(before));
        auto original = std::make_unique<TextMap<TextList>>();
        if (n == 100) original->Reserve(4000, 0);
        for (size_t i = 0; i < n; ++i) {
          // Keys in neither insertion nor key order; some longer than a word.
          const std::string key = "k" + std::to_string((i * 7919) % 1009) + (i % 3 == 0 ? ".and.a.longer.tail" : "");
          (*original)[key].push_back("v" + std::to_string(i));
        }
        if (sorted) (void)original->begin();
        TextMap<TextList> copy;
        if (before >= 1) {
          for (int i = 0; i < 3000; ++i) copy["x" + std::to_string(i)].push_back("old");
          if (before == 1) copy.clear();
        }
        copy = *original;
        ASSERT_EQ(copy.size(), original->size());
        for (size_t i = 0; i < copy.size(); ++i) {
          EXPECT_EQ(copy.Entry(i), original->Entry(i)) << i;
          EXPECT_EQ(copy.HashAt(i), original->HashAt(i)) << i;
          EXPECT_NE(copy.Entry(i).first.data(), original->Entry(i).first.data());
        }
        std::vector<std::string> want;
        for (const auto& [k, v] : *original) want.emplace_back(k);
        const auto keys = [](const TextMap<TextList>& m) {
          std::vector<std::string> out;
          for (const auto& [k, v] : m) out.emplace_back(k);
          return out;
        };
        const TextMap<TextList> fresh = *original;
        original.reset();
        EXPECT_EQ(keys(copy), want);
        EXPECT_EQ(keys(fresh), want);
        for (const std::string& k : want) EXPECT_TRUE(copy.contains(k)) << k;
        EXPECT_FALSE(copy.contains("x1"));
        EXPECT_FALSE(copy.contains("k"));
        TextMap<TextList> grown;
        for (size_t i = 0; i < copy.size(); ++i) grown[copy.Entry(i).first] = copy.Entry(i).second;
        (void)grown.begin();  // as the copy, which came with its key order
        EXPECT_LE(fresh.RetainedBytes(), grown.RetainedBytes()) << "a fresh copy's room";
      }
    }
  }
}

// Room reserved, before any key or among keys already there, changes
// nothing a reader sees: the same entries in the same insertion order and
// key order, the kept texts intact. A map reserved for its keys and their
// bytes holds them without growing.
TEST(TextMapTest, ReservedRoomChangesOnlyTheGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("query.f" + std::to_string(i % 37) + ".g" + std::to_string(i));
  struct Case {
    size_t before;  // keys inserted before Reserve
    size_t entries;
    size_t bytes;
  };
  const Case cases[] = {{0, 300, 8000}, {0, 10, 100}, {0, 1000, 100000}, {12, 300, 8000}, {200, 64, 0}, {200, 5000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.entries << " " << c.bytes);
    TextMap<int32_t> plain, reserved;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i == c.before) reserved.Reserve(c.entries, c.bytes);
      plain[keys[i]] = static_cast<int32_t>(i);
      reserved[keys[i]] = static_cast<int32_t>(i);
    }
    ASSERT_EQ(AsMap(reserved), AsMap(plain));
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(reserved.Entry(i).first, plain.Entry(i).first);
      EXPECT_EQ(reserved.IndexOf(keys[i], TextHash::Of(keys[i])), static_cast<ptrdiff_t>(i));
    }
  }
  size_t bytes = 0;
  for (const std::string& k : keys) bytes += k.size();
  TextMap<int32_t> m;
  m.Reserve(keys.size(), bytes);
  const size_t room = m.RetainedBytes();
  for (const std::string& k : keys) m[k] = 1;
  EXPECT_EQ(m.RetainedBytes(), room);
}

// A map that held many keys, or long ones, is not worth keeping idle.
TEST(TextMapTest, ReusableBound) {
  TextMap<int32_t> m;
  for (int i = 0; i < 100; ++i) m["query.field" + std::to_string(i)] = i;
  m.clear();
  EXPECT_TRUE(m.Reusable());
  for (size_t i = 0; i <= TextMap<int32_t>::kReusableEntries; ++i) m["k" + std::to_string(i)] = 1;
  EXPECT_FALSE(m.Reusable());
  m.clear();
  EXPECT_FALSE(m.Reusable());  // clearing keeps the storage

  TextMap<int32_t> wide;
  wide[std::string(TextMap<int32_t>::kReusableBytes, 'x')] = 1;
  EXPECT_FALSE(wide.Reusable());
}

// Kept texts stay where they are while more are kept, long ones and short
// ones, and after a move; a cleared store keeps the same texts again in the
// blocks it has.
TEST(TextStoreTest, KeptTextsStay) {
  TextStore store;
  std::vector<std::string> texts;
  std::vector<std::string_view> kept;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(std::string(static_cast<size_t>(i % 7 == 0 ? 3000 + i : i % 40), static_cast<char>('a' + i % 26)) +
                    std::to_string(i));
    kept.push_back(store.Keep(texts.back()));
  }
  EXPECT_EQ(store.Keep(""), "");
  const std::string_view again = store.Keep(kept[5]);  // a view of the store itself
  EXPECT_EQ(again, texts[5]);
  EXPECT_NE(again.data(), kept[5].data());
  TextStore moved(std::move(store));
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(kept[i], texts[i]) << i;
  const size_t retained = moved.RetainedBytes();
  moved.Clear();
  for (size_t i = 0; i < texts.size(); ++i) kept[i] = moved.Keep(texts[i]);
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(kept[i], texts[i]) << i;
  EXPECT_EQ(moved.RetainedBytes(), retained);
}

// Texts of every length the short moves treat apart (none, 1-3, 4-7, 8-15,
// 16-32 bytes, longer), alone and joined, each byte unlike its neighbours:
// each kept text reads as given, and keeping later ones leaves it so.
TEST(TextStoreTest, TextsOfEveryShortLengthAreKeptWhole) {
  const auto text = [](size_t n, size_t salt) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(33 + (i * 31 + salt * 7) % 90));
    return t;
  };
  TextStore store;
  std::vector<std::string> want;
  std::vector<std::string_view> kept;
  for (size_t n = 0; n <= 70; ++n) {
    want.push_back(text(n, n));
    kept.push_back(store.Keep(want.back()));
    ASSERT_EQ(kept.back(), want.back()) << n;
  }
  for (size_t h = 0; h <= 40; ++h) {
    for (size_t t = 0; t <= 40; ++t) {
      const std::string head = text(h, 200 + h);
      const std::string tail = text(t, 300 + t);
      want.push_back(head + "." + tail);
      kept.push_back(store.KeepJoined(head, tail));
      ASSERT_EQ(kept.back(), want.back()) << h << " " << t;
    }
  }
  // A head that is a text of the store itself.
  want.push_back(want[37] + ".id");
  kept.push_back(store.KeepJoined(kept[37], "id"));
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], want[i]) << i;
}

// Threads that iterate one map nobody changes, all at once and for the
// first time since its last change, each see every key in order.
TEST(TextMapTest, FirstIterationOnManyThreads) {
  TextMap<int32_t> m;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    const std::string key = "query.f" + std::to_string((i * 7919) % 500);
    m[key] = i;
    want.push_back(key);
  }
  std::sort(want.begin(), want.end());
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& keys : seen) {
    threads.emplace_back([&m, &keys] {
      for (const auto& [k, v] : m) keys.emplace_back(k);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& keys : seen) EXPECT_EQ(keys, want);
}

// A view reads as the map it views, sharing its entries, for as long as
// its holder keeps that map; copies and moves of a view are views. Any
// write makes it a map of its own first: the viewed map is left as it
// was, and what the view held before it began (storage kept by a clear)
// never shows. A clear ends the view and lets go of the holder. Source
// sizes around the index's first growth (12 keys), empty and larger.
TEST(TextMapTest, ViewsReadAsTheirSourceUntilWritten) {
  enum class Op { kRead, kCopy, kAssignOverKeys, kMove, kSwap, kViewOfView, kWriteKnown, kWriteNew, kJoined,
                  kReserve, kKeep, kClear };
  const Op ops[] = {Op::kRead, Op::kCopy, Op::kAssignOverKeys, Op::kMove, Op::kSwap, Op::kViewOfView,
                    Op::kWriteKnown, Op::kWriteNew, Op::kJoined, Op::kReserve, Op::kKeep, Op::kClear};
  for (const size_t n : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{13}, size_t{300}}) {
    for (const Op op : ops) {
      for (const bool held_keys_before : {false, true}) {
        SCOPED_TRACE(testing::Message() << n << " keys, op " << static_cast<int>(op)
                                        << (held_keys_before ? ", view held keys before" : ""));
        auto source = std::make_shared<TextMap<int32_t>>();
        std::map<std::string, int32_t> want;
        for (size_t i = 0; i < n; ++i) {
          const std::string key = "query.f" + std::to_string((i * 7919) % 1009) + (i % 3 == 0 ? ".a.longer.tail" : "");
          (*source)[key] = static_cast<int32_t>(i + 1);
          want[key] = static_cast<int32_t>(i + 1);
        }
        (void)source->begin();  // shared maps are put in order before they are shared
        const std::map<std::string, int32_t> source_was = want;
        std::weak_ptr<TextMap<int32_t>> alive = source;
        TextMap<int32_t> view;
        if (held_keys_before) {
          for (int i = 0; i < 40; ++i) view["own" + std::to_string(i)] = -1;
          view.clear();
          for (int i = 0; i < 5; ++i) view["own" + std::to_string(i)] = -1;
        }
        view.View(*source, source);
        const TextMap<int32_t>* source_map = source.get();
        source.reset();  // the view's holder keeps it
        ASSERT_FALSE(alive.expired());
        ASSERT_TRUE(view.Viewing());
        TextMap<int32_t> other;
        TextMap<int32_t>* result = &view;
        bool shares = true;  // the result still reads the source's entries
        switch (op) {
          case Op::kRead:
            break;
          case Op::kCopy:
            other = TextMap<int32_t>(view);
            result = &other;
            break;
          case Op::kAssignOverKeys:
            for (int i = 0; i < 20; ++i) other["mine" + std::to_string(i)] = 7;
            other = view;
            result = &other;
            break;
          case Op::kMove:
            other = std::move(view);
            result = &other;
            break;
          case Op::kSwap:
            other["mine"] = 7;
            other.swap(view);
            EXPECT_EQ(AsMap(view), (std::map<std::string, int32_t>{{"mine", 7}}));
            result = &other;
            break;
          case Op::kViewOfView:
            other["mine"] = 7;
            other.View(view, nullptr);  // the holder is the viewed view's
            view.clear();
            result = &other;
            break;
          case Op::kWriteKnown:
            if (n > 0) {
              ++view[std::string(view.Entry(0).first)];
              ++want[std::string(view.Entry(0).first)];
              shares = false;
            }
            break;
          case Op::kWriteNew:
            view["query.new"] = 99;
            want["query.new"] = 99;
            shares = false;
            break;
          case Op::kJoined: {
            const auto [at, made] = view.PlaceJoined("query", "joined", TextHash::Of("query.joined"));
            EXPECT_TRUE(made);
            view.ValueAt(at) = 5;
            want["query.joined"] = 5;
            shares = false;
            break;
          }
          case Op::kReserve:
            view.Reserve(1000, 10000);
            shares = false;
            break;
          case Op::kKeep:
            EXPECT_EQ(view.Keep("kept text"), "kept text");
            shares = false;
            break;
          case Op::kClear:
            view.clear();
            want.clear();
            shares = false;
            break;
        }
        const TextMap<int32_t>& m = *result;
        EXPECT_EQ(m.Viewing(), shares);
        EXPECT_EQ(AsMap(m), want);
        EXPECT_EQ(m.size(), want.size());
        EXPECT_EQ(m.empty(), want.empty());
        for (const auto& [k, v] : want) {
          ASSERT_TRUE(m.contains(k)) << k;
          EXPECT_EQ(*m.Find(k), v) << k;
          EXPECT_EQ(m.find(k)->second, v) << k;
          const ptrdiff_t i = m.IndexOf(k, TextHash::Of(k));
          ASSERT_GE(i, 0) << k;
          EXPECT_EQ(m.Entry(static_cast<size_t>(i)).first, k);
          EXPECT_EQ(m.HashAt(static_cast<size_t>(i)), TextHash::Of(k));
        }
        EXPECT_FALSE(m.contains("own1"));
        EXPECT_FALSE(m.contains("mine"));
        EXPECT_TRUE(m.find("own1") == m.end());
        if (shares && n > 0) {
          EXPECT_EQ(m.Entry(0).first.data(), source_map->Entry(0).first.data());
        }
        // The viewed map is as it was, for as long as anything holds it.
        if (!alive.expired()) EXPECT_EQ(AsMap(*source_map), source_was);
        // Nothing but views holds it.
        const bool any_view = view.Viewing() || other.Viewing();
        EXPECT_EQ(!alive.expired(), any_view);
        view.clear();
        other.clear();
        EXPECT_TRUE(alive.expired());
        // Written again, a cleared view is a map of its own.
        view["again"] = 1;
        EXPECT_EQ(AsMap(view), (std::map<std::string, int32_t>{{"again", 1}}));
      }
    }
  }
}

// Many threads read one map through views of it at once, each putting
// nothing in order of its own: every one sees every key in order.
TEST(TextMapTest, ViewsOfOneMapOnManyThreads) {
  auto source = std::make_shared<TextMap<int32_t>>();
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    const std::string key = "query.f" + std::to_string((i * 7919) % 500);
    (*source)[key] = i;
    want.push_back(key);
  }
  std::sort(want.begin(), want.end());
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& keys : seen) {
    threads.emplace_back([source, &keys] {
      TextMap<int32_t> view;
      view.View(*source, source);
      for (const auto& [k, v] : view) keys.emplace_back(k);
    });
  }
  source.reset();
  for (auto& t : threads) t.join();
  for (const auto& keys : seen) EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace quorb::gql::query::query_analyzer
