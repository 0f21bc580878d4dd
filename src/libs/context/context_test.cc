/*
 * Checks that cancellation and deadlines are seen through a chain of contexts, and that nodes
 * above or beside a cancelled one are unaffected. The real clock is used, with limits an hour away
 * or already past, so no test waits.
 */
#include "libs/context/context.h"

#include <gtest/gtest.h>

namespace quorb::libs::context {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(ContextTest, CancelAndDeadlinesReachDescendants) {
  auto root = Background();
  EXPECT_FALSE(root->Err());
  EXPECT_EQ(root->Deadline(), std::nullopt);

  auto parent = WithCancel(root);
  auto child = WithTimeout(parent, hours(1));
  auto grandchild = WithCancel(child);
  EXPECT_FALSE(grandchild->Done());
  ASSERT_TRUE(grandchild->Deadline().has_value());

  parent->Cancel();
  EXPECT_TRUE(child->Err().Is(Canceled()));
  EXPECT_EQ(grandchild->Err().Text(), "context canceled");
  // A sibling made from the background is not touched, nor is the root.
  EXPECT_FALSE(WithCancel(Background())->Done());
  EXPECT_FALSE(root->Done());
}

TEST(ContextTest, EarliestDeadlineWins) {
  auto past = WithDeadline(Background(), Clock::now() - milliseconds(1));
  // Its own limit is an hour away, so the error and the deadline can only come from the parent.
  auto later = WithTimeout(past, hours(1));
  EXPECT_TRUE(later->Err().Is(DeadlineExceeded()));
  EXPECT_EQ(later->Err().Text(), "context deadline exceeded");
  EXPECT_EQ(later->Deadline(), past->Deadline());
}

TEST(ContextTest, CancellingTheBackgroundIsIgnored) {
  Background()->Cancel();
  EXPECT_FALSE(Background()->Done());
}

}  // namespace
}  // namespace quorb::libs::context
