#include "sidecar/steps/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sidecar/engine_test_fixture.h"
#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

TEST(RequestProcessing, UnbalancedQueryIsBlockedAsReceived) {
  TestEngine e(Guarded());
  Outcome o = e.Query("{a");
  EXPECT_EQ(o.answer, R"({"data":null,"extensions":{},"errors":[{"message":"request parse error"}]})");
  EXPECT_EQ(o.qd().Status, "BLOCKED");
  EXPECT_EQ(o.qd().QueryInput, "{a");
  EXPECT_EQ(o.qd().QueryHash, "unknown");
}

// The facts of a text made for one request view the request's text; only
// facts that the cache keeps hold a copy of their own. The bytes held while
// the facts of a 60 KB text are made, each sighting of the text in turn
// (the cache keeps a text's products from its second request on; the text
// is small enough for a default cache to take it).
TEST(TextFactsTest, OnlyKeptFactsHoldACopyOfTheText) {
  TestEngine e(Guarded());
  ASSERT_TRUE(e.sidecar->Cache().Enabled());
  std::string query = "{ ";
  while (query.size() < (size_t{60} << 10)) query += "a" + std::to_string(query.size()) + ": viewer { id } ";
  query += "}";
  const auto size = static_cast<int64_t>(query.size());
  const struct {
    const char* sighting;
    bool kept;
    int64_t most_held;
  } cases[] = {
      {"first", false, size / 8},
      {"second", true, size + size / 8},
      {"third", true, size / 8},
  };
  for (const auto& c : cases) {
    bool keep = false;
    const int64_t before = testutil::StartHeapPeak();
    const std::shared_ptr<const cache::TextFacts> facts = TextFactsOf(*e.sidecar, query, keep);
    const int64_t held = testutil::HeapPeak() - before;
    EXPECT_EQ(keep, c.kept) << c.sighting;
    EXPECT_TRUE(facts->balanced) << c.sighting;
    EXPECT_EQ(facts->text, query) << c.sighting;
    EXPECT_EQ(facts->text.data() == query.data(), !c.kept) << c.sighting;
    EXPECT_LE(held, c.most_held) << c.sighting << ": bytes held while making the facts";
  }
}

// A text whose facts the cache would refuse is never kept, however often
// it is sent: its facts view the request's text on every sighting, so
// neither the text nor its products are copied for a cache that would
// refuse them. Texts around the heaviest facts the cache admits.
TEST(TextFactsTest, ATextTooHeavyForTheCacheIsNeverCopiedForIt) {
  TestEngine e(Guarded());
  ASSERT_TRUE(e.sidecar->Cache().Enabled());
  const size_t fits = e.sidecar->Cache().MaxEntryWeight() - cache::QueryCache::kSlotWeight - sizeof(cache::TextFacts);
  const struct {
    size_t size;
    bool admitted;
  } cases[] = {{fits - 1, true}, {fits, true}, {fits + 1, false}, {4 * fits, false}};
  for (const auto& c : cases) {
    const std::string query = "{ a" + std::string(c.size - 6, ' ') + "b }";
    ASSERT_EQ(query.size(), c.size);
    for (int sighting = 0; sighting < 3; ++sighting) {
      bool keep = false;
      const auto size = static_cast<int64_t>(query.size());
      const int64_t before = testutil::StartHeapPeak();
      const std::shared_ptr<const cache::TextFacts> facts = TextFactsOf(*e.sidecar, query, keep);
      const int64_t held = testutil::HeapPeak() - before;
      EXPECT_EQ(keep, c.admitted && sighting > 0) << c.size << " #" << sighting;
      EXPECT_EQ(facts->text, query) << c.size << " #" << sighting;
      EXPECT_EQ(facts->text.data() == query.data(), !keep) << c.size << " #" << sighting;
      if (!c.admitted) {
        EXPECT_LE(held, size / 8) << c.size << " #" << sighting << ": bytes held";
      }
    }
    // The request's steps agree: the text is answered as a first sighting
    // would be.
    const Outcome first = e.Query(query);
    const Outcome again = e.Query(query);
    EXPECT_EQ(again.answer, first.answer) << c.size;
    EXPECT_EQ(again.request.Query, first.request.Query) << c.size;
    EXPECT_EQ(again.qd().QueryInput, first.qd().QueryInput) << c.size;
    EXPECT_EQ(again.qd().Status, first.qd().Status) << c.size;
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
