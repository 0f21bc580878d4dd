// Where the blocks that outlive their work were allocated: a diagnostic on
// top of the counting allocator (alloc_counter.h) for memory-growth runs.
//
// Once Start() is called, every allocation made through the global
// operator new is recorded with its call stack and the current epoch, and
// forgotten when released. Report() groups the blocks still alive that
// were allocated at or after a given epoch by call stack and prints the
// largest groups: after a warm-up, Mark() a new epoch, run the workload,
// wait for background work to settle, and what is reported from that epoch
// on is what the run kept.
//
// CountOnThisThread() instead counts every allocation the calling thread
// makes, freed or not, by call stack, and ReportCounts() prints the stacks
// that allocate most often: where a path's allocations per request come
// from.
//
// Recording takes a lock and unwinds the stack on every allocation: it
// slows the program down many times and is for diagnosis runs only. Blocks
// allocated with malloc directly (C libraries) are not seen.
#ifndef QUORB_BENCH_ALLOC_SITES_H_
#define QUORB_BENCH_ALLOC_SITES_H_

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.h"

namespace quorb::bench::sites {

inline constexpr int kDepth = 14;  // frames kept per allocation
inline constexpr int kSkip = 2;    // OnAlloc and operator new

struct Block {
  std::array<void*, kDepth> stack{};
  uint32_t size = 0;
  uint32_t epoch = 0;
};

struct State {
  std::mutex mu;
  std::unordered_map<void*, Block> live;
  uint32_t epoch = 0;
  std::map<std::array<void*, kDepth>, uint64_t> counted;  // allocations by call stack
};

inline State& Get() {
  static State* state = new State();  // immortal: freed blocks arrive until exit
  return *state;
}

inline thread_local bool t_inside = false;
inline thread_local bool t_counting = false;

inline void OnAlloc(void* p, std::size_t size) {
  if (t_inside) return;
  t_inside = true;
  void* frames[kDepth + kSkip];
  const int n = backtrace(frames, kDepth + kSkip);
  Block block;
  for (int i = kSkip; i < n; ++i) block.stack[i - kSkip] = frames[i];
  block.size = static_cast<uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  State& s = Get();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    block.epoch = s.epoch;
    s.live[p] = block;
  }
  t_inside = false;
}

inline void OnFree(void* p) {
  if (t_inside) return;
  t_inside = true;
  State& s = Get();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.live.erase(p);
  }
  t_inside = false;
}

// Starts recording every allocation from now on.
inline void Start() {
  Get();
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder before the first recorded allocation
  internal::g_on_alloc.store(&OnAlloc);
  internal::g_on_free.store(&OnFree);
}

// Begins a new epoch and returns it.
inline uint32_t Mark() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  return ++s.epoch;
}

inline void OnCount(void*, std::size_t) {
  if (!t_counting || t_inside) return;
  t_inside = true;
  void* frames[kDepth + kSkip];
  const int n = backtrace(frames, kDepth + kSkip);
  std::array<void*, kDepth> stack{};
  for (int i = kSkip; i < n; ++i) stack[i - kSkip] = frames[i];
  State& s = Get();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.counted[stack];
  }
  t_inside = false;
}

// Counts the calling thread's allocations by call stack from now on, until
// StopCounting() on the same thread.
inline void CountOnThisThread() {
  Get();
  void* warm[2];
  backtrace(warm, 2);
  internal::g_on_alloc.store(&OnCount);
  t_counting = true;
}

inline void StopCounting() { t_counting = false; }

// Names the frames `pcs` as "function file:line" through addr2line (the
// library hides its symbols from dladdr), "module+offset" where it cannot.
inline std::map<void*, std::string> FrameNames(const std::vector<void*>& pcs) {
  std::map<void*, std::string> names;
  std::map<std::string, std::vector<std::pair<void*, size_t>>> by_module;
  for (void* pc : pcs) {
    Dl_info info{};
    char buf[512];
    if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) {
      std::snprintf(buf, sizeof buf, "%p", pc);
      names[pc] = buf;
      continue;
    }
    // One byte back: a return address may already belong to the next line.
    const size_t offset = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
    by_module[info.dli_fname].emplace_back(pc, offset);
    std::snprintf(buf, sizeof buf, "%s+0x%zx", info.dli_fname, offset);
    names[pc] = buf;
  }
  char list[] = "/tmp/quorb-alloc-sites-XXXXXX";
  const int fd = mkstemp(list);
  if (fd < 0) return names;
  close(fd);
  for (const auto& [module, frames] : by_module) {
    FILE* f = std::fopen(list, "w");
    if (f == nullptr) break;
    for (const auto& frame : frames) std::fprintf(f, "0x%zx\n", frame.second);
    std::fclose(f);
    // Two lines per address: the function, then file:line.
    const std::string cmd = "addr2line -C -f -e '" + module + "' < " + list;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) continue;
    char function[4096], where[4096];
    for (const auto& frame : frames) {
      if (std::fgets(function, sizeof function, p) == nullptr || std::fgets(where, sizeof where, p) == nullptr) break;
      function[std::strcspn(function, "\n")] = 0;
      where[std::strcspn(where, "\n")] = 0;
      if (std::strcmp(function, "??") == 0) continue;
      std::string name = function;
      if (name.size() > 140) name = name.substr(0, 137) + "...";
      const char* base = std::strrchr(where, '/');
      names[frame.first] = name + "  " + (base != nullptr ? base + 1 : where);
    }
    pclose(p);
  }
  std::remove(list);
  return names;
}

// Prints to `out` the `top` call stacks holding the most bytes among the
// blocks alive now that were allocated in epoch `since` or later.
inline void Report(FILE* out, uint32_t since, size_t top) {
  State& s = Get();
  t_inside = true;
  struct Group {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
  };
  std::map<std::array<void*, kDepth>, Group> groups;
  uint64_t blocks = 0, bytes = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [p, b] : s.live) {
      if (b.epoch < since) continue;
      Group& g = groups[b.stack];
      ++g.blocks;
      g.bytes += b.size;
      ++blocks;
      bytes += b.size;
    }
  }
  std::vector<std::pair<std::array<void*, kDepth>, Group>> sorted(groups.begin(), groups.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
  std::fprintf(out, "blocks alive allocated since epoch %u: %llu blocks, %llu bytes, %zu call stacks\n", since,
               static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(bytes), sorted.size());
  if (sorted.size() > top) sorted.resize(top);
  std::vector<void*> pcs;
  for (const auto& group : sorted) {
    for (void* pc : group.first) {
      if (pc != nullptr) pcs.push_back(pc);
    }
  }
  const std::map<void*, std::string> names = FrameNames(pcs);
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::fprintf(out, "#%zu: %llu blocks, %llu bytes\n", i + 1, static_cast<unsigned long long>(sorted[i].second.blocks),
                 static_cast<unsigned long long>(sorted[i].second.bytes));
    for (void* pc : sorted[i].first) {
      if (pc == nullptr) break;
      std::fprintf(out, "    %s\n", names.at(pc).c_str());
    }
  }
  std::fflush(out);
  t_inside = false;
}

// Prints to `out` the `top` call stacks that allocated most often since
// CountOnThisThread() or the last report, each with its count divided by
// `per` (the requests made, say), and starts the counts again.
inline void ReportCounts(FILE* out, double per, size_t top) {
  State& s = Get();
  t_inside = true;
  std::vector<std::pair<std::array<void*, kDepth>, uint64_t>> sorted;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    sorted.assign(s.counted.begin(), s.counted.end());
    s.counted.clear();
  }
  for (const auto& [stack, n] : sorted) total += n;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::fprintf(out, "allocations counted: %.2f per request over %zu call stacks\n", static_cast<double>(total) / per,
               sorted.size());
  if (sorted.size() > top) sorted.resize(top);
  std::vector<void*> pcs;
  for (const auto& group : sorted) {
    for (void* pc : group.first) {
      if (pc != nullptr) pcs.push_back(pc);
    }
  }
  const std::map<void*, std::string> names = FrameNames(pcs);
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::fprintf(out, "#%zu: %.2f per request\n", i + 1, static_cast<double>(sorted[i].second) / per);
    for (void* pc : sorted[i].first) {
      if (pc == nullptr) break;
      std::fprintf(out, "    %s\n", names.at(pc).c_str());
    }
  }
  std::fflush(out);
  t_inside = false;
}

}  // namespace quorb::bench::sites

#endif  // QUORB_BENCH_ALLOC_SITES_H_
