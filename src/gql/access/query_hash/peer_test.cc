// The allow-list hash against the reference GraphQL implementation: the
// strict reader accepts exactly the executable documents the reference
// parser accepts, and for documents without fragments the reference
// parser's tree, mapped to its shape and printed as canonical access text,
// digests to the same hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gql/access/query_hash/query_hash.h"
#include "testutil/node_peer.h"

namespace quorb::gql::access::query_hash {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Documents on which the two deliberately differ: nesting is bounded here,
// and a comment ends at the first control character other than tab.
const std::map<std::string, std::string> kDifferences = {
    {"diff_deep_nesting.graphql", "nesting is bounded"},
    {"comment_with_nul_byte.graphql", "a comment ends at a control character"},
};

TEST(HashPeerTest, AcceptsWhatTheReferenceAcceptsAndHashesAlike) {
  ASSERT_TRUE(testutil::NodePeersInstalled()) << "the npm peer is missing: run `make test`";
  const fs::path root = QUORB_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const fs::path& dir : {root / "src/pkg/astparser/testdata/corpus", root / "src/gql/access/query_hash/testdata"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".graphql") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> args = {"hash"};
  for (const auto& f : files) args.push_back(f.string());
  testutil::NodeRun run = testutil::RunNodeScript("access_peer.js", args);
  ASSERT_EQ(run.status, 0) << run.output;

  std::istringstream lines(run.output);
  std::string line;
  size_t i = 0;
  size_t hashed = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_LT(i, files.size());
    const std::string name = files[i].filename().string();
    const std::string text = ReadFile(files[i++]);
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string p; std::getline(fields, p, '\t');) parts.push_back(p);
    ASSERT_GE(parts.size(), 2u) << line;
    const bool theirs = parts[1] == "ok";
    access_ast::Arena arena;
    query_parser::QueryDocument doc;
    const Error err = query_parser::Parse(text, arena, doc);
    if (kDifferences.count(name)) {
      EXPECT_NE(!err, theirs) << name << " no longer differs";
      continue;
    }
    ASSERT_EQ(!err, theirs) << name << ": ours " << (err ? err.Text() : "accepts") << ", reference: " << line;
    if (!theirs) continue;
    auto hash = HashQueryString(text);
    if (parts[2] == "-") {
      ASSERT_FALSE(hash) << name;
      EXPECT_EQ(hash.error().Text().rfind("unknown type: ", 0), 0u) << name;
    } else {
      ASSERT_TRUE(hash) << name << ": " << hash.error().Text();
      EXPECT_EQ(*hash, parts[2]) << name;
      ++hashed;
    }
  }
  EXPECT_EQ(i, files.size());
  EXPECT_GE(hashed, 20u);
}

}  // namespace
}  // namespace quorb::gql::access::query_hash
