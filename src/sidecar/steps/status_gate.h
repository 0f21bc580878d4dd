// Step "status gate": a request blocked or worse has its answer left as
// it is: the response steps below end.
#ifndef QUORB_SIDECAR_STEPS_STATUS_GATE_H_
#define QUORB_SIDECAR_STEPS_STATUS_GATE_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next StatusGate(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_STATUS_GATE_H_
