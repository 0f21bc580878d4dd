#include "sidecar/steps/rate_limit_extension.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next RateLimitExtension(ResponseContext& c) {
  c.engine.appendRateLimitInfo(c.rd);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
