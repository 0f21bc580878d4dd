// Step "null fill": the nulls a filtered query's answer lacks, filled
// into the answer (FillNullsInto, process_response.cc).
#ifndef QUORB_SIDECAR_STEPS_NULL_FILL_H_
#define QUORB_SIDECAR_STEPS_NULL_FILL_H_

#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next NullFill(ResponseContext& c);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_NULL_FILL_H_
