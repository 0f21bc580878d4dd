#include "sidecar/backlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/pool/object_pool.h"

namespace quorb::sidecar {
namespace {

using Watch = BacklogWatch;
constexpr Watch::TimePoint kNone = Watch::TimePoint::max();

Watch::TimePoint At(double seconds) {
  return Watch::TimePoint(std::chrono::duration_cast<Watch::TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

TEST(BacklogWatchTest, ReleasesOnceWhenTheQueueStayedShortForTheQuietTime) {
  Watch watch;
  // Short queues make no backlog.
  watch.Taken(0, At(1));
  watch.Taken(Watch::kBacklogRecords - 1, At(1));
  EXPECT_EQ(watch.Deadline(), kNone);
  EXPECT_FALSE(watch.Due(0, At(100)));

  watch.Taken(Watch::kBacklogRecords, At(10));
  EXPECT_EQ(watch.Deadline(), At(10) + Watch::kQuiet);
  // A later backlog moves the deadline; a short queue after it does not.
  watch.Taken(Watch::kBacklogRecords * 8, At(11));
  watch.Taken(3, At(12));
  const Watch::TimePoint due = At(11) + Watch::kQuiet;
  EXPECT_EQ(watch.Deadline(), due);

  struct Case {
    size_t left;
    Watch::TimePoint now;
    bool due;
  };
  const Case cases[] = {
      {0, due - std::chrono::milliseconds(1), false},  // too early
      {1, due, false},                                // records still queued
      {0, due, true},                                 // the one release
      {0, due + Watch::kQuiet, false},                // released already
  };
  for (const Case& c : cases) EXPECT_EQ(watch.Due(c.left, c.now), c.due) << c.left;
  EXPECT_EQ(watch.Deadline(), kNone);

  // The next backlog makes the next release.
  watch.Taken(Watch::kBacklogRecords, At(50));
  EXPECT_TRUE(watch.Due(0, At(50) + Watch::kQuiet));
}

TEST(BacklogWatchTest, ReleasesAreSpacedByTheCostOfTheLast) {
  Watch watch;
  watch.Taken(Watch::kBacklogRecords, At(10));
  const Watch::TimePoint first = At(10) + Watch::kQuiet;
  ASSERT_TRUE(watch.Due(0, first));
  // The release took 300 ms: the next may come 30 s after it ended.
  const Watch::TimePoint ended = first + std::chrono::milliseconds(300);
  watch.Released(std::chrono::milliseconds(300), ended);
  watch.Taken(Watch::kBacklogRecords, At(15));
  const Watch::TimePoint allowed = ended + std::chrono::milliseconds(300) * Watch::kSpacingFactor;
  EXPECT_EQ(watch.Deadline(), allowed);
  EXPECT_FALSE(watch.Due(0, At(15) + Watch::kQuiet));
  EXPECT_TRUE(watch.Due(0, allowed));

  // A release that took 2 s waits 30 s, not 200 s.
  watch.Released(std::chrono::seconds(2), At(100));
  watch.Taken(Watch::kBacklogRecords, At(101));
  EXPECT_EQ(watch.Deadline(), At(100) + Watch::kMaxSpacing);
}

// A release trims only when resident memory grew by kMinGain since the
// lowest it was after the last trim; unknown figures always trim.
TEST(TrimGateTest, TrimsWhenResidentMemoryGrewSinceTheLastTrim) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  TrimGate gate;
  struct Step {
    int64_t resident;  // at the release
    bool trim;
    int64_t after;  // after the trim, when it ran
  };
  const Step steps[] = {
      {100 * kMiB, true, 60 * kMiB},  // the first release always trims
      {61 * kMiB - 1, false, 0},      // less than kMinGain above 60
      {61 * kMiB, true, 60 * kMiB},   // kMinGain above
      {59 * kMiB, false, 0},          // lower: the base follows it down
      {60 * kMiB, true, 59 * kMiB},   // kMinGain above 59
      {0, true, 0},                   // unknown: trims, and the next does too
      {59 * kMiB, true, 59 * kMiB},
      {59 * kMiB, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.resident);
    ASSERT_EQ(gate.ShouldTrim(s.resident), s.trim);
    if (s.trim) gate.Trimmed(s.after);
  }
}

// The objects handed back last after a backlog are spread over the pages its
// records filled, each keeping its pages resident: a release keeps none idle,
// in pools that weigh their objects by bytes and in those that count them.
TEST(ReleaseAfterBacklogTest, FreesEveryIdlePooledObject) {
  struct Sized {
    size_t RetainedBytes() const { return 4096; }
  };
  struct Plain {};
  pkg::pool::ObjectPool<Sized> sized;
  pkg::pool::ObjectPool<Plain> plain;
  const auto burst = [](auto& pool, int n) {
    std::vector<decltype(pool.Get())> out;
    for (int i = 0; i < n; ++i) out.push_back(pool.Get());
    for (auto& obj : out) pool.Put(std::move(obj));
  };
  burst(sized, 300);
  burst(plain, 40);
  ASSERT_EQ(sized.IdleCount(), 300u);
  ASSERT_GT(plain.IdleCount(), 0u);

  ReleaseAfterBacklog();
  EXPECT_EQ(sized.IdleCount(), 0u);
  EXPECT_EQ(plain.IdleCount(), 0u);
  // The pools serve and keep objects again afterwards.
  burst(sized, 2);
  EXPECT_EQ(sized.IdleCount(), 2u);
}

}  // namespace
}  // namespace quorb::sidecar
