#include "sidecar/steps/observer.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next Observer(RequestContext& c) {
  c.engine.observeDeprecated(c.rd);
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
