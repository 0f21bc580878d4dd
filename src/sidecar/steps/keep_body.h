// Step "keep body": the body answered is kept for the
// post-processing worker (KeepBody, process_response.cc).
#ifndef QUORB_SIDECAR_STEPS_KEEP_BODY_H_
#define QUORB_SIDECAR_STEPS_KEEP_BODY_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next KeepBodyStep(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_KEEP_BODY_H_
