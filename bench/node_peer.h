// Runs a graphql-js comparison script of bench/ after a benchmark program's
// own figures, on the same inputs, in the same run.
#ifndef QUORB_BENCH_NODE_PEER_H_
#define QUORB_BENCH_NODE_PEER_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quorb::bench {

// Writes each (file name, text) of `inputs` into a new temporary folder,
// prints `heading` and runs `node bench/<script> <file>...` from the source
// tree with the files' paths in order, its output going straight to
// standard output; the folder is removed after. False when node did not
// run the script to a clean exit.
inline bool RunNodePeer(std::string_view script, std::string_view heading,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> inputs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("quorb-" + fs::path(script).stem().string() + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cmd = "node '" + (fs::path(QUORB_SOURCE_DIR) / "bench" / script).string() + "'";
  for (const auto& [name, text] : inputs) {
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << text;
    cmd += " '" + file.string() + "'";
  }
  std::printf("%.*s", static_cast<int>(heading.size()), heading.data());
  std::fflush(stdout);
  const bool ran = std::system(cmd.c_str()) == 0;
  fs::remove_all(dir);
  return ran;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_NODE_PEER_H_
