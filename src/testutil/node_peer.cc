/*
 * Runs Node scripts through the shell and gives their callers scratch folders, input files and a
 * splitter for the printed text. Script and package paths are built from QUORB_SOURCE_DIR.
 * Failures come back as a status, an empty path or false.
 */
#include "testutil/node_peer.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quorb::testutil {

namespace fs = std::filesystem;

NodeRun RunNodeScript(const std::string& script, const std::vector<std::string>& args) {
  const fs::path root = QUORB_SOURCE_DIR;
  std::string command = "node '" + (root / "tests/conformance" / script).string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  NodeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  // The run keeps status -1 and empty output when no pipe could be opened.
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  run.status = pclose(pipe);
  return run;
}

TempDir::TempDir() {
  std::string dir = (fs::temp_directory_path() / "quorb-peer-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `dir` then holds the real name; on failure `path_` stays
  // empty and the destructor removes nothing.
  if (mkdtemp(dir.data()) != nullptr) path_ = std::move(dir);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

bool NodePeersInstalled() {
  const fs::path root = QUORB_SOURCE_DIR;
  return fs::exists(root / "tests/node_modules/graphql/package.json");
}

// "a\tb\n\nc" gives {a, b} and {c}: the empty line is skipped and the last needs no line break. A
// trailing tab yields an empty last field.
std::vector<std::vector<std::string>> TabSeparatedLines(const std::string& output) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) {
      std::vector<std::string>& fields = lines.emplace_back();
      size_t from = start;
      for (;;) {
        const size_t tab = output.find('\t', from);
        // The search runs over the whole output, so a tab at or past `end` belongs to a later
        // line.
        if (tab == std::string::npos || tab >= end) {
          fields.push_back(output.substr(from, end - from));
          break;
        }
        fields.push_back(output.substr(from, tab - from));
        from = tab + 1;
      }
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace quorb::testutil
