// Personal-data detection in upstream response bodies.
//
// The patterns of the kinds a profile lists ("SSN", "CreditCard") advance
// side by side in one pass over the body, compiled once per process to
// table-driven automata (libs/pattern_matcher): no regular expressions, a
// table step per pair of bytes where a match may be under way, and a
// vectorized search over the bytes that cannot start one while none is.
// The answer is exactly that of feeding every character to every pattern.
// Patterns never interact, so one pass with every listed kind's patterns
// answers exactly as one pass per kind would.
//
// Thread safety: any thread. The automata are immutable and shared; the
// matching state of a scan lives on its stack, so none crosses calls.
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
