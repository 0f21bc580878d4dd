#include "sidecar/steps/access_filter.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next AccessFilter(RequestContext& c) {
  return c.engine.checkAccess(c.rd, c.request, c) ? Next::kStop : Next::kGo;
}

}  // namespace quorb::sidecar::steps
