// Step "empty operation": a document whose operations select nothing (the
// access filter removed every field) is blocked with "empty operation".
#ifndef QUORB_SIDECAR_STEPS_EMPTY_OPERATION_H_
#define QUORB_SIDECAR_STEPS_EMPTY_OPERATION_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next EmptyOperation(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_EMPTY_OPERATION_H_
