// Test helper: runs tests/conformance/introspection_peer.js (the reference
// GraphQL implementation under Node.js) on a list of cases.
#ifndef QUORB_PKG_INTROSPECTION_PEER_TEST_UTIL_H_
#define QUORB_PKG_INTROSPECTION_PEER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quorb::testpeer {

// Writes the cases (a JSON array) to a temporary file, runs the command on
// them and returns what the peer printed; the peer must exit with 0.
inline std::string RunPeer(const std::string& command, const std::string& cases_json) {
  namespace fs = std::filesystem;
  const fs::path root = QUORB_SOURCE_DIR;
  EXPECT_TRUE(fs::exists(root / "tests/node_modules/graphql/package.json"))
      << "the npm peer is missing: run `make test` (npm ci in tests/)";
  std::string dir_template = (fs::temp_directory_path() / "quorb-intro-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const fs::path file = fs::path(dir_template) / "cases.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << cases_json;
  }
  const std::string cmd = "node '" + (root / "tests/conformance/introspection_peer.js").string() + "' " + command +
                          " '" + file.string() + "' 2>&1";
  std::string output;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  fs::remove_all(dir_template);
  return output;
}

// The peer's verdicts by case name: "ok", or the reason of a failure.
inline std::map<std::string, std::string> Verdicts(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    const std::string name = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? line : line.substr(tab + 1);
    out[name] = rest == "ok" ? "ok" : rest;
  }
  return out;
}

}  // namespace quorb::testpeer

#endif  // QUORB_PKG_INTROSPECTION_PEER_TEST_UTIL_H_
