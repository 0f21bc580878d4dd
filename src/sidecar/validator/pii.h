// Personal-data detection in upstream response bodies.
//
// The kinds a profile lists ("SSN", "CreditCard") are scanned one after the
// other, each in one pass with all of its patterns advancing side by side
// (libs/pattern_matcher): no regular expressions, a few comparisons per
// character, and whole blocks of non-digits skipped while no match is under
// way.
//
// Thread safety: any thread. Each thread scans with checkers of its own,
// reset at the start of every scan, so no matching state crosses calls.
#ifndef QUORB_SIDECAR_VALIDATOR_PII_H_
#define QUORB_SIDECAR_VALIDATOR_PII_H_

#include <optional>
#include <string_view>
#include <vector>

#include "ent/types/enums.h"

namespace quorb::sidecar::validator {

using ent::types::PII;

// True as soon as any pattern of any kind in `kinds` is found in `body`.
// An absent body reads as "<nil>"; an empty list of kinds reads nothing.
bool CheckPIIWithPatternMatcher(std::optional<std::string_view> body, const std::vector<PII>& kinds);

}  // namespace quorb::sidecar::validator

#endif  // QUORB_SIDECAR_VALIDATOR_PII_H_
