#include "sidecar/steps/security_limits.h"

#include "libs/log/log.h"
#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next SecurityLimits(RequestContext& c) {
  c.engine.securityChecks(c.size, c.rd);
  libs::log::Debug().Str("trace_id", c.rd.ShortTraceID()).Msg("processRequest:securityChecks");
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
