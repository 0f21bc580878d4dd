#include "sidecar/steps/rate_limit.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next RateLimit(RequestContext& c) {
  return c.engine.checkRateLimit(c.rd) ? Next::kStop : Next::kGo;
}

}  // namespace quorb::sidecar::steps
