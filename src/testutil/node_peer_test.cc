#include "testutil/node_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorb::testutil {
namespace {

namespace fs = std::filesystem;

// The peers' inputs are written into a TempDir: the folder and what was
// written into it are gone once it goes out of scope, also when an
// assertion ends the test before its last line.
TEST(TempDirTest, RemovesItsFolderAndWhatItHolds) {
  std::string path;
  {
    const TempDir dir;
    path = dir.Path();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("quorb-peer-"));
    ASSERT_TRUE(WriteTextFile(path + "/cases.json", "[]"));
    fs::create_directory(path + "/nested");
    ASSERT_TRUE(WriteTextFile(path + "/nested/more.json", "{}"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, EachIsANewFolder) {
  const TempDir a;
  const TempDir b;
  EXPECT_NE(a.Path(), b.Path());
}

}  // namespace
}  // namespace quorb::testutil
