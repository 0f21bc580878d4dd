/*
 * Counts request outcomes in relaxed atomics: one add for the total, then a second for a status
 * that has its own counter.
 */
#include "sidecar/contracts/request_stats.h"

namespace quorb::sidecar::contracts {

Error RequestStats::Incr(std::string_view status) {
  total_.n.fetch_add(1, std::memory_order_relaxed);
  Counter* own = nullptr;
  if (status == kStatusBlocked) {
    own = &blocked_;
  } else if (status == kStatusSkipped) {
    own = &skipped_;
  } else if (status == kStatusException) {
    own = &exception_;
  } else if (status != kStatusPassed) {
    return libs::pkgerrors::Errorf("increment statistic : unknown request status '{}')", status);
  }
  // Null here means "PASSED", which shows up only in the total.
  if (own != nullptr) own->n.fetch_add(1, std::memory_order_relaxed);
  return {};
}

RequestCounts RequestStats::Load() const {
  // Four separate loads, not one atomic picture: while `Incr` runs elsewhere, the total and the
  // other counts may disagree.
  return RequestCounts{total_.n.load(std::memory_order_relaxed), blocked_.n.load(std::memory_order_relaxed),
                       skipped_.n.load(std::memory_order_relaxed), exception_.n.load(std::memory_order_relaxed)};
}

}  // namespace quorb::sidecar::contracts
