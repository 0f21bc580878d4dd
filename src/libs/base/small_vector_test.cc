#include "libs/base/small_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorb::libs::base {
namespace {

using Item = std::shared_ptr<int>;
using Small = SmallVector<Item, 2>;

// The values a test puts in vectors; each one's use count tells whether
// the vectors made or destroyed a copy too many or too few.
std::vector<Item> Values(int n) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<int>(i));
  return out;
}

Small SmallOf(const std::vector<Item>& values, int n) {
  Small v;
  for (int i = 0; i < n; ++i) v.push_back(values[i]);
  return v;
}

void ExpectSame(const Small& got, const std::vector<Item>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << where << " at " << i;
  EXPECT_EQ(got.empty(), want.empty()) << where;
  EXPECT_GE(got.capacity(), got.size()) << where;
}

// Up to its inline size a vector keeps its elements inside itself; the
// next one moves them all to the heap, in order.
TEST(SmallVectorTest, ElementsStayInlineUpToTheInlineSize) {
  const std::vector<Item> values = Values(9);
  Small v;
  EXPECT_TRUE(v.inline_storage());
  EXPECT_EQ(v.capacity(), 2u);
  for (int n = 1; n <= 9; ++n) {
    v.push_back(values[n - 1]);
    EXPECT_EQ(v.inline_storage(), n <= 2) << n;
    ExpectSame(v, std::vector<Item>(values.begin(), values.begin() + n), "after push " + std::to_string(n));
  }
  // Clearing keeps the heap block for the next elements.
  v.clear();
  EXPECT_FALSE(v.inline_storage());
  EXPECT_GE(v.capacity(), 9u);
  v.push_back(values[0]);
  ExpectSame(v, {values[0]}, "after clear");
  v = Small();
  EXPECT_TRUE(v.inline_storage());
  for (const Item& value : values) EXPECT_EQ(value.use_count(), 1);
}

// Copies and moves between vectors of every pair of sizes around the
// inline size: the target holds the source's elements, a moved-from
// source is empty and inline, and no element is left behind or destroyed
// twice (each value's use count is back to one at the end).
TEST(SmallVectorTest, CopiesAndMovesBetweenInlineAndHeapVectors) {
  const std::vector<Item> values = Values(6);
  for (int from = 0; from <= 5; ++from) {
    for (int to = 0; to <= 5; ++to) {
      const std::string where = std::to_string(from) + " -> " + std::to_string(to);
      const std::vector<Item> want(values.begin(), values.begin() + from);
      {
        Small source = SmallOf(values, from);
        Small target = SmallOf(values, to);
        target = source;
        ExpectSame(target, want, "copy-assigned " + where);
        ExpectSame(source, want, "copy source " + where);
        Small constructed(source);
        ExpectSame(constructed, want, "copy-constructed " + where);
      }
      {
        Small source = SmallOf(values, from);
        Small target = SmallOf(values, to);
        target = std::move(source);
        ExpectSame(target, want, "move-assigned " + where);
        EXPECT_TRUE(source.empty()) << where;           // NOLINT(bugprone-use-after-move): moved-from state is specified
        EXPECT_TRUE(source.inline_storage()) << where;  // NOLINT(bugprone-use-after-move)
        source.push_back(values[0]);                    // still usable
        ExpectSame(source, {values[0]}, "reused source " + where);
        Small constructed(std::move(target));
        ExpectSame(constructed, want, "move-constructed " + where);
        EXPECT_EQ(constructed.inline_storage(), from <= 2) << where;
      }
      // Only `want` holds the values it copied.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i].use_count(), i < from ? 2 : 1) << where << " value " << i;
    }
  }
}

// A long random sequence of every operation, against std::vector.
TEST(SmallVectorTest, AgreesWithStdVectorOnRandomOperations) {
  const std::vector<Item> values = Values(16);
  std::mt19937 rng(42);
  auto pick = [&] { return values[rng() % values.size()]; };
  Small v;
  std::vector<Item> want;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 11;
    switch (op) {
      case 0:
      case 1: {
        Item x = pick();
        v.push_back(x);
        want.push_back(x);
        break;
      }
      case 2: {
        Item x = pick();
        want.push_back(x);
        v.push_back(std::move(x));
        break;
      }
      case 3:
        // An element of the vector itself, also when the push grows it.
        if (!want.empty()) {
          const size_t i = rng() % want.size();
          v.push_back(v[i]);
          want.push_back(want[i]);
        }
        break;
      case 4:
        if (!want.empty()) {
          v.pop_back();
          want.pop_back();
        }
        break;
      case 5:
        if (rng() % 8 == 0) {
          v.clear();
          want.clear();
        }
        break;
      case 6: {
        const size_t n = rng() % 6;
        std::vector<Item> other(n);
        for (Item& x : other) x = pick();
        v.assign(other.begin(), other.end());
        want = other;
        break;
      }
      case 7: {
        Small copy(v);
        v = std::move(copy);
        break;
      }
      case 8: {
        Small moved(std::move(v));
        v = moved;
        break;
      }
      case 9:
        v.reserve(rng() % 12);
        break;
      case 10: {
        const std::span<const Item> view(v);
        ASSERT_EQ(view.size(), want.size());
        for (size_t i = 0; i < view.size(); ++i) ASSERT_EQ(view[i], want[i]) << step;
        break;
      }
    }
    ASSERT_EQ(v.size(), want.size()) << "step " << step << " op " << op;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(v[i], want[i]) << "step " << step << " op " << op;
    if (!want.empty()) {
      ASSERT_EQ(v.front(), want.front());
      ASSERT_EQ(v.back(), want.back());
    }
  }
  v.clear();
  want.clear();
  for (const Item& value : values) EXPECT_EQ(value.use_count(), 1);
}

TEST(SmallVectorTest, BuiltFromListsAndComparedByElements) {
  const SmallVector<std::string, 2> a{"x", "y", "z"};
  SmallVector<std::string, 2> b;
  b = {"x", "y"};
  EXPECT_FALSE(a == b);
  b.emplace_back("z");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()), (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
}  // namespace quorb::libs::base
