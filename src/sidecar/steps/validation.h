// Step "validation": the naming rules of the settings
// (Sidecar::validate, checks.cc: the query cache's Validated); a violation
// is recorded, the request goes on.
#ifndef QUORB_SIDECAR_STEPS_VALIDATION_H_
#define QUORB_SIDECAR_STEPS_VALIDATION_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Validation(RequestContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_VALIDATION_H_
