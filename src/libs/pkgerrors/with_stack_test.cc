#include "libs/pkgerrors/with_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorb::libs::pkgerrors {
namespace {

using testing::EndsWith;
using testing::SizeIs;

const Error kNotFound = New("role not found");

int wrap_line = 0;
[[gnu::noinline]] Error WrapHere(Error err) {
  wrap_line = __LINE__ + 1;
  Error out = Wrap(std::move(err), "fetch");
  return out;
}

int wrapf_line = 0;
[[gnu::noinline]] Error WrapfHere(Error err, int attempt) {
  wrapf_line = __LINE__ + 1;
  Error out = Wrapf(std::move(err), "load {} of {}", attempt, 3);
  return out;
}

TEST(WithStackTest, WrapOfNoErrorIsNoError) {
  EXPECT_FALSE(Wrap(Error(), "fetch"));
  EXPECT_FALSE(Wrapf(Error(), "load {}", 1));
}

TEST(WithStackTest, TextFormattedAndCause) {
  const Error inner = WrapHere(New("x"));
  const Error outer = WrapfHere(inner, 2);
  EXPECT_EQ(inner.Text(), "fetch: x");
  EXPECT_EQ(outer.Text(), "load 2 of 3: fetch: x");
  EXPECT_EQ(inner.Formatted(), "x\nfetch");
  EXPECT_EQ(outer.Formatted(), "x\nfetch\nload 2 of 3");
  EXPECT_EQ(fmt::format("report: {}", outer), "report: x\nfetch\nload 2 of 3");

  // The wrapped error stays reachable; sentinels still compare equal.
  EXPECT_TRUE(outer.As<WithStack>()->Cause() == inner);
  EXPECT_TRUE(WrapHere(kNotFound).Is(kNotFound));
  EXPECT_TRUE(WrapfHere(WrapHere(kNotFound), 1).Is(kNotFound));
}

TEST(WithStackTest, CapturesAreSharedAlongTheChain) {
  const Error inner = WrapHere(New("x"));
  const auto* inner_ws = dynamic_cast<const WithStack*>(inner.Get());
  ASSERT_NE(inner_ws, nullptr);
  EXPECT_THAT(inner_ws->StackTrace(), SizeIs(1));

  const Error outer = WrapfHere(inner, 1);
  const auto* outer_ws = dynamic_cast<const WithStack*>(outer.Get());
  ASSERT_NE(outer_ws, nullptr);
  const auto trace = outer_ws->StackTrace();
  ASSERT_THAT(trace, SizeIs(2));
  // The inner wrapper sees the later capture too.
  EXPECT_EQ(inner_ws->StackTrace(), trace);

  // Oldest capture first; innermost frame first: the function that wrapped.
  ASSERT_FALSE(trace[0].empty());
  ASSERT_FALSE(trace[1].empty());
  EXPECT_THAT(trace[0][0], EndsWith("libs/pkgerrors/with_stack_test.cc:" + std::to_string(wrap_line) + ":WrapHere"));
  EXPECT_THAT(trace[1][0], EndsWith("libs/pkgerrors/with_stack_test.cc:" + std::to_string(wrapf_line) + ":WrapfHere"));
  // The next frame is the test body that called the helper.
  ASSERT_GE(trace[0].size(), 2u);
  EXPECT_THAT(trace[0][1], EndsWith(":WithStackTest_CapturesAreSharedAlongTheChain_Test::TestBody"));
  EXPECT_LE(trace[0].size(), static_cast<size_t>(kMaxCapture - 1));

  // Wrapping a plain error that is itself wrapped by something else starts
  // a new list.
  const Error fresh = WrapHere(New("y"));
  EXPECT_THAT(dynamic_cast<const WithStack*>(fresh.Get())->StackTrace(), SizeIs(1));
}

}  // namespace
}  // namespace quorb::libs::pkgerrors
