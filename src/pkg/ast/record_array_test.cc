#include "pkg/ast/record_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::pkg::ast {
namespace {

// A record of an odd size, so that no block size is a multiple of it.
struct Rec {
  int32_t a = -1;
  int32_t b = 0;
  uint8_t c = 7;
  friend bool operator==(const Rec&, const Rec&) = default;
};

using Array = RecordArray<Rec>;

// The tests map blocks from 1 MiB on, so that small arrays reach mappings.
constexpr size_t kMapFrom = size_t{1} << 20;
const bool g_map_from_set = (Array::SetMapFromBytes(kMapFrom), true);

// Whether blocks of kMapFrom and more are mappings: not in builds with
// AddressSanitizer, where every block comes from operator new.
constexpr bool kMaps = record_array_internal::kMapLargeBlocks;

// Records past the size at which an array's block is a mapping (where none
// is, past the same size on the heap).
constexpr size_t kMappedCount = kMapFrom / sizeof(Rec) + 1;

Rec R(size_t i) { return Rec{static_cast<int32_t>(i), static_cast<int32_t>(i * 3), static_cast<uint8_t>(i)}; }

void Fill(Array& a, std::vector<Rec>& v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    a.push_back(R(i));
    v.push_back(R(i));
  }
}

TEST(RecordArrayTest, OperationsMatchAVector) {
  // Each case runs its steps on an array and on a vector alike; after each
  // case both hold the same records. Sizes are taken below the mapping size
  // and past it, so that every operation meets both kinds of block, and the
  // moves of a block while it grows.
  struct Case {
    const char* name;
    std::function<void(Array&, std::vector<Rec>&)> steps;
  };
  const std::vector<Case> cases = {
      {"appends into a block of operator new", [](Array& a, std::vector<Rec>& v) { Fill(a, v, 100); }},
      {"appends past the mapping size", [](Array& a, std::vector<Rec>& v) { Fill(a, v, 5 * kMappedCount); }},
      {"emplace with and without values",
       [](Array& a, std::vector<Rec>& v) {
         for (size_t i = 0; i < 2 * kMappedCount; ++i) {
           if (i % 2) {
             a.emplace_back(1, 2, uint8_t{3});
             v.emplace_back(1, 2, uint8_t{3});
           } else {
             EXPECT_EQ(a.emplace_back(), Rec());
             v.emplace_back();
           }
         }
       }},
      {"an array's own record appended while it grows",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, 1);
         for (size_t i = 0; i < 3 * kMappedCount; ++i) {
           a.push_back(a[i / 2]);
           v.push_back(v[i / 2]);
           // An insert near the front moves the whole array: made where it
           // makes the block grow under the record it copies, and on the
           // first few records.
           if (i < 8 || a.size() == a.capacity()) {
             a.insert(a.begin() + 1, a.back());
             v.insert(v.begin() + 1, v.back());
           }
         }
       }},
      {"insert at the front, middle and end",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, kMappedCount - 2);
         for (size_t at : {size_t{0}, a.size() / 2, a.size()}) {
           a.insert(a.begin() + static_cast<ptrdiff_t>(at), R(1000 + at));
           v.insert(v.begin() + static_cast<ptrdiff_t>(at), R(1000 + at));
         }
       }},
      {"erase one and a range",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, 2 * kMappedCount);
         EXPECT_EQ(a.erase(a.begin() + 3) - a.begin(), 3);
         v.erase(v.begin() + 3);
         a.erase(a.begin() + 10, a.begin() + 20 + static_cast<ptrdiff_t>(kMappedCount));
         v.erase(v.begin() + 10, v.begin() + 20 + static_cast<ptrdiff_t>(kMappedCount));
         a.erase(a.end() - 1);
         v.erase(v.end() - 1);
       }},
      {"resize up and down",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, 10);
         a.resize(kMappedCount * 2);
         v.resize(kMappedCount * 2);
         a.resize(3);
         v.resize(3);
         a.resize(kMappedCount * 3, R(9));
         v.resize(kMappedCount * 3, R(9));
         a.pop_back();
         v.pop_back();
       }},
      {"assign fewer and more records",
       [](Array& a, std::vector<Rec>& v) {
         std::vector<Rec> source(3 * kMappedCount);
         for (size_t i = 0; i < source.size(); ++i) source[i] = R(i + 5);
         a.assign(source.begin(), source.begin() + 10);
         v.assign(source.begin(), source.begin() + 10);
         a.assign(source.begin(), source.end());
         v.assign(source.begin(), source.end());
         a.assign(source.begin() + 1, source.begin() + 4);
         v.assign(source.begin() + 1, source.begin() + 4);
       }},
      {"reserve keeps the records",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, 50);
         a.reserve(4 * kMappedCount);
         EXPECT_GE(a.capacity(), 4 * kMappedCount);
         EXPECT_EQ(a.mapped(), kMaps);
         Fill(a, v, 20);
       }},
      {"clear and fill again",
       [](Array& a, std::vector<Rec>& v) {
         Fill(a, v, 2 * kMappedCount);
         a.clear();
         v.clear();
         Fill(a, v, 7);
       }},
  };
  for (const Case& c : cases) {
    Array a;
    std::vector<Rec> v;
    c.steps(a, v);
    ASSERT_EQ(a.size(), v.size()) << c.name;
    EXPECT_EQ(a.empty(), v.empty()) << c.name;
    EXPECT_GE(a.capacity(), a.size()) << c.name;
    EXPECT_TRUE(std::equal(a.begin(), a.end(), v.begin(), v.end())) << c.name;
    EXPECT_TRUE(std::equal(a.rbegin(), a.rend(), v.rbegin(), v.rend())) << c.name;
    // A block of the mapping size or more is a mapping, and a mapping holds
    // half that size at least (an array that grew into it).
    const size_t room = a.capacity() * sizeof(Rec);
    if (room >= kMapFrom) EXPECT_EQ(a.mapped(), kMaps) << c.name;
    if (a.mapped()) EXPECT_GE(room, kMapFrom / 2) << c.name;
  }
}

TEST(RecordArrayTest, CopiesAndMovesOwnTheirRecords) {
  for (const size_t n : {size_t{0}, size_t{5}, 3 * kMappedCount}) {
    Array a;
    std::vector<Rec> v;
    Fill(a, v, n);

    Array copy(a);
    EXPECT_EQ(copy, a) << n;
    // A copy takes room for what it holds (a mapping's rounded to pages).
    EXPECT_GE(copy.capacity(), n) << n;
    EXPECT_LT(copy.capacity(), n + 4096 / sizeof(Rec) + 1) << n;
    if (n) {
      EXPECT_NE(copy.data(), a.data()) << n;
      copy[0].a = 99;
      EXPECT_EQ(a[0], R(0)) << n;
    }
    Array assigned;
    Fill(assigned, v, 2);
    assigned = a;
    EXPECT_EQ(assigned, a) << n;

    const Rec* data = a.data();
    Array moved(std::move(a));
    EXPECT_EQ(moved.data(), data) << n;
    EXPECT_EQ(moved.size(), n) << n;
    EXPECT_TRUE(a.empty()) << n;           // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.capacity(), 0u) << n;      // NOLINT(bugprone-use-after-move)
    Fill(a, v, 3);                          // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.size(), 3u) << n;

    Array target;
    Fill(target, v, 2 * kMappedCount);
    target = std::move(moved);
    EXPECT_EQ(target.data(), data) << n;
    EXPECT_EQ(target.size(), n) << n;
    EXPECT_TRUE(moved.empty()) << n;  // NOLINT(bugprone-use-after-move)

    target.swap(a);
    EXPECT_EQ(target.size(), 3u) << n;
    EXPECT_EQ(a.data(), data) << n;
  }
}

TEST(RecordArrayTest, HeapBytesFollowTheRoom) {
  // What an array holds is its room, mapped or not; while it grows it holds
  // one block only, and freeing it gives everything back. A cleared array
  // keeps its room and fills it again without taking more.
  const int64_t before = testutil::StartHeapPeak();
  {
    Array a;
    for (size_t i = 0; i < 20 * kMappedCount; ++i) a.push_back(R(i));
    const int64_t held = testutil::HeapBytes() - before;
    EXPECT_GE(held, static_cast<int64_t>(a.capacity() * sizeof(Rec)));
    EXPECT_LE(held, static_cast<int64_t>(a.capacity() * sizeof(Rec)) + 4096);
    if (a.mapped()) {
      EXPECT_EQ(testutil::HeapPeak() - before, held) << "no second block while it grew";
      EXPECT_LE(a.capacity(), a.size() + a.size() / 8 + 4096 / sizeof(Rec)) << "it grows by an eighth";
    }
    const size_t room = a.capacity();
    const Rec* data = a.data();
    a.clear();
    for (size_t i = 0; i < room; ++i) a.push_back(R(i));
    EXPECT_EQ(a.capacity(), room);
    EXPECT_EQ(a.data(), data);
    EXPECT_EQ(testutil::HeapBytes() - before, held);
  }
  EXPECT_EQ(testutil::HeapBytes(), before);
}

TEST(RecordArrayTest, ArraysGrowingWhileATextIsReadTakeTheRoomTheTextProjects) {
  // An array that grows while a text is read (ReadingText) takes room for
  // its records per byte read times the text's length, where that is
  // between an eighth more and twice what it holds: a text of evenly
  // spread records ends with about the room it needs, where doubling would
  // leave one past a power of two in twice that. Records all near the
  // text's start never take more than doubling gives. Blocks here stay on
  // the heap (mapped from 64 MiB on), so the growth is that of operator new.
  const size_t map_from = Array::MapFromBytes();
  Array::SetMapFromBytes(size_t{64} << 20);
  size_t power = 1;
  while (power * sizeof(Rec) < (size_t{2} << 20)) power *= 2;
  const size_t n = power + 1;  // doubling leaves about twice this room
  constexpr int64_t kText = 10'000'000;
  const struct {
    const char* name;
    std::function<int64_t(size_t)> position;  // the read offset at record i
    double most_room_per_record;
  } cases[] = {
      {"records spread over the text", [&](size_t i) { return static_cast<int64_t>((i + 1) * (kText / n)); }, 1.15},
      {"records in the text's first tenth", [&](size_t i) { return static_cast<int64_t>((i + 1) * (kText / 10 / n)); },
       2.0},
      {"records after the whole text is read", [&](size_t) { return kText; }, 1.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t position = 0;
    Array a;
    {
      const ReadingText reading(&position, kText);
      for (size_t i = 0; i < n; ++i) {
        position = c.position(i);
        a.push_back(R(i));
      }
    }
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a[n - 1], R(n - 1));
    EXPECT_LE(static_cast<double>(a.capacity()), c.most_room_per_record * static_cast<double>(n));
    // Outside a read, the next growth doubles as before.
    a.reserve(a.size());
    const size_t size = a.size();
    while (a.size() < a.capacity()) a.push_back(R(0));
    const size_t full = a.size();
    a.push_back(R(0));
    EXPECT_EQ(a.capacity(), 2 * full) << size;
  }
  Array::SetMapFromBytes(map_from);
}

TEST(RecordArrayTest, ArraysGrowingIntoAMappingHoldAboutTwiceTheirRecords) {
  // The block of operator new whose doubled room would take the mapping
  // size moves into a mapping of an eighth more than it holds: the peak
  // while an array grows one record at a time stays under 2.25 times its
  // records (a doubled block beside the old one made it 3 times), and the
  // array holds its room and nothing else. Counts are taken around the
  // record whose append moves the array (`move_at`): none, one, just before
  // it, it, just after it and many past it.
  size_t heap_room = 1;
  while (2 * heap_room * sizeof(Rec) < kMapFrom) heap_room *= 2;
  const size_t move_at = heap_room + 1;
  struct Op {
    const char* name;
    std::function<void(Array&, std::vector<Rec>&, size_t)> append;
  };
  const std::vector<Op> ops = {
      {"push_back",
       [](Array& a, std::vector<Rec>& v, size_t i) {
         a.push_back(R(i));
         v.push_back(R(i));
       }},
      {"emplace_back",
       [](Array& a, std::vector<Rec>& v, size_t i) {
         a.emplace_back(static_cast<int32_t>(i), 5, uint8_t{6});
         v.emplace_back(static_cast<int32_t>(i), 5, uint8_t{6});
       }},
      {"insert at the end",
       [](Array& a, std::vector<Rec>& v, size_t i) {
         a.insert(a.end(), R(i));
         v.insert(v.end(), R(i));
       }},
      {"insert before the last",
       [](Array& a, std::vector<Rec>& v, size_t i) {
         a.insert(a.end() - (a.empty() ? 0 : 1), R(i));
         v.insert(v.end() - (v.empty() ? 0 : 1), R(i));
       }},
      {"resize by one",
       [](Array& a, std::vector<Rec>& v, size_t i) {
         a.resize(a.size() + 1, R(i));
         v.resize(v.size() + 1, R(i));
       }},
  };
  for (const Op& op : ops) {
    for (const size_t n : {size_t{0}, size_t{1}, move_at - 1, move_at, move_at + 1, 6 * move_at}) {
      const int64_t before = testutil::StartHeapPeak();
      {
        Array a;
        std::vector<Rec> v;
        v.reserve(n);
        // As the allocator sized the vector's block (a block malloc maps is
        // rounded to pages).
        const int64_t vector_bytes = testutil::HeapBytes() - before;
        for (size_t i = 0; i < n; ++i) op.append(a, v, i);
        ASSERT_EQ(a.size(), n) << op.name << " " << n;
        EXPECT_TRUE(std::equal(a.begin(), a.end(), v.begin(), v.end())) << op.name << " " << n;
        const bool moved = kMaps && n >= move_at;
        EXPECT_EQ(a.mapped(), moved) << op.name << " " << n;
        const auto room = static_cast<int64_t>(a.capacity() * sizeof(Rec));
        const int64_t held = testutil::HeapBytes() - before - vector_bytes;
        EXPECT_GE(held, room) << op.name << " " << n;
        EXPECT_LE(held, room + 4096) << op.name << " " << n;
        if (moved) {
          const int64_t peak = testutil::HeapPeak() - before - vector_bytes;
          EXPECT_LE(peak, static_cast<int64_t>(a.size() * sizeof(Rec)) * 9 / 4 + 8192)
              << op.name << " " << n << ": peak " << peak;
          EXPECT_LE(a.capacity(), a.size() + a.size() / 8 + 4096 / sizeof(Rec)) << op.name << " " << n;
        }
      }
      EXPECT_EQ(testutil::HeapBytes(), before) << op.name << " " << n;
    }
  }
}

}  // namespace
}  // namespace quorb::pkg::ast
