// Test helper: runs a Node.js script of tests/conformance (the npm peers
// pinned in tests/package.json) and returns what it printed.
#ifndef QUORB_TESTUTIL_NODE_PEER_H_
#define QUORB_TESTUTIL_NODE_PEER_H_

#include <string>
#include <vector>

namespace quorb::testutil {

struct NodeRun {
  int status = -1;     // the exit status; 0 when the script succeeded
  std::string output;  // standard output and standard error
};

// Runs `node tests/conformance/<script> <args...>` from the source tree.
NodeRun RunNodeScript(const std::string& script, const std::vector<std::string>& args);

// A new empty folder under the system's temporary directory, removed with
// everything in it when the object goes out of scope (also when a failed
// assertion leaves the test early). `Path()` is empty when no folder could
// be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes `content` to `path`; false when it could not.
bool WriteTextFile(const std::string& path, const std::string& content);

// The non-empty lines of a script's output, each split at its tabs.
std::vector<std::vector<std::string>> TabSeparatedLines(const std::string& output);

// Whether tests/node_modules holds the graphql package.
bool NodePeersInstalled();

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_NODE_PEER_H_
