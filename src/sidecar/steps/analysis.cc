#include "sidecar/steps/analysis.h"

#include "sidecar/engine.h"

namespace quorb::sidecar::steps {

Next Analysis(RequestContext& c) {
  return c.engine.analyzeRequest(c.rd, c.request, c.keep ? c.parsed.get() : nullptr) ? Next::kGo : Next::kStop;
}

}  // namespace quorb::sidecar::steps
