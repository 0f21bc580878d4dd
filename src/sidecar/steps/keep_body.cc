#include "sidecar/steps/keep_body.h"

#include "sidecar/process_response.h"

namespace quorb::sidecar::steps {

Next KeepBodyStep(ResponseContext& c) {
  KeepBody(c.rd, c.current);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
