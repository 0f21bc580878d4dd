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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorb::bench {

namespace internal {

// Writes each (file name, text) of `inputs` into a new temporary folder and
// returns it with the command `node bench/<script> <file>...` (the files'
// paths in order).
inline std::pair<std::filesystem::path, std::string> PeerCommand(
    std::string_view script, std::initializer_list<std::pair<std::string_view, std::string_view>> inputs) {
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
  return {dir, cmd};
}

}  // namespace internal

// Writes each (file name, text) of `inputs` into a new temporary folder,
// prints `heading` and runs `node bench/<script> <file>...` from the source
// tree with the files' paths in order, its output going straight to
// standard output; the folder is removed after. False when node did not
// run the script to a clean exit.
inline bool RunNodePeer(std::string_view script, std::string_view heading,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> inputs) {
  const auto [dir, cmd] = internal::PeerCommand(script, inputs);
  std::printf("%.*s", static_cast<int>(heading.size()), heading.data());
  std::fflush(stdout);
  const bool ran = std::system(cmd.c_str()) == 0;
  std::filesystem::remove_all(dir);
  return ran;
}

// The same, with the script's standard output returned instead of printed;
// none when node did not run it to a clean exit.
inline std::optional<std::string> NodePeerOutput(
    std::string_view script, std::initializer_list<std::pair<std::string_view, std::string_view>> inputs) {
  const auto [dir, cmd] = internal::PeerCommand(script, inputs);
  std::string out;
  bool ran = false;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ran = pclose(pipe) == 0;
  }
  std::filesystem::remove_all(dir);
  if (!ran) return std::nullopt;
  return out;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_NODE_PEER_H_
