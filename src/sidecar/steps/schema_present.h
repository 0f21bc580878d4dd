// Step "schema present": without a schema the request's exception is
// MISSING_SCHEMA (the failure mode then decides).
#ifndef QUORB_SIDECAR_STEPS_SCHEMA_PRESENT_H_
#define QUORB_SIDECAR_STEPS_SCHEMA_PRESENT_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next SchemaPresent(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_SCHEMA_PRESENT_H_
