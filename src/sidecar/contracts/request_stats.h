// The request outcome counters behind `ServiceManager::IncrStat`, shared by
// the manager and its test double so that both count and fail alike.
//
// Thread safety: `Incr` and the readers may run on any threads at once;
// each counter is a relaxed atomic on a cache line of its own, so host
// threads counting different outcomes do not contend.
#ifndef QUORB_SIDECAR_CONTRACTS_REQUEST_STATS_H_
#define QUORB_SIDECAR_CONTRACTS_REQUEST_STATS_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::sidecar::contracts {

// Request statuses: a request's status is one of the first three; the
// counters also count "SKIPPED", a finished record that was not uploaded.
inline constexpr std::string_view kStatusPassed = "PASSED";
inline constexpr std::string_view kStatusBlocked = "BLOCKED";
inline constexpr std::string_view kStatusException = "EXCEPTION";
inline constexpr std::string_view kStatusSkipped = "SKIPPED";

struct RequestCounts {
  int64_t Total = 0;
  int64_t Blocked = 0;
  int64_t Skipped = 0;
  int64_t Exception = 0;
  friend bool operator==(const RequestCounts&, const RequestCounts&) = default;
};

class RequestStats {
 public:
  // Adds one to the total and, for "BLOCKED", "SKIPPED" and "EXCEPTION",
  // to that status's count. Any other status still counts in the total
  // and gives the error
  //   increment statistic : unknown request status '<status>')
  Error Incr(std::string_view status);

  RequestCounts Load() const;

 private:
  struct alignas(64) Counter {
    std::atomic<int64_t> n{0};
  };
  Counter total_, blocked_, skipped_, exception_;
};

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_REQUEST_STATS_H_
