#include "sidecar/steps/empty_operation.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next EmptyOperation(RequestContext& c) {
  return c.engine.checkEmptyOperation(c.rd) ? Next::kStop : Next::kGo;
}

}  // namespace quorb::sidecar::steps
