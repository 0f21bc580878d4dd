#include "querydata/flat_map.h"

#include <array>
#include <string>
#include <unordered_map>

namespace quorb::querydata::internal {

size_t HashOrderBuckets(size_t n) {
  // Read off the map itself rather than worked out from its growth policy.
  constexpr size_t kKept = 256;
  static const std::array<size_t, kKept> kept = [] {
    std::array<size_t, kKept> out{};
    for (size_t i = 0; i < kKept; ++i) {
      std::unordered_map<std::string, int32_t> m;
      m.reserve(i);
      out[i] = m.bucket_count();
    }
    return out;
  }();
  if (n < kKept) return kept[n];
  std::unordered_map<std::string, int32_t> m;
  m.reserve(n);
  return m.bucket_count();
}

void HashOrder(std::span<const size_t> hashes, std::vector<uint32_t>& order, std::vector<uint32_t>& scratch) {
  const size_t n = hashes.size();
  const size_t buckets = HashOrderBuckets(n);
  scratch.assign(buckets + (n + 1) + n, 0);
  uint32_t* bucket_run = scratch.data();          // the run of each bucket, + 1; 0: no entry yet
  uint32_t* run_start = bucket_run + buckets;     // entries of the runs before each one
  uint32_t* entry_run = run_start + n + 1;        // the run of each entry
  uint32_t runs = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t& run = bucket_run[hashes[i] % buckets];
    if (run == 0) run = ++runs;
    entry_run[i] = run - 1;
    ++run_start[run];
  }
  for (uint32_t r = 1; r <= runs; ++r) run_start[r] += run_start[r - 1];
  // The runs in order of their first entries, each in the order of its
  // entries, then all of it reversed.
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[n - 1 - run_start[entry_run[i]]++] = static_cast<uint32_t>(i);
}

HashOrderLists& ThreadHashOrderLists() {
  thread_local HashOrderLists lists;
  return lists;
}

}  // namespace quorb::querydata::internal
