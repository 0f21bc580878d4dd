/*
 * Pins the exact layout of both version texts on fixed settings, and that the real build has a
 * commit and date.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace quorb::version {
namespace {

TEST(VersionTest, ClientVersionText) {
  const Settings s{"", "0123456789abcdef", "2026-12-14"};
  EXPECT_EQ(String("sidecar", s), "sidecar :  : 2026-12-14 : 0123456");
  // The leading separator follows the empty name; the empty prefix adds none.
  EXPECT_EQ(String("", s), " : 2026-12-14 : 0123456");
  // A commit shorter than seven characters is written whole.
  const Settings short_commit{"quorb", "abc", "d"};
  EXPECT_EQ(String("x", short_commit), "x : quorb : d : abc");
}

TEST(VersionTest, DocumentKeepsValuesUnescapedWithSpaces) {
  EXPECT_EQ(Document(Settings{"", "c", "d"}), R"({ "name": "", "commit": "c", "date": "d" })");
  EXPECT_FALSE(Build().commit.empty());
  EXPECT_FALSE(Build().date.empty());
}

}  // namespace
}  // namespace quorb::version
