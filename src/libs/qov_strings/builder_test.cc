/*
 * Checks that appends accumulate, that Len counts bytes and that Reset leaves a usable builder.
 */
#include "libs/qov_strings/builder.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::libs::qov_strings {
namespace {

TEST(BuilderTest, SprintfAppends) {
  Builder b;
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.Len(), 0u);

  b.Sprintf("query {}(", "SidecarUpdate");
  // 0.125 is an exact tie in binary, so two decimals round to the even digit: 0.12.
  b.Sprintf("id: {}, ratio: {:.2f}, hex: {:04x})", -42, 0.125, 255);
  b.Sprintf("{{braces}} and {}", std::string("caf\xc3\xa9"));
  const std::string want = "query SidecarUpdate(id: -42, ratio: 0.12, hex: 00ff){braces} and caf\xc3\xa9";
  EXPECT_EQ(b.String(), want);
  EXPECT_EQ(b.Len(), want.size());  // bytes, not characters
}

TEST(BuilderTest, ResetEmptiesAndBuilderIsReusable) {
  Builder b;
  b.Sprintf("{}", "first");
  // Taken before Reset, to show later that the buffer's changes do not reach it.
  std::string before = b.String();
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.String(), "");
  b.Sprintf("{}-{}", 1, 2);
  EXPECT_EQ(b.String(), "1-2");
  EXPECT_EQ(before, "first");  // String() handed out a copy
}

}  // namespace
}  // namespace quorb::libs::qov_strings
