/*
 * Pins down the error type's contract: an empty value is false, identity decides a match, and
 * wrapping adds text while the cause stays reachable.
 */
#include "libs/pkgerrors/error.h"

#include <gtest/gtest.h>

namespace quorb::libs::pkgerrors {
namespace {

TEST(ErrorTest, EmptyErrorIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error sentinel = New("role not found");
  const Error same_text = New("role not found");
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_EQ(fmt::format("{}", sentinel), "role not found");
  EXPECT_EQ(Errorf("x={} y={}", 1, "a").Text(), "x=1 y=a");
}

// The cause and the text are passed separately, so the inner error is built twice; Is must pass
// through two wraps to reach root, while Unwrap removes just one.
TEST(ErrorTest, ErrorwKeepsItsCause) {
  Error root = New("denied");
  Error outer = Errorw(Errorw(root, "step: {}", root), "op: {}", Errorw(root, "step: {}", root));
  EXPECT_EQ(outer.Text(), "op: step: denied");
  EXPECT_TRUE(outer.Is(root));
  EXPECT_EQ(outer.Unwrap().Text(), "step: denied");
}

}  // namespace
}  // namespace quorb::libs::pkgerrors
