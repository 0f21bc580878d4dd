#include "sidecar/steps/status_gate.h"

#include "libs/log/log.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

namespace {

// Whether a request of this status still has its response checked: its
// weight is below that of "BLOCKED" (an unknown status weighs nothing).
bool BelowBlocked(std::string_view status) {
  const auto& weights = RequestStatusWeight();
  static const int blocked = weights.find(kStatusBlocked)->second;  // the table never changes
  auto it = weights.find(status);
  return (it == weights.end() ? 0 : it->second) < blocked;
}

}  // namespace

Next StatusGate(ResponseContext& c) {
  if (BelowBlocked(c.rd.QueryData.Status)) return Next::kGo;
  libs::log::Debug().Str("trace_id", c.rd.ShortTraceID()).Str("status", c.rd.QueryData.Status).Msg("processResponse:end");
  return Next::kStop;
}

}  // namespace quorb::sidecar::steps
