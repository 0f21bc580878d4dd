// Step "keep body": the body answered is kept for the post-processing
// worker, which reads the response's measures from it.
#ifndef QUORB_SIDECAR_STEPS_KEEP_BODY_H_
#define QUORB_SIDECAR_STEPS_KEEP_BODY_H_

#include <string_view>

#include "sidecar/request_data.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next KeepBodyStep(ResponseContext& c);

// Keeps the body answered for the post-processing worker: a copy, or for a
// body above kMaxKeptBodyBytes of an analysed request what the worker
// reads of it, read now.
void KeepBody(RequestData& rd, std::string_view body);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_KEEP_BODY_H_
