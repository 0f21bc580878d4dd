// Personal-data detection in upstream response bodies.
//
// The patterns of the kinds a profile lists ("SSN", "CreditCard") advance
// side by side in one pass over the body (libs/pattern_matcher): no regular
// expressions, a few comparisons per character, and whole blocks of
// non-digits skipped while no match is under way. Patterns never interact,
// so one pass with every listed kind's patterns answers exactly as one pass
// per kind would.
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
