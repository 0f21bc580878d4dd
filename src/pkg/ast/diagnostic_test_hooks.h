// Test hooks for the plain diagnostic lines of document edits: each place
// that writes one writes at most one line a second.
#pragma once

#include <cstdint>

namespace quorb::pkg::ast {

// The limit reads the time, in nanoseconds of a steady clock, from `now_ns`
// (nullptr: the steady clock again).
void SetDiagnosticClockForTesting(int64_t (*now_ns)());

// Every place may write its next line at once, with nothing left out.
void ResetDiagnosticLimitsForTesting();

}  // namespace quorb::pkg::ast
