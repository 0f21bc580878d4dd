// Counters of the analysis outputs: int32 counts that stop at the int32
// maximum instead of wrapping.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_COUNTS_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_COUNTS_H_

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorb::gql::query::query_analyzer::internal {

inline void SaturatingAdd(int32_t& counter, int64_t amount) {
  const int64_t sum = static_cast<int64_t>(counter) + amount;
  counter = static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

}  // namespace quorb::gql::query::query_analyzer::internal

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_COUNTS_H_
