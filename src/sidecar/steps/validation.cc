#include "sidecar/steps/validation.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next Validation(RequestContext& c) {
  c.engine.validate(c.rd, c.request);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
